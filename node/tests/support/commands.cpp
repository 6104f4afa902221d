/*
 * Records emitted events under a mutex, turns the dispatcher's callback replies into blocking
 * calls, and swaps environment values for a scope.
 */
#include "support/commands.hpp"

#include <cstdlib>
#include <future>
#include <memory>

namespace zilvane::node::test {

AppHandle EventLog::handle() {
  AppHandle app;
  // Captures a bare pointer to this log, so the log must outlive every copy of the handle.
  app.emit = [this](std::string_view name, std::string payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(SentEvent{std::string(name), std::move(payload), std::chrono::steady_clock::now()});
  };
  return app;
}

std::vector<SentEvent> EventLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

Outcome call(Dispatcher& d, std::string_view name, std::string args, std::chrono::milliseconds limit) {
  // The callback shares ownership, so a reply that comes after the limit still finds a live
  // promise to set.
  auto done = std::make_shared<std::promise<Outcome>>();
  auto f = done->get_future();
  d.invoke(name, std::move(args), [done](Outcome o) { done->set_value(std::move(o)); });
  if (f.wait_for(limit) != std::future_status::ready) return Outcome{false, "no reply"};
  return f.get();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // old_ stays empty for an unset name, which the destructor then removes again instead of setting
  // it to "".
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace zilvane::node::test
