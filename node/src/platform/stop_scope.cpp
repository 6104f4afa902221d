/*
 * Keeps a current stop token per thread, which scopes swap in and put back on exit, and offers a
 * pause that a stop request cuts short.
 */
#include "stop_scope.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace zilvane::node {
namespace {

thread_local std::stop_token current;

}  // namespace

StopScope::StopScope(std::stop_token token) : outer_(std::exchange(current, std::move(token))) {}

StopScope::~StopScope() { current = std::move(outer_); }

std::stop_token current_stop_token() { return current; }

bool pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so a spurious wake-up does not end the pause early.
  cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace zilvane::node
