// The in-process channel of RTCM3 frames from the NTRIP client to the GPS
// task: bounded, and a send never waits. A frame that finds the channel full
// is dropped, so the corrections stream and its serial forwarding never
// stall on a receiver that does not read.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zilvane {

using RtcmFrame = std::vector<std::uint8_t>;

inline constexpr std::size_t kRtcmChannelCapacity = 64;

namespace detail {
struct RtcmQueue {
  explicit RtcmQueue(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<RtcmFrame> items;
  std::size_t capacity;
  bool receiver_gone = false;
};
}  // namespace detail

class RtcmSender {
 public:
  enum class SendResult { Sent, Full, Closed };

  RtcmSender() = default;
  explicit RtcmSender(std::shared_ptr<detail::RtcmQueue> q) : q_(std::move(q)) {}

  SendResult try_send(RtcmFrame frame) {
    if (!q_) return SendResult::Closed;
    std::lock_guard lock(q_->m);
    if (q_->receiver_gone) return SendResult::Closed;
    if (q_->items.size() >= q_->capacity) return SendResult::Full;
    q_->items.push_back(std::move(frame));
    return SendResult::Sent;
  }

 private:
  std::shared_ptr<detail::RtcmQueue> q_;
};

class RtcmReceiver {
 public:
  RtcmReceiver() = default;
  explicit RtcmReceiver(std::shared_ptr<detail::RtcmQueue> q) : q_(std::move(q)) {}
  RtcmReceiver(RtcmReceiver&&) noexcept = default;
  RtcmReceiver& operator=(RtcmReceiver&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  RtcmReceiver(const RtcmReceiver&) = delete;
  RtcmReceiver& operator=(const RtcmReceiver&) = delete;
  ~RtcmReceiver() { close(); }

  std::optional<RtcmFrame> try_recv() {
    if (!q_) return std::nullopt;
    std::lock_guard lock(q_->m);
    if (q_->items.empty()) return std::nullopt;
    RtcmFrame f = std::move(q_->items.front());
    q_->items.pop_front();
    return f;
  }

  std::size_t size() const {
    if (!q_) return 0;
    std::lock_guard lock(q_->m);
    return q_->items.size();
  }

 private:
  void close() {
    if (!q_) return;
    std::lock_guard lock(q_->m);
    q_->receiver_gone = true;
    q_->items.clear();
  }

  std::shared_ptr<detail::RtcmQueue> q_;
};

inline std::pair<RtcmSender, RtcmReceiver> make_rtcm_channel(std::size_t capacity = kRtcmChannelCapacity) {
  auto q = std::make_shared<detail::RtcmQueue>(capacity);
  return {RtcmSender(q), RtcmReceiver(q)};
}

}  // namespace zilvane
