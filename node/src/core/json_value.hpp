// Generic JSON values as the desktop application passes them on: read
// strictly from text, written compactly with object members in byte order of
// their keys, integers kept as integers and other numbers in the shortest
// form that reads back.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_reader.hpp"

namespace zilvane::node {

using JsonValue = nlohmann::json;

// Reads one whole JSON text (white space around it allowed). A key given
// twice in one object keeps its last value; nesting is capped by the
// reader's depth limit.
json::ReadResult<JsonValue> parse_json(std::string_view text);

// Compact JSON text.
std::string to_json_text(const JsonValue& value);

// How a value is named inside "invalid type: {}, expected {}": null,
// boolean `true`, integer `5`, floating point `1.5`, string "x", sequence,
// map.
std::string describe(const JsonValue& value);

}  // namespace zilvane::node

namespace zilvane::json {

// Lets record tables hold a generic JSON value.
void read_value(Reader& r, nlohmann::json& v);

}  // namespace zilvane::json
