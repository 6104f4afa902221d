// A stand-in RTL2832U driver that serves chosen bytes: each read returns the
// bytes that `signal(device index, tuned frequency)` gives (repeated or cut
// to the size asked for). Every tune and read is recorded, so a test sees
// which dongle looked at which frequency.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdr/rtl_driver.hpp"

namespace zilvane::test {

class SignalDriver : public sdr::RtlDriver {
 public:
  using Signal = std::function<std::vector<std::uint8_t>(std::uint32_t index, std::uint32_t tuned_hz)>;

  struct Log {
    std::mutex mu;
    std::vector<std::string> tunes;  // "<index>@<hz>"
    std::vector<std::string> reads;  // "<index>:<bytes asked>"
    std::vector<std::string> all() {
      std::lock_guard lock(mu);
      return tunes;
    }
  };

  explicit SignalDriver(std::uint32_t count, Signal signal = {}) : count_(count), signal_(std::move(signal)) {}

  // Reads of this many bytes (e.g. the pipe prime) fail with `code`.
  void fail_reads_of(std::size_t bytes, int code) {
    fail_bytes_ = bytes;
    fail_code_ = code;
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();

  Result<std::uint32_t> device_count() override { return count_; }
  Result<std::unique_ptr<sdr::RtlDevice>> open(std::uint32_t index) override {
    if (index >= count_) return sdr::usb_error(-1);
    return std::unique_ptr<sdr::RtlDevice>(std::make_unique<Device>(this, index));
  }

 private:
  class Device : public sdr::RtlDevice {
   public:
    Device(SignalDriver* d, std::uint32_t i) : d_(d), i_(i) {}
    Status set_sample_rate(std::uint32_t) override { return {}; }
    Status set_freq_correction(std::int32_t) override { return {}; }
    Status set_tuner_gain(std::optional<int>) override { return {}; }
    Status reset_buffer() override { return {}; }
    Status close() override { return {}; }
    Status set_center_freq(std::uint32_t hz) override {
      tuned_ = hz;
      std::lock_guard lock(d_->log->mu);
      d_->log->tunes.push_back(std::to_string(i_) + "@" + std::to_string(hz));
      return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
      {
        std::lock_guard lock(d_->log->mu);
        d_->log->reads.push_back(std::to_string(i_) + ":" + std::to_string(out.size()));
      }
      if (d_->fail_code_ != 0 && out.size() == d_->fail_bytes_) return sdr::usb_error(d_->fail_code_);
      std::vector<std::uint8_t> src = d_->signal_ ? d_->signal_(i_, tuned_) : std::vector<std::uint8_t>{};
      if (src.empty()) src.assign(2, 128);
      for (std::size_t k = 0; k < out.size(); k += src.size()) {
        std::copy_n(src.begin(), std::min(src.size(), out.size() - k), out.begin() + static_cast<std::ptrdiff_t>(k));
      }
      return std::min(out.size(), d_->short_read_ ? d_->short_read_ : out.size());
    }

   private:
    SignalDriver* d_;
    std::uint32_t i_;
    std::uint32_t tuned_ = 0;
  };

  std::uint32_t count_;
  Signal signal_;
  std::size_t fail_bytes_ = 0;
  int fail_code_ = 0;

 public:
  // Non-zero: every read delivers at most this many bytes.
  std::size_t short_read_ = 0;
};

}  // namespace zilvane::test
