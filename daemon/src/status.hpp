// The daemon's shared application state and its in-memory status record.
//
// Every task holds a reference to one AppState. The status record sits behind
// a writer-preferring reader-writer lock: read it with
//   state->status->read([](const DaemonStatus& s) { ... copy fields ... });
// and change it with
//   state->status->write([](DaemonStatus& s) { ... });
// Hold the lock only to copy or change fields, never across network, device
// or file work, and never together with the API key cell's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_client.hpp"
#include "config.hpp"
#include "observation.hpp"
#include "rwlock.hpp"

namespace zilvane {

// Stored in auth_error when the backend answers 401.
inline constexpr const char* AUTH_ERROR_TEXT =
    "API key rejected by server (401). Generate a new key at zilvane.network/dashboard";

inline constexpr std::size_t RECENT_SIGNALS_MAX = 20;

struct SignalBreakdown {
  std::uint64_t lte = 0;
  std::uint64_t fm = 0;
  std::uint64_t dtv = 0;
  bool operator==(const SignalBreakdown&) const = default;
};

struct RecentSignal {
  std::string id;    // random UUID v4, drawn when the batch is tallied
  std::string type;  // the observation's signal type
  std::uint64_t frequency_hz = 0;
  std::optional<std::string> source_id;
  std::optional<double> snr_db;
  std::string status = "Detected";
};

// ---- GPS slot --------------------------------------------------------------
// Placeholder for the GPS receiver's record until the GPS module provides it;
// the names and types are the ones that module fills.
struct AccuracySample {
  std::int64_t timestamp = 0;  // Unix seconds, UTC
  float hdop = 999.9f;
  std::uint8_t fix_quality = 0;
  std::optional<float> lat_error_m;
  std::optional<float> lon_error_m;
};
// ---- end of GPS slot -------------------------------------------------------

struct DaemonStatus {
  std::string node_id;
  std::string hardware_type;
  std::string sdr_name = "No device";
  std::string driver_status = "not_applicable";
  bool sdr_connected = false;
  std::uint64_t device_count = 0;
  double sdr_multiplier = 1.0;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::uint64_t observations_submitted = 0;
  std::uint64_t signals_found = 0;
  SignalBreakdown signal_breakdown;
  std::vector<RecentSignal> recent_signals;  // newest first, at most 20
  std::optional<std::chrono::system_clock::time_point> last_heartbeat;
  std::optional<std::string> config_error;
  std::optional<std::string> auth_error;
  bool network_support_enabled = false;

  // RTK: switched through the local interface, filled by the NTRIP client.
  bool rtk_enabled = false;
  std::optional<std::string> rtk_provider;
  std::optional<NtripConfig> ntrip_config;
  bool rtk_connected = false;
  std::uint64_t rtk_messages_received = 0;
  std::optional<std::chrono::system_clock::time_point> rtk_last_correction;

  // GPS: filled by the GPS task.
  bool gps_detected = false;
  std::optional<std::string> gps_port;
  std::optional<std::string> gps_device_name;
  std::uint8_t gps_fix_quality = 0;
  std::uint8_t gps_satellites = 0;
  std::optional<double> gps_latitude;
  std::optional<double> gps_longitude;
  std::optional<double> gps_altitude_m;
  std::optional<float> gps_hdop;
  std::optional<float> gps_speed_knots;
  std::optional<float> gps_lat_error_m;
  std::optional<float> gps_lon_error_m;
  std::optional<std::string> gps_last_fix;
  std::deque<AccuracySample> accuracy_history;  // oldest first
};

DaemonStatus new_daemon_status(std::string node_id, std::string hardware_type);

// Adds one non-empty batch to the signal counters and replaces the recent
// list with its last 20 observations, newest first. Call under the write lock.
void count_observation_kinds(DaemonStatus& status, const std::vector<Observation>& observations);

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();

using SharedStatus = std::shared_ptr<Guarded<DaemonStatus>>;

struct AppState {
  std::filesystem::path config_path;
  SharedStatus status;
  std::shared_ptr<std::atomic<bool>> scanning_enabled;
  std::shared_ptr<std::atomic<bool>> scanner_active;
  SharedApiKey api_key;
};

// The state of a fresh start: status from new_daemon_status(node_id,
// hardware_type), scanning enabled, scanner idle, the key cell holding api_key.
std::shared_ptr<AppState> make_app_state(std::filesystem::path config_path, std::string node_id,
                                         std::string hardware_type, std::string api_key);

// True when the key is neither empty nor the setup template's placeholder.
bool api_key_configured(const std::string& key);

bool is_placeholder_node_id(const std::string& node_id);

}  // namespace zilvane
