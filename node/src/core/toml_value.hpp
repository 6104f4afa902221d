// TOML values held whole: the keys of config.toml that the desktop
// application does not model travel through a rewrite as these.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "json_value.hpp"
#include "result.hpp"

namespace zilvane::node {

// Any of TOML's date and time forms, held as read: an offset date-time
// (date, time and offset), a local date-time (date and time), a local date
// or a local time.
struct TomlDateTime {
  std::optional<toml::date> date;
  std::optional<toml::time> time;
  std::optional<toml::time_offset> offset;

  // The TOML text: 1979-05-27T07:32:00.5+01:00, 1979-05-27, 07:32:00;
  // a zero offset is written Z.
  std::string text() const;
  // Parses such a text; nothing when it is not one.
  static std::optional<TomlDateTime> parse(std::string_view text);

  bool operator==(const TomlDateTime&) const = default;
};

struct TomlValue;
using TomlArray = std::vector<TomlValue>;
// Ordered by the byte order of the keys.
using TomlTable = std::map<std::string, TomlValue>;

struct TomlValue {
  std::variant<std::string, std::int64_t, double, bool, TomlDateTime, TomlArray, TomlTable> v;

  TomlValue() : v(std::string()) {}
  template <class T>
  TomlValue(T x) : v(std::move(x)) {}

  bool is_table() const { return std::holds_alternative<TomlTable>(v); }
  // An array with at least one table in it.
  bool holds_table() const;
  bool operator==(const TomlValue&) const = default;
};

// Where a date-time stands in the JSON form: an object with this one key,
// whose value is the date-time's TOML text.
inline constexpr const char* kDateTimeKey = "$__toml_private_datetime";

// The keys of a table in the order they are written: first the keys whose
// value is neither a table nor an array holding a table, then those holding
// an array with a table, then those holding a table; each run in key order.
std::vector<const TomlTable::value_type*> written_order(const TomlTable& table);

// The value of a toml++ node, whole.
TomlValue toml_value_from_node(const toml::node& node);

// JSON form: text, integer, float (null when not finite), boolean, array,
// object (keys in written order), date-time as {kDateTimeKey: text}.
void append_toml_value_json(std::string& out, const TomlValue& value);

// The reverse; fails with "u64 value was too large" for an integer above
// the signed 64-bit range and "invalid type: null, expected any valid TOML
// value" for a null anywhere.
Result<TomlValue> toml_value_from_json(const JsonValue& json);

}  // namespace zilvane::node
