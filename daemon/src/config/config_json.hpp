// Reading the whole configuration record from a JSON body (the local
// interface's configuration write), and the keys of a configuration that the
// record does not hold.
#pragma once

#include <string_view>

#include "config/config.hpp"
#include "json_reader.hpp"
#include "result.hpp"

namespace zilvane {

using ConfigJsonError = json::ReadError;

// Reads one JSON value from the start of the text into a Config, filling
// missing keys with the same defaults as config.toml. By default reading
// stops at the end of the value; Trailing::reject also refuses anything but
// whitespace after it ("trailing characters").
json::ReadResult<Config> config_json_reader(std::string_view text,
                                            json::Trailing trailing = json::Trailing::allow);

// The keys of a configuration body that the Config record does not hold,
// with their values as TOML, so that writing the record keeps them (the
// body must already have been read by config_json_reader). A key whose value
// is null is left out, as null leaves out a key of the record; a value that
// TOML cannot hold (a null inside an array, an integer above the signed
// 64-bit range, a date-time whose text is not one TOML date-time) fails,
// naming its key path. A date-time is kept in toml++'s form of its value.
Result<OtherKeys> other_config_keys(std::string_view body);

// The keys of a config.toml text that the Config record does not hold, kept
// as other_config_keys keeps the same keys of a body (tables and arrays of
// tables become inline values; keys in document order).
Result<OtherKeys> other_config_keys_of_toml(std::string_view text);

}  // namespace zilvane
