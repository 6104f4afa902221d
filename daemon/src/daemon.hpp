// The daemon's main body: start-up in its fixed order, then the observation
// work. Background tasks run on their own threads (std::jthread with a stop
// token); none of them lets an exception escape.
#pragma once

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
  void spawn(std::string name, std::function<void(std::stop_token)> body);
  // Asks every task to stop and waits for them (tests).
  void stop_all();
  ~TaskSet();

 private:
  std::vector<std::jthread> tasks_;
};

}  // namespace zilvane
