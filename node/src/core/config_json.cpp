// The JSON form of the configuration mirror, both ways.
#include <limits>

#include "config_mirror.hpp"
#include "json_write.hpp"
#include "numfmt.hpp"
#include "service_origin.hpp"
#include "zilvane_common.hpp"

namespace zilvane::node {

// Fields not set here keep their record's initialisers: intervals of 15 and 30 seconds,
// max_tuner_mhz 1766, coordinates 0, an empty node id and API key, no region and no scanning.
// update_config writes these values out when there is no file, so a change here reaches new files
// as well as the screen.
Config default_config() {
  Config c;
  c.api.url = service_origin();
  c.node.hardware_type = common::kHardwareType;
  c.node.label = "My Node";
  c.daemon.status_bind = common::kDaemonAddress;
  c.sdr.device_index = 0;
  c.sdr.sample_rate = 2048000;
  c.sdr.center_frequency = 100000000;
  c.sdr.gain = 40;
  return c;
}

// ---- writing ----------------------------------------------------------------

namespace {

// The constructor opens the object and the destructor closes it, so a writer's C++ scope is the
// extent of its JSON object. Nested writers append to the same string, so an inner one must be
// destroyed before its parent adds another key.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // Returns the shared string just after the colon; the caller must append exactly one value
  // before the next key. After "url", asking for "key" appends a comma, the quoted name and a
  // colon.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += json_string(std::string(k));
    out_ += ':';
    return out_;
  }
  void text(std::string_view k, const std::string& v) { key(k) += json_string(v); }
  void number(std::string_view k, std::uint64_t v) { key(k) += std::to_string(v); }
  // Kept apart from number() for signed values: a gain of -10 passed as std::uint64_t would be
  // printed as 18446744073709551606.
  void integer(std::string_view k, std::int64_t v) { key(k) += std::to_string(v); }
  void real(std::string_view k, double v) { key(k) += numfmt::json(v); }
  void extra(const Extra& e) {
    for (const auto& [k, v] : e) append_toml_value_json(key(k), v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string config_to_json(const Config& c) {
  std::string out;
  {
    // The enclosing block ends before the return, so that root's destructor has added the last
    // brace by then.
    ObjectWriter root(out);
    {
      ObjectWriter api(root.key("api"));
      api.text("url", c.api.url);
      api.text("key", c.api.key);
      api.extra(c.api.extra);
    }
    {
      ObjectWriter node(root.key("node"));
      node.text("id", c.node.id);
      node.text("hardware_type", c.node.hardware_type);
      node.text("label", c.node.label);
      {
        ObjectWriter loc(node.key("location"));
        loc.real("latitude", c.node.location.latitude);
        loc.real("longitude", c.node.location.longitude);
        loc.real("altitude_m", c.node.location.altitude_m);
        loc.extra(c.node.location.extra);
      }
      node.extra(c.node.extra);
    }
    {
      ObjectWriter daemon(root.key("daemon"));
      daemon.number("heartbeat_interval_secs", c.daemon.heartbeat_interval_secs);
      daemon.number("submit_interval_secs", c.daemon.submit_interval_secs);
      daemon.text("status_bind", c.daemon.status_bind);
      daemon.extra(c.daemon.extra);
    }
    {
      ObjectWriter sdr(root.key("sdr"));
      // An unchosen device is written as an explicit null, which the optional reader below turns
      // back into an empty value.
      if (c.sdr.device_index) {
        sdr.number("device_index", *c.sdr.device_index);
      } else {
        sdr.key("device_index") += "null";
      }
      sdr.number("sample_rate", c.sdr.sample_rate);
      sdr.number("center_frequency", c.sdr.center_frequency);
      sdr.integer("gain", c.sdr.gain);
      sdr.number("max_tuner_mhz", c.sdr.max_tuner_mhz);
      sdr.extra(c.sdr.extra);
    }
    // Unlike device_index, these two are left out altogether when absent.
    if (c.region) root.text("region", *c.region);
    if (c.scanning) append_toml_value_json(root.key("scanning"), *c.scanning);
    root.extra(c.extra);
  }
  return out;
}

// ---- reading ----------------------------------------------------------------

namespace {

using Fault = std::optional<std::string>;

// For a value of the wrong JSON kind; value_message is for the right kind with a number that does
// not fit.
std::string type_message(const JsonValue& j, std::string_view expected) {
  return "invalid type: " + describe(j) + ", expected " + std::string(expected);
}

std::string value_message(const JsonValue& j, std::string_view expected) {
  return "invalid value: " + describe(j) + ", expected " + std::string(expected);
}

// In the read overloads an empty Fault means success, and a returned one carries the message. The
// scalar readers leave `out` untouched on a fault.
Fault read(const JsonValue& j, std::string& out) {
  if (!j.is_string()) return type_message(j, "a string");
  out = j.get<std::string>();
  return {};
}

// Integers are accepted too, so 52 reads as 52.0.
Fault read(const JsonValue& j, double& out) {
  if (!j.is_number()) return type_message(j, "f64");
  out = j.get<double>();
  return {};
}

// Integers only: a number with a fraction or exponent is a type fault, an
// integer outside the width a range fault.
template <class Int>
Fault read_int(const JsonValue& j, Int& out, std::string_view kind) {
  // Tested first because is_number_integer also holds for unsigned values, and those above the
  // signed 64-bit range would not survive the std::int64_t branch. For u32, 4294967295 passes and
  // 4294967296 is a range fault.
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return value_message(j, kind);
    out = static_cast<Int>(u);
    return {};
  }
  if (j.is_number_integer()) {
    const auto i = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0) return value_message(j, kind);
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return value_message(j, kind);
    }
    out = static_cast<Int>(i);
    return {};
  }
  return type_message(j, kind);
}

Fault read(const JsonValue& j, std::uint64_t& out) { return read_int(j, out, "u64"); }
Fault read(const JsonValue& j, std::uint32_t& out) { return read_int(j, out, "u32"); }
Fault read(const JsonValue& j, std::int32_t& out) { return read_int(j, out, "i32"); }

// Null empties the value; anything else goes through the plain reader into a temporary, so a fault
// leaves the old value in place.
Fault read(const JsonValue& j, std::optional<std::uint32_t>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  std::uint32_t v = 0;
  if (Fault f = read(j, v)) return f;
  out = v;
  return {};
}

Fault read(const JsonValue& j, std::optional<std::string>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  std::string v;
  if (Fault f = read(j, v)) return f;
  out = std::move(v);
  return {};
}

Fault read(const JsonValue& j, std::optional<TomlValue>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  Result<TomlValue> v = toml_value_from_json(j);
  if (!v) return v.error().message();
  out = std::move(*v);
  return {};
}

// One row of a record's table. The reader is a plain function pointer, which the captureless
// lambda of ZV_FIELD converts to.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  Fault (*read)(const JsonValue&, R&);
};

// Keys are taken in byte order (the parsed object's order); modelled keys
// are checked as they are met, the first missing required key is reported
// after the last one, and only then do the other keys become `extra`.
template <class R, std::size_t N>
Fault read_record(const JsonValue& j, R& out, std::string_view name, const Field<R> (&fields)[N]) {
  if (!j.is_object()) return type_message(j, "struct " + std::string(name));
  bool seen[N] = {};
  std::vector<JsonValue::const_iterator> rest;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::size_t i = 0;
    while (i < N && fields[i].key != it.key()) ++i;
    // Only the position is kept; conversion waits until the modelled keys have passed. The
    // iterators stay valid because `j` is not changed here.
    if (i == N) {
      rest.push_back(it);
      continue;
    }
    seen[i] = true;
    // The first fault ends the read, even with required keys still unseen: {"key":5} as an
    // ApiConfig reports the type of `key`, not the missing `url`.
    if (Fault f = fields[i].read(it.value(), out)) return f;
  }
  // Goes in table order, so an empty ApiConfig object reports `url`. An absent optional key leaves
  // the member as initialised.
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i] && fields[i].required) return "missing field `" + std::string(fields[i].key) + "`";
  for (const auto& it : rest) {
    Result<TomlValue> v = toml_value_from_json(it.value());
    if (!v) return v.error().message();
    out.extra.emplace(it.key(), std::move(*v));
  }
  return {};
}

// The member's name is also its JSON key, so renaming a member changes the format. The member's
// type picks the read overload, which must be declared above the table using it; hence nested
// records come before those that hold them.
#define ZV_FIELD(R, member, required) \
  Field<R> { #member, required, [](const JsonValue& j, R& r) { return read(j, r.member); } }

Fault read(const JsonValue& j, ApiConfig& out) {
  static const Field<ApiConfig> fields[] = {ZV_FIELD(ApiConfig, url, true), ZV_FIELD(ApiConfig, key, true)};
  return read_record(j, out, "ApiConfig", fields);
}

Fault read(const JsonValue& j, LocationConfig& out) {
  static const Field<LocationConfig> fields[] = {
      ZV_FIELD(LocationConfig, latitude, true),
      ZV_FIELD(LocationConfig, longitude, true),
      ZV_FIELD(LocationConfig, altitude_m, true),
  };
  return read_record(j, out, "LocationConfig", fields);
}

Fault read(const JsonValue& j, NodeConfig& out) {
  static const Field<NodeConfig> fields[] = {
      ZV_FIELD(NodeConfig, id, true),
      ZV_FIELD(NodeConfig, hardware_type, true),
      ZV_FIELD(NodeConfig, label, true),
      ZV_FIELD(NodeConfig, location, true),
  };
  return read_record(j, out, "NodeConfig", fields);
}

Fault read(const JsonValue& j, DaemonConfig& out) {
  static const Field<DaemonConfig> fields[] = {
      ZV_FIELD(DaemonConfig, heartbeat_interval_secs, true),
      ZV_FIELD(DaemonConfig, submit_interval_secs, true),
      ZV_FIELD(DaemonConfig, status_bind, true),
  };
  return read_record(j, out, "DaemonConfig", fields);
}

// A missing max_tuner_mhz stays at 1766, but a null one is a type fault, since its reader has no
// null case; device_index accepts both.
Fault read(const JsonValue& j, SdrConfig& out) {
  static const Field<SdrConfig> fields[] = {
      ZV_FIELD(SdrConfig, device_index, false),
      ZV_FIELD(SdrConfig, sample_rate, true),
      ZV_FIELD(SdrConfig, center_frequency, true),
      ZV_FIELD(SdrConfig, gain, true),
      ZV_FIELD(SdrConfig, max_tuner_mhz, false),
  };
  return read_record(j, out, "SdrConfig", fields);
}

// A region or scanning that is null reads the same as one left out.
Fault read(const JsonValue& j, Config& out) {
  static const Field<Config> fields[] = {
      ZV_FIELD(Config, api, true),         ZV_FIELD(Config, node, true),
      ZV_FIELD(Config, daemon, true),      ZV_FIELD(Config, sdr, true),
      ZV_FIELD(Config, region, false),     ZV_FIELD(Config, scanning, false),
  };
  return read_record(j, out, "Config", fields);
}

#undef ZV_FIELD

}  // namespace

// Checks structure, types and integer widths, not meaning: a latitude of 200 passes. On a fault
// the partly filled record is dropped and only the message is returned.
Result<Config> config_from_json(const JsonValue& json) {
  Config c;
  if (Fault f = read(json, c)) return Error(std::move(*f));
  return c;
}

}  // namespace zilvane::node
