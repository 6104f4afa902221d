/*
 * Joins the page's update checks into one. The first call takes a place from the router and starts
 * a worker; calls made while it runs only add their ids to the waiting list. The worker posts its
 * result to the window's thread, where found gets it first and the waiting calls after.
 */
#include "update_checks.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace zilvane::node::shell {

UpdateChecks::UpdateChecks(CallRouter& router, Workers& workers, CallRouter::Post post)
    : router_(router), workers_(workers), post_(std::move(post)) {}

void UpdateChecks::call(std::unique_ptr<Answer> reply, CallRouter::PageCall page_call, Check check, Found found) {
  if (running_) {
    // The answers waiting are kept in the window, and bounded.
    if (waiting_.size() >= bounds::kUpdateChecksWaiting) return reply->fail(std::string(kTooManyCalls));
    waiting_.push_back(router_.keep(std::move(reply), page_call));
    return;
  }
  std::optional<CallShare> share = router_.admit();
  if (!share) return reply->fail(std::string(kTooManyCalls));
  running_ = true;
  const std::uint64_t round = ++round_;
  waiting_.push_back(router_.keep(std::move(reply), page_call));
  stop_ = workers_.start("update-check", [this, round, post = post_, check = std::move(check), found = std::move(found),
                          share = std::move(*share)](std::stop_token stop) mutable {
    std::shared_ptr<http::MemoryCharge> charge = share.charge();
    auto result = [&] {
      http::ChargeScope charged(std::move(charge));
      return check(stop);
    }();
    // The call's place is let go once its callers are answered.
    post([this, round, found = std::move(found), result = std::move(result), share = std::move(share)]() mutable {
      // stop() raised the count: a result of round 3 that arrives when round_ is already 4 must
      // not end or answer a newer check.
      if (round != round_) return;  // a check of a page that is gone
      running_ = false;
      found(result);
      const Outcome outcome = !result ? Outcome{false, result.error().message()}
                                      : Outcome{true, *result ? update_info_json(**result) : "null"};
      // Emptied before the first answer, so a call made meanwhile goes into a list of its own.
      for (CallRouter::Id id : std::exchange(waiting_, {})) router_.answer(id, outcome);
    });
  });
}

void UpdateChecks::given_up() {
  std::erase_if(waiting_, [this](CallRouter::Id id) { return !router_.kept(id); });
  if (running_ && waiting_.empty()) stop();
}

void UpdateChecks::clear() {
  // The router drops the replies themselves.
  waiting_.clear();
  if (running_) stop();
}

// Only asks the worker to end, without waiting; a new check may start while the old one still
// winds down.
void UpdateChecks::stop() {
  stop_.request_stop();
  running_ = false;
  ++round_;
}

}  // namespace zilvane::node::shell
