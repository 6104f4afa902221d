// Stopping the work of a command when the application quits. A command's
// body runs inside a StopScope that carries its stop token; what waits
// below it (HTTP transfers, pauses, process waits) takes the token from the
// scope, so the layers in between need not pass it along.
#pragma once

#include <chrono>
#include <stop_token>

namespace zilvane::node {

// Makes `token` this thread's current stop token until it goes; scopes
// nest.
class StopScope {
 public:
  explicit StopScope(std::stop_token token);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token outer_;
};

// The token of the innermost StopScope on this thread; outside any, a
// token that is never stopped.
std::stop_token current_stop_token();

// Waits for `pause`, or until `stop` is requested; false when it was.
bool pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop = current_stop_token());

}  // namespace zilvane::node
