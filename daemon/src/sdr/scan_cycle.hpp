// The scanner's two ways through the plan: one scan cycle (the planned
// frequencies of the kinds whose turn it is, each captured and handed to its
// detector) and the discovery sweep that fills the plan before the first
// cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/observation.hpp"
#include "sdr/scanner.hpp"
#include "sdr/sdr.hpp"

namespace zilvane::sdr {

// One detector result at one planned frequency.
struct ScanResult {
  std::string signal_type;  // "lte_pss", "fm_rds" or "dtv_atsc"
  std::optional<std::string> source_id;
  std::optional<float> snr_db;
  std::optional<nlohmann::json> raw_data;  // built as an object
  std::uint64_t frequency_hz = 0;          // the planned frequency
  float signal_strength_dbm = 0.0f;
};

// A channel's ATSC pilot lies this far above its lower edge (rounded).
inline constexpr std::uint64_t kDtvPilotOffsetHz = 309441;
inline constexpr std::size_t kPipePrimeBytes = 512;

// Where the dongle is tuned to look at the DTV channel whose lower edge is
// `channel_hz`: a quarter of the sample rate below the pilot. The dongle's
// own DC spike sits at the tuned frequency; tuning onto the pilot would let
// that spike pass for a pilot in every weak capture. Nothing when the
// arithmetic leaves the unsigned range.
std::optional<std::uint64_t> dtv_tune_frequency(std::uint64_t channel_hz, std::uint32_t sample_rate);

// "atsc_ch<N>" for a channel at or above 470 MHz; nothing below, where the
// UHF numbering has no channel.
std::optional<std::string> dtv_source_id(std::uint64_t channel_hz);

// Tune, capture, measure and detect at one planned frequency on the device
// at list position `device`. Empty when tuning or capture failed.
std::vector<ScanResult> scan_frequency(ScanPlan& plan, SdrManager& manager, std::size_t device,
                                       SignalKind kind, std::uint64_t frequency_hz);

// The observation of one result, stamped with the current time.
Observation to_observation(const ScanResult& result);

// Keeps the `cap` strongest observations (0: no cap), strongest first, in
// scan order among equals. Observations without a strength rank as the
// lowest double; a strength that is not a number ranks below everything, so
// the ordering stays total. Returns whether anything was cut.
bool cap_observations(std::vector<Observation>& observations, std::uint32_t cap);

// One scan cycle over the open devices. Never fails; an empty list in stub
// mode.
std::vector<Observation> run_scan_cycle(ScanPlan& plan, SdrManager& manager);

// The cycle as the scanning loop runs it: synchronously on the calling
// thread, which is the daemon's main body and holds no lock meanwhile.
std::vector<Observation> scan_cycle_blocking(ScanPlan& plan, SdrManager& manager);

// The frequencies a discovery sweep found, in the order found; DTV entries
// are channel frequencies (lower edges).
struct DiscoveryResult {
  std::vector<std::uint64_t> fm;
  std::vector<std::uint64_t> lte;
  std::vector<std::uint64_t> dtv;
};

// Calls `visit` with start, start + step, ... up to end. A step of 0 visits
// the start alone (with a warning naming `band`); nothing wraps past the top
// of the unsigned range, so every sweep ends.
void for_each_sweep_point(std::uint64_t start, std::uint64_t end, std::uint64_t step, const char* band,
                          const std::function<void(std::uint64_t)>& visit);

// Steps through the FM band, the LTE bands and the UHF band with the first
// device and adds what it finds to the plan. Never fails.
DiscoveryResult run_discovery_sweep(ScanPlan& plan, SdrManager& manager);
DiscoveryResult discovery_sweep_blocking(ScanPlan& plan, SdrManager& manager);

}  // namespace zilvane::sdr
