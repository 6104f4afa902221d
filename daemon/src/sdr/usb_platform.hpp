// The RTL2832U dongles on the USB bus and the few things done to them
// outside the RTL2832U driver: listing (with the kernel driver bound to
// each), bus reset, switching a dongle off and on, and detaching a kernel
// driver that keeps user space away from it.
//
// A dongle is named by its place on the bus ("1-1.4": bus 1, ports 1 and
// 4), which survives resets and re-enumeration, unlike its address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace zilvane::sdr {

inline constexpr std::uint16_t kRtlVendorId = 0x0BDA;
inline constexpr std::uint16_t kRtlProductV4 = 0x2832;
inline constexpr std::uint16_t kRtlProductV3 = 0x2838;

bool is_rtl2832u(std::uint16_t vendor_id, std::uint16_t product_id);

struct UsbDongle {
  std::string port;  // place on the bus, e.g. "1-1.4"
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::optional<std::string> serial;
  std::optional<std::string> description;  // the product string
  std::optional<std::string> driver;       // kernel driver of the first interface
};

class UsbPlatform {
 public:
  virtual ~UsbPlatform() = default;
  // The attached RTL2832U dongles in the order the RTL2832U driver numbers
  // them, so that a dongle's place in the list is its driver index.
  virtual Result<std::vector<UsbDongle>> list_dongles() = 0;
  // The place of the dongle that the RTL2832U driver numbers `driver_index`.
  virtual std::optional<std::string> locate(std::uint32_t driver_index) = 0;
  virtual Status reset(const std::string& port) = 0;
  virtual Status set_authorized(const std::string& port, bool on) = 0;
  virtual Status detach_kernel_driver(const std::string& port) = 0;
};

// Linux: listing and switching through sysfs below `sysfs_root`, reset,
// driver detaching and driver numbering through libusb.
class LinuxUsb : public UsbPlatform {
 public:
  explicit LinuxUsb(std::filesystem::path sysfs_root = "/sys");
  Result<std::vector<UsbDongle>> list_dongles() override;
  std::optional<std::string> locate(std::uint32_t driver_index) override;
  Status reset(const std::string& port) override;
  Status set_authorized(const std::string& port, bool on) override;
  Status detach_kernel_driver(const std::string& port) override;

 protected:
  // The places of the dongles in the driver's numbering: librtlsdr counts
  // them in the order of libusb's device list. An empty place is a dongle
  // whose place cannot be told.
  virtual std::vector<std::string> driver_order();

 private:
  std::filesystem::path devices_dir() const;
  std::filesystem::path root_;
};

}  // namespace zilvane::sdr
