// The USB fault recovery ladder: pipe faults are counted, and every third
// fault or failed action escalates to a stronger action on the failing
// dongle: reopen it, reset it on the bus, switch it off and on, and at last
// end the process so that a supervisor starts it afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"
#include "sdr/sdr.hpp"

namespace zilvane::sdr {

inline constexpr int RESTART_EXIT_CODE = 42;
inline constexpr std::uint32_t kRecoveryThreshold = 3;

struct RecoveryLevel {
  enum class Kind { ReopenHandle, UsbBusReset, OsDeviceRestart, ProcessExit };
  Kind kind = Kind::ReopenHandle;
  int exit_code = 0;  // ProcessExit only

  static RecoveryLevel reopen_handle() { return {Kind::ReopenHandle, 0}; }
  static RecoveryLevel usb_bus_reset() { return {Kind::UsbBusReset, 0}; }
  static RecoveryLevel os_device_restart() { return {Kind::OsDeviceRestart, 0}; }
  static RecoveryLevel process_exit(int code) { return {Kind::ProcessExit, code}; }
  bool operator==(const RecoveryLevel&) const = default;
};

// "ReopenHandle", "UsbBusReset", "OsDeviceRestart", "ProcessExit(42)".
std::string to_string(const RecoveryLevel& level);

struct RecoveryState {
  std::uint32_t consecutive_pipe_errors = 0;
  std::uint32_t level1_failures = 0;
  std::uint32_t level2_failures = 0;
  std::uint32_t level3_failures = 0;
  bool operator==(const RecoveryState&) const = default;
};

std::optional<RecoveryLevel> record_pipe_error(RecoveryState& state);
std::optional<RecoveryLevel> record_recovery_failure(RecoveryState& state, const RecoveryLevel& level);
void record_recovery_success(RecoveryState& state);

// Carries out one level on the dongle opened with driver index
// `device_index`. ProcessExit flushes the logs and ends the process.
Status execute_recovery(SdrManager& manager, std::uint32_t device_index, const RecoveryLevel& level);

// Bus reset of the dongle at `port`, or, without one, of the dongle the
// driver numbers `device_index`.
Status reset_usb_bus(std::uint32_t device_index, const std::optional<std::string>& port);
// Switches the dongle off and on again (its sysfs "authorized" attribute).
Status restart_os_device(std::uint32_t device_index, const std::optional<std::string>& port);

}  // namespace zilvane::sdr
