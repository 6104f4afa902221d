/*
 * Counts USB faults and failed repairs, and carries out the repair chosen. The record functions
 * work only on the caller's RecoveryState and return a level when a count reaches the threshold,
 * which execute_recovery can then run. The two middle levels close the dongle first, act on its
 * USB port through the platform, pause for it to settle and open it again. Counting and acting are
 * separate: execute_recovery changes no counter, so its result has to be passed on to the record
 * functions.
 */
#include "sdr/recovery.hpp"

#include <chrono>

#include <fmt/format.h>

#include "logging.hpp"
#include "runtime/process_exit.hpp"
#include "sdr/platform.hpp"

namespace zilvane::sdr {
namespace {

using namespace std::chrono_literals;

// Counters and USB steps are logged under the recovery name, the start of each level under the
// scanner name.
spdlog::logger& rlg() { return log::get("zilvane_daemon::sdr::recovery"); }
spdlog::logger& slg() { return log::get("zilvane_daemon::sdr::scanner"); }

// Enabling is tried this often before the dongle is given up as switched off.
constexpr int kEnableAttempts = 3;

// A known port wins; the index is looked up on the bus only without one, and a failed lookup
// becomes the error.
Result<std::string> target_port(std::uint32_t device_index, const std::optional<std::string>& port) {
  if (port) return *port;
  if (auto p = platform().usb->locate(device_index)) return *p;
  return Error(fmt::format("No RTL-SDR device at index {} (VID={:04X}, PID={:04X} or {:04X})", device_index,
                           kRtlVendorId, kRtlProductV4, kRtlProductV3));
}

// The dongle closed for a level-2 or level-3 action is opened again whether
// or not the action worked: left closed it would be lost to the scan while
// still counted as present. A failed action still fails the level, so the
// ladder climbs; a dongle that does not open again becomes a lost device.
Status reopen_after_action(SdrManager& manager, std::uint32_t device, const std::optional<ClosedSdrDevice>& closed,
                           const Status& action) {
  // With nothing closed there is nothing to open again, and the action's own result stands.
  if (!closed) return action;
  Status reopened = reopen_device(manager, device, *closed);
  // The action's error takes precedence, even when the dongle opened again. Returning the reopen
  // result here would report a failed reset as a success.
  if (!action) return action;
  return reopened;
}

}  // namespace

std::string to_string(const RecoveryLevel& level) {
  switch (level.kind) {
    case RecoveryLevel::Kind::ReopenHandle: return "ReopenHandle";
    case RecoveryLevel::Kind::UsbBusReset: return "UsbBusReset";
    case RecoveryLevel::Kind::OsDeviceRestart: return "OsDeviceRestart";
    case RecoveryLevel::Kind::ProcessExit: break;
  }
  return fmt::format("ProcessExit({})", level.exit_code);
}

std::optional<RecoveryLevel> record_pipe_error(RecoveryState& state) {
  state.consecutive_pipe_errors += 1;
  log::info(rlg(), "SDR pipe error recorded",
            {{"consecutive_pipe_errors", state.consecutive_pipe_errors}, {"threshold", kRecoveryThreshold}});
  if (state.consecutive_pipe_errors < kRecoveryThreshold) return std::nullopt;
  // Cleared on escalation, so that the next one takes three new faults: calls 1 and 2 return
  // nothing, call 3 returns level 1, and call 4 counts as 1 again.
  state.consecutive_pipe_errors = 0;
  log::info(rlg(), "Pipe-error threshold reached; escalating to Level 1 (reopen handle)");
  return RecoveryLevel::reopen_handle();
}

std::optional<RecoveryLevel> record_recovery_failure(RecoveryState& state, const RecoveryLevel& level) {
  // Gathers what differs between the levels, so that counting and escalating are written once
  // below. `counter` points into the caller's state, which is how the increment outlasts this
  // call.
  struct Step {
    std::uint32_t* counter;
    const char* field;
    const char* failed;
    const char* escalate;
    RecoveryLevel next;
  };
  Step step{};
  switch (level.kind) {
    case RecoveryLevel::Kind::ReopenHandle:
      step = {&state.level1_failures, "level1_failures", "Level 1 recovery (reopen handle) failed",
              "Level 1 failure threshold reached; escalating to Level 2 (USB bus reset)",
              RecoveryLevel::usb_bus_reset()};
      break;
    case RecoveryLevel::Kind::UsbBusReset:
      step = {&state.level2_failures, "level2_failures", "Level 2 recovery (USB bus reset) failed",
              "Level 2 failure threshold reached; escalating to Level 3 (OS device restart)",
              RecoveryLevel::os_device_restart()};
      break;
    case RecoveryLevel::Kind::OsDeviceRestart:
      step = {&state.level3_failures, "level3_failures", "Level 3 recovery (OS device restart) failed",
              "Level 3 failure threshold reached; escalating to Level 4 (process exit)",
              RecoveryLevel::process_exit(RESTART_EXIT_CODE)};
      break;
    // The top of the ladder has no counter and nothing above it, so the same level comes back at
    // once.
    case RecoveryLevel::Kind::ProcessExit:
      return level;
  }
  *step.counter += 1;
  log::warn(rlg(), step.failed, {{step.field, *step.counter}, {"threshold", kRecoveryThreshold}});
  // Each level has its own count: the third failed reopen asks for a bus reset, and the third
  // failed bus reset for an OS restart.
  if (*step.counter < kRecoveryThreshold) return std::nullopt;
  *step.counter = 0;
  log::info(rlg(), step.escalate);
  return step.next;
}

void record_recovery_success(RecoveryState& state) {
  // With all counters at zero there is nothing to clear, so repeated successes do not fill the
  // log.
  if (state == RecoveryState{}) return;
  log::info(rlg(), "Recovery succeeded; resetting all counters",
            {{"consecutive_pipe_errors", state.consecutive_pipe_errors},
             {"level1_failures", state.level1_failures},
             {"level2_failures", state.level2_failures},
             {"level3_failures", state.level3_failures}});
  state = RecoveryState{};
}

Status reset_usb_bus(std::uint32_t device_index, const std::optional<std::string>& port) {
  auto target = target_port(device_index, port);
  if (!target) return target.error();
  // Bus and address as the dongle is listed now (for the log only).
  std::uint8_t bus = 0, addr = 0;
  // A failed listing, or a port not in it, leaves bus and address at 0 and does not stop the
  // reset.
  if (auto listed = platform().usb->list_dongles()) {
    for (const auto& d : *listed) {
      if (d.port == *target) {
        bus = d.bus;
        addr = d.address;
      }
    }
  }
  log::info(rlg(), "Resetting USB bus for RTL-SDR device",
            {{"device_index", device_index}, {"bus", bus}, {"addr", addr}, {"port", *target}});
  if (auto s = platform().usb->reset(*target); !s) return s;
  log::info(rlg(), "USB bus reset completed", {{"device_index", device_index}});
  return {};
}

Status restart_os_device(std::uint32_t device_index, const std::optional<std::string>& port) {
  auto target = target_port(device_index, port);
  if (!target) return target.error();
  auto& usb = *platform().usb;
  log::info(rlg(), "Disabling USB device for hard reset", {{"instance_id", *target}});
  // If switching off fails, the pause and the enabling loop are skipped and the error is returned
  // with the port added.
  if (auto s = usb.set_authorized(*target, false); !s) {
    return s.error().context(fmt::format("Disabling USB device {} failed", *target));
  }
  log::info(rlg(), "Device disabled, waiting before re-enable", {{"instance_id", *target}});
  pause_for(2s);
  // A dongle left switched off is lost until someone replugs it, so
  // enabling is tried again after a failure.
  Status enabled;
  for (int attempt = 1; attempt <= kEnableAttempts; ++attempt) {
    enabled = usb.set_authorized(*target, true);
    if (enabled) break;
    log::warn(rlg(), "Re-enabling USB device failed",
              {{"instance_id", *target}, {"attempt", attempt}, {"error", enabled.error().message()}});
    // No pause follows the last attempt, so three failures add two seconds of waiting to the two
    // spent after switching off.
    if (attempt < kEnableAttempts) pause_for(1s);
  }
  if (!enabled) return enabled.error().context(fmt::format("Enabling USB device {} failed", *target));
  log::info(rlg(), "USB device re-enabled successfully", {{"instance_id", *target}});
  return {};
}

Status execute_recovery(SdrManager& manager, std::uint32_t device, const RecoveryLevel& level) {
  switch (level.kind) {
    case RecoveryLevel::Kind::ReopenHandle: {
      log::info(slg(), "Executing Level 1 recovery: reopen handle", {{"device", device}});
      // A failed reopen returns at once; the settling pause is only for a handle that is open
      // again.
      if (auto s = reopen_after_pipe_errors(manager, device); !s) return s;
      pause_for(500ms);
      return {};
    }
    case RecoveryLevel::Kind::UsbBusReset: {
      log::info(slg(), "Executing Level 2 recovery: USB bus reset", {{"device", device}});
      // The closed record has to be kept: it supplies the port for the reset and is what the
      // dongle is reopened from. Without it the reset falls back to the driver index.
      auto closed = close_for_recovery(manager, device);
      pause_for(200ms);
      const Status reset = reset_usb_bus(device, closed ? closed->port : std::nullopt);
      // Waits even after a failed reset, because the dongle is opened again in either case.
      pause_for(500ms);
      return reopen_after_action(manager, device, closed, reset);
    }
    case RecoveryLevel::Kind::OsDeviceRestart: {
      log::info(slg(), "Executing Level 3 recovery: OS device restart", {{"device", device}});
      auto closed = close_for_recovery(manager, device);
      const Status restart = restart_os_device(device, closed ? closed->port : std::nullopt);
      // Only a dongle that was really switched off and on needs this time to come back; after a
      // failure the reopen is tried straight away.
      if (restart) pause_for(2s);
      return reopen_after_action(manager, device, closed, restart);
    }
    case RecoveryLevel::Kind::ProcessExit:
      // The log line is passed in as a callback, leaving exit_process to decide when it is written
      // in the course of ending the process.
      exit_process(level.exit_code, [&] {
        log::warn(slg(), "Executing Level 4 recovery: process exit", {{"exit_code", level.exit_code}});
      });
  }
  return {};
}

}  // namespace zilvane::sdr
