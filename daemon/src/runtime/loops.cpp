/*
 * Drives the periodic work of the daemon: wait, collect a batch of observations, tally it, submit
 * it. The entry point at the end picks one of two loops from the configuration, and both hand
 * their batches to the same submit function. Loop, heartbeat and other tasks meet in the shared
 * status record, so its lock is taken for short reads and updates and released before scanning or
 * network calls. A 401 answer sets the record's auth_error, and while that is set batches are
 * counted but not sent.
 */
#include "runtime/loops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "runtime/legacy_capture.hpp"
#include "logging.hpp"
#include "sdr/scan_cycle.hpp"
#include "sync.hpp"

namespace zilvane {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon"); }

std::string first_label_or_default(const sdr::SdrManager& devices) {
  if (!devices.devices.empty() && !devices.devices.front().label.empty()) return devices.devices.front().label;
  return "RTL-SDR";
}

// Re-detection runs on the 1st, 6th, 12th, ... tick of an outage.
bool redetection_tick(std::uint64_t ticks) { return ticks == 1 || ticks % 6 == 0; }

// Opens the dongles afresh into `devices`; true when any opened.
bool redetect(const LoopContext& ctx, sdr::SdrManager& devices, std::uint64_t cycles) {
  log::warn(lg(), "No SDR devices open — attempting re-detection", {{"cycles", cycles}});
  // The whole manager is replaced, not just its device list. Publishing comes before the emptiness
  // test so that a failed attempt also brings the status record in line.
  devices = sdr::open_sdr_devices(ctx.sdr.device_index, ctx.sdr.sample_rate, ctx.sdr.gain);
  publish_devices(*ctx.state, devices);
  if (devices.devices.empty()) return false;
  log::info(lg(), "SDR re-detected — resuming scanning");
  return true;
}

}  // namespace

void publish_devices(AppState& state, const sdr::SdrManager& devices) {
  std::vector<std::string> labels = sdr::device_labels(devices);
  bool same = false;
  // Comparing under the shared lock first means that an unchanged set of dongles, the usual result
  // after a scan cycle, costs neither an exclusive lock nor a log line.
  state.status->read([&](const DaemonStatus& s) {
    same = s.sdr_serials == labels && s.device_count == labels.size() && s.sdr_connected == !labels.empty();
  });
  if (same) return;
  std::string serials;
  for (const auto& l : labels) serials += (serials.empty() ? "" : ", ") + json_string(l);
  log::info(lg(), "SDR devices changed", {{"devices", labels.size()}, {"serials", "[" + serials + "]"}});
  const std::string name = first_label_or_default(devices);
  state.status->write([&](DaemonStatus& s) {
    s.sdr_connected = !labels.empty();
    s.device_count = labels.size();
    // With no dongle open the previous name stays in the record; the connected flag and the count
    // tell that it is gone. The labels are moved last because the lines above still need their
    // size.
    if (!labels.empty()) s.sdr_name = name;
    s.sdr_serials = std::move(labels);
  });
}

std::chrono::milliseconds loop_interval(std::uint64_t seconds, std::string_view setting) {
  if (seconds == 0) {
    log::warn(lg(), fmt::format("{} is 0 — waiting 1 s between iterations instead", setting));
    seconds = 1;
  }
  // Far beyond any useful interval, and still representable.
  constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 40;
  // Clamping before the multiplication keeps the product from overflowing: 2^40 s becomes about
  // 1.1e15 ms, well inside 64 signed bits. A plain 30 becomes 30000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds) * 1000));
}

void tally_and_submit(const LoopContext& ctx, const std::vector<Observation>& batch, LoopKind kind,
                      std::stop_token stop) {
  if (batch.empty()) return;
  // Tallying comes before the pause check, so signals found keep counting while submissions are
  // held back.
  ctx.state->status->write([&](DaemonStatus& s) { count_observation_kinds(s, batch); });

  bool paused = false;
  // The flag is copied out so that the lock is free again before the request goes over the
  // network.
  ctx.state->status->read([&](const DaemonStatus& s) { paused = s.auth_error.has_value(); });
  if (paused) {
    log::debug(lg(), "Skipping observation submit — API key rejected (401)");
    return;
  }

  SubmitObservationsRequest request;
  request.node_id = ctx.node_id;
  request.observations_json.reserve(batch.size());
  for (const auto& o : batch) request.observations_json.push_back(observation_to_json(o));
  const std::size_t submitted = batch.size();
  std::uint64_t key_generation = 0;
  // The client reports through key_generation which key the request used; the 401 branch needs it
  // to tell a rejected current key from one replaced in the meantime.
  auto accepted = ctx.client->submit_observations(request, stop, &key_generation);

  if (accepted) {
    // The service cannot have accepted more than it was sent: a larger
    // count would only inflate the total the owner is shown.
    if (*accepted > submitted) {
      log::warn(lg(), "The service counts more observations accepted than were sent; the total counts those sent",
                {{"sent", submitted}, {"accepted", *accepted}});
    }
    // With 5 sent, an answer of 3 adds 3 and an answer of 8 adds 5.
    const std::uint64_t counted = std::min<std::uint64_t>(*accepted, submitted);
    ctx.state->status->write([&](DaemonStatus& s) {
      s.observations_submitted += counted;
      if (kind == LoopKind::Scanning) {
        log::info(lg(), "Batch submitted",
                  {{"submitted", submitted}, {"accepted", counted}, {"total", s.observations_submitted}});
      } else {
        log::info(lg(), "Batch submitted", {{"accepted", counted}, {"total", s.observations_submitted}});
      }
      s.auth_error.reset();
    });
    return;
  }
  // The pointer is null when the failure carries no HTTP status, and such errors fall through to
  // the general warning.
  const HttpStatusError* http = accepted.error().http_status();
  if (http != nullptr && http->status == 401) {
    // Only a rejection of the key in force pauses the node (asked under the
    // record's lock, as the heartbeat asks).
    bool current = false;
    ctx.state->status->write([&](DaemonStatus& s) {
      current = ctx.client->key_is_current(key_generation);
      // An auth_error already present is left alone, so a rejection that another task recorded
      // first is not logged a second time here.
      if (!current || s.auth_error) return;
      log::error(lg(), "Observation submit 401 — API key rejected; pausing submissions until the key changes");
      s.auth_error = AUTH_ERROR_TEXT;
    });
    if (!current) log::info(lg(), "Observation submit 401 for an API key replaced since it was sent — ignored");
    return;
  }
  log::warn(lg(), "Observation submit failed — will retry next interval", {{"error", accepted.error().message()}});
}

void run_scanning_loop(const LoopContext& ctx, sdr::ScanPlan& plan, sdr::SdrManager& devices,
                       std::stop_token stop) {
  std::uint64_t no_device_ticks = 0;
  std::uint64_t lost_ticks = 0;
  // The wait comes first, so the first cycle starts one interval after entry and every `continue`
  // below passes through it again instead of spinning. A stop request ends the loop here.
  while (sleep_for(stop, ctx.interval)) {
    // Read afresh on each tick, so the switch takes effect at the next one. While it is off,
    // neither outage counter advances.
    if (!ctx.state->scanning_enabled->load()) continue;
    if (devices.devices.empty()) {
      ++no_device_ticks;
      // With a 10 s interval the second attempt follows the first after 50 s, and later ones come
      // 60 s apart. This spares the log and the USB bus a search on every tick.
      if (!redetection_tick(no_device_ticks)) continue;
      if (!redetect(ctx, devices, no_device_ticks)) continue;
    }
    // Starting again from zero makes the next outage begin at tick 1, which searches at once.
    no_device_ticks = 0;
    // A dongle that recovery could not open again is looked for on the same
    // schedule, while the others go on scanning.
    if (devices.lost.empty()) {
      lost_ticks = 0;
    } else if (redetection_tick(++lost_ticks)) {
      log::warn(lg(), "SDR device missing — attempting re-detection",
                {{"cycles", lost_ticks}, {"missing", devices.lost.size()}});
      if (sdr::reopen_lost(devices) > 0) publish_devices(*ctx.state, devices);
    }

    // Raised around the blocking cycle alone, so waiting and submitting count as idle.
    ctx.state->scanner_active->store(true);
    std::vector<Observation> batch = sdr::scan_cycle_blocking(plan, devices);
    ctx.state->scanner_active->store(false);
    // Recovery inside the cycle may have reopened or lost dongles.
    publish_devices(*ctx.state, devices);
    tally_and_submit(ctx, batch, LoopKind::Scanning, stop);
  }
}

void run_legacy_loop(const LoopContext& ctx, sdr::SdrManager& devices, std::stop_token stop) {
  while (sleep_for(stop, ctx.interval)) {
    // A failed capture gives an empty batch, which the submit function ignores, so the loop simply
    // tries again after the next wait. Neither the scanning switch nor re-detection plays a part
    // here.
    std::vector<Observation> batch = capture_iq_batch(devices, ctx.sdr.center_frequency, ctx.sdr.dbm_offset);
    tally_and_submit(ctx, batch, LoopKind::Legacy, stop);
  }
}

void run_observation_loops(const Config& config, std::shared_ptr<AppState> state,
                           std::shared_ptr<ApiClient> client, std::string node_id, sdr::SdrManager& devices,
                           std::stop_token stop) {
  // The empty braces make the interval zero, overriding the member's default of 1000 ms, so each
  // branch has to set it before entering its loop.
  LoopContext ctx{std::move(state), std::move(client), std::move(node_id), config.sdr, {}};
  if (config.scanning && config.scanning->enabled) {
    sdr::ScanPlan plan = sdr::build_scan_plan(*config.scanning, config.sdr.dbm_offset);
    // The sweep blocks, so scanning begins after it has finished. A plan that already marks
    // discovery as done skips it.
    if (plan.mode != sdr::ScanMode::ConfigOnly && !plan.discovery_done) {
      log::info(lg(), "Running first-time station discovery sweep");
      const sdr::DiscoveryResult found = sdr::discovery_sweep_blocking(plan, devices);
      log::info(lg(), "Discovery complete",
                {{"fm", found.fm.size()}, {"lte", found.lte.size()}, {"dtv", found.dtv.size()}});
      // The sweep works on the same manager the loop will use, so the record is brought up to date
      // before the first wait.
      publish_devices(*ctx.state, devices);
    }
    ctx.interval = loop_interval(plan.interval_seconds, "scanning.interval_seconds");
    log::info(lg(), fmt::format("Scanner observation loop started (interval {}s)", ctx.interval.count() / 1000));
    run_scanning_loop(ctx, plan, devices, stop);
    return;
  }
  ctx.interval = loop_interval(config.daemon.submit_interval_secs, "daemon.submit_interval_secs");
  log::info(lg(), fmt::format("Legacy observation loop started (submit every {}s)", ctx.interval.count() / 1000));
  run_legacy_loop(ctx, devices, stop);
}

}  // namespace zilvane
