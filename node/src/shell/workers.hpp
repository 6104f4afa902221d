// The threads of the shell's own long jobs (update checks and installs).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "call_router.hpp"

namespace zilvane::node::shell {

// Threads for jobs that outlast their turn of the main loop. A thread whose
// job has ended is joined at the main loop's next turn: a std::jthread that
// has finished still holds its thread, and its stack stays mapped, until it
// is joined, and an application that checked for updates every few minutes
// kept every one until it quit.
class Workers {
 public:
  // `post` runs a job on the window's thread (CallRouter::Post).
  explicit Workers(CallRouter::Post post);
  // Asks every job to stop and waits for them.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Window's thread. Runs `job` on a thread of its own, named `name` (at
  // most 15 characters: the system's tools and the tests tell the threads
  // apart by it); the result stops it.
  std::stop_source start(const char* name, std::function<void(std::stop_token)> job);
  // Window's thread. Joins the threads whose job has ended.
  void reap();
  // Asks every job to stop.
  void request_stop();
  // Window's thread. Waits for every job to end.
  void join();
  // Window's thread. Threads not yet joined.
  std::size_t threads() const { return list_.size(); }

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  CallRouter::Post post_;
  std::list<Worker> list_;
  // Held weakly by the reaps the threads post: one that runs after the
  // workers are gone does nothing.
  std::shared_ptr<Workers*> self_;
};

}  // namespace zilvane::node::shell
