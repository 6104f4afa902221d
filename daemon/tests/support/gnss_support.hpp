// Test helpers for the receiver and corrections tests: a captured log, a
// locked stand-in for the daemon's status record, pseudo-terminal pairs from
// socat, and RTCM3 frames with a correct checksum.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gnss/gps.hpp"
#include "gnss/ntrip.hpp"
#include "support/test_env.hpp"

namespace zilvane::test {

// Collects every log line ("level target: message fields") while alive and
// turns on debug events for the given targets.
// Three helper sets each have a LogCapture; this one lives in its own
// inline namespace so that their definitions do not collide at link time.
inline namespace gnss_helpers {
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> debug_targets = {"zilvane_daemon::gps", "zilvane_daemon::ntrip",
                                                                "zilvane_daemon"});
  ~LogCapture();
  std::vector<std::string> lines() const;
  int count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  std::string dump() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};
}  // namespace gnss_helpers

// The GPS and RTK parts of a status record behind a reader-writer lock.
struct LockedRecord {
  mutable std::shared_mutex m;
  gps::GpsStatus gps;
  ntrip::RtkStatus rtk;

  gps::GpsWriter gps_writer();
  ntrip::StatusAccess access();
  template <class F>
  auto with(F&& f) const {
    std::shared_lock lock(m);
    return f(gps, rtk);
  }
  template <class F>
  void change(F&& f) {
    std::unique_lock lock(m);
    f(gps, rtk);
  }
};

// A pair of connected pseudo-terminals made by socat; `a` and `b` are the
// paths of the two ends. Ends socat (by its pid) on destruction.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  std::string a() const { return (dir_ / "a").string(); }
  std::string b() const { return (dir_ / "b").string(); }

 private:
  TempDir tmp_;
  std::filesystem::path dir_;
  int pid_ = -1;
};

// A raw file descriptor on one end of a pty, for the test's side.
class PtyEnd {
 public:
  explicit PtyEnd(const std::string& path);
  ~PtyEnd();
  void write(std::string_view bytes);
  // Reads what arrives within `wait`.
  std::string read_for(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

// One RTCM3 frame around `payload` (at most 1023 bytes) with its CRC-24Q.
std::vector<std::uint8_t> rtcm3_frame(const std::vector<std::uint8_t>& payload);
// A frame whose payload starts with the 12-bit message number `type`.
std::vector<std::uint8_t> rtcm3_message(std::uint16_t type, std::size_t payload_len);

// A child process (found on PATH) whose output goes to a file; ended by its
// pid on destruction.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  int pid_ = -1;
};

// Runs a program with `input` as its standard input and returns its standard
// output.
std::string run_filter(const std::vector<std::string>& argv, const std::string& input);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// True when a program is on PATH.
bool have_program(const std::string& name);

// Polls `cond` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zilvane::test
