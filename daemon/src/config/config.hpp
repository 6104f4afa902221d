// The daemon's configuration record (the in-memory form of config.toml).
// Field order is the order in which the file is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace zilvane {

struct ApiConfig {
  std::string url;
  std::string key;
  bool operator==(const ApiConfig&) const = default;
};

struct LocationConfig {
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude_m = 0.0;
  bool operator==(const LocationConfig&) const = default;
};

struct NodeConfig {
  std::string id;
  std::string hardware_type;
  std::string label;
  LocationConfig location;
  bool operator==(const NodeConfig&) const = default;
};

struct DaemonConfig {
  std::uint64_t heartbeat_interval_secs = 15;
  std::uint64_t submit_interval_secs = 30;
  std::string status_bind = "127.0.0.1:8420";
  bool operator==(const DaemonConfig&) const = default;
};

struct SdrConfig {
  std::optional<std::uint32_t> device_index;
  std::uint32_t sample_rate = 2048000;
  std::uint64_t center_frequency = 100000000;
  std::int32_t gain = -1;
  float dbm_offset = -30.0f;
  std::uint64_t max_tuner_mhz = 1766;
  bool operator==(const SdrConfig&) const = default;
};

struct BandRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t step = 0;
  bool operator==(const BandRange&) const = default;
};

struct FmScanConfig {
  std::vector<std::uint64_t> frequencies;
  std::uint64_t sweep_start = 87500000;
  std::uint64_t sweep_end = 108000000;
  std::uint64_t sweep_step = 200000;
  float sweep_threshold = -20.0f;
  float sweep_min_snr_db = 8.0f;
  bool operator==(const FmScanConfig&) const = default;
};

struct LteScanConfig {
  std::vector<std::uint64_t> frequencies;
  std::vector<BandRange> sweep_bands;
  bool operator==(const LteScanConfig&) const = default;
};

struct DtvScanConfig {
  std::vector<std::uint64_t> frequencies;
  std::uint64_t sweep_start = 470000000;
  std::uint64_t sweep_end = 608000000;
  std::uint64_t sweep_step = 6000000;
  float sweep_threshold = -25.0f;
  bool operator==(const DtvScanConfig&) const = default;
};

struct ScanningConfig {
  bool enabled = true;
  std::string mode = "both";
  std::uint32_t interval_seconds = 30;
  std::uint32_t weight_lte = 3;
  std::uint32_t weight_dtv = 2;
  std::uint32_t weight_fm = 1;
  std::uint32_t retune_delay_ms = 100;
  std::uint32_t capture_retries = 3;
  std::uint32_t max_observations_per_cycle = 20;
  FmScanConfig fm;
  LteScanConfig lte;
  DtvScanConfig dtv;
  bool operator==(const ScanningConfig&) const = default;
};

struct NtripConfig {
  std::string caster_url;
  std::uint16_t port = 2101;
  std::string mountpoint;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint32_t gga_interval_secs = 10;
  std::optional<std::string> serial_port;
  std::uint32_t baud_rate = 115200;
  bool operator==(const NtripConfig&) const = default;
};

struct GpsConfig {
  bool enabled = true;
  std::optional<std::string> port;
  std::optional<std::uint32_t> baud_rate;
  std::uint64_t sample_interval_secs = 10;
  bool operator==(const GpsConfig&) const = default;
};

struct Config {
  ApiConfig api;
  NodeConfig node;
  DaemonConfig daemon;
  SdrConfig sdr;
  std::optional<std::string> region;
  std::optional<ScanningConfig> scanning;
  std::optional<NtripConfig> ntrip;
  std::optional<GpsConfig> gps;
  bool operator==(const Config&) const = default;
};

// The text "both": the read default of scanning.mode.
std::string default_scan_mode();
// The four default LTE frequencies and no sweep bands.
LteScanConfig default_lte_scan();
ScanningConfig default_scanning_config();
// The configuration used when config.toml cannot be loaded.
Config default_daemon_config();
NodeConfig clone_node_config(const NodeConfig& node);

// Reads config.toml. The error text is the one the owner sees (with the place
// of the problem in the file).
Result<Config> load_config(const std::filesystem::path& path);
// The reading of load_config up to the file's text: the file read (bounded)
// and its text checked to be UTF-8, with the same error texts.
Result<std::string> read_config_text(const std::filesystem::path& path);
// The reading of load_config once the file's text is in hand: the TOML
// reader's error text, without the path.
Result<Config> config_from_toml(std::string_view text);
// Keys of config.toml that this daemon does not read, held so that a rewrite
// of the file keeps them: for each table, named by its dotted path ("" for
// the top level, "node.location"; an entry of scanning.lte.sweep_bands by
// its position, "scanning.lte.sweep_bands.0"), its keys in order, each with
// its value as TOML text.
using OtherKeys = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Replaces config.toml with the record's fixed text form; `other` keys are
// written at the end of their tables. Nothing is written unless the text is
// one that config_file_text gives.
Status save_config(const Config& config, const std::filesystem::path& path, const OtherKeys& other = {});
// The text save_config writes, once it is known that the daemon can start
// from it: it fits the reader's size limit, and config_from_toml and
// other_config_keys_of_toml read it back as the same record and the same
// kept keys. When a value has no text form ("out-of-range value for u64
// type"), `key`, if given, receives its dotted key.
Result<std::string> config_file_text(const Config& config, const OtherKeys& other = {}, std::string* key = nullptr);
// Replaces config.toml with a text of config_file_text, creating its folder
// first, with save_config's error texts.
Status write_config_file(const std::filesystem::path& path, std::string_view text);
// Held around every load-modify-save of config.toml inside the daemon, so
// that two writers cannot undo each other's change. load_config and
// save_config themselves take no lock.
std::mutex& config_file_mutex();
// One message per unusable value, in a fixed order; empty when all is well.
std::vector<std::string> validate_config(const Config& config);

}  // namespace zilvane
