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

#include "backend/api_client.hpp"
#include "config/config.hpp"
#include "gnss/gps.hpp"
#include "gnss/ntrip.hpp"
#include "backend/observation.hpp"
#include "runtime/rwlock.hpp"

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


// The GPS fields (gps_*, accuracy_history) come from the GPS receiver's
// record and the RTK fields (rtk_*, ntrip_config) from the NTRIP client's, so
// those modules can be handed exactly their part of the record.
struct DaemonStatus : ntrip::RtkStatus, gps::GpsStatus {
  std::string node_id;
  std::string hardware_type;
  std::string sdr_name = "No device";
  std::string driver_status = "not_applicable";
  bool sdr_connected = false;
  std::uint64_t device_count = 0;
  std::vector<std::string> sdr_serials;  // labels of the open dongles, for the heartbeat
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
};

DaemonStatus new_daemon_status(std::string node_id, std::string hardware_type);

using SharedStatus = std::shared_ptr<Guarded<DaemonStatus>>;

// How the GPS task and the NTRIP client reach their parts of the record.
gps::GpsWriter gps_writer(const SharedStatus& status);
ntrip::StatusAccess rtk_access(const SharedStatus& status);

// Adds one non-empty batch to the signal counters and replaces the recent
// list with its last 20 observations, newest first. Call under the write lock.
void count_observation_kinds(DaemonStatus& status, const std::vector<Observation>& observations);

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();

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

inline constexpr const char* kKeyNotConfigured =
    "api.key is not configured — run 'zilvane-daemon --setup' to configure";

// The status record's `config_error` text for a configuration in use:
// `entries` (e.g. a load failure) first, then "Validation failed: " with
// `validation_problems` joined by "; ", then kKeyNotConfigured when `key`
// is not configured; all joined by " | ". Nothing when there is no entry.
std::optional<std::string> config_error_text(std::vector<std::string> entries,
                                             const std::vector<std::string>& validation_problems,
                                             const std::string& key);

bool is_placeholder_node_id(const std::string& node_id);

}  // namespace zilvane
