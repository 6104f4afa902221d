/*
 * Turns observations into the compact JSON text sent to the backend. The single and the array form
 * both build on append_observation_json, which adds to the caller's string, so an array grows in
 * one buffer.
 */
#include "backend/observation.hpp"

#include "numfmt.hpp"
#include "timefmt.hpp"

namespace zilvane {

void append_observation_json(std::string& out, const Observation& o) {
  out += "{\"signal_type\":";
  out += json_string(o.signal_type);
  out += ",\"observed_at\":\"";
  out += timefmt::rfc3339_auto(o.observed_at, timefmt::Offset::Z);
  out += '"';
  // Each optional member brings its own leading comma, which works because the two members above
  // are always written.
  if (o.frequency_hz) out += ",\"frequency_hz\":" + std::to_string(*o.frequency_hz);
  if (o.timestamp_ns) out += ",\"timestamp_ns\":" + std::to_string(*o.timestamp_ns);
  if (o.tdoa_offset_ns) out += ",\"tdoa_offset_ns\":" + numfmt::json(*o.tdoa_offset_ns);
  if (o.signal_strength_dbm) out += ",\"signal_strength_dbm\":" + numfmt::json(*o.signal_strength_dbm);
  if (o.snr_db) out += ",\"snr_db\":" + numfmt::json(*o.snr_db);
  if (o.source_id) out += ",\"source_id\":" + json_string(*o.source_id);
  // Filtered at this point too, so an unsuitable value stored in the field is left out together
  // with its key.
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
    // The comma goes before each element but the first; an empty list gives "[]".
    if (!first) out += ',';
    first = false;
    append_observation_json(out, o);
  }
  out += ']';
  return out;
}

std::optional<nlohmann::json> raw_data_from(const std::optional<nlohmann::json>& details) {
  // An empty object, an array or a JSON null gives nothing, while an object with one member passes
  // unchanged.
  if (!details || !details->is_object() || details->empty()) return std::nullopt;
  return details;
}

}  // namespace zilvane
