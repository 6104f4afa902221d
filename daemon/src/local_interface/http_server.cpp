#include "local_interface/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "net_address.hpp"
#include "sync.hpp"
#include "unique_fd.hpp"

namespace zilvane::http {
namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& lg() { return log::get("zilvane_daemon::status_server"); }

// ---- worker pool -------------------------------------------------------------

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

// ---- connections and requests ----------------------------------------------------

// What a connection is waiting for, which decides its deadline.
enum class Phase {
  Idle,  // no request in progress: idle_timeout
  Head,  // request line read, header lines arriving: head_timeout
  Body,  // body arriving: body_timeout
  Busy,  // waiting for us (budget, handler) or sending the reply: none
};

struct Tracked {
  int fd = -1;
  std::string remote_addr;
  std::string local_addr;
  int remote_port = 0;
  int local_port = 0;
  Phase phase = Phase::Idle;
  Clock::time_point deadline;
  bool closing = false;  // shut down for being late
  // While idle: what the socket had received when the phase began (read by
  // the sweep, so that the hot path makes no system call), and whether the
  // sweep has seen the next head's first bytes, from which the deadline
  // already counts: the library tells of a head only once its request line
  // is whole.
  std::optional<std::uint64_t> idle_bytes;
  bool head_begun = false;
  // The share the connection counts against, when its caller has one.
  std::optional<std::uint64_t> share;
};

// Bytes the kernel has taken in on a TCP socket, or nothing for one that
// is not TCP.
std::optional<std::uint64_t> bytes_received(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

// Connections waiting in a listening socket's queue to be accepted.
std::optional<unsigned> accept_queue(int listen_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return info.tcpi_unacked;  // for a listener, the connections ready for accept
}

struct Exchange {
  MHD_Connection* con = nullptr;
  Tracked* tracked = nullptr;
  bool started = false;
  bool aborted = false;  // close without a reply
  HttpRequest req;
  Plan plan;
  std::optional<std::uint64_t> announced;  // Content-Length
  std::uint64_t received = 0;              // body bytes, kept or not
  std::size_t need = 0;                    // share of the body budget it takes
  bool budgeted = false;                   // the share is held
  bool waiting_for_budget = false;
  bool dispatched = false;
  std::optional<HttpResponse> reply;
};

std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int address_port(const sockaddr* sa) {
  if (sa == nullptr) return 0;
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// Our end of the connection: its address and port.
std::pair<std::string, int> local_end(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  return {address_text(sa), address_port(sa)};
}

std::optional<std::uint64_t> parse_length(const std::string& text) {
  std::uint64_t n = 0;
  const auto* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return n;
}

HttpResponse bare(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

void free_body(void* cls) { delete static_cast<std::string*>(cls); }

// The share of a connection whose caller could not be looked up at all.
constexpr std::uint64_t kUntold = ~std::uint64_t{0};

class Engine {
 public:
  Engine(Planner planner, const ServerLimits& limits, ShareOf share_of)
      : planner_(std::move(planner)),
        limits_(limits),
        share_of_(std::move(share_of)),
        per_share_(std::max(limits.max_connections / 4, 1u)),
        all_shares_(std::max(limits.max_connections / 2, 1u)),
        pool_(limits.workers, limits.worker_idle) {}
  ~Engine() { stop(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status start(int listen_fd) {
    // The memory pool of a connection holds its read buffer (the whole head
    // must fit), the parsed header list and the reply head. Past it the
    // library answers 431 itself. The library maps a pool of more than
    // 32 KiB afresh for each connection and unmaps it at the end, which
    // made each connection cost the event thread half a millisecond in
    // page faults and cross-CPU TLB flushes (bounds.hpp); a smaller one
    // comes from the allocator's free lists.
    const std::size_t pool_bytes = limits_.max_head_bytes + kPoolRest;
    // Where connections arrive, when the socket is bound to one address:
    // then a connection's caller is known from its own address alone, and
    // a caller without room is refused before anything is set up for it.
    if (std::tie(listen_addr_, listen_port_) = local_end(listen_fd); !listen_addr_.empty()) {
      const auto bound = net::parse_address(listen_addr_);
      if (!bound || bound->wildcard()) listen_addr_.clear();
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_SUPPRESS_DATE_NO_CLOCK | MHD_USE_ERROR_LOG;
    // Where the acceptors alone take connections, the library is handed
    // each one and never sees the listening socket.
    if (accepts_alone()) flags |= MHD_USE_NO_LISTEN_SOCKET;
    const auto item = [](MHD_OPTION option, std::intptr_t value, void* ptr = nullptr) {
      return MHD_OptionItem{option, value, ptr};
    };
    const auto fn = [](auto* f) { return reinterpret_cast<std::intptr_t>(f); };
    std::vector<MHD_OptionItem> options{
        item(MHD_OPTION_EXTERNAL_LOGGER, fn(&Engine::on_library_message), this),
        item(MHD_OPTION_CONNECTION_LIMIT, library_limit()),
        item(MHD_OPTION_THREAD_POOL_SIZE, std::max(limits_.event_threads, 1u)),
        item(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::intptr_t>(pool_bytes)),
        item(MHD_OPTION_CONNECTION_TIMEOUT, static_cast<std::intptr_t>(limits_.stall_timeout.count())),
        item(MHD_OPTION_NOTIFY_CONNECTION, fn(&Engine::on_connection), this),
        item(MHD_OPTION_URI_LOG_CALLBACK, fn(&Engine::on_request_line), this),
        item(MHD_OPTION_NOTIFY_COMPLETED, fn(&Engine::on_completed), this),
    };
    if (!accepts_alone()) options.push_back(item(MHD_OPTION_LISTEN_SOCKET, listen_fd));
    options.push_back(item(MHD_OPTION_END, 0));
    daemon_ = MHD_start_daemon(flags, 0, &Engine::on_accept, this, &Engine::on_access, this,  //
                               MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (daemon_ == nullptr) return Error("the HTTP server could not start");
    listen_fd_ = listen_fd;
    if (accepts_alone()) start_acceptor();
    return {};
  }

  // Whether only the acceptor takes connections off the listening socket,
  // and lookers look up together what it took: where each lookup of a
  // caller reads the kernel's whole table, an event thread that took
  // connections itself made every connection it serves wait for a read,
  // and taking them at one read each was too slow for a storm of connects
  // never read: the listen queue stayed full and the owner's SYNs were
  // dropped.
  bool accepts_alone() const { return limits_.accept_in_batches && share_of_ != nullptr; }

  // Called by the sweep: starts the helpers when the listen queue is
  // crowded, and ends them once it has stayed uncrowded for a while.
  void tend_helpers() {
    if (listen_fd_ < 0) return;
    drop_stale_handed();
    if (extra_helpers() == 0) return;
    const auto now = Clock::now();
    const auto waiting = accepts_alone() ? std::optional<unsigned>(waiting_for_lookup()) : accept_queue(listen_fd_);
    if (waiting && *waiting > limits_.crowded_queue) {
      crowded_at_ = now;
      if (helpers_.empty()) start_helpers(*waiting);
    } else if (!helpers_.empty() && now - crowded_at_ >= limits_.helpers_calm) {
      stop_helpers();
    }
  }

  // The helpers started while the queue is crowded: where the acceptor
  // takes every connection, they are lookers beside the one that runs for
  // the server's life, started while many accepted connections wait for
  // their lookup.
  unsigned extra_helpers() const {
    if (!accepts_alone()) return limits_.helper_threads;
    return limits_.helper_threads > 1 ? limits_.helper_threads - 1 : 0;
  }

  // The connections are counted here (full_locked), and the library's own
  // limit, which it splits evenly among its threads, is set where no
  // thread of it reaches it even when it holds them all: libmicrohttpd
  // 0.9.75 leaves a lock held when a connection handed to it
  // (MHD_add_connection) finds its thread full by the time the thread takes
  // it up, and that thread then waits for the lock for ever.
  unsigned library_limit() const {
    const unsigned threads = std::max(limits_.event_threads, 1u);
    return (limits_.max_connections + kLibraryHeadroom) * threads;
  }
  // Connections past the count that the library may still hold: those
  // admitted by two threads at once for the last place, closed when seen.
  static constexpr unsigned kLibraryHeadroom = 64;

  // Wakes every parked request, waits for the handlers and stops. Not
  // through MHD_quiesce_daemon: with a pool of event threads it races their
  // own removal of the listening socket from their epoll sets, and the
  // loser aborts the process. Requests still arriving while this runs are
  // ended rather than parked.
  void stop() {
    if (daemon_ == nullptr) return;
    stop_helpers();  // they hand connections to the library until joined
    stop_acceptor();
    std::vector<Exchange*> waiting;
    {
      std::lock_guard l(budget_m_);
      stopping_ = true;
      waiting.assign(budget_waiting_.begin(), budget_waiting_.end());
      budget_waiting_.clear();
    }
    pool_.shutdown();  // cancelled jobs resume their connection, aborted
    for (auto* ex : waiting) {
      ex->aborted = true;
      ex->waiting_for_budget = false;
      MHD_resume_connection(ex->con);
    }
    MHD_stop_daemon(daemon_);  // closes the listening socket too, when it watches it
    daemon_ = nullptr;
    if (accepts_alone()) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }

  // Ends connections whose deadline has passed. The library notices the
  // shut-down socket on its own thread and closes it there.
  // An idle connection whose next head has begun gets the head's time
  // from then.
  void close_late() {
    const auto now = Clock::now();
    std::lock_guard l(tracked_m_);
    for (Tracked* t : tracked_) {
      if (t->closing || t->phase == Phase::Busy) continue;
      if (t->phase == Phase::Idle && !t->head_begun) {
        if (const auto bytes = bytes_received(t->fd)) {
          if (!t->idle_bytes) {
            t->idle_bytes = *bytes;
          } else if (*bytes > *t->idle_bytes) {
            t->head_begun = true;
            t->deadline = now + limits_.head_timeout;
          }
        }
      }
      if (now >= t->deadline) {
        ::shutdown(t->fd, SHUT_RDWR);
        t->closing = true;
      }
    }
  }

 private:
  void set_phase(Tracked* t, Phase phase, std::chrono::milliseconds limit = {}) {
    if (t == nullptr) return;
    std::lock_guard l(tracked_m_);
    if (phase == Phase::Busy) {
      t->deadline = Clock::time_point{};
    } else if (phase != Phase::Head || !t->head_begun) {
      t->deadline = Clock::now() + limit;
    }
    t->phase = phase;
    t->idle_bytes.reset();
    t->head_begun = false;
  }

  static Tracked* tracked_of(MHD_Connection* con) {
    const auto* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Tracked*>(info->socket_context);
  }

  // ---- library callbacks (event thread) ----

  // Whether the server holds all the connections it may: those the event
  // threads have, those a helper has handed to them and those the helpers
  // have accepted and not yet taken.
  // Where the acceptors alone take connections, what they hold for a
  // lookup has a room of its own beside this.
  bool full_locked() const {
    const std::size_t held = tracked_.size() + handed_.size() + (accepts_alone() ? 0 : in_hand_);
    return held >= limits_.max_connections;
  }

  // Whether `share` has room for one more connection.
  bool room_in_locked(std::uint64_t share) const {
    const auto it = shares_.find(share);
    const unsigned held = it == shares_.end() ? 0 : it->second;
    return held < per_share_ && shared_ < all_shares_;
  }

  void give_back_locked(std::uint64_t share) {
    --shared_;
    if (--shares_[share] == 0) shares_.erase(share);
  }

  static bool same_ends(const ConnectionEnds& a, const ConnectionEnds& b) {
    return a.remote_addr == b.remote_addr && a.remote_port == b.remote_port && a.local_addr == b.local_addr &&
           a.local_port == b.local_port;
  }

  std::optional<std::uint64_t> share_of(const ConnectionEnds& ends) const { return shares_of({ends}).front(); }

  std::vector<std::optional<std::uint64_t>> shares_of(const std::vector<ConnectionEnds>& ends) const {
    try {
      auto shares = share_of_(ends);
      if (shares.size() == ends.size()) return shares;
    } catch (...) {
    }
    return std::vector<std::optional<std::uint64_t>>(ends.size(), kUntold);
  }

  // A connection just accepted, before the library sets anything up for it
  // (its memory pool above all): one whose caller's share is full is closed
  // here, at the cost of the lookup alone. What was read is handed to
  // on_connection, which follows on the same thread for the same connection.
  static MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t) {
    auto* self = static_cast<Engine*>(cls);
    if (t_handing) return MHD_YES;  // a helper's connection, judged as it took it
    t_accepted.reset();
    if (!self->share_of_ || self->listen_addr_.empty()) {
      std::lock_guard l(self->tracked_m_);
      return self->full_locked() ? MHD_NO : MHD_YES;
    }
    Accepted a{self, {address_text(addr), address_port(addr), self->listen_addr_, self->listen_port_}, {}};
    a.share = self->share_of(a.ends);
    if (a.share == kCallerGone) return MHD_NO;
    {
      std::lock_guard l(self->tracked_m_);
      if (self->full_locked() || (a.share && !self->room_in_locked(*a.share))) return MHD_NO;
    }
    t_accepted = std::move(a);
    return MHD_YES;
  }

  static void on_connection(void* cls, MHD_Connection* con, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Engine*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* t = new Tracked;
      if (const auto* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD)) t->fd = info->connect_fd;
      if (const auto* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        t->remote_addr = address_text(info->client_addr);
        t->remote_port = address_port(info->client_addr);
      }
      if (self->listen_addr_.empty()) {
        std::tie(t->local_addr, t->local_port) = local_end(t->fd);
      } else {
        t->local_addr = self->listen_addr_;
        t->local_port = self->listen_port_;
      }
      t->deadline = Clock::now() + self->limits_.idle_timeout;
      t->idle_bytes = 0;  // whatever has arrived is the first head
      // Whose connection it is is read once, before the lock (at accept,
      // when the listening socket's address tells this end). A lookup
      // that fails outright counts against a share of its own: it never
      // makes a caller one who always finds room.
      std::optional<std::uint64_t> share;
      bool reserved = false;  // counted in its share by the helper that took it
      const ConnectionEnds ends{t->remote_addr, t->remote_port, t->local_addr, t->local_port};
      if (t_accepted && t_accepted->engine == self && same_ends(t_accepted->ends, ends)) {
        share = t_accepted->share;
      } else if (auto handed = self->take_handed(t->fd, ends)) {
        share = handed->accepted.share;
        reserved = handed->reserved;
      } else if (self->share_of_) {
        share = self->share_of(ends);
      }
      t_accepted.reset();
      std::lock_guard l(self->tracked_m_);
      if (reserved) {
        t->share = share;
      } else if (self->full_locked()) {
        // Admitted by two threads at once for the last place.
        ::shutdown(t->fd, SHUT_RDWR);
        t->closing = true;
      } else if (share) {
        // Checked again: another event thread may have filled the share
        // since the accept.
        if (*share != kCallerGone && self->room_in_locked(*share)) {
          ++self->shares_[*share];
          ++self->shared_;
          t->share = share;
        } else {
          // Closed at once: the library reads the end of the stream at its
          // first look and closes the connection.
          ::shutdown(t->fd, SHUT_RDWR);
          t->closing = true;
        }
      }
      self->tracked_.insert(t);
      *socket_context = t;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* t = static_cast<Tracked*>(*socket_context);
      if (t == nullptr) return;
      {
        std::lock_guard l(self->tracked_m_);
        self->tracked_.erase(t);
        if (t->share) self->give_back_locked(*t->share);
      }
      delete t;
      *socket_context = nullptr;
    }
  }

  static void* on_request_line(void* cls, const char*, MHD_Connection* con) {
    auto* self = static_cast<Engine*>(cls);
    auto* ex = new Exchange;
    ex->con = con;
    ex->tracked = tracked_of(con);
    self->set_phase(ex->tracked, Phase::Head, self->limits_.head_timeout);
    return ex;
  }

  static void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Engine*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (ex == nullptr) return;
    *con_cls = nullptr;
    self->release_budget(ex);
    self->set_phase(ex->tracked, Phase::Idle, self->limits_.idle_timeout);
    delete ex;
  }

  static void on_library_message(void*, const char* format, va_list ap) {
    // The library speaks of what its connections' callers did.
    log::CallerCaused caused;
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    log::debug(lg(), "HTTP server", {{"detail", text}});
  }

  static MHD_Result on_access(void* cls, MHD_Connection* con, const char* url, const char* method, const char*,
                              const char* upload_data, std::size_t* upload_data_size, void** con_cls) {
    log::CallerCaused caused;
    auto* self = static_cast<Engine*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (ex == nullptr) {  // no request-line notice (never expected)
      ex = static_cast<Exchange*>(on_request_line(cls, url, con));
      *con_cls = ex;
    }
    try {
      if (ex->aborted) return MHD_NO;
      if (!ex->started) return self->head_arrived(ex, url, method);
      if (*upload_data_size != 0) {
        // Bytes left unconsumed while parked are offered again on resume.
        if (self->take_body(ex, upload_data, *upload_data_size)) *upload_data_size = 0;
        return MHD_YES;
      }
      return self->body_complete(ex);
    } catch (const std::exception& e) {
      log::error(lg(), "Request handling failed", {{"error", e.what()}});
    } catch (...) {
      log::error(lg(), "Request handling failed", {{"error", "unknown error"}});
    }
    return MHD_NO;
  }

  // ---- request steps ----

  MHD_Result head_arrived(Exchange* ex, const char* url, const char* method) {
    ex->started = true;
    HttpRequest& req = ex->req;
    req.method = method;
    req.path = url;
    MHD_get_connection_values_n(
        ex->con, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
           std::size_t value_size) {
          static_cast<HttpHeaders*>(cls)->emplace_back(std::string(key, key_size),
                                                       value ? std::string(value, value_size) : std::string());
          return MHD_YES;
        },
        &req.headers);
    if (ex->tracked != nullptr) {
      req.remote_addr = ex->tracked->remote_addr;
      req.local_addr = ex->tracked->local_addr;
      req.remote_port = ex->tracked->remote_port;
      req.local_port = ex->tracked->local_port;
      req.socket_fd = ex->tracked->fd;
      req.from_owner = share_of_ != nullptr && !ex->tracked->share;
      req.share = ex->tracked->share;
    }

    std::size_t head_bytes = 0;
    if (const auto* info = MHD_get_connection_info(ex->con, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE)) {
      head_bytes = info->header_size;
    }
    const bool has_length = req.has_header("Content-Length");
    const bool has_coding = req.has_header("Transfer-Encoding");
    const bool body_follows = has_coding || (has_length && req.get_header_value("Content-Length") != "0");
    if (head_bytes > limits_.max_head_bytes || req.headers.size() > limits_.max_header_lines) {
      return reply_now(ex, bare(431), body_follows);
    }
    // Which of two lengths frames the body is for the peer to guess and for
    // us to refuse.
    if (req.header_count("Content-Length") > 1 || (has_length && has_coding)) {
      return reply_now(ex, bare(400), body_follows);
    }

    ex->plan = planner_(req);
    if (ex->plan.reply) return reply_now(ex, std::move(*ex->plan.reply), body_follows);
    if (!body_follows) return MHD_YES;  // the library calls again at once: body_complete

    if (has_length) ex->announced = parse_length(req.get_header_value("Content-Length"));
    if (ex->plan.too_large && ex->announced && *ex->announced > ex->plan.body_limit) {
      return reply_now(ex, std::move(*ex->plan.too_large), true);
    }
    // The budget is taken with the first body bytes: a request parked before
    // them would be called again as if its body had ended.
    ex->need = static_cast<std::size_t>(
        std::min<std::uint64_t>(ex->announced.value_or(ex->plan.body_limit), ex->plan.body_limit));
    set_phase(ex->tracked, Phase::Body, limits_.body_timeout);
    return MHD_YES;
  }

  // False when the request has to wait for room in the budget (parked, the
  // bytes not taken).
  bool take_body(Exchange* ex, const char* data, std::size_t n) {
    if (!ex->budgeted && !reserve_budget(ex)) return false;
    ex->received += n;
    std::string& body = ex->req.body;
    // The reservation covers the announced length (the library delivers no
    // more) or the whole limit.
    if (body.size() < ex->plan.body_limit) body.append(data, std::min(n, ex->plan.body_limit - body.size()));
    if (ex->received > ex->plan.body_limit && ex->plan.too_large && !body.empty()) {
      body.clear();
      body.shrink_to_fit();
    }
    return true;
  }

  MHD_Result body_complete(Exchange* ex) {
    if (ex->reply) return send(ex, std::move(*ex->reply));
    if (ex->dispatched) return MHD_NO;  // resumed without a reply: abandoned
    if (ex->announced && ex->received < *ex->announced) return MHD_YES;  // not the end yet
    ex->dispatched = true;
    if (ex->received > ex->plan.body_limit && ex->plan.too_large) {
      return send(ex, std::move(*ex->plan.too_large));
    }
    if (!ex->plan.blocking) {
      HttpResponse res;
      run_handler(ex, res);
      return send(ex, std::move(res));
    }
    if (HttpResponse res; answered_at_once(ex, res)) return send(ex, std::move(res));
    set_phase(ex->tracked, Phase::Busy);
    MHD_suspend_connection(ex->con);
    const bool queued = pool_.submit({[this, ex] {
                                        HttpResponse res;
                                        run_handler(ex, res);
                                        ex->reply = std::move(res);
                                        MHD_resume_connection(ex->con);
                                      },
                                      [ex] {
                                        ex->aborted = true;
                                        MHD_resume_connection(ex->con);
                                      }});
    if (!queued) {
      ex->aborted = true;
      MHD_resume_connection(ex->con);
    }
    return MHD_YES;
  }

  void run_handler(Exchange* ex, HttpResponse& res) {
    log::CallerCaused caused;
    try {
      if (ex->plan.handler) ex->plan.handler(ex->req, res);
    } catch (const std::exception& e) {
      log::error(lg(), "Request handler failed", {{"path", ex->req.path}, {"error", e.what()}});
      res = bare(500);
    } catch (...) {
      log::error(lg(), "Request handler failed", {{"path", ex->req.path}, {"error", "unknown error"}});
      res = bare(500);
    }
  }

  // Whether a handler that may wait answered at once (Plan::at_once).
  static bool answered_at_once(Exchange* ex, HttpResponse& res) {
    if (!ex->plan.at_once) return false;
    log::CallerCaused caused;
    try {
      return ex->plan.at_once(ex->req, res);
    } catch (...) {
      return false;  // the handler has its turn on the pool
    }
  }

  MHD_Result reply_now(Exchange* ex, HttpResponse res, bool body_unread) {
    ex->dispatched = true;
    if (!body_unread) {
      // Sent from the next call, once the library has the request whole: a
      // reply queued earlier ends the connection.
      ex->reply = std::move(res);
      return MHD_YES;
    }
    // Unread body bytes must not be taken for the next request.
    res.set_header("Connection", "close");
    return send(ex, std::move(res));
  }

  MHD_Result send(Exchange* ex, HttpResponse res) {
    auto* body = new std::string(std::move(res.body));
    MHD_Response* r =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &free_body, body);
    if (r == nullptr) {
      delete body;
      return MHD_NO;
    }
    for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    set_phase(ex->tracked, Phase::Busy);
    const MHD_Result queued = MHD_queue_response(ex->con, static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    return queued;
  }

  // ---- body budget ----

  // False when the request is parked until its share is free; requests
  // wait in arrival order.
  bool reserve_budget(Exchange* ex) {
    std::lock_guard l(budget_m_);
    if (stopping_) {
      ex->aborted = true;
      return false;
    }
    if (ex->need == 0 || (budget_waiting_.empty() && budget_used_ + ex->need <= limits_.body_budget)) {
      budget_used_ += ex->need;
      ex->budgeted = true;
      return true;
    }
    set_phase(ex->tracked, Phase::Busy);
    // Parked before it is listed: whoever takes it from the list may resume it.
    MHD_suspend_connection(ex->con);
    ex->waiting_for_budget = true;
    budget_waiting_.push_back(ex);
    return false;
  }

  void release_budget(Exchange* ex) {
    std::vector<Exchange*> granted;
    {
      std::lock_guard l(budget_m_);
      if (ex->waiting_for_budget) {
        std::erase(budget_waiting_, ex);
        ex->waiting_for_budget = false;
      } else if (ex->budgeted) {
        budget_used_ -= ex->need;
        ex->budgeted = false;
      }
      while (!budget_waiting_.empty() && budget_used_ + budget_waiting_.front()->need <= limits_.body_budget) {
        Exchange* next = budget_waiting_.front();
        budget_waiting_.pop_front();
        next->waiting_for_budget = false;
        next->budgeted = true;
        budget_used_ += next->need;
        granted.push_back(next);
      }
    }
    for (Exchange* next : granted) {
      set_phase(next->tracked, Phase::Body, limits_.body_timeout);
      MHD_resume_connection(next->con);
    }
  }

  // A connection's caller as read at accept, for on_connection.
  struct Accepted {
    Engine* engine = nullptr;
    ConnectionEnds ends;
    std::optional<std::uint64_t> share;
  };

  // ---- helpers on a crowded listen queue ----
  //
  // Each connection costs an event thread its accept, the lookup of its
  // caller and, when refused, its close, however early it is refused.
  // Another user's processes that connect without waiting can make
  // connections faster than the event threads take them: the queue fills
  // and the kernel drops new callers' SYNs, the owner's among them, each a
  // second's wait. While the queue is crowded, helpers take connections off
  // it beside the event threads, refuse those the shares have no room for
  // (or whose caller has gone) themselves, and hand the rest to the library.

  // ---- accepting apart from looking up (accepts_alone) ----
  //
  // The acceptor takes every connection off the listening socket as it
  // comes and never waits for a lookup; lookers take what waits for one,
  // up to a helper's batch, and look its callers up together. One looker
  // runs for the server's life; the helpers join it while many wait. When
  // Taken connections fill their room the acceptor waits as well, and the
  // listen queue holds the rest. Acceptors that looked up what they took
  // themselves all waited for reads at once, and a storm of connects,
  // GETs and closes filled the listen queue in those pauses (the owner's
  // "/status" p99 1,086 ms).

  void start_acceptor() {
    acceptor_wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!acceptor_wake_) {
      log::error(lg(), "The local interface cannot take connections: no thread could be set to accept them",
                 {{"error", std::strerror(errno)}});
      return;
    }
    looker_ = std::jthread([this](std::stop_token stop) { look_up(stop); });
    acceptor_ = std::jthread([this, wake = acceptor_wake_.get()](std::stop_token stop) { accept_all(stop, wake); });
  }

  void stop_acceptor() {
    acceptor_ = {};  // joined
    looker_ = {};
    acceptor_wake_ = UniqueFd();
    std::deque<Taken> left;
    {
      std::lock_guard l(look_m_);
      left.swap(to_look_up_);
    }
    std::lock_guard l(tracked_m_);
    for (const Taken& t : left) {
      ::close(t.fd);
      --in_hand_;
    }
  }

  std::size_t lookup_room() const { return held_for_lookups(limits_); }

  unsigned waiting_for_lookup() {
    std::lock_guard l(look_m_);
    return static_cast<unsigned>(to_look_up_.size());
  }

  void accept_all(std::stop_token stop, int wake) {
    std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
    });
    const UniqueFd events = watch_listening_and(wake);
    if (!events) {
      log::error(lg(), "The local interface cannot take connections: its socket cannot be watched",
                 {{"error", std::strerror(errno)}});
      return;
    }
    // Handed to the lookers a few at a time, so that a lookup begins while
    // the queue is still being taken.
    constexpr std::size_t kChunk = 64;
    while (wait_for_connections(events.get(), wake)) {
      // Until the queue is empty: the wait tells only of new connections.
      for (bool more = true; more;) {
        std::size_t room = 0;
        {
          std::unique_lock l(look_m_);
          if (!room_cv_.wait(l, stop, [&] { return to_look_up_.size() + looking_ < lookup_room(); })) return;
          room = std::min(lookup_room() - to_look_up_.size() - looking_, kChunk);
        }
        std::vector<Taken> chunk = accept_up_to(room, stop, more);
        if (stop.stop_requested()) {
          for (const Taken& t : chunk) ::close(t.fd);
          return;
        }
        if (chunk.empty()) continue;
        {
          std::lock_guard l(tracked_m_);
          in_hand_ += chunk.size();
        }
        {
          std::lock_guard l(look_m_);
          to_look_up_.insert(to_look_up_.end(), chunk.begin(), chunk.end());
        }
        look_cv_.notify_all();
      }
    }
  }

  // A looker: takes what waits for a lookup, up to a batch, and judges it.
  void look_up(std::stop_token stop) {
    for (;;) {
      std::vector<Taken> batch;
      {
        std::unique_lock l(look_m_);
        if (!look_cv_.wait(l, stop, [&] { return !to_look_up_.empty(); })) return;
        const std::size_t n = std::min<std::size_t>(to_look_up_.size(), std::max(limits_.helper_batch, 1u));
        batch.assign(to_look_up_.begin(), to_look_up_.begin() + static_cast<std::ptrdiff_t>(n));
        to_look_up_.erase(to_look_up_.begin(), to_look_up_.begin() + static_cast<std::ptrdiff_t>(n));
        looking_ += n;
      }
      take(batch);
      {
        std::lock_guard l(look_m_);
        looking_ -= batch.size();
      }
      room_cv_.notify_one();
    }
  }

  void start_helpers(unsigned waiting) {
    helpers_wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!helpers_wake_) {
      log::warn(lg(), "The local interface's listen queue is crowded, but no helper could be started",
                {{"error", std::strerror(errno)}});
      return;
    }
    helpers_taken_ = 0;
    for (unsigned i = 0; i < extra_helpers(); ++i) {
      if (accepts_alone()) {
        helpers_.emplace_back([this](std::stop_token stop) { look_up(stop); });
      } else {
        helpers_.emplace_back([this, wake = helpers_wake_.get()](std::stop_token stop) { help(stop, wake); });
      }
    }
    log::info(lg(),
              accepts_alone() ? "Many connections to the local interface wait for their callers to be looked up; "
                                "more threads look them up"
                              : "The local interface's listen queue is crowded; more threads take its connections",
              {{"waiting", std::to_string(waiting)}, {"threads", std::to_string(helpers_.size())}});
  }

  void stop_helpers() {
    if (helpers_.empty()) return;
    helpers_.clear();  // each one's stop wakes it through helpers_wake_; joined here
    helpers_wake_ = UniqueFd();
    log::info(lg(),
              accepts_alone() ? "Connections to the local interface no longer wait for their lookup; its extra "
                                "threads ended"
                              : "The local interface's listen queue is calm again; its extra threads ended",
              {{"connections taken", std::to_string(helpers_taken_.load())}});
  }

  void help(std::stop_token stop, int wake) {
    std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
    });
    // Every helper wakes at each new connection and takes what is waiting:
    // one woken at a time (EPOLLEXCLUSIVE) took a third fewer connections
    // a second than the library's own threads do.
    const UniqueFd events = watch_listening_and(wake);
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
        const std::size_t most = hold_for_batch();
        std::vector<Taken> batch = accept_up_to(most, stop, more);
        {
          std::lock_guard l(tracked_m_);
          in_hand_ -= most - batch.size();  // the rest as each is taken
        }
        take(batch);
      }
      if (stop.stop_requested()) return;
    }
  }

  // A connection a helper accepted.
  struct Taken {
    int fd = -1;
    sockaddr_storage addr{};
    socklen_t len = 0;
  };

  // An epoll set of the listening socket (edge-triggered) and `wake`; none
  // when it cannot be made.
  UniqueFd watch_listening_and(int wake) const {
    UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event on_listen{EPOLLIN | EPOLLET, {.fd = listen_fd_}};
    epoll_event on_wake{EPOLLIN, {.fd = wake}};
    if (!events || ::epoll_ctl(events.get(), EPOLL_CTL_ADD, listen_fd_, &on_listen) != 0 ||
        ::epoll_ctl(events.get(), EPOLL_CTL_ADD, wake, &on_wake) != 0) {
      return UniqueFd();
    }
    return events;
  }

  // Waits for new connections: false once `wake` is written (stop), or the
  // wait fails.
  static bool wait_for_connections(int events, int wake) {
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
  std::vector<Taken> accept_up_to(std::size_t most, std::stop_token stop, bool& more) const {
    std::vector<Taken> taken;
    while (taken.size() < most) {
      Taken t;
      socklen_t len = sizeof t.addr;
      t.fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&t.addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
  // How many connections a helper may accept for its next batch: they
  // count among the server's connections until each is taken (their
  // descriptors stay within what the server may hold), and a helper takes
  // no more than a share of the places left, so that an event thread still
  // finds room for the owner's connection meanwhile.
  std::size_t hold_for_batch() {
    std::lock_guard l(tracked_m_);
    const std::size_t held = tracked_.size() + handed_.size() + in_hand_;
    const std::size_t room = held < limits_.max_connections ? limits_.max_connections - held : 0;
    const std::size_t most =
        std::clamp<std::size_t>(room / (2 * std::max(limits_.helper_threads, 1u)), 1, std::max(limits_.helper_batch, 1u));
    in_hand_ += most;
    return most;
  }

  // The callers of connections a helper accepted, looked up together; a
  // connection its caller has reset is gone without a look (the kernel
  // has closed our end of it).
  void take(const std::vector<Taken>& batch) {
    std::vector<Accepted> accepted;
    std::vector<ConnectionEnds> asked;
    std::vector<std::size_t> asked_at;
    for (const Taken& t : batch) {
      const auto* addr = reinterpret_cast<const sockaddr*>(&t.addr);
      Accepted a{this, {address_text(addr), address_port(addr), listen_addr_, listen_port_}, {}};
      if (a.ends.local_addr.empty()) std::tie(a.ends.local_addr, a.ends.local_port) = local_end(t.fd);
      if (share_of_ && reset_by_caller(t.fd)) {
        a.share = kCallerGone;
      } else if (share_of_) {
        asked.push_back(a.ends);
        asked_at.push_back(accepted.size());
      }
      accepted.push_back(std::move(a));
    }
    if (!asked.empty()) {
      auto shares = shares_of(asked);
      for (std::size_t i = 0; i < asked.size(); ++i) accepted[asked_at[i]].share = shares[i];
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      take(batch[i].fd, reinterpret_cast<const sockaddr*>(&batch[i].addr), batch[i].len, std::move(accepted[i]));
    }
  }

  // Whether the caller reset the connection before it was accepted: the
  // accepted socket is then closed already.
  static bool reset_by_caller(int fd) {
    constexpr std::uint8_t closed = 7;  // TCP_CLOSE, which linux/tcp.h does not name
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == closed;
  }

  // A connection a helper accepted and looked up: refused as on_accept
  // would (closed the usual way: a reset frees the caller's end at once,
  // and a storm of them made connections faster than the daemon took
  // them), or handed to the library with what was read of its caller.
  void take(int fd, const sockaddr* addr, socklen_t len, Accepted a) {
    ++helpers_taken_;
    const ConnectionEnds ends = a.ends;
    bool refused = a.share == kCallerGone;
    {
      // Its room is taken here, not when an event thread first sees it: the
      // helpers would otherwise hand over many more than the share has room
      // for, each to be closed there at greater cost.
      std::lock_guard l(tracked_m_);
      --in_hand_;  // from here counted as handed, or not at all
      refused = refused || full_locked() || (a.share && !room_in_locked(*a.share));
      if (!refused) {
        if (a.share) {
          ++shares_[*a.share];
          ++shared_;
        }
        const bool reserved = a.share.has_value();
        if (const auto it = handed_.find(fd); it != handed_.end()) drop_handed_locked(it);
        handed_.emplace(fd, Handed{std::move(a), reserved, Clock::now()});
      }
    }
    if (refused) {
      ::close(fd);
      return;
    }
    t_handing = true;
    // The library closes the socket itself when it cannot take it.
    const MHD_Result added = MHD_add_connection(daemon_, fd, addr, len);
    t_handing = false;
    if (added != MHD_YES) {
      std::lock_guard l(tracked_m_);
      if (const auto it = handed_.find(fd); it != handed_.end() && same_ends(it->second.accepted.ends, ends)) {
        drop_handed_locked(it);
      }
    }
  }

  // A connection a helper handed to the library, until an event thread
  // takes it up.
  struct Handed {
    Accepted accepted;
    bool reserved = false;  // counted in its share
    Clock::time_point at;
  };
  using HandedMap = std::unordered_map<int, Handed>;

  void drop_handed_locked(HandedMap::iterator it) {
    if (it->second.reserved) give_back_locked(*it->second.accepted.share);
    handed_.erase(it);
  }

  // The library may drop a connection handed to it before an event thread
  // sees it (no room left, no memory for it): what was counted for it is
  // given back after a while. One seen after that is looked up and counted
  // afresh.
  void drop_stale_handed() {
    const auto before = Clock::now() - kHandedStale;
    std::lock_guard l(tracked_m_);
    for (auto it = handed_.begin(); it != handed_.end();) {
      const auto next = std::next(it);
      if (it->second.at < before) drop_handed_locked(it);
      it = next;
    }
  }
  static constexpr std::chrono::seconds kHandedStale{5};

  // What a helper read of the connection on `fd`, when these are its ends.
  // An entry left by a connection the library could not take (its socket
  // closed, its number given again) is dropped when found.
  std::optional<Handed> take_handed(int fd, const ConnectionEnds& ends) {
    std::lock_guard l(tracked_m_);
    const auto it = handed_.find(fd);
    if (it == handed_.end()) return std::nullopt;
    if (!same_ends(it->second.accepted.ends, ends)) {
      drop_handed_locked(it);
      return std::nullopt;
    }
    Handed h = std::move(it->second);
    handed_.erase(it);
    return h;
  }

  // What a pool holds besides the head: the parsed header list and the
  // reply head.
  static constexpr std::size_t kPoolRest = 8 * 1024;

  static thread_local std::optional<Accepted> t_accepted;
  // Set while a helper hands a connection to the library.
  static thread_local bool t_handing;

  Planner planner_;
  const ServerLimits limits_;
  const ShareOf share_of_;
  // The listening socket's address and port; no address when it takes
  // connections to several (a wildcard).
  std::string listen_addr_;
  int listen_port_ = 0;
  // What one share, and all shares together, may hold.
  const unsigned per_share_;
  const unsigned all_shares_;
  WorkerPool pool_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;  // the library's, open while daemon_ is

  // The acceptor and its looker, where the event threads take no
  // connections, and what the acceptor took for the lookers.
  std::mutex look_m_;
  std::condition_variable_any look_cv_;  // something to look up
  std::condition_variable_any room_cv_;  // room to take more
  std::deque<Taken> to_look_up_;
  std::size_t looking_ = 0;  // taken by lookers, not yet judged
  UniqueFd acceptor_wake_;
  std::jthread looker_;
  std::jthread acceptor_;
  // The helpers; started, ended and looked at by the sweep's thread alone.
  std::vector<std::jthread> helpers_;
  UniqueFd helpers_wake_;
  Clock::time_point crowded_at_;
  std::atomic<std::uint64_t> helpers_taken_{0};

  std::mutex tracked_m_;
  std::unordered_set<Tracked*> tracked_;
  std::unordered_map<std::uint64_t, unsigned> shares_;  // connections held, by share
  unsigned shared_ = 0;                                 // by all shares together
  HandedMap handed_;                                    // by socket
  std::size_t in_hand_ = 0;                             // accepted by helpers, not yet taken

  std::mutex budget_m_;
  std::size_t budget_used_ = 0;
  std::deque<Exchange*> budget_waiting_;
  bool stopping_ = false;  // under budget_m_
};

thread_local std::optional<Engine::Accepted> Engine::t_accepted;
thread_local bool Engine::t_handing = false;

// A connection the server closes first (refused, late, or ended after its
// reply) ends with a reset once the caller has acknowledged the server's
// FIN, instead of waiting in FIN-WAIT-2 for the caller to close. The
// caller has all that was sent by then and reads it, then the end of the
// stream. A caller that never closes would otherwise keep its end in
// CLOSE-WAIT, and with it a local port toward this address: another user
// that connected and never closed once held every port of the ephemeral
// range, refused but kept, and the owner's connects failed with "Cannot
// assign requested address". A caller that closes first is closed
// gracefully as before. Set on the listening socket, which every accepted
// connection takes it from.
void free_callers_ports_at_close(int listen_fd) {
  const int reset_at_fin_wait_2 = -1;
  if (::setsockopt(listen_fd, IPPROTO_TCP, TCP_LINGER2, &reset_at_fin_wait_2, sizeof reset_at_fin_wait_2) != 0) {
    log::warn(lg(), "Callers that never close may keep local ports toward the local interface",
              {{"error", std::strerror(errno)}});
  }
}

// A connection whose caller never reads its reply (a receive window kept
// shut) is dropped, with a reset, once its window has stayed shut for
// `grace`: open, or already closed by the server with the reply's bytes
// unsent, when its end sat in FIN-WAIT-1 for minutes probing the shut
// window, with the bytes and the kernel's memory for them. Set on the
// listening socket, which every accepted connection takes it from.
void drop_unread_replies(int listen_fd, std::chrono::milliseconds grace) {
  const auto ms = static_cast<unsigned>(grace.count());
  if (::setsockopt(listen_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
    log::warn(lg(), "Replies that callers never read may stay in the kernel's memory for minutes",
              {{"error", std::strerror(errno)}});
  }
}

}  // namespace

ServerLimits socket_share(const ServerLimits& limits, std::size_t sockets) {
  const auto n = static_cast<unsigned>(std::max<std::size_t>(sockets, 1));
  ServerLimits share = limits;
  share.max_connections = std::max(limits.max_connections / n, 1u);
  share.body_budget = std::max<std::size_t>(limits.body_budget / n, 1);
  share.workers = std::max(limits.workers / n, 1u);
  share.event_threads = std::max(limits.event_threads / n, 1u);
  share.helper_threads = limits.helper_threads == 0 ? 0 : std::max(limits.helper_threads / n, 1u);
  // What is held for lookups, too: with more sockets than helpers each
  // still has one, and a whole batch each would pass the room reserved.
  const std::size_t room = held_for_lookups(limits);
  if (room > 0) {
    const std::size_t helpers = std::size_t{n} * std::max(share.helper_threads, 1u);
    share.helper_batch = static_cast<unsigned>(std::max<std::size_t>(room / helpers, 1));
  }
  return share;
}

Status serve(std::vector<int> listen_fds, Planner planner, const ServerLimits& limits, std::stop_token stop,
             const std::function<void()>& on_serving, ShareOf share_of) {
  const ServerLimits share = socket_share(limits, listen_fds.size());
  std::vector<std::unique_ptr<Engine>> engines;
  Status failed;
  for (int fd : listen_fds) {
    if (!failed) {
      ::close(fd);
      continue;
    }
    // The library watches the socket with edge-triggered events.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    free_callers_ports_at_close(fd);
    drop_unread_replies(fd, limits.unread_reply_grace);
    auto engine = std::make_unique<Engine>(planner, share, share_of);
    if (auto started = engine->start(fd); !started) {
      ::close(fd);
      failed = started;
      continue;
    }
    engines.push_back(std::move(engine));
  }
  if (!failed) return failed;  // the engines started stop and close theirs
  if (engines.empty()) return Error("the HTTP server has no socket to listen on");
  if (on_serving) on_serving();
  while (sleep_for(stop, limits.sweep_interval)) {
    for (auto& engine : engines) {
      engine->close_late();
      engine->tend_helpers();
    }
    log::write_due_summaries();
  }
  return {};
}

}  // namespace zilvane::http
