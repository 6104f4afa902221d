// The memory request bodies may hold at once, shared by the requests of
// one server: a request takes its share when its first body bytes arrive
// and gives it back when it ends. A request that does not fit waits, in
// arrival order, until enough is given back.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace zilvane::http {

// One request's claim on the budget.
struct BudgetClaim {
  std::size_t need = 0;  // bytes it takes while held
  bool held = false;
  bool waiting = false;
  void* owner = nullptr;  // for whoever resumes it when granted
};

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  enum class Taken { Held, Waits, Stopped };
  // Takes `claim`'s share, or lists it to wait (calling `park` first,
  // under the budget's lock, so that whoever grants it later finds it
  // parked); Stopped once stop() has been called.
  Taken take(BudgetClaim& claim, const std::function<void()>& park);
  // Gives back what `claim` holds, or takes it off the waiting list; the
  // claims that now fit, in order, held from here on.
  std::vector<BudgetClaim*> give_back(BudgetClaim& claim);
  // Refuses every claim from here on; the claims that were waiting, taken
  // off the list.
  std::vector<BudgetClaim*> stop();

  std::size_t used() const;
  std::size_t waiting() const;

 private:
  const std::size_t total_;
  mutable std::mutex m_;
  std::size_t used_ = 0;
  std::deque<BudgetClaim*> waiting_;
  bool stopped_ = false;
};

}  // namespace zilvane::http
