// One signal heard (or one power measurement) at one frequency at one moment,
// and its JSON form as the backend receives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_write.hpp"

namespace zilvane {

struct Observation {
  std::string signal_type;  // "lte_pss", "fm_rds" or "dtv_atsc"
  std::chrono::system_clock::time_point observed_at{};
  std::optional<std::uint64_t> frequency_hz;
  // Reserved for a precise time of arrival; the daemon never fills them.
  std::optional<std::int64_t> timestamp_ns;
  std::optional<double> tdoa_offset_ns;
  std::optional<double> signal_strength_dbm;
  std::optional<double> snr_db;
  std::optional<std::string> source_id;
  // The detector's details: a JSON object with at least one member, or absent.
  std::optional<nlohmann::json> raw_data;
};

// Compact JSON object; absent members are left out, key included.
std::string observation_to_json(const Observation& observation);

// Appends the JSON form of `observation` to `out`.
void append_observation_json(std::string& out, const Observation& observation);

// A JSON array of the observations, in order.
std::string observations_to_json(const std::vector<Observation>& observations);

// `details` when it is an object with members, else nothing: the raw_data
// that an observation may carry.
std::optional<nlohmann::json> raw_data_from(const std::optional<nlohmann::json>& details);

}  // namespace zilvane
