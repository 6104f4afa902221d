/*
 * Runs two throwing tasks beside a polling one in a single TaskSet, then checks both log lines and
 * the poller's end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "runtime/daemon.hpp"
#include "support/log_lines.hpp"

namespace zilvane {
namespace {

TEST(TaskSet, AThrowingTaskIsLoggedAndOthersRunOnUntilStopped) {
  test::LogLines logs;
  // Declared outside the block so that it outlives the TaskSet, whose waiter writes it by
  // reference.
  std::atomic<bool> other_stopped{false};
  {
    TaskSet tasks;
    tasks.spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
    // An int is no std::exception and has no what(), hence "unknown error" in the expected line.
    tasks.spawn("odd thrower", [](std::stop_token) { throw 7; });
    // Move-only state is fine in a task.
    tasks.spawn("waiter", [p = std::make_unique<int>(1), &other_stopped](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      other_stopped = *p == 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tasks.stop_all();
  }
  EXPECT_TRUE(other_stopped);
  EXPECT_EQ(logs.count("Task ended with an error task=thrower error=boom"), 1u);
  EXPECT_EQ(logs.count("Task ended with an error task=odd thrower error=unknown error"), 1u);
}

}  // namespace
}  // namespace zilvane
