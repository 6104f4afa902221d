// The daemon's main body: start-up in its fixed order, then the observation
// work. Background tasks run on their own threads (std::jthread with a stop
// token); none of them lets an exception escape.
#pragma once

#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zilvane {

// Runs the process: the setup branch (returns 0 or 1), or the daemon, which
// does not return. Returns the process exit code.
int run_daemon(int argc, const char* const* argv);

// The long-running tasks of one process. Each task runs on its own thread;
// an exception that reaches the task's top is logged, never propagated.
class TaskSet {
 public:
  // `body` is called with the task's stop token; it may be move-only.
  template <class Body>
  void spawn(std::string name, Body body) {
    tasks_.emplace_back([name = std::move(name), body = std::move(body)](std::stop_token st) mutable {
      try {
        body(st);
      } catch (const std::exception& e) {
        report_task_failure(name, e.what());
      } catch (...) {
        report_task_failure(name, "unknown error");
      }
    });
  }
  // Asks every task to stop and waits for them (tests).
  void stop_all();
  ~TaskSet();

 private:
  static void report_task_failure(const std::string& name, const char* what);
  std::vector<std::jthread> tasks_;
};

}  // namespace zilvane
