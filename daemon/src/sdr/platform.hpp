// What the SDR modules reach outside the process with: the RTL2832U driver,
// the USB bus, pauses and the machine fingerprint for device labels. One
// process-wide set; tests put stand-ins in place with ScopedPlatform.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "sdr/rtl_driver.hpp"
#include "sdr/usb_platform.hpp"

namespace zilvane::sdr {

struct Platform {
  std::shared_ptr<RtlDriver> driver;
  std::shared_ptr<UsbPlatform> usb;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::string()> fingerprint;
};

// The current set; the real one unless a ScopedPlatform is active.
Platform& platform();

// Blocking pause through the current platform.
void pause_for(std::chrono::milliseconds d);

// Replaces the members of `p` that are set, for the life of the object.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

}  // namespace zilvane::sdr
