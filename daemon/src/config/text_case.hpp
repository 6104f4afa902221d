// Case mapping of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace zilvane {

// Full Unicode upper-casing: every code point is replaced by its complete
// upper-case mapping, which may be longer ("ß" -> "SS", "ﬁ" -> "FI") or leave
// ASCII ("ſ" -> "S", "ı" -> "I"). Bytes that are not valid UTF-8 are kept.
std::string unicode_upper(std::string_view text);

}  // namespace zilvane
