// Small UTF-8 text helpers: validity, lossy decoding and Unicode white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zilvane::text {

bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of code point `cp`.
void append_utf8(std::string& out, std::uint32_t cp);

// Valid sequences copied, each invalid one replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// The length of utf8_lossy(s), found without making it: an invalid byte
// may take three.
std::size_t utf8_lossy_size(std::string_view s);

// Unicode White_Space (ASCII space, tab, line feed, ..., NBSP, U+2000..U+200A,
// U+2028, U+2029, U+3000 and the rest of the property).
bool is_unicode_space(char32_t cp);

// `s` without leading and trailing Unicode white space. `s` must be UTF-8.
std::string_view trim(std::string_view s);

// The longest start of `s` that fits in `max_bytes` without cutting a
// UTF-8 sequence in two.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// The pieces of `s` between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s);

}  // namespace zilvane::text
