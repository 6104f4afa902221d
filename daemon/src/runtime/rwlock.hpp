// A reader-writer lock that lets a waiting writer in before readers that
// arrive after it. glibc's default rwlock prefers readers, so a steady stream
// of "/status" polls could hold a writer (the heartbeat, the scan loop) off
// indefinitely; here new readers queue behind any waiting writer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zilvane {

class WriterPreferringMutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    ++writers_waiting_;
    writer_cv_.wait(l, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      writer_active_ = false;
    }
    // Another writer goes first when one waits; readers otherwise.
    writer_cv_.notify_one();
    reader_cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(m_);
    reader_cv_.wait(l, [&] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard l(m_);
      last = --readers_ == 0;
    }
    if (last) writer_cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_active_ = false;
};

// A value that is only reached through its lock: read() under the shared side,
// write() under the exclusive side. Callers copy what must outlive the call.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock l(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock l(mutex_);
    return std::forward<F>(f)(value_);
  }
  T snapshot() const {
    return read([](const T& v) { return v; });
  }

 private:
  mutable WriterPreferringMutex mutex_;
  T value_{};
};

}  // namespace zilvane
