// Whether an RTL2832U dongle is reachable from user space, and making it so.
//
// On Linux the obstacle is the kernel's DVB-T television driver, which
// claims the dongle as soon as it is plugged in; "installing" means
// detaching that driver from the dongle for as long as it stays plugged in.
// Nothing persistent is written.
#pragma once

#include <string>

namespace zilvane::sdr {

// The kernel driver that blocks user-space access to the dongle.
inline constexpr const char* kTvDriverName = "dvb_usb_rtl28xxu";

struct DriverStatus {
  enum class Kind { Installed, NeedsInstall, DeviceNotFound, CheckFailed };
  Kind kind = Kind::DeviceNotFound;
  std::string text;  // CheckFailed only

  static DriverStatus installed() { return {Kind::Installed, {}}; }
  static DriverStatus needs_install() { return {Kind::NeedsInstall, {}}; }
  static DriverStatus device_not_found() { return {Kind::DeviceNotFound, {}}; }
  static DriverStatus check_failed(std::string t) { return {Kind::CheckFailed, std::move(t)}; }
  bool operator==(const DriverStatus&) const = default;
};

// "Installed", "NeedsInstall", "DeviceNotFound" or CheckFailed("...") with
// quotes and backslashes in the text escaped.
std::string to_string(const DriverStatus& s);

DriverStatus check_driver_status();
DriverStatus install_winusb_driver();

}  // namespace zilvane::sdr
