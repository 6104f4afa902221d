/*
 * Builds an upper-cased copy of UTF-8 text one code point at a time. decode checks and reads a
 * sequence, a binary search over kUpper looks for its mapping, and the mapped or unchanged code
 * point is appended as UTF-8.
 */
#include "unicode_text.hpp"
#include "config/text_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zilvane {
namespace {

// A zero in `to` is an unused slot. Entries must stand in ascending order of `from`, because
// unicode_upper searches them with lower_bound.
struct UpperMapping {
  std::uint32_t from;
  std::uint32_t to[3];
};

constexpr UpperMapping kUpper[] = {
#include "config/unicode_upper_table.inc"
};


// Decodes one code point at text[i]; returns its length, 0 when the bytes
// there are not valid UTF-8.
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t len;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto ck = static_cast<unsigned char>(text[i + k]);
    if ((ck & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (ck & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: the bytes C0 80 give 0,
  // below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, i, cp);
    if (len == 0) {
      // Copies one bad byte and retries at the next, so valid text after it is still mapped.
      out += text[i++];
      continue;
    }
    i += len;
    const auto* it = std::lower_bound(std::begin(kUpper), std::end(kUpper), cp,
                                      [](const UpperMapping& m, std::uint32_t v) { return m.from < v; });
    if (it == std::end(kUpper) || it->from != cp) {
      text::append_utf8(out, cp);
      continue;
    }
    for (std::uint32_t u : it->to)
      if (u != 0) text::append_utf8(out, u);
  }
  return out;
}

}  // namespace zilvane
