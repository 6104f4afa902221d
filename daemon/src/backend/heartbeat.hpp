// The heartbeat: tells the backend, once per interval, that the node is alive
// and what it can do, and notices a rejected API key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/api_client.hpp"
#include "runtime/status.hpp"

namespace zilvane {

struct HeartbeatTiming {
  std::chrono::milliseconds period{15'000};
  // The wait after a heartbeat rejected with 401 before the next probe.
  std::chrono::milliseconds auth_pause{300'000};
};

// The schedule after an iteration that began at `due`: the next tick one
// period later, or at once (`now`) when that moment has already passed. An
// overrun (a 401 pause, a slow backend) therefore costs one immediate tick,
// never a burst of missed ones.
std::chrono::steady_clock::time_point next_heartbeat_due(std::chrono::steady_clock::time_point due,
                                                         std::chrono::milliseconds period,
                                                         std::chrono::steady_clock::time_point now);

// The body sent for one tick.
HeartbeatRequest build_heartbeat_request(const std::vector<std::string>& device_labels,
                                         std::uint64_t device_count, bool network_support_enabled,
                                         bool rtk_enabled, const std::optional<std::string>& rtk_provider);

// Runs until `stop`: the first tick at once, then one per interval. An
// interval of 0 s is raised to 1 s (with a warning). Never throws. Each tick
// reports the dongles the status record lists as open at that moment.
void run_heartbeat_loop(std::shared_ptr<AppState> state, std::shared_ptr<ApiClient> client,
                        std::uint64_t interval_secs, std::stop_token stop);

// The same loop with explicit timing (tests shorten it).
void run_heartbeat_loop(std::shared_ptr<AppState> state, std::shared_ptr<ApiClient> client,
                        HeartbeatTiming timing, std::stop_token stop);

}  // namespace zilvane
