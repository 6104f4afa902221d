#include "sdr/rtl_driver.hpp"

#include <rtl-sdr.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zilvane::sdr {
namespace {

struct UsbText {
  int code;
  const char* text;
};

constexpr std::array<UsbText, 12> kUsbTexts{{
    {-1, "Input/Output Error"},
    {-2, "Invalid parameter"},
    {-3, "Access denied (insufficient permissions)"},
    {-4, "No such device (it may have been disconnected)"},
    {-5, "Entity not found"},
    {-6, "Resource busy"},
    {-7, "Operation timed out"},
    {-8, "Overflow"},
    {-9, "Pipe error"},
    {-10, "System call interrupted (perhaps due to signal)"},
    {-11, "Insufficient memory"},
    {-12, "Operation not supported or unimplemented on this platform"},
}};

Status check(int rc) {
  if (rc < 0) return usb_error(rc);
  return {};
}

// A read running on its own thread. The thread owns a reference, so a read
// that outlives its caller's time limit still has somewhere to write.
struct PendingRead {
  explicit PendingRead(std::size_t n) : buf(n) {}
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int n_read = 0;
  std::vector<std::uint8_t> buf;
};

class LibRtlDevice final : public RtlDevice {
 public:
  LibRtlDevice(rtlsdr_dev_t* dev, std::chrono::milliseconds limit) : dev_(dev), limit_(limit) {}
  ~LibRtlDevice() override { (void)close(); }

  Status set_sample_rate(std::uint32_t rate) override { return check(rtlsdr_set_sample_rate(dev_, rate)); }

  Status set_freq_correction(std::int32_t ppm) override {
    const int rc = rtlsdr_set_freq_correction(dev_, ppm);
    // librtlsdr answers -2 when the correction already has this value.
    if (rc == -2) return {};
    return check(rc);
  }

  Status set_tuner_gain(std::optional<int> tenths) override {
    if (!tenths) return check(rtlsdr_set_tuner_gain_mode(dev_, 0));
    if (auto s = check(rtlsdr_set_tuner_gain_mode(dev_, 1)); !s) return s;
    return check(rtlsdr_set_tuner_gain(dev_, *tenths));
  }

  Status reset_buffer() override { return check(rtlsdr_reset_buffer(dev_)); }

  Status set_center_freq(std::uint32_t hz) override {
    const int rc = rtlsdr_set_center_freq(dev_, hz);
    // -1 is librtlsdr's own failure, as when an R82xx tuner finds no PLL
    // setting for a frequency above its range; USB failures come with their
    // libusb code. Read as a USB input/output error it would count as a
    // pipe fault and drive a healthy dongle through the recovery ladder.
    if (rc == -1) return Error("tuner rejected the frequency (librtlsdr error -1)");
    return check(rc);
  }

  bool read_pending() const override {
    if (!stuck_) return false;
    std::lock_guard lock(stuck_->m);
    return !stuck_->done;
  }

  // librtlsdr's synchronous read waits for ever, so it runs on a helper
  // thread and the caller waits at most the read limit for it.
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (dev_ == nullptr) return usb_error(-4);
    if (stuck_) {
      std::lock_guard lock(stuck_->m);
      // Never start a second read on a handle whose last read hangs.
      if (!stuck_->done) return usb_error(kUsbErrorTimeout);
    }
    stuck_.reset();
    auto p = std::make_shared<PendingRead>(out.size());
    try {
      std::thread([dev = dev_, p] {
        int n = 0;
        const int rc = rtlsdr_read_sync(dev, p->buf.data(), static_cast<int>(p->buf.size()), &n);
        {
          std::lock_guard lock(p->m);
          p->rc = rc;
          p->n_read = n;
          p->done = true;
        }
        p->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return Error(fmt::format("cannot start sample read: {}", e.what()));
    }
    std::unique_lock lock(p->m);
    if (!p->cv.wait_for(lock, limit_, [&] { return p->done; })) {
      stuck_ = p;
      return usb_error(kUsbErrorTimeout);
    }
    if (p->rc < 0) return usb_error(p->rc);
    const std::size_t n = std::min(out.size(), static_cast<std::size_t>(std::max(p->n_read, 0)));
    std::memcpy(out.data(), p->buf.data(), n);
    return n;
  }

  Status close() override {
    if (dev_ == nullptr) return {};
    if (stuck_) {
      std::unique_lock lock(stuck_->m);
      if (!stuck_->cv.wait_for(lock, limit_, [&] { return stuck_->done; })) {
        // Freeing the handle under a read that still runs would pull the
        // memory from under it; the handle is given up instead.
        dev_ = nullptr;
        return Error("sample read still pending — handle abandoned");
      }
    }
    stuck_.reset();
    const int rc = rtlsdr_close(dev_);
    dev_ = nullptr;
    return check(rc);
  }

 private:
  rtlsdr_dev_t* dev_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<PendingRead> stuck_;
};

class LibRtlDriver final : public RtlDriver {
 public:
  explicit LibRtlDriver(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::uint32_t> device_count() override { return rtlsdr_get_device_count(); }

  Result<std::unique_ptr<RtlDevice>> open(std::uint32_t index) override {
    rtlsdr_dev_t* dev = nullptr;
    const int rc = rtlsdr_open(&dev, index);
    if (rc < 0 || dev == nullptr) return usb_error(rc < 0 ? rc : kUsbErrorOther);
    return std::unique_ptr<RtlDevice>(std::make_unique<LibRtlDevice>(dev, limit_));
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::string usb_error_text(int code) {
  for (const auto& t : kUsbTexts) {
    if (t.code == code) return t.text;
  }
  return "Other error";
}

Error usb_error(int code) { return Error(usb_error_text(code)); }

std::optional<int> usb_error_code(const Error& error) {
  const Error* root = &error;
  while (root->cause() != nullptr) root = root->cause();
  for (const auto& t : kUsbTexts) {
    if (root->message() == t.text) return t.code;
  }
  if (root->message() == "Other error") return kUsbErrorOther;
  return std::nullopt;
}

std::shared_ptr<RtlDriver> make_librtlsdr_driver(std::chrono::milliseconds read_limit) {
  return std::make_shared<LibRtlDriver>(read_limit);
}

}  // namespace zilvane::sdr
