// Reading the whole configuration record from a JSON body (the local
// interface's configuration write).
#pragma once

#include <string_view>

#include "config.hpp"
#include "json_reader.hpp"

namespace zilvane {

using ConfigJsonError = json::ReadError;

// Reads one JSON value from the start of the text into a Config, filling
// missing keys with the same defaults as config.toml. By default reading
// stops at the end of the value; Trailing::reject also refuses anything but
// whitespace after it ("trailing characters").
json::ReadResult<Config> config_json_reader(std::string_view text,
                                            json::Trailing trailing = json::Trailing::allow);

}  // namespace zilvane
