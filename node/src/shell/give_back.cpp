/*
 * Runs a trim on a worker thread, once for each burst of requests. The returned function and its
 * copies share one Trimmer: a call marks a trim pending and sets its due time, and the worker
 * sleeps until then, trims and waits again. The mutex guards both flags and the due time.
 */
#include "give_back.hpp"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zilvane::node::shell {
namespace {

class Trimmer {
 public:
  Trimmer(std::chrono::milliseconds after, std::function<void()> trim)
      : after_(after), trim_(std::move(trim)), thread_([this] { run(); }) {
    pthread_setname_np(thread_.native_handle(), "give-back");
  }
  ~Trimmer() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  void request() {
    {
      std::lock_guard lock(mutex_);
      if (pending_) return;
      pending_ = true;
      due_ = std::chrono::steady_clock::now() + after_;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return pending_ || ending_; });
      // Only ending_ cuts this wait short, at once if it is already set, whatever due_ holds;
      // running out of time gives false and leads to the trim.
      if (changed_.wait_until(lock, due_, [&] { return ending_; })) return;
      // Releases from here on start the next wait.
      pending_ = false;
      // Unlocked, so that request() need not wait for a running trim.
      lock.unlock();
      trim_();
      lock.lock();
    }
  }

  const std::chrono::milliseconds after_;
  const std::function<void()> trim_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool ending_ = false;
  std::chrono::steady_clock::time_point due_;
  std::thread thread_;  // last: it starts once the rest is set
};

}  // namespace

void trim_free_memory() { malloc_trim(0); }

std::function<void()> give_back_later(std::chrono::milliseconds after, std::function<void()> trim) {
  auto trimmer = std::make_shared<Trimmer>(after, std::move(trim));
  return [trimmer] { trimmer->request(); };
}

}  // namespace zilvane::node::shell
