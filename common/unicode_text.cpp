/*
 * Walks UTF-8 text one sequence at a time to check, repair, trim, split and shorten it.
 * Validation, lossy decoding, trimming and splitting share one strict decoder, whose length says
 * how far to advance and whose 0 marks a bad byte that each caller handles its own way. Trimming,
 * splitting and shortening return views into the caller's bytes, so those bytes must outlive the
 * results.
 */
#include "unicode_text.hpp"

#include <cstdint>

namespace zilvane::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid;
// `cp` receives the code point.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need = 0;
  // Bounds for the second byte only; later ones take 80..BF. The narrower cases below refuse
  // overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  return need + 1;
}

// Length of the valid prefix of the sequence at s[i] (at least 1), the unit
// that lossy decoding replaces by one U+FFFD.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The byte that breaks the sequence is not counted, so it is decoded afresh: E2 82 41 gives a
  // run of 2, then "A". ED A0 80 gives three runs of 1, since A0 is already out of range after ED.
  std::size_t got = 1;
  for (std::size_t k = 1; k <= need && i + k < s.size(); ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
    ++got;
  }
  return got;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_lossy_size(std::string_view s) {
  std::size_t size = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_at(s, i, cp);
    if (n > 0) {
      size += n;
      i += n;
    } else {
      // U+FFFD takes three bytes in UTF-8. The steps here must match those of utf8_lossy, which
      // reserves this size.
      size += 3;
      i += invalid_run(s, i);
    }
  }
  return size;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(utf8_lossy_size(s));
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_at(s, i, cp);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_run(s, i);
    }
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  // Leading.
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    std::size_t n = decode_at(s, i, cp);
    // The length is tested first because cp holds no usable value after a failed decode.
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: step back to the start of the last sequence each time.
  while (!s.empty()) {
    // Steps back over at most three continuation bytes, as no sequence is longer than four.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::size_t n = decode_at(s, start, cp);
    // The sequence must end exactly at the end of the text: in 20 80 the space decodes with length
    // 1 of 2, so both bytes stay.
    if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, piece = std::string_view::npos;
  char32_t cp;
  while (i < s.size()) {
    std::size_t n = decode_at(s, i, cp);
    bool space = n > 0 && is_unicode_space(cp);
    // An invalid byte counts as part of a piece, and stepping by one keeps the loop moving.
    if (n == 0) n = 1;
    if (space) {
      if (piece != std::string_view::npos) out.push_back(s.substr(piece, i - piece));
      // npos means no piece is open, so a run of spaces yields no empty pieces.
      piece = std::string_view::npos;
    } else if (piece == std::string_view::npos) {
      piece = i;
    }
    i += n;
  }
  if (piece != std::string_view::npos) out.push_back(s.substr(piece));
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out, and exists because s is longer than max_bytes. For 61 E2 82
  // AC and a limit of 3, end moves from 3 to 1, leaving "a".
  std::size_t end = max_bytes;
  // Back up over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace zilvane::text
