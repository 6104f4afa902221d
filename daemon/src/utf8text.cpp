/*
 * Checks, trims and splits text in place, without copying it. Validation and the white-space
 * probes rest on one strict decoder called at a byte offset. A length of 0 from it means
 * ill-formed bytes there, which ends validation but counts as ordinary text when trimming or
 * splitting. The views handed back point into the caller's text, which must outlive them.
 */
#include "utf8text.hpp"

#include <cstdint>

namespace zilvane::utf8 {
namespace {

// Decodes one code point at s[i]; returns its length in bytes, 0 when the
// bytes there are not well-formed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // i must be below s.size(), as this byte is read before any length check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 80 gives 0, below the 0x80 that a two-byte form must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the white-space character that ends at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Tries the shortest length first. For C2 A0 (U+00A0), length 1 sees a lone continuation byte
  // and fails; length 2 decodes to exactly 2 bytes, so the character ends at end.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t cp = 0;
    if (decode(s, end - len, cp) == len) return is_space(cp) ? len : 0;
  }
  return 0;
}

std::size_t space_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t len = decode(s, i, cp);
  return (len != 0 && is_space(cp)) ? len : 0;
}

}  // namespace

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = decode(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t len = space_at(s, b);
    if (len == 0) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t len = space_before(s, e);
    // Keeps e from passing b, which would make the unsigned e - b wrap round.
    if (len == 0 || e - len < b) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t len = space_at(s, i);
    if (len != 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += len;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte is enough even inside a longer character, since a continuation byte never starts
      // a white-space character.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

void append_latin1(std::string& out, unsigned char byte) {
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    // The top two bits go into the lead byte, the low six into the second: 0xE9 becomes 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

}  // namespace zilvane::utf8
