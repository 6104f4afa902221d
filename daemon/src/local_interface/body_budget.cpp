/*
 * Shares a fixed number of bytes among claims in arrival order, with one mutex guarding the total
 * and the queue. take either counts a claim or queues a pointer to it, so a claim must stay alive
 * while it waits. give_back and stop return the claims they took off the queue, for the caller to
 * resume once the lock is released.
 */
#include "local_interface/body_budget.hpp"

#include <algorithm>

namespace zilvane::http {

BodyBudget::Taken BodyBudget::take(BudgetClaim& claim, const std::function<void()>& park) {
  std::lock_guard l(m_);
  if (stopped_) return Taken::Stopped;
  // A request waits behind those already waiting, even if it would fit.
  if (claim.need == 0 || (waiting_.empty() && used_ + claim.need <= total_)) {
    used_ += claim.need;
    claim.held = true;
    return Taken::Held;
  }
  if (park) park();
  claim.waiting = true;
  waiting_.push_back(&claim);
  return Taken::Waits;
}

std::vector<BudgetClaim*> BodyBudget::give_back(BudgetClaim& claim) {
  std::vector<BudgetClaim*> granted;
  std::lock_guard l(m_);
  if (claim.waiting) {
    std::erase(waiting_, &claim);
    claim.waiting = false;
  } else if (claim.held) {
    used_ -= claim.need;
    claim.held = false;
  }
  // Runs even when a waiter merely left, since it may have held back smaller claims: with 60 of
  // 100 used, one needing 50 blocks a 10 behind it.
  while (!waiting_.empty() && used_ + waiting_.front()->need <= total_) {
    BudgetClaim* next = waiting_.front();
    waiting_.pop_front();
    next->waiting = false;
    next->held = true;
    used_ += next->need;
    granted.push_back(next);
  }
  return granted;
}

std::vector<BudgetClaim*> BodyBudget::stop() {
  std::lock_guard l(m_);
  stopped_ = true;
  std::vector<BudgetClaim*> left(waiting_.begin(), waiting_.end());
  waiting_.clear();
  for (auto* c : left) c->waiting = false;
  return left;
}

std::size_t BodyBudget::used() const {
  std::lock_guard l(m_);
  return used_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard l(m_);
  return waiting_.size();
}

}  // namespace zilvane::http
