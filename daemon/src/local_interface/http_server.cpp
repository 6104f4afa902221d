// The glue to the library (libmicrohttpd): its callbacks, and serve().
// What a server admits, its connections' deadlines, the steps of a request
// (with the body budget and the worker pool) and the ways it takes
// connections beside the library each have a file of their own.
#include "local_interface/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "local_interface/accept_paths.hpp"
#include "local_interface/admission.hpp"
#include "local_interface/deadlines.hpp"
#include "local_interface/request_flow.hpp"
#include "logging.hpp"
#include "net_address.hpp"
#include "sync.hpp"

namespace zilvane::http {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon::status_server"); }

// A connection the library holds.
struct Tracked {
  int fd = -1;
  std::string remote_addr;
  std::string local_addr;
  int remote_port = 0;
  int local_port = 0;
  Deadline deadline;
  Admission::Connection admitted;  // its count and its share's place
  std::optional<std::uint64_t> share;  // its caller's, as judged at accept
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

void free_body(void* cls) { delete static_cast<std::string*>(cls); }

bool same_ends(const ConnectionEnds& a, const ConnectionEnds& b) {
  return a.remote_addr == b.remote_addr && a.remote_port == b.remote_port && a.local_addr == b.local_addr &&
         a.local_port == b.local_port;
}

// Whether the caller reset the connection before it was accepted: the
// accepted socket is then closed already.
bool reset_by_caller(int fd) {
  constexpr std::uint8_t closed = 7;  // TCP_CLOSE, which linux/tcp.h does not name
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == closed;
}

// One server on one listening socket: the library running it, and what is
// needed between the library's callbacks.
class Engine : public Judge, public RequestLink {
 public:
  Engine(Planner planner, const ServerLimits& limits, ShareOf share_of)
      : limits_(limits),
        share_of_(std::move(share_of)),
        admission_(limits.max_connections, accepts_alone()),
        deadlines_({limits.idle_timeout, limits.head_timeout, limits.body_timeout}),
        flow_(std::move(planner),
              {limits.max_head_bytes, limits.max_header_lines, limits.body_budget, limits.workers, limits.worker_idle},
              *this, deadlines_) {}
  ~Engine() override { stop(); }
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
    // Where the acceptor alone takes connections, the library is handed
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
    // The ways connections are taken beside the library, started after it.
    const AcceptSetting setting{listen_fd, limits_.helper_threads, limits_.helper_batch, limits_.crowded_queue,
                                limits_.helpers_calm};
    if (accepts_alone()) {
      auto acceptor = std::make_unique<Acceptor>(setting, *this);
      auto lookers = std::make_unique<ExtraLookers>(setting, *this, acceptor->queue());
      paths_.add(std::move(acceptor));
      paths_.add(std::move(lookers));
    } else {
      paths_.add(std::make_unique<CrowdHelpers>(setting, *this, admission_));
    }
    if (auto started = paths_.start(); !started) {
      listen_fd_ = -1;  // closed by the caller
      stop();
      return started;
    }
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

  // The sweep: ends late connections and tends the ways connections are
  // taken.
  void sweep() {
    if (listen_fd_ < 0) return;
    deadlines_.close_late();
    admission_.drop_stale_handed(kHandedStale);
    paths_.tend();
  }

  // The connections are counted in the admission, and the library's own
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

  // Stops the ways connections are taken (they hand connections to the
  // library until stopped), wakes every parked request, waits for the
  // handlers and stops. Not through MHD_quiesce_daemon: with a pool of
  // event threads it races their own removal of the listening socket from
  // their epoll sets, and the loser aborts the process.
  void stop() {
    if (daemon_ == nullptr) return;
    paths_.stop();
    flow_.stop();
    MHD_stop_daemon(daemon_);  // closes the listening socket too, when it watches it
    daemon_ = nullptr;
    if (accepts_alone() && listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  // The callers of connections taken beside the library, looked up
  // together; a connection its caller has reset is gone without a look
  // (the kernel has closed our end of it).
  void judge(const std::vector<Taken>& batch, Admission::InHand* in_hand) override {
    std::vector<ConnectionEnds> ends;
    std::vector<std::optional<std::uint64_t>> shares(batch.size());
    std::vector<ConnectionEnds> asked;
    std::vector<std::size_t> asked_at;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Taken& t = batch[i];
      const auto* addr = reinterpret_cast<const sockaddr*>(&t.addr);
      ConnectionEnds e{address_text(addr), address_port(addr), listen_addr_, listen_port_};
      if (e.local_addr.empty()) std::tie(e.local_addr, e.local_port) = local_end(t.fd);
      if (share_of_ && reset_by_caller(t.fd)) {
        shares[i] = kCallerGone;
      } else if (share_of_) {
        asked.push_back(e);
        asked_at.push_back(i);
      }
      ends.push_back(std::move(e));
    }
    if (!asked.empty()) {
      auto looked_up = shares_of(asked);
      for (std::size_t i = 0; i < asked.size(); ++i) shares[asked_at[i]] = looked_up[i];
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      hand_on(batch[i], ends[i], shares[i], in_hand);
    }
  }

 private:
  // ---- the library, for the steps of a request ----

  void suspend(void* con) override { MHD_suspend_connection(static_cast<MHD_Connection*>(con)); }
  void resume(void* con) override { MHD_resume_connection(static_cast<MHD_Connection*>(con)); }
  bool queue(void* con, HttpResponse res) override {
    auto* body = new std::string(std::move(res.body));
    MHD_Response* r =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &free_body, body);
    if (r == nullptr) {
      delete body;
      return false;
    }
    for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    const MHD_Result queued =
        MHD_queue_response(static_cast<MHD_Connection*>(con), static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    return queued == MHD_YES;
  }

  static Tracked* tracked_of(MHD_Connection* con) {
    const auto* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Tracked*>(info->socket_context);
  }

  std::vector<std::optional<std::uint64_t>> shares_of(const std::vector<ConnectionEnds>& ends) const {
    try {
      auto shares = share_of_(ends);
      if (shares.size() == ends.size()) return shares;
    } catch (...) {
    }
    return std::vector<std::optional<std::uint64_t>>(ends.size(), kUntold);
  }

  // A connection taken beside the library and looked up: refused as
  // on_accept would (closed the usual way: a reset frees the caller's end
  // at once, and a storm of them made connections faster than the daemon
  // took them), or handed to the library with what was read of its caller.
  // Its place is taken here, not when an event thread first sees it: the
  // helpers would otherwise hand over many more than the share has room
  // for, each to be closed there at greater cost.
  void hand_on(const Taken& t, const ConnectionEnds& ends, std::optional<std::uint64_t> share,
               Admission::InHand* in_hand) {
    if (!admission_.hand(t.fd, ends, share, in_hand)) {
      ::close(t.fd);
      return;
    }
    t_handing = true;
    // The library closes the socket itself when it cannot take it.
    const MHD_Result added =
        MHD_add_connection(daemon_, t.fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len);
    t_handing = false;
    if (added != MHD_YES) admission_.drop_handed(t.fd, ends);
  }

  // ---- library callbacks (event thread) ----

  // A connection just accepted, before the library sets anything up for it
  // (its memory pool above all): one whose caller's share is full is closed
  // here, at the cost of the lookup alone. What was read is handed to
  // on_connection, which follows on the same thread for the same connection.
  static MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t) {
    auto* self = static_cast<Engine*>(cls);
    if (t_handing) return MHD_YES;  // a helper's connection, judged as it took it
    t_accepted.reset();
    if (!self->share_of_ || self->listen_addr_.empty()) {
      return self->admission_.would_admit(std::nullopt) ? MHD_YES : MHD_NO;
    }
    Accepted a{self, {address_text(addr), address_port(addr), self->listen_addr_, self->listen_port_}, {}};
    a.share = self->shares_of({a.ends}).front();
    if (!self->admission_.would_admit(a.share)) return MHD_NO;
    t_accepted = std::move(a);
    return MHD_YES;
  }

  static void on_connection(void* cls, MHD_Connection* con, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Engine*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* t = new Tracked;
      if (const auto* info = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD)) t->fd = info->connect_fd;
      t->deadline.fd = t->fd;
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
      // Whose connection it is is read once (at accept, when the listening
      // socket's address tells this end, or by the helper that took it).
      // A lookup that fails outright counts against a share of its own: it
      // never makes a caller one who always finds room.
      std::optional<std::uint64_t> share;
      std::optional<Admission::Handed> handed;
      const ConnectionEnds ends{t->remote_addr, t->remote_port, t->local_addr, t->local_port};
      if (t_accepted && t_accepted->engine == self && same_ends(t_accepted->ends, ends)) {
        share = t_accepted->share;
      } else if ((handed = self->admission_.take_handed(t->fd, ends))) {
        share = handed->share;
      } else if (self->share_of_) {
        share = self->shares_of({ends}).front();
      }
      t_accepted.reset();
      t->share = share;
      auto entered = self->admission_.enter(share, std::move(handed));
      t->admitted = std::move(entered.connection);
      if (!entered.admitted) {
        // Closed at once: the library reads the end of the stream at its
        // first look and closes the connection.
        ::shutdown(t->fd, SHUT_RDWR);
        t->deadline.closing = true;
      }
      self->deadlines_.watch(&t->deadline);
      *socket_context = t;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* t = static_cast<Tracked*>(*socket_context);
      if (t == nullptr) return;
      self->deadlines_.forget(&t->deadline);
      delete t;  // gives back its count and its share's place
      *socket_context = nullptr;
    }
  }

  static void* on_request_line(void* cls, const char*, MHD_Connection* con) {
    auto* self = static_cast<Engine*>(cls);
    auto* ex = new Exchange;
    ex->con = con;
    if (Tracked* t = tracked_of(con)) {
      ex->deadline = &t->deadline;
      HttpRequest& req = ex->req;
      req.remote_addr = t->remote_addr;
      req.local_addr = t->local_addr;
      req.remote_port = t->remote_port;
      req.local_port = t->local_port;
      req.socket_fd = t->fd;
      req.from_owner = self->share_of_ != nullptr && !t->share;
      req.share = t->share;
    }
    self->flow_.begin(*ex);
    return ex;
  }

  static void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Engine*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (ex == nullptr) return;
    *con_cls = nullptr;
    self->flow_.end(*ex);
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
      std::size_t head_bytes = 0;
      if (!ex->aborted && !ex->started) head_bytes = read_head(ex, url, method);
      bool consumed = false;
      const bool go_on = self->flow_.step(*ex, head_bytes, upload_data, *upload_data_size, consumed);
      if (consumed) *upload_data_size = 0;
      return go_on ? MHD_YES : MHD_NO;
    } catch (const std::exception& e) {
      log::error(lg(), "Request handling failed", {{"error", e.what()}});
    } catch (...) {
      log::error(lg(), "Request handling failed", {{"error", "unknown error"}});
    }
    return MHD_NO;
  }

  // The request's head as the library has it; its size.
  static std::size_t read_head(Exchange* ex, const char* url, const char* method) {
    HttpRequest& req = ex->req;
    req.method = method;
    req.path = url;
    MHD_get_connection_values_n(
        static_cast<MHD_Connection*>(ex->con), MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
           std::size_t value_size) {
          static_cast<HttpHeaders*>(cls)->emplace_back(std::string(key, key_size),
                                                       value ? std::string(value, value_size) : std::string());
          return MHD_YES;
        },
        &req.headers);
    const auto* info =
        MHD_get_connection_info(static_cast<MHD_Connection*>(ex->con), MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    return info == nullptr ? 0 : info->header_size;
  }

  // A connection's caller as read at accept, for on_connection.
  struct Accepted {
    Engine* engine = nullptr;
    ConnectionEnds ends;
    std::optional<std::uint64_t> share;
  };

  // What a pool holds besides the head: the parsed header list and the
  // reply head.
  static constexpr std::size_t kPoolRest = 8 * 1024;
  // A connection handed to the library that no event thread has taken up
  // after this long was dropped by it: what was held for it is given back.
  // One seen after that is looked up and counted afresh.
  static constexpr std::chrono::seconds kHandedStale{5};

  static thread_local std::optional<Accepted> t_accepted;
  // Set while a connection taken beside the library is handed to it.
  static thread_local bool t_handing;

  const ServerLimits limits_;
  const ShareOf share_of_;
  // The listening socket's address and port; no address when it takes
  // connections to several (a wildcard).
  std::string listen_addr_;
  int listen_port_ = 0;
  Admission admission_;
  Deadlines deadlines_;
  RequestFlow flow_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;  // the library's, open while daemon_ is
  AcceptPaths paths_;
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
    for (auto& engine : engines) engine->sweep();
    log::write_due_summaries();
  }
  return {};
}

}  // namespace zilvane::http
