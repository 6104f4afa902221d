/*
 * Converts TOML values between three forms: parsed toml++ nodes, the program's own TomlValue tree,
 * and JSON. Nodes are copied into a TomlValue tree, which can be written out as JSON text, and a
 * JSON value can be turned back into such a tree. JSON has no date or time type, so those travel
 * as an object with the single key kDateTimeKey, which the way back recognises. All three tree
 * conversions recurse into arrays and tables.
 */
#include "toml_value.hpp"

#include <fmt/format.h>

#include "json_write.hpp"
#include "numfmt.hpp"

namespace zilvane::node {

// Which parts are present decides the form: date alone, time alone, or both joined by 'T',
// followed by the offset if there is one.
std::string TomlDateTime::text() const {
  std::string out;
  if (date) out += fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
  if (date && time) out += 'T';
  if (time) {
    out += fmt::format("{:02}:{:02}:{:02}", time->hour, time->minute, time->second);
    // The zero test also keeps the trimming loop from emptying the string. Padding to nine digits
    // comes first so that leading zeros survive: 1000000 ns becomes "001000000", then ".001".
    if (time->nanosecond != 0) {
      std::string frac = fmt::format("{:09}", time->nanosecond);
      while (frac.back() == '0') frac.pop_back();
      out += '.' + frac;
    }
  }
  if (offset) {
    const int m = offset->minutes;
    if (m == 0) {
      out += 'Z';
    } else {
      // The sign is taken from the whole minute count, because dividing a small negative offset by
      // 60 would lose it. So -30 gives "-00:30" and 330 gives "+05:30".
      const int a = m < 0 ? -m : m;
      out += fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', a / 60, a % 60);
    }
  }
  return out;
}

// Lets the TOML parser judge the text by making it the value of a one-key document. Text such as
// "2024" passes the character test but parses as an integer, so the final type check turns it
// away.
std::optional<TomlDateTime> TomlDateTime::parse(std::string_view text) {
  // Only the characters a date or time can hold, so the text cannot turn
  // the small document below into anything else.
  if (text.empty() || text.find_first_not_of("0123456789-:.TtZz+ ") != std::string_view::npos) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse("v = " + std::string(text));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  if (doc.size() != 1) return std::nullopt;
  const toml::node* n = doc.get("v");
  if (n == nullptr) return std::nullopt;
  TomlValue v = toml_value_from_node(*n);
  if (const auto* dt = std::get_if<TomlDateTime>(&v.v)) return *dt;
  return std::nullopt;
}

// Looks at direct elements only: an array whose inner array holds a table yields false.
bool TomlValue::holds_table() const {
  const auto* a = std::get_if<TomlArray>(&v);
  if (a == nullptr) return false;
  for (const TomlValue& e : *a)
    if (e.is_table()) return true;
  return false;
}

// Orders entries as plain values, then arrays holding tables, then tables, since in TOML text a
// plain key placed after a table header would belong to that table. With a = table, b = 1 and c =
// array of tables, the result is b, c, a. Within each group the table's own order stays. The
// pointers refer into the table, so it must outlive the result.
std::vector<const TomlTable::value_type*> written_order(const TomlTable& table) {
  std::vector<const TomlTable::value_type*> out;
  out.reserve(table.size());
  for (int run = 0; run < 3; ++run) {
    for (const auto& entry : table) {
      const TomlValue& v = entry.second;
      const int r = v.is_table() ? 2 : v.holds_table() ? 1 : 0;
      if (r == run) out.push_back(&entry);
    }
  }
  return out;
}

// Copies everything out of the node, so the result stays valid after the parsed document is gone,
// as TomlDateTime::parse needs for its local one.
TomlValue toml_value_from_node(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return std::string(node.as_string()->get());
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: return node.as_floating_point()->get();
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::date: return TomlDateTime{node.as_date()->get(), std::nullopt, std::nullopt};
    case toml::node_type::time: return TomlDateTime{std::nullopt, node.as_time()->get(), std::nullopt};
    case toml::node_type::date_time: {
      const toml::date_time& d = node.as_date_time()->get();
      return TomlDateTime{d.date, d.time, d.offset};
    }
    case toml::node_type::array: {
      TomlArray a;
      for (const toml::node& e : *node.as_array()) a.push_back(toml_value_from_node(e));
      return a;
    }
    case toml::node_type::table: {
      TomlTable t;
      for (auto&& [k, v] : *node.as_table()) t.emplace(std::string(k.str()), toml_value_from_node(v));
      return t;
    }
    default: return std::string();
  }
}

void append_toml_value_json(std::string& out, const TomlValue& value) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += json_string(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += numfmt::json(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, TomlDateTime>) {
          // This one-key shape must match the test in toml_value_from_json, or dates would come
          // back as tables.
          out += '{';
          out += json_string(kDateTimeKey);
          out += ':';
          out += json_string(x.text());
          out += '}';
        } else if constexpr (std::is_same_v<T, TomlArray>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            append_toml_value_json(out, x[i]);
          }
          out += ']';
        } else {
          // Tables land here as the remaining alternative, so a new type added to the variant
          // needs its own branch above.
          out += '{';
          bool first = true;
          for (const auto* entry : written_order(x)) {
            if (!first) out += ',';
            first = false;
            out += json_string(entry->first);
            out += ':';
            append_toml_value_json(out, entry->second);
          }
          out += '}';
        }
      },
      value.v);
}

// The first element that cannot be converted fails the whole conversion, and its error is passed
// up unchanged from any depth.
Result<TomlValue> toml_value_from_json(const JsonValue& json) {
  using vt = JsonValue::value_t;
  switch (json.type()) {
    case vt::string: return TomlValue(json.get<std::string>());
    case vt::boolean: return TomlValue(json.get<bool>());
    case vt::number_integer: return TomlValue(json.get<std::int64_t>());
    case vt::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      // TOML integers are kept as signed 64-bit, so 9223372036854775807 is accepted and
      // 9223372036854775808 is an error rather than wrapping to a negative number.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Error("u64 value was too large");
      return TomlValue(static_cast<std::int64_t>(u));
    }
    case vt::number_float: return TomlValue(json.get<double>());
    case vt::array: {
      TomlArray a;
      a.reserve(json.size());
      for (const JsonValue& e : json) {
        Result<TomlValue> v = toml_value_from_json(e);
        if (!v) return v.error();
        a.push_back(std::move(*v));
      }
      return TomlValue(std::move(a));
    }
    case vt::object: {
      // The size test comes first so that begin() is never dereferenced on an empty object. If the
      // text is no valid date or time, the object falls through and becomes an ordinary table.
      if (json.size() == 1 && json.begin().key() == kDateTimeKey && json.begin()->is_string()) {
        if (auto dt = TomlDateTime::parse(json.begin()->get_ref<const std::string&>())) return TomlValue(*dt);
      }
      TomlTable t;
      for (auto it = json.begin(); it != json.end(); ++it) {
        Result<TomlValue> v = toml_value_from_json(it.value());
        if (!v) return v.error();
        t.emplace(it.key(), std::move(*v));
      }
      return TomlValue(std::move(t));
    }
    // TOML has no null, so one anywhere in the input, even deep in an array or table, is refused
    // rather than dropped.
    default: return Error("invalid type: null, expected any valid TOML value");
  }
}

}  // namespace zilvane::node
