/*
 * Holds one process-wide set of outside services, built from the real ones on first use and handed
 * out by reference, so that a swap made by a scope object is seen by later calls until its
 * destructor puts the saved set back.
 */
#include "sdr/platform.hpp"

#include <thread>

#if __has_include("identity.hpp")
#include "backend/identity.hpp"
#define ZILVANE_HAVE_IDENTITY 1
#endif

namespace zilvane::sdr {

namespace {

std::string default_fingerprint() {
#ifdef ZILVANE_HAVE_IDENTITY
  return machine_fingerprint();
#else
  return "00000000";
#endif
}

Platform make_default() {
  Platform p;
  p.driver = make_librtlsdr_driver();
  p.usb = std::make_shared<LinuxUsb>();
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  p.fingerprint = default_fingerprint;
  return p;
}

}  // namespace

Platform& platform() {
  static Platform p = make_default();
  return p;
}

void pause_for(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  platform().sleep(d);
}

// saved_ copies the whole set before the body changes it; nested scopes must therefore end in
// reverse order.
ScopedPlatform::ScopedPlatform(Platform p) : saved_(platform()) {
  auto& cur = platform();
  if (p.driver) cur.driver = std::move(p.driver);
  if (p.usb) cur.usb = std::move(p.usb);
  if (p.sleep) cur.sleep = std::move(p.sleep);
  if (p.fingerprint) cur.fingerprint = std::move(p.fingerprint);
}

ScopedPlatform::~ScopedPlatform() { platform() = std::move(saved_); }

}  // namespace zilvane::sdr
