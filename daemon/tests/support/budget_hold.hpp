// Holds part of the daemon's handler budget, as requests in flight would.
#pragma once

#include <cstddef>
#include <memory>

#include "local_interface/request_bodies.hpp"

namespace zilvane::test {

class BudgetHold {
 public:
  // `bytes` of handler_budget(), taken on this thread until the hold goes;
  // what this thread charges meanwhile is taken from the hold's charge.
  explicit BudgetHold(std::size_t bytes);
  ~BudgetHold();
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

 private:
  std::unique_ptr<HandlerBudget::Scope> scope_;
};

}  // namespace zilvane::test
