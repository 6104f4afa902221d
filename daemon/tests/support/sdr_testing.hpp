// Stand-ins for the SDR tests: a scripted RTL2832U driver, a USB bus whose
// libusb-side actions are recorded, recorded pauses and captured log lines.
#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging.hpp"
#include "sdr/platform.hpp"

namespace zilvane::test {

// Every log line as "<level> <target>: <message fields>".
// Three helper sets each have a LogCapture; this one lives in its own
// inline namespace so that their definitions do not collide at link time.
inline namespace sdr_helpers {
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
  ~LogCapture() { log::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Lines that contain `needle`.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  bool has(const std::string& needle) const { return !matching(needle).empty(); }
  void clear() {
    std::lock_guard lock(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    Sink() { formatter_ = std::make_unique<spdlog::pattern_formatter>("%l %n: %v"); }
    // Loggers created later hand their formatter to every sink; this one
    // keeps its own so that lines compare the same whatever was created.
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}
    mutable std::mutex mu;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string s(buf.data(), buf.size());
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      std::lock_guard lock(mu);
      lines.push_back(std::move(s));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};
}  // namespace sdr_helpers

// Pauses are recorded, not slept.
struct SleepLog {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::function<void(std::chrono::milliseconds)> fn() const {
    auto p = pauses;
    return [p](std::chrono::milliseconds d) { p->push_back(d); };
  }
  std::vector<long> ms() const {
    std::vector<long> out;
    for (auto d : *pauses) out.push_back(static_cast<long>(d.count()));
    return out;
  }
  void clear() { pauses->clear(); }
};

// A driver whose answers are scripted per device index. Each scripted
// operation takes the next code from its queue (0 = success) and succeeds
// once the queue is empty.
class ScriptedDriver : public sdr::RtlDriver {
 public:
  struct Script {
    std::deque<int> open, sample_rate, freq_correction, gain, reset, read, center_freq, close;
    std::deque<std::size_t> read_sizes;  // bytes delivered by successful reads (default: all)
  };
  struct Calls {
    std::vector<std::string> ops;  // "open 1", "center_freq 1 100000000", ...
  };

  std::uint32_t count = 1;
  int count_error = 0;  // non-zero: device_count fails with this USB code
  std::map<std::uint32_t, Script> scripts;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  Result<std::uint32_t> device_count() override {
    if (count_error != 0) return sdr::usb_error(count_error);
    return count;
  }

  Result<std::unique_ptr<sdr::RtlDevice>> open(std::uint32_t index) override {
    note("open " + std::to_string(index));
    if (int rc = next(scripts[index].open); rc != 0) return sdr::usb_error(rc);
    if (index >= count) return sdr::usb_error(-1);
    return std::unique_ptr<sdr::RtlDevice>(std::make_unique<Device>(this, index));
  }

 private:
  class Device : public sdr::RtlDevice {
   public:
    Device(ScriptedDriver* d, std::uint32_t i) : drv_(d), idx_(i) {}
    Status set_sample_rate(std::uint32_t r) override { return op("sample_rate", std::to_string(r)); }
    Status set_freq_correction(std::int32_t p) override { return op("freq_correction", std::to_string(p)); }
    Status set_tuner_gain(std::optional<int> t) override {
      return op("gain", t ? std::to_string(*t) : std::string("auto"));
    }
    Status reset_buffer() override { return op("reset", ""); }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
      drv_->note("read " + std::to_string(idx_));
      if (int rc = next(script().read); rc != 0) return sdr::usb_error(rc);
      std::size_t n = out.size();
      if (!script().read_sizes.empty()) {
        n = std::min(n, script().read_sizes.front());
        script().read_sizes.pop_front();
      }
      std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{200});
      return n;
    }
    Status set_center_freq(std::uint32_t hz) override { return op("center_freq", std::to_string(hz)); }
    Status close() override { return op("close", ""); }

   private:
    Script& script() { return drv_->scripts[idx_]; }
    Status op(const std::string& name, const std::string& arg) {
      std::deque<int>& q = pick(name);
      drv_->note(name + " " + std::to_string(idx_) + (arg.empty() ? "" : " " + arg));
      if (int rc = next(q); rc != 0) return sdr::usb_error(rc);
      return {};
    }
    std::deque<int>& pick(const std::string& name) {
      auto& s = script();
      if (name == "sample_rate") return s.sample_rate;
      if (name == "freq_correction") return s.freq_correction;
      if (name == "gain") return s.gain;
      if (name == "reset") return s.reset;
      if (name == "center_freq") return s.center_freq;
      return s.close;
    }
    ScriptedDriver* drv_;
    std::uint32_t idx_;
  };

  static int next(std::deque<int>& q) {
    if (q.empty()) return 0;
    int v = q.front();
    q.pop_front();
    return v;
  }
  void note(std::string op) { calls->ops.push_back(std::move(op)); }
};

// The sysfs side is real (below a directory the test builds); the libusb
// side (driver numbering, reset, detach) is recorded and scripted.
class RecordingUsb : public sdr::LinuxUsb {
 public:
  using sdr::LinuxUsb::LinuxUsb;
  std::map<std::uint32_t, std::string> located;  // driver index -> port
  std::deque<int> reset_results, detach_results;
  std::vector<std::string> actions;
  // What a bus reset does to the dongle beyond being recorded.
  std::function<void(const std::string& port)> on_reset;

  Status reset(const std::string& port) override {
    actions.push_back("reset " + port);
    if (on_reset) on_reset(port);
    return scripted(reset_results);
  }
  Status detach_kernel_driver(const std::string& port) override {
    actions.push_back("detach " + port);
    return scripted(detach_results);
  }

 protected:
  std::vector<std::string> driver_order() override {
    std::vector<std::string> out;
    for (const auto& [i, port] : located) {
      if (out.size() <= i) out.resize(i + 1);
      out[i] = port;
    }
    return out;
  }

 private:
  static Status scripted(std::deque<int>& q) {
    if (q.empty()) return {};
    int rc = q.front();
    q.pop_front();
    if (rc != 0) return sdr::usb_error(rc);
    return {};
  }
};

}  // namespace zilvane::test
