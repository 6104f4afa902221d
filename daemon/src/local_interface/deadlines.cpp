/*
 * Keeps a set of connection deadlines that a repeated sweep checks, shutting down sockets whose
 * time is up. enter moves a deadline as its connection changes phase, and the sweep itself moves
 * it when bytes reach an idle socket. The set holds bare pointers, so forget must come before a
 * Deadline is destroyed.
 */
#include "local_interface/deadlines.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace zilvane::http {
namespace {

// Bytes the kernel has taken in on a TCP socket, or nothing for one that
// is not TCP.
std::optional<std::uint64_t> bytes_received(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // The kernel sets len to what it filled in; an older one may stop short of this field, which
  // would then read as zero.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

}  // namespace

void Deadlines::watch(Deadline* d) {
  d->phase = Phase::Idle;
  d->at = Deadline::Clock::now() + limits_.idle;
  d->idle_bytes = 0;
  d->head_begun = false;
  std::lock_guard l(m_);
  watched_.insert(d);
}

void Deadlines::forget(Deadline* d) {
  std::lock_guard l(m_);
  watched_.erase(d);
}

void Deadlines::enter(Deadline* d, Phase phase) {
  if (d == nullptr) return;
  std::lock_guard l(m_);
  if (phase == Phase::Busy) {
    // This time is never compared, as the sweep skips Busy first.
    d->at = Deadline::Clock::time_point{};
  } else if (phase != Phase::Head || !d->head_begun) {
    const auto limit = phase == Phase::Idle ? limits_.idle : phase == Phase::Head ? limits_.head : limits_.body;
    d->at = Deadline::Clock::now() + limit;
  }
  d->phase = phase;
  d->idle_bytes.reset();
  d->head_begun = false;
}

void Deadlines::close_late() {
  const auto now = Deadline::Clock::now();
  std::lock_guard l(m_);
  for (Deadline* d : watched_) {
    if (d->closing || d->phase == Phase::Busy) continue;
    if (d->phase == Phase::Idle && !d->head_begun) {
      if (const auto bytes = bytes_received(d->fd)) {
        // After enter, the first idle sweep only notes the count; a later, higher one starts the
        // head's time.
        if (!d->idle_bytes) {
          d->idle_bytes = *bytes;
        } else if (*bytes > *d->idle_bytes) {
          d->head_begun = true;
          d->at = now + limits_.head;
        }
      }
    }
    if (now >= d->at) {
      ::shutdown(d->fd, SHUT_RDWR);
      d->closing = true;
    }
  }
}

std::size_t Deadlines::watched() const {
  std::lock_guard l(m_);
  return watched_.size();
}

}  // namespace zilvane::http
