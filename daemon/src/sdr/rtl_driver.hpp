// The RTL2832U driver as the device layer sees it: a handful of operations
// on a dongle opened by index. The real implementation calls librtlsdr
// through its exported symbols, so a stand-in library preloaded into the
// process serves the same calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "result.hpp"

namespace zilvane::sdr {

// USB error codes (libusb numbering) the daemon tells apart.
inline constexpr int kUsbErrorIo = -1;
inline constexpr int kUsbErrorNotFound = -5;
inline constexpr int kUsbErrorTimeout = -7;
inline constexpr int kUsbErrorPipe = -9;
inline constexpr int kUsbErrorOther = -99;

// "Pipe error" for -9, "Other error" for codes outside the USB table.
std::string usb_error_text(int code);
// An error whose text is the USB error text of `code`.
Error usb_error(int code);
// The USB code at the root of an error chain, when the root is a USB error.
std::optional<int> usb_error_code(const Error& error);

// One opened dongle. Destroying it releases the handle.
class RtlDevice {
 public:
  virtual ~RtlDevice() = default;
  virtual Status set_sample_rate(std::uint32_t rate) = 0;
  // Setting the value the dongle already has succeeds.
  virtual Status set_freq_correction(std::int32_t ppm) = 0;
  // Absent: automatic gain; otherwise manual in tenths of a dB.
  virtual Status set_tuner_gain(std::optional<int> tenths_db) = 0;
  virtual Status reset_buffer() = 0;
  // One bulk read; returns the bytes delivered (maybe fewer than asked).
  // A dongle that delivers nothing within the read limit gives a USB
  // time-out error.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // A tuner that cannot reach the frequency fails with an error of the
  // driver's own, which carries no USB code.
  virtual Status set_center_freq(std::uint32_t hz) = 0;
  // Whether a read that timed out is still waiting on the dongle. Such a
  // handle cannot be closed until the transfer has been cancelled (a bus
  // reset of the dongle cancels it).
  virtual bool read_pending() const { return false; }
  // Puts tuner and demodulator to rest. With a read still pending, waits up
  // to the read limit for it to end, and otherwise gives the handle up.
  virtual Status close() = 0;
};

class RtlDriver {
 public:
  virtual ~RtlDriver() = default;
  virtual Result<std::uint32_t> device_count() = 0;
  virtual Result<std::unique_ptr<RtlDevice>> open(std::uint32_t index) = 0;
};

inline constexpr std::chrono::milliseconds kDefaultReadLimit{2000};

// librtlsdr behind the interface above; reads end after `read_limit`.
std::shared_ptr<RtlDriver> make_librtlsdr_driver(
    std::chrono::milliseconds read_limit = kDefaultReadLimit);

}  // namespace zilvane::sdr
