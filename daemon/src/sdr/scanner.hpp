// The scanner's working state (the scan plan) and the steps every planned
// frequency goes through before a detector sees it: tuning, capture and the
// power measurement, with USB pipe faults taken to the recovery ladder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "result.hpp"
#include "sdr/recovery.hpp"
#include "sdr/sdr.hpp"

namespace zilvane::sdr {

enum class SignalKind { Fm, Lte, Dtv };
std::string_view to_string(SignalKind k);

enum class ScanMode { ConfigOnly, Sweep, Both };

// The weighted turn order of the kinds: `fm` slots of Fm, then `lte` of Lte,
// then `dtv` of Dtv; a single Fm slot when all three are 0. The slots are
// computed on demand, so large weights cost nothing.
struct ScanSlots {
  std::uint32_t fm = 0;
  std::uint32_t lte = 0;
  std::uint32_t dtv = 0;

  // Never 0.
  std::uint64_t size() const;
  // The kind of slot `k` (0 <= k < size()).
  SignalKind at(std::uint64_t k) const;
  bool operator==(const ScanSlots&) const = default;
};

struct FmSweep {
  std::uint64_t sweep_start = 0;
  std::uint64_t sweep_end = 0;
  std::uint64_t sweep_step = 0;
  float sweep_threshold = 0.0f;
  float sweep_min_snr_db = 0.0f;
};

struct DtvSweep {
  std::uint64_t sweep_start = 0;
  std::uint64_t sweep_end = 0;
  std::uint64_t sweep_step = 0;
  float sweep_threshold = 0.0f;
};

struct ScanPlan {
  ScanSlots slots;
  std::vector<std::uint64_t> fm_frequencies;
  std::vector<std::uint64_t> lte_frequencies;
  std::vector<std::uint64_t> dtv_frequencies;
  FmSweep fm_sweep;
  std::vector<BandRange> lte_sweep_bands;
  DtvSweep dtv_sweep;
  RecoveryState recovery_state;
  std::uint64_t slot_cursor = 0;
  std::uint32_t interval_seconds = 0;
  float dbm_offset = 0.0f;
  std::uint32_t retune_delay_ms = 0;
  std::uint32_t capture_retries = 0;
  std::uint32_t max_observations_per_cycle = 0;
  bool discovery_done = false;
  ScanMode mode = ScanMode::Both;
};

ScanMode parse_scan_mode(std::string_view text);
ScanPlan build_scan_plan(const ScanningConfig& scanning, float dbm_offset);

// Bytes per capture: 131,072 I/Q pairs.
inline constexpr std::size_t kCaptureBytes = 262144;
inline constexpr float kSilenceDbm = -999.0f;

// The pause before capture attempt i + 1 after attempt i failed:
// 200 * 2^i ms, saturating instead of overflowing.
std::uint64_t retry_delay_ms(std::uint32_t attempt);

bool is_pipe_error(const Error& error);
// A capture failure that the recovery ladder handles: a pipe fault, or a
// read that timed out (a stalled dongle delivers nothing until it is reset
// or reopened).
bool is_capture_fault(const Error& error);

// Tunes the device at list position `device`; failures are logged here.
bool tune_with_recovery(ScanPlan& plan, SdrManager& manager, std::size_t device, std::uint64_t frequency_hz);
// `buffer` is storage for the capture, as read_samples takes it.
Result<std::vector<std::uint8_t>> capture_with_retries(SdrDevice& device, std::uint32_t capture_retries,
                                                       std::vector<std::uint8_t> buffer = {});
std::optional<std::vector<std::uint8_t>> capture_with_recovery(ScanPlan& plan, SdrManager& manager,
                                                               std::size_t device, std::uint64_t frequency_hz,
                                                               std::vector<std::uint8_t> buffer = {});
float capture_power_dbm(const std::vector<std::uint8_t>& bytes, float dbm_offset);

}  // namespace zilvane::sdr
