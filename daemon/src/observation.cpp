/*
 * Turns observations into compact JSON text by appending to one string. The single and list forms
 * share append_observation_json, which filters the free-form details through raw_data_from and
 * hands them to the recursive append_json_value. Strings go through json_string and floating-point
 * numbers through numfmt::json.
 */
#include "observation.hpp"

#include "numfmt.hpp"
#include "timefmt.hpp"

namespace zilvane {

// Non-ASCII text stays as UTF-8; invalid bytes become U+FFFD, where the library's default handler
// would throw.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_value(std::string& out, const nlohmann::json& value) {
  using vt = nlohmann::json::value_t;
  switch (value.type()) {
    case vt::object: {
      out += '{';
      bool first = true;
      // Keys come out in sorted order, since nlohmann::json keeps objects in a std::map:
      // {"b":1,"a":2} is written as {"a":2,"b":1}.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += json_string(it.key());
        out += ':';
        append_json_value(out, it.value());
      }
      out += '}';
      return;
    }
    case vt::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, v);
      }
      out += ']';
      return;
    }
    case vt::string:
      out += json_string(value.get_ref<const std::string&>());
      return;
    case vt::number_float:
      out += numfmt::json(value.get<double>());
      return;
    case vt::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from signed integers because values above the int64 maximum would turn negative:
    // 18446744073709551615 would print as -1.
    case vt::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case vt::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    default:  // null, discarded, binary
      out += "null";
      return;
  }
}

void append_observation_json(std::string& out, const Observation& o) {
  out += "{\"signal_type\":";
  out += json_string(o.signal_type);
  out += ",\"observed_at\":\"";
  out += timefmt::rfc3339_auto(o.observed_at, timefmt::Offset::Z);
  out += '"';
  // An unset field is left out, not written as null. The two fields above are unconditional, so
  // each optional one can start with its own comma.
  if (o.frequency_hz) out += ",\"frequency_hz\":" + std::to_string(*o.frequency_hz);
  if (o.timestamp_ns) out += ",\"timestamp_ns\":" + std::to_string(*o.timestamp_ns);
  if (o.tdoa_offset_ns) out += ",\"tdoa_offset_ns\":" + numfmt::json(*o.tdoa_offset_ns);
  if (o.signal_strength_dbm) out += ",\"signal_strength_dbm\":" + numfmt::json(*o.signal_strength_dbm);
  if (o.snr_db) out += ",\"snr_db\":" + numfmt::json(*o.snr_db);
  if (o.source_id) out += ",\"source_id\":" + json_string(*o.source_id);
  if (auto raw = raw_data_from(o.raw_data)) {
    out += ",\"raw_data\":";
    append_json_value(out, *raw);
  }
  out += '}';
}

std::string observation_to_json(const Observation& observation) {
  std::string out;
  append_observation_json(out, observation);
  return out;
}

std::string observations_to_json(const std::vector<Observation>& observations) {
  std::string out = "[";
  bool first = true;
  for (const auto& o : observations) {
    if (!first) out += ',';
    first = false;
    append_observation_json(out, o);
  }
  out += ']';
  return out;
}

// Passes on only a non-empty object; an absent value, {}, null or an array such as [1,2] gives
// nullopt, and the raw_data key is then omitted.
std::optional<nlohmann::json> raw_data_from(const std::optional<nlohmann::json>& details) {
  if (!details || !details->is_object() || details->empty()) return std::nullopt;
  return details;
}

}  // namespace zilvane
