// Small UTF-8 helpers for text that arrives from devices and peers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zilvane::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool valid(std::string_view s);

// The Unicode White_Space set.
bool is_space(char32_t cp);

// Removes Unicode white space at both ends. Bytes that do not decode are
// kept as they are.
std::string_view trim(std::string_view s);

// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> split_whitespace(std::string_view s);

// Each byte taken as the character with that code (0x80..0xFF become two
// bytes of UTF-8).
void append_latin1(std::string& out, unsigned char byte);

}  // namespace zilvane::utf8
