/*
 * Reports the node to the backend at a steady interval and keeps the shared authentication error
 * in step with the answers. The loop works out when a tick is due, sleeps until then and runs
 * heartbeat_tick, which copies what it needs from the status record, sends it and writes the
 * outcome back. A tick returns true only for a 401 on the key still in use, and the loop then adds
 * a long pause before the next probe. Other failures are logged and leave the rhythm as it is.
 */
#include "backend/heartbeat.hpp"

#include <exception>

#include "logging.hpp"
#include "sync.hpp"

namespace zilvane {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon"); }

// One tick: returns true when the key was rejected (the caller then pauses).
bool heartbeat_tick(AppState& state, ApiClient& client, std::stop_token stop) {
  std::string node_id;
  bool network_support = false;
  bool rtk = false;
  std::optional<std::string> provider;
  std::vector<std::string> labels;
  // Copied out in one read, so the fields belong to the same moment and the record is not held
  // during the network call.
  state.status->read([&](const DaemonStatus& s) {
    labels = s.sdr_serials;
    node_id = s.node_id;
    network_support = s.network_support_enabled;
    rtk = s.rtk_enabled;
    provider = s.rtk_provider;
  });
  // The id is looked up on each tick, so heartbeats begin by themselves once deferred registration
  // has stored a real one.
  if (node_id.empty() || is_placeholder_node_id(node_id)) {
    log::debug(lg(), "Skipping heartbeat — node not yet registered");
    return false;
  }

  const auto request = build_heartbeat_request(labels, labels.size(), network_support, rtk, provider);
  // Filled in by the client for the key it sent, so that a 401 can be matched to that key even if
  // the key has been replaced since.
  std::uint64_t key_generation = 0;
  const Status sent = client.send_heartbeat(node_id, request, stop, &key_generation);
  // After a stop the outcome is not recorded, since a cancelled request would look like a failed
  // heartbeat.
  if (stop.stop_requested()) return false;

  if (sent) {
    state.status->write([](DaemonStatus& s) {
      s.last_heartbeat = std::chrono::system_clock::now();
      if (s.auth_error) {
        log::info(lg(), "Heartbeat succeeded — clearing auth error");
        s.auth_error.reset();
      }
    });
    return false;
  }
  // Null when the failure carries no HTTP status; such a failure ends in the plain error log
  // below.
  const HttpStatusError* http = sent.error().http_status();
  if (http != nullptr && http->status == 401) {
    // Asked under the record's lock: a configuration write replaces the key
    // before it clears the error, so a rejection of the old key can neither
    // be taken for one of the new key nor outlast the write.
    bool current = false;
    state.status->write([&](DaemonStatus& s) {
      current = client.key_is_current(key_generation);
      // Only the first rejection is logged and stored. Later ones find the error set but still
      // return true, so the slow probing goes on.
      if (current && !s.auth_error) {
        log::error(lg(), "Heartbeat 401 — API key rejected; slowing to 5-minute probes until the key changes");
        s.auth_error = AUTH_ERROR_TEXT;
      }
    });
    if (!current) log::info(lg(), "Heartbeat 401 for an API key replaced since it was sent — ignored");
    return current;
  }
  log::error(lg(), "Heartbeat failed", {{"error", sent.error().message()}});
  return false;
}

}  // namespace

std::chrono::steady_clock::time_point next_heartbeat_due(std::chrono::steady_clock::time_point due,
                                                         std::chrono::milliseconds period,
                                                         std::chrono::steady_clock::time_point now) {
  const auto next = due + period;
  // With a 15 s period and a tick due at 0 s, finishing at 2 s gives 15 s. After a 300 s pause the
  // 15 s mark has passed, so the result is the present moment, and later ticks count from there.
  return next < now ? now : next;
}

HeartbeatRequest build_heartbeat_request(const std::vector<std::string>& device_labels,
                                         std::uint64_t device_count, bool network_support_enabled,
                                         bool rtk_enabled, const std::optional<std::string>& rtk_provider) {
  HeartbeatRequest r;
  r.device_count = device_count;
  r.device_serials = device_labels;
  r.network_support_enabled = network_support_enabled;
  r.rtk_enabled = rtk_enabled;
  r.rtk_provider = rtk_provider;
  return r;
}

void run_heartbeat_loop(std::shared_ptr<AppState> state, std::shared_ptr<ApiClient> client,
                        std::uint64_t interval_secs, std::stop_token stop) {
  if (interval_secs == 0) {
    log::warn(lg(), "heartbeat_interval_secs is 0 — sending heartbeats every 1 s instead");
    interval_secs = 1;
  }
  HeartbeatTiming timing;
  timing.period = std::chrono::seconds(interval_secs);
  run_heartbeat_loop(std::move(state), std::move(client), timing, stop);
}

void run_heartbeat_loop(std::shared_ptr<AppState> state, std::shared_ptr<ApiClient> client,
                        HeartbeatTiming timing, std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  // A zero or negative period would make each next tick due at once and turn the loop into a busy
  // one. Callers can reach this overload directly, so it checks for itself.
  if (timing.period <= std::chrono::milliseconds::zero()) timing.period = std::chrono::seconds(1);
  log::info(lg(), "Heartbeat loop started",
            {{"interval_secs", std::chrono::duration_cast<std::chrono::seconds>(timing.period).count()}});
  auto due = clock::now();
  while (!stop.stop_requested()) {
    const auto wait = due - clock::now();
    // A tick that is already due skips the sleep, as the first one does.
    if (wait > clock::duration::zero() && !sleep_for(stop, wait)) return;
    // Caught inside the loop, so that one failing tick does not end the heartbeats.
    try {
      if (heartbeat_tick(*state, *client, stop)) {
        if (!sleep_for(stop, timing.auth_pause)) return;
      }
    } catch (const std::exception& e) {
      log::error(lg(), "Heartbeat failed", {{"error", e.what()}});
    } catch (...) {
      log::error(lg(), "Heartbeat failed", {{"error", "unknown error"}});
    }
    due = next_heartbeat_due(due, timing.period, clock::now());
  }
}

}  // namespace zilvane
