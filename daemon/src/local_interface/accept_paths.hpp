// The ways a server takes connections off its listening socket beside the
// library's own event threads, each behind one interface, and the one
// owner that starts them (after the library) and stops them (in reverse
// order, before it).
//
//   - The acceptor, where each lookup of a caller reads the kernel's whole
//     table: it takes every connection as it comes and never waits for a
//     lookup; lookers take what waits for one, up to a batch, and look its
//     callers up together. One looker runs for the server's life. When the
//     taken connections fill their room the acceptor waits as well, and the
//     listen queue holds the rest. Acceptors that looked up what they took
//     themselves all waited for reads at once, and a storm of connects,
//     GETs and closes filled the listen queue in those pauses (the owner's
//     "/status" p99 1,086 ms).
//   - Extra lookers beside the acceptor's one, while many connections wait
//     for their lookup.
//   - Helpers on a crowded listen queue, where the event threads take
//     connections themselves. Each connection costs an event thread its
//     accept, the lookup of its caller and, when refused, its close,
//     however early it is refused. Another user's processes that connect
//     without waiting can make connections faster than the event threads
//     take them: the queue fills and the kernel drops new callers' SYNs,
//     the owner's among them, each a second's wait. While the queue is
//     crowded, helpers take connections off it beside the event threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "local_interface/admission.hpp"
#include "local_interface/lookup_queue.hpp"
#include "result.hpp"
#include "unique_fd.hpp"

namespace zilvane::http {

// Where the accept paths hand what they took: its callers looked up
// together, each refused or handed to the library. A connection taken
// from a helper's places (`in_hand`) gives its place back as it is judged.
class Judge {
 public:
  virtual ~Judge() = default;
  virtual void judge(const std::vector<Taken>& batch, Admission::InHand* in_hand) = 0;
};

class AcceptPath {
 public:
  virtual ~AcceptPath() = default;
  // Fails when it cannot take connections at all.
  virtual Status start() = 0;
  // Called by the sweep.
  virtual void tend() = 0;
  // Ends its threads; what it took and did not hand on is closed.
  virtual void stop() = 0;
};

// Starts the paths in the order they were added, stops them in reverse.
class AcceptPaths {
 public:
  AcceptPaths() = default;
  ~AcceptPaths() { stop(); }
  AcceptPaths(const AcceptPaths&) = delete;
  AcceptPaths& operator=(const AcceptPaths&) = delete;

  void add(std::unique_ptr<AcceptPath> path) { paths_.push_back(std::move(path)); }
  // On a failure the paths started are stopped again.
  Status start();
  void tend();
  void stop();

 private:
  std::vector<std::unique_ptr<AcceptPath>> paths_;
  std::size_t started_ = 0;
};

// What the accept paths need to know.
struct AcceptSetting {
  int listen_fd = -1;
  unsigned helper_threads = 0;
  unsigned helper_batch = 1;
  unsigned crowded_queue = 0;
  std::chrono::milliseconds helpers_calm{0};
};

// The acceptor and its lifelong looker; `queue()` for the extra lookers.
class Acceptor : public AcceptPath {
 public:
  Acceptor(const AcceptSetting& setting, Judge& judge);
  ~Acceptor() override { stop(); }
  Status start() override;
  void tend() override {}
  void stop() override;
  LookupQueue& queue() { return queue_; }

 private:
  void accept_all(std::stop_token stop);

  const AcceptSetting setting_;
  Judge& judge_;
  LookupQueue queue_;
  UniqueFd wake_;
  UniqueFd events_;
  std::jthread looker_;
  std::jthread acceptor_;
};

// Lookers beside the acceptor's while more than `crowded_queue`
// connections wait for their lookup, until none has for `helpers_calm`.
class ExtraLookers : public AcceptPath {
 public:
  ExtraLookers(const AcceptSetting& setting, Judge& judge, LookupQueue& queue);
  ~ExtraLookers() override { stop(); }
  Status start() override { return {}; }
  void tend() override;
  void stop() override;

 private:
  const AcceptSetting setting_;
  Judge& judge_;
  LookupQueue& queue_;
  std::vector<std::jthread> lookers_;
  std::chrono::steady_clock::time_point crowded_at_;
  std::atomic<std::uint64_t> taken_{0};
};

// Helpers that take connections off a crowded listen queue beside the
// event threads, each in batches whose places it holds in `admission`.
class CrowdHelpers : public AcceptPath {
 public:
  CrowdHelpers(const AcceptSetting& setting, Judge& judge, Admission& admission);
  ~CrowdHelpers() override { stop(); }
  Status start() override { return {}; }
  void tend() override;
  void stop() override;

 private:
  void help(std::stop_token stop, int wake);

  const AcceptSetting setting_;
  Judge& judge_;
  Admission& admission_;
  std::vector<std::jthread> helpers_;
  UniqueFd wake_;
  std::chrono::steady_clock::time_point crowded_at_;
  std::atomic<std::uint64_t> taken_{0};
};

// A looker: takes batches off `queue` and judges them until stopped.
void look_up(LookupQueue& queue, Judge& judge, std::stop_token stop, std::atomic<std::uint64_t>* taken = nullptr);

}  // namespace zilvane::http
