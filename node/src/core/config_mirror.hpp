// The desktop application's mirror of config.toml: the parts it edits as
// records, every other key carried through a rewrite as a TOML value.
//
// Three forms: the records, the JSON form exchanged with the front end and
// the TOML text of the file. Reading is default_config (no file) or
// config_from_toml, then config_to_json; writing is config_from_json, then
// config_to_toml.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_value.hpp"
#include "result.hpp"
#include "toml_value.hpp"

namespace zilvane::node {

// Each record's `extra` holds the keys of its table that it does not model,
// ordered by key; they stand beside the modelled keys in both written forms.
using Extra = TomlTable;

struct ApiConfig {
  std::string url;
  std::string key;
  Extra extra;
  bool operator==(const ApiConfig&) const = default;
};

struct LocationConfig {
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude_m = 0.0;
  Extra extra;
  bool operator==(const LocationConfig&) const = default;
};

struct NodeConfig {
  std::string id;
  std::string hardware_type;
  std::string label;
  LocationConfig location;
  Extra extra;
  bool operator==(const NodeConfig&) const = default;
};

struct DaemonConfig {
  std::uint64_t heartbeat_interval_secs = 15;
  std::uint64_t submit_interval_secs = 30;
  std::string status_bind;
  Extra extra;
  bool operator==(const DaemonConfig&) const = default;
};

struct SdrConfig {
  // The daemon leaves the key out while no device is chosen; absent here
  // too then (null in the JSON form, left out of the file).
  std::optional<std::uint32_t> device_index;
  std::uint32_t sample_rate = 0;
  std::uint64_t center_frequency = 0;
  std::int32_t gain = 0;
  std::uint64_t max_tuner_mhz = 1766;
  Extra extra;
  bool operator==(const SdrConfig&) const = default;
};

struct Config {
  ApiConfig api;
  NodeConfig node;
  DaemonConfig daemon;
  SdrConfig sdr;
  std::optional<std::string> region;
  std::optional<TomlValue> scanning;
  Extra extra;
  bool operator==(const Config&) const = default;
};

// The configuration shown when config.toml does not exist; `api.url` is the
// service origin of this build.
Config default_config();

// Compact JSON; keys in record order, then `extra` in key order.
std::string config_to_json(const Config& config);

// The error text is the reader's message ("missing field `api`",
// "invalid value: integer `4294967296`, expected u32", ...).
Result<Config> config_from_json(const JsonValue& json);

// The file's text. Fails only with "out-of-range value for u64 type" (an
// unsigned field above the signed 64-bit range); nothing is produced then.
Result<std::string> config_to_toml(const Config& config);

// The file's text once it is known to read back: at most the size that
// read_config reads, and config_from_toml gives the same records again.
// Fails with config_to_toml's error, or names the size or the part that
// would not come back.
Result<std::string> config_file_text(const Config& config);

// What a screen changed: only these keys, each only when set. `region`
// set to nothing takes the key out of the file.
struct ConfigChanges {
  std::optional<std::string> api_url;
  std::optional<std::string> api_key;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> altitude_m;
  std::optional<std::optional<std::string>> region;
  bool operator==(const ConfigChanges&) const = default;
};

// Read from the JSON form's own shape, holding only the keys above
// ({"api":{"key":...},"node":{"location":{"latitude":...}},"region":null}).
// Any other key, a value of another type, or a position off the globe is
// refused with the reader's kind of message.
Result<ConfigChanges> config_changes_from_json(const JsonValue& json);

// `config` with `changes` made.
Config with_changes(Config config, const ConfigChanges& changes);

// The file's text with the changed values written where they stand, and
// every other byte (keys, tables, comments, blank lines) as it was; a new
// `region` goes before the first table. `current` is what `text` reads as.
// Fails, producing nothing, when the result would not read back as
// `current` with the changes made, or would pass the size read_config
// reads.
Result<std::string> edit_config_text(std::string_view text, const Config& current, const ConfigChanges& changes);

// The first part in which two configurations differ, by its key (`api`,
// `region`, a key of `extra`); empty when they do not.
std::string first_difference(const Config& a, const Config& b);

// The file's text to records. The error text names the line and column,
// shows the line with carets under the place and ends with the message.
Result<Config> config_from_toml(std::string_view text);

}  // namespace zilvane::node
