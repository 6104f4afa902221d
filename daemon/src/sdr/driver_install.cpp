/*
 * Classifies the attached dongles by the kernel driver bound to them and, on request, detaches the
 * one that blocks user space. The check lists the dongles through the platform's USB object and
 * lets the first match in variant order decide the status. Installation runs that check first and
 * goes on only for NeedsInstall, then lists again and tries one dongle per variant until a detach
 * succeeds.
 */
#include "sdr/driver_install.hpp"

#include <array>
#include <fmt/format.h>

#include "logging.hpp"
#include "sdr/platform.hpp"

namespace zilvane::sdr {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon::sdr::driver_install"); }

struct Variant {
  std::uint16_t pid;
  const char* product;
};
// Order is priority: with both products attached, the V4 dongle decides the status and is tried
// first.
constexpr std::array<Variant, 2> kVariants{{{kRtlProductV4, "V4"}, {kRtlProductV3, "V3"}}};

// A dongle with no driver, or with any other driver, does not count as blocked and is reported as
// Installed.
bool blocks_user_space(const UsbDongle& d) { return d.driver && *d.driver == kTvDriverName; }

}  // namespace

std::string to_string(const DriverStatus& s) {
  switch (s.kind) {
    case DriverStatus::Kind::Installed: return "Installed";
    case DriverStatus::Kind::NeedsInstall: return "NeedsInstall";
    case DriverStatus::Kind::DeviceNotFound: return "DeviceNotFound";
    case DriverStatus::Kind::CheckFailed: break;
  }
  // Only CheckFailed gets here; a text of a"b comes out as CheckFailed("a\"b").
  std::string out = "CheckFailed(\"";
  for (char c : s.text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

DriverStatus check_driver_status() {
  auto listed = platform().usb->list_dongles();
  if (!listed) {
    const auto text = listed.error().message();
    log::warn(lg(), "libwdi device enumeration failed", {{"error", text}});
    return DriverStatus::check_failed(text);
  }
  for (const auto& v : kVariants) {
    for (const auto& d : *listed) {
      if (d.product_id != v.pid) continue;
      // Only the first dongle of each product id is looked at.
      if (blocks_user_space(d)) {
        log::info(lg(), "RTL2832U found without driver",
                  {{"desc", d.description.value_or("")}, {"pid", v.pid}, {"product", v.product}});
        return DriverStatus::needs_install();
      }
      log::info(lg(), "RTL2832U has driver installed",
                {{"driver", d.driver.value_or("none")}, {"pid", v.pid}, {"product", v.product}});
      return DriverStatus::installed();
    }
  }
  log::info(lg(), fmt::format("No RTL2832U device found (VID_{:04X} PID_{{0x{:04X} or 0x{:04X}}})",
                              kRtlVendorId, kRtlProductV4, kRtlProductV3));
  return DriverStatus::device_not_found();
}

DriverStatus install_winusb_driver() {
  const auto status = check_driver_status();
  if (status.kind != DriverStatus::Kind::NeedsInstall) return status;
  log::info(lg(), "Attempting WinUSB driver installation for RTL2832U via libwdi");
  auto& usb = *platform().usb;
  // The check returns only a status, so the ports come from a fresh listing. If this one fails,
  // each variant logs its error and the result is CheckFailed.
  auto listed = usb.list_dongles();
  for (const auto& v : kVariants) {
    // The first attached dongle with this product id.
    const UsbDongle* target = nullptr;
    if (listed) {
      for (const auto& d : *listed) {
        if (d.product_id == v.pid) {
          target = &d;
          break;
        }
      }
    }
    // Success implies a non-null target, since a missing dongle or failed listing yields an error
    // here; the dereference below relies on that.
    Status s = target ? usb.detach_kernel_driver(target->port)
                      : Status(listed ? usb_error(-4) : listed.error());
    if (s) {
      log::info(lg(), "WinUSB driver installed successfully",
                {{"desc", target->description.value_or("")}, {"pid", v.pid}, {"product", v.product}});
      return DriverStatus::installed();
    }
    log::warn(lg(), "WinUSB driver installation failed for this PID, trying next",
              {{"pid", v.pid}, {"product", v.product}, {"error", s.error().message()}});
  }
  log::error(lg(), "WinUSB driver installation failed for all RTL2832U variants");
  return DriverStatus::check_failed("install failed for all PID variants");
}

}  // namespace zilvane::sdr
