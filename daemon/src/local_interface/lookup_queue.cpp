/*
 * Passes accepted connections between threads under one mutex, with one condition to wake takers
 * and another to wake whoever waits for room. A connection uses room while it waits and after
 * take() until done() reports it, so a looker that skips done() leaves less room for the rest. The
 * queue owns each descriptor from put() until take() hands it on; stop() closes only those still
 * waiting.
 */
#include "local_interface/lookup_queue.hpp"

#include <unistd.h>

#include <algorithm>

namespace zilvane::http {

// Both are at least 1: without room the acceptor would wait until stopped, and a batch of 0 would
// come back empty, which stands for stopped.
LookupQueue::LookupQueue(std::size_t room, std::size_t batch) : room_(std::max<std::size_t>(room, 1)), batch_(std::max<std::size_t>(batch, 1)) {}

LookupQueue::~LookupQueue() { stop(); }

std::size_t LookupQueue::wait_for_room(std::size_t most, std::stop_token stop) {
  std::unique_lock l(m_);
  // put() does not check room, so min keeps the unsigned subtraction from wrapping: room 4 with 3
  // waiting and 2 in lookup gives 0.
  const auto room = [&] { return room_ - std::min(room_, waiting_.size() + looking_); };
  room_left_.wait(l, stop, [&] { return stopped_ || room() > 0; });
  if (stopped_ || stop.stop_requested()) return 0;
  return std::min(room(), most);
}

void LookupQueue::put(std::vector<Taken> taken) {
  if (taken.empty()) return;
  {
    std::lock_guard l(m_);
    if (!stopped_) {
      waiting_.insert(waiting_.end(), taken.begin(), taken.end());
      taken.clear();
    }
  }
  for (const Taken& t : taken) ::close(t.fd);
  something_.notify_all();
}

std::vector<Taken> LookupQueue::take(std::stop_token stop) {
  std::unique_lock l(m_);
  // Not wait(lock, stop, pred) alone: that returns pred() once stop is
  // requested, and a looker told to stop took batch after batch for as
  // long as the acceptor kept the queue from emptying.
  something_.wait(l, stop, [&] { return stopped_ || !waiting_.empty(); });
  if (stopped_ || stop.stop_requested()) return {};
  const std::size_t n = std::min(waiting_.size(), batch_);
  std::vector<Taken> batch(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
  looking_ += n;
  return batch;
}

void LookupQueue::done(std::size_t n) {
  {
    std::lock_guard l(m_);
    looking_ -= std::min(n, looking_);
  }
  room_left_.notify_one();
}

void LookupQueue::stop() {
  std::deque<Taken> left;
  {
    std::lock_guard l(m_);
    stopped_ = true;
    left.swap(waiting_);
  }
  something_.notify_all();
  room_left_.notify_all();
  for (const Taken& t : left) ::close(t.fd);
}

std::size_t LookupQueue::waiting() const {
  std::lock_guard l(m_);
  return waiting_.size();
}

}  // namespace zilvane::http
