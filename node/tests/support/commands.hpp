// Calling the desktop application's commands in a test: a dispatcher with
// the bodies under test, and a record of the events they send.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.hpp"

namespace zilvane::node::test {

// One event sent to the front end, with when it was sent.
struct SentEvent {
  std::string name;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

class EventLog {
 public:
  AppHandle handle();
  std::vector<SentEvent> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
};

// Invokes `name` and waits for its reply; "no reply" as an error after
// `limit`.
Outcome call(Dispatcher& d, std::string_view name, std::string args = "{}",
             std::chrono::milliseconds limit = std::chrono::seconds(120));

// Sets (or with nullptr removes) an environment value for the life of the
// object. Only while no command of the test runs.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zilvane::node::test
