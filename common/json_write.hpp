// Compact JSON text with the number forms both programs use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zilvane {

// Writes any JSON value compactly with the shared number forms: floats in
// the shortest round-trip form keeping ".0", non-finite floats as null.
// Object members come in the value's own order (byte order of the keys for
// nlohmann::json).
void append_json_value(std::string& out, const nlohmann::json& value);

// A JSON string literal with the standard escapes (invalid UTF-8 replaced).
std::string json_string(const std::string& text);

// The same literal for text already known to be UTF-8, appended in place,
// and its length (quotes included) told beforehand, so that a text made from
// outside bytes can be charged before it is made: a control character takes
// six bytes.
std::size_t json_string_size(std::string_view utf8);
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace zilvane
