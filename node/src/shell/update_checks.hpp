// The threads of the shell's own long jobs (update checks and installs),
// and the page's update checks, which share one check and one place among
// the calls in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "call_router.hpp"
#include "updater.hpp"

namespace zilvane::node::shell {

// Threads for jobs that outlast their turn of the main loop. A thread whose
// job has ended is joined at the main loop's next turn: a std::jthread that
// has finished still holds its thread, and its stack stays mapped, until it
// is joined, and an application that checked for updates every few minutes
// kept every one until it quit.
class Workers {
 public:
  // `post` runs a job on the window's thread (CallRouter::Post).
  explicit Workers(CallRouter::Post post);
  // Asks every job to stop and waits for them.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Window's thread. Runs `job` on a thread of its own, named `name` (at
  // most 15 characters: the system's tools and the tests tell the threads
  // apart by it); the result stops it.
  std::stop_source start(const char* name, std::function<void(std::stop_token)> job);
  // Window's thread. Joins the threads whose job has ended.
  void reap();
  // Asks every job to stop.
  void request_stop();
  // Window's thread. Waits for every job to end.
  void join();
  // Window's thread. Threads not yet joined.
  std::size_t threads() const { return list_.size(); }

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  CallRouter::Post post_;
  std::list<Worker> list_;
  // Held weakly by the reaps the threads post: one that runs after the
  // workers are gone does nothing.
  std::shared_ptr<Workers*> self_;
};

// The page's calls of `plugin:updater|check`. One check runs at a time, and
// a call made while it runs waits for its answer: the calls waiting share
// the one check's place among the service calls in flight. A feed that
// never answered once held a place for each of sixteen calls, and a
// thread for each of thousands, so that the page's other service calls
// were refused until the feed's time limit.
class UpdateChecks {
 public:
  using Check = std::function<Result<std::optional<UpdateInfo>>(std::stop_token)>;
  // What the check found, on the window's thread.
  using Found = std::function<void(const Result<std::optional<UpdateInfo>>&)>;

  UpdateChecks(CallRouter& router, Workers& workers, CallRouter::Post post);
  UpdateChecks(const UpdateChecks&) = delete;
  UpdateChecks& operator=(const UpdateChecks&) = delete;

  // Window's thread. Answers `reply` with the outcome of the check that
  // runs, or of one started now with `check` (whose outcome goes to
  // `found` first); fails with kTooManyCalls when none runs and the service
  // calls are at their limit, or when bounds::kUpdateChecksWaiting wait.
  // `page_call`: the page's number for the call (CallRouter::cancel).
  void call(std::unique_ptr<Answer> reply, CallRouter::PageCall page_call, Check check, Found found);
  // Window's thread: the page gave up some of its calls. The check is
  // stopped once no call waits for it.
  void given_up();
  // Window's thread: the page is gone. The check is stopped and its calls
  // dropped; its outcome, when it comes, is dropped too.
  void clear();

  // Window's thread.
  bool running() const { return running_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  void stop();

  CallRouter& router_;
  Workers& workers_;
  CallRouter::Post post_;
  bool running_ = false;
  std::vector<CallRouter::Id> waiting_;
  std::stop_source stop_;
  // Counts the checks started; an outcome of an earlier one is dropped.
  std::uint64_t round_ = 0;
};

}  // namespace zilvane::node::shell
