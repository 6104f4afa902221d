#include "local_interface/accept_paths.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "logging.hpp"
#include "sync.hpp"

namespace zilvane::http {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon::status_server"); }

// Connections waiting in a listening socket's queue to be accepted.
std::optional<unsigned> accept_queue(int listen_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return info.tcpi_unacked;  // for a listener, the connections ready for accept
}

void write_wake(int wake) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
}

// An epoll set of the listening socket (edge-triggered) and `wake`; none
// when it cannot be made.
UniqueFd watch_listening_and(int listen_fd, int wake) {
  UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event on_listen{EPOLLIN | EPOLLET, {.fd = listen_fd}};
  epoll_event on_wake{EPOLLIN, {.fd = wake}};
  if (!events || ::epoll_ctl(events.get(), EPOLL_CTL_ADD, listen_fd, &on_listen) != 0 ||
      ::epoll_ctl(events.get(), EPOLL_CTL_ADD, wake, &on_wake) != 0) {
    return UniqueFd();
  }
  return events;
}

// Waits for new connections: false once `wake` is written (stop), or the
// wait fails.
bool wait_for_connections(int events, int wake) {
  for (;;) {
    epoll_event got[2];
    const int n = ::epoll_wait(events, got, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
      if (got[i].data.fd == wake) return false;
    }
    return true;
  }
}

// Accepts up to `most` connections; `more` turns false once none waits.
// Out of descriptors or memory with none taken yet, waits a little and
// tries again (until stopped).
std::vector<Taken> accept_up_to(int listen_fd, std::size_t most, std::stop_token stop, bool& more) {
  std::vector<Taken> taken;
  while (taken.size() < most) {
    Taken t;
    socklen_t len = sizeof t.addr;
    t.fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&t.addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (t.fd >= 0) {
      t.len = len;
      taken.push_back(t);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      if (!taken.empty()) break;  // what is held first
      sleep_for(stop, std::chrono::milliseconds(100));
      if (stop.stop_requested()) break;
    } else if (errno != EINTR && errno != ECONNABORTED) {
      more = false;  // none waiting
      break;
    }
  }
  return taken;
}

}  // namespace

// ---- the owner ----

Status AcceptPaths::start() {
  for (; started_ < paths_.size(); ++started_) {
    if (auto ok = paths_[started_]->start(); !ok) {
      stop();
      return ok;
    }
  }
  return {};
}

void AcceptPaths::tend() {
  for (std::size_t i = 0; i < started_; ++i) paths_[i]->tend();
}

void AcceptPaths::stop() {
  for (; started_ > 0; --started_) paths_[started_ - 1]->stop();
}

// ---- lookers ----

void look_up(LookupQueue& queue, Judge& judge, std::stop_token stop, std::atomic<std::uint64_t>* taken) {
  for (;;) {
    const std::vector<Taken> batch = queue.take(stop);
    if (batch.empty()) return;
    judge.judge(batch, nullptr);
    if (taken != nullptr) *taken += batch.size();
    queue.done(batch.size());
  }
}

// ---- the acceptor ----

Acceptor::Acceptor(const AcceptSetting& setting, Judge& judge)
    : setting_(setting),
      judge_(judge),
      queue_(std::size_t{std::max(setting.helper_threads, 1u)} * std::max(setting.helper_batch, 1u),
             std::max(setting.helper_batch, 1u)) {}

Status Acceptor::start() {
  // Made here rather than on its thread, so that a server that cannot take
  // connections says so instead of serving nothing.
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_) events_ = watch_listening_and(setting_.listen_fd, wake_.get());
  if (!wake_ || !events_) {
    const std::string error = std::strerror(errno);
    wake_ = UniqueFd();
    return Error("the local interface cannot take connections: " + error);
  }
  looker_ = std::jthread([this](std::stop_token stop) { look_up(queue_, judge_, stop); });
  acceptor_ = std::jthread([this](std::stop_token stop) { accept_all(stop); });
  return {};
}

void Acceptor::stop() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  queue_.stop();  // the looker takes no more; what waited is closed
  if (looker_.joinable()) looker_ = {};
  events_ = UniqueFd();
  wake_ = UniqueFd();
}

void Acceptor::accept_all(std::stop_token stop) {
  std::stop_callback on_stop(stop, [wake = wake_.get()] { write_wake(wake); });
  // Handed to the lookers a few at a time, so that a lookup begins while
  // the queue is still being taken.
  constexpr std::size_t kChunk = 64;
  while (wait_for_connections(events_.get(), wake_.get())) {
    // Until the queue is empty: the wait tells only of new connections.
    for (bool more = true; more;) {
      const std::size_t room = queue_.wait_for_room(kChunk, stop);
      if (room == 0) return;
      std::vector<Taken> chunk = accept_up_to(setting_.listen_fd, room, stop, more);
      if (stop.stop_requested()) {
        for (const Taken& t : chunk) ::close(t.fd);
        return;
      }
      queue_.put(std::move(chunk));
    }
  }
}

// ---- extra lookers ----

ExtraLookers::ExtraLookers(const AcceptSetting& setting, Judge& judge, LookupQueue& queue)
    : setting_(setting), judge_(judge), queue_(queue) {}

void ExtraLookers::tend() {
  const unsigned extra = setting_.helper_threads > 1 ? setting_.helper_threads - 1 : 0;
  if (extra == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const std::size_t waiting = queue_.waiting();
  if (waiting > setting_.crowded_queue) {
    crowded_at_ = now;
    if (!lookers_.empty()) return;
    taken_ = 0;
    for (unsigned i = 0; i < extra; ++i) {
      lookers_.emplace_back([this](std::stop_token stop) { look_up(queue_, judge_, stop, &taken_); });
    }
    // Storms that come and go would write these lines each time.
    log::CallerCaused caused;
    log::info(lg(),
              "Many connections to the local interface wait for their callers to be looked up; more threads look "
              "them up",
              {{"waiting", std::to_string(waiting)}, {"threads", std::to_string(lookers_.size())}});
  } else if (!lookers_.empty() && now - crowded_at_ >= setting_.helpers_calm) {
    stop();
    log::CallerCaused caused;
    log::info(lg(), "Connections to the local interface no longer wait for their lookup; its extra threads ended",
              {{"connections taken", std::to_string(taken_.load())}});
  }
}

void ExtraLookers::stop() {
  lookers_.clear();  // each one's stop wakes it; it ends after the batch in hand
}

// ---- helpers on a crowded listen queue ----

CrowdHelpers::CrowdHelpers(const AcceptSetting& setting, Judge& judge, Admission& admission)
    : setting_(setting), judge_(judge), admission_(admission) {}

void CrowdHelpers::tend() {
  if (setting_.helper_threads == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const auto waiting = accept_queue(setting_.listen_fd);
  if (waiting && *waiting > setting_.crowded_queue) {
    crowded_at_ = now;
    if (!helpers_.empty()) return;
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    log::CallerCaused caused;
    if (!wake_) {
      log::warn(lg(), "The local interface's listen queue is crowded, but no helper could be started",
                {{"error", std::strerror(errno)}});
      return;
    }
    taken_ = 0;
    for (unsigned i = 0; i < setting_.helper_threads; ++i) {
      helpers_.emplace_back([this, wake = wake_.get()](std::stop_token stop) { help(stop, wake); });
    }
    log::info(lg(), "The local interface's listen queue is crowded; more threads take its connections",
              {{"waiting", std::to_string(*waiting)}, {"threads", std::to_string(helpers_.size())}});
  } else if (!helpers_.empty() && now - crowded_at_ >= setting_.helpers_calm) {
    stop();
    log::CallerCaused caused;
    log::info(lg(), "The local interface's listen queue is calm again; its extra threads ended",
              {{"connections taken", std::to_string(taken_.load())}});
  }
}

void CrowdHelpers::stop() {
  helpers_.clear();  // each one's stop wakes it through wake_; joined here
  wake_ = UniqueFd();
}

void CrowdHelpers::help(std::stop_token stop, int wake) {
  std::stop_callback on_stop(stop, [wake] { write_wake(wake); });
  // Every helper wakes at each new connection and takes what is waiting:
  // one woken at a time (EPOLLEXCLUSIVE) took a third fewer connections
  // a second than the library's own threads do.
  const UniqueFd events = watch_listening_and(setting_.listen_fd, wake);
  if (!events) {
    log::warn(lg(), "A helper of the local interface could not watch its socket", {{"error", std::strerror(errno)}});
    return;
  }
  while (wait_for_connections(events.get(), wake)) {
    // Until the queue is empty: the wait tells only of new connections.
    // Taken in batches, whose callers are looked up together: where the
    // tables cost a read of the whole table however few are asked for,
    // one read serves the batch.
    for (bool more = true; more && !stop.stop_requested();) {
      Admission::InHand places = admission_.hold_for_batch(setting_.helper_threads, setting_.helper_batch);
      std::vector<Taken> batch = accept_up_to(setting_.listen_fd, places.size(), stop, more);
      places.give_back(places.size() - batch.size());  // the rest as each is judged
      judge_.judge(batch, &places);
      taken_ += batch.size();
    }
    if (stop.stop_requested()) return;
  }
}

}  // namespace zilvane::http
