// The deadlines of a server's connections: what each waits for decides how
// long it may take, and the sweep ends those past their deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace zilvane::http {

// What a connection is waiting for, which decides its deadline.
enum class Phase {
  Idle,  // no request in progress: idle_timeout
  Head,  // request line read, header lines arriving: head_timeout
  Body,  // body arriving: body_timeout
  Busy,  // waiting for us (budget, handler) or sending the reply: none
};

struct PhaseLimits {
  std::chrono::milliseconds idle;
  std::chrono::milliseconds head;
  std::chrono::milliseconds body;
};

// One connection's deadline; its fields are the watcher's once watched.
struct Deadline {
  using Clock = std::chrono::steady_clock;
  int fd = -1;
  Phase phase = Phase::Idle;
  Clock::time_point at;
  bool closing = false;  // shut down (late, or refused)
  // While idle: what the socket had received when the phase began (read by
  // the sweep, so that the hot path makes no system call), and whether the
  // sweep has seen the next head's first bytes, from which the deadline
  // already counts: the library tells of a head only once its request line
  // is whole.
  std::optional<std::uint64_t> idle_bytes;
  bool head_begun = false;
};

class Deadlines {
 public:
  explicit Deadlines(PhaseLimits limits) : limits_(limits) {}
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Watched from now on, idle; whatever has arrived already is its first
  // head.
  void watch(Deadline* d);
  void forget(Deadline* d);
  // The connection waits for `phase` from now on. A head whose first bytes
  // the sweep has seen keeps the time it has had.
  void enter(Deadline* d, Phase phase);
  // Shuts down the connections past their deadline; the library notices
  // and closes them on its own thread. An idle connection whose next head
  // has begun gets the head's time from then.
  void close_late();
  std::size_t watched() const;

 private:
  const PhaseLimits limits_;
  mutable std::mutex m_;
  std::unordered_set<Deadline*> watched_;
};

}  // namespace zilvane::http
