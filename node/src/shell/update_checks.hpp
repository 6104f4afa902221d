// The page's update checks, which share one check and one place among the
// calls in flight.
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
#include "workers.hpp"

namespace zilvane::node::shell {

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
