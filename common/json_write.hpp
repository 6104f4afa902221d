// Compact JSON text with the number forms both programs use.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zilvane {

// Writes any JSON value compactly with the shared number forms: floats in
// the shortest round-trip form keeping ".0", non-finite floats as null.
// Object members come in the value's own order (byte order of the keys for
// nlohmann::json).
void append_json_value(std::string& out, const nlohmann::json& value);

// A JSON string literal with the standard escapes (invalid UTF-8 replaced).
std::string json_string(const std::string& text);

}  // namespace zilvane
