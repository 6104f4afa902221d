/*
 * Opens a budget scope first and charges the bytes second; a refused charge throws, which also
 * destroys the scope.
 */
#include "support/budget_hold.hpp"

#include <stdexcept>

#include "http_transfer.hpp"

namespace zilvane::test {

BudgetHold::BudgetHold(std::size_t bytes) : scope_(std::make_unique<HandlerBudget::Scope>(handler_budget())) {
  if (!http::charge_text(bytes)) throw std::runtime_error("the handler budget has no room for the hold");
}

BudgetHold::~BudgetHold() = default;

}  // namespace zilvane::test
