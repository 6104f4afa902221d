// The observation loops that the daemon's main body ends in: the scanning
// loop (one scan cycle per interval, obeying the scanner switch and finding
// a dongle again when none is open) and the legacy loop (one power capture
// per interval). Both tally each batch into the status record and submit it,
// holding batches back while the backend rejects the API key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api_client.hpp"
#include "config/config.hpp"
#include "backend/observation.hpp"
#include "sdr/scanner.hpp"
#include "sdr/sdr.hpp"
#include "runtime/status.hpp"

namespace zilvane {

struct LoopContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ApiClient> client;
  std::string node_id;  // settled at start-up; every batch goes out under it
  SdrConfig sdr;
  std::chrono::milliseconds interval{1000};
};

// `seconds` as a loop interval; 0 would make the loop spin, so it becomes
// 1 s with a warning naming `setting`.
std::chrono::milliseconds loop_interval(std::uint64_t seconds, std::string_view setting);

enum class LoopKind { Scanning, Legacy };

// Counts a non-empty batch into the status record and submits it unless
// the key is known to be rejected. Failed batches are dropped.
void tally_and_submit(const LoopContext& ctx, const std::vector<Observation>& batch, LoopKind kind,
                      std::stop_token stop = {});

// Brings the SDR fields of the status record (connected, count, name, the
// labels the heartbeat reports) in line with the open dongles.
void publish_devices(AppState& state, const sdr::SdrManager& devices);

// Both loops run until `stop` is requested (the daemon never requests it).
void run_scanning_loop(const LoopContext& ctx, sdr::ScanPlan& plan, sdr::SdrManager& devices,
                       std::stop_token stop);
void run_legacy_loop(const LoopContext& ctx, sdr::SdrManager& devices, std::stop_token stop);

// The main body's last step: with scanning configured and enabled, build the
// plan, run the discovery sweep unless the mode is "config", and enter the
// scanning loop; otherwise enter the legacy loop.
void run_observation_loops(const Config& config, std::shared_ptr<AppState> state,
                           std::shared_ptr<ApiClient> client, std::string node_id, sdr::SdrManager& devices,
                           std::stop_token stop);

}  // namespace zilvane
