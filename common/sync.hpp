// Small concurrency helpers shared by the daemon's tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zilvane {

// Sleeps for `d` or until a stop is requested; returns false when stopped.
template <class Rep, class Period>
bool sleep_for(std::stop_token st, std::chrono::duration<Rep, Period> d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so wait_for's own result says nothing about
  // why the wait ended; the token does.
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace zilvane
