// The pool of threads that run the handlers which may wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zilvane::http {

// Threads are started when work arrives and none is free, up to `max`, and
// end after `idle` without work, so an idle server holds none.
class WorkerPool {
 public:
  struct Job {
    std::function<void()> run;
    // Called instead of `run` for a job that never started (shutdown).
    std::function<void()> cancel;
  };

  WorkerPool(unsigned max, std::chrono::milliseconds idle) : max_(std::max(max, 1u)), idle_limit_(idle) {}
  ~WorkerPool() { shutdown(); }

  // False once the pool is shut down.
  bool submit(Job job) {
    std::lock_guard l(m_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    reap_locked();
    if (waiting_ == 0 && live_ < max_) {
      ++live_;
      threads_.emplace_front();
      auto self = threads_.begin();
      *self = std::jthread([this, self](std::stop_token st) { work(st, self); });
    }
    cv_.notify_one();
    return true;
  }

  // Cancels the jobs that have not started and waits for the running ones.
  void shutdown() {
    std::deque<Job> unstarted;
    std::list<std::jthread> threads;
    {
      std::lock_guard l(m_);
      closed_ = true;
      unstarted.swap(jobs_);
      reap_locked();
      threads.swap(threads_);
    }
    for (auto& j : unstarted) j.cancel();
    for (auto& t : threads) t.request_stop();
    threads.clear();  // joins
  }

 private:
  using Slot = std::list<std::jthread>::iterator;

  void work(std::stop_token st, Slot self) {
    std::unique_lock l(m_);
    for (;;) {
      ++waiting_;
      const bool got = cv_.wait_for(l, st, idle_limit_, [&] { return !jobs_.empty(); });
      --waiting_;
      if (!got) break;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job.run();
      l.lock();
    }
    // Joined by the next submit or by shutdown; a thread swapped out by
    // shutdown is joined there instead.
    --live_;
    if (!closed_) finished_.push_back(self);
  }

  void reap_locked() {
    for (auto it : finished_) threads_.erase(it);  // joins a thread that has left work()
    finished_.clear();
  }

  const unsigned max_;
  const std::chrono::milliseconds idle_limit_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  std::list<std::jthread> threads_;
  std::vector<Slot> finished_;
  unsigned live_ = 0;
  unsigned waiting_ = 0;
  bool closed_ = false;
};

}  // namespace zilvane::http
