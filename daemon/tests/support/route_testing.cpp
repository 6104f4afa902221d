/*
 * Runs both ends of local HTTP tests over loopback sockets. RouteServer starts the real status
 * server on a thread and waits for it to listen; raw_http and RawConnection then send it exact
 * bytes, and split_replies cuts a run of pipelined answers apart. ScriptedCaster is the opposite
 * end, a small server that gives a fixed answer to whoever connects. Waits are cut into short
 * polls so that deadlines and stop flags are noticed soon.
 */
#include "support/route_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <vector>

#include "support/local_http.hpp"

namespace zilvane::test {

using namespace std::chrono;

// Replaces any make_routes the caller set. The route maker holds its own copy of the services
// because the server thread calls on it after this constructor's arguments are gone.
RouteServer::RouteServer(std::shared_ptr<AppState> state, RouteServices services, StatusServerOptions options)
    : RouteServer(std::move(state), [&] {
        options.make_routes = [services](const std::shared_ptr<AppState>& s) { return route_table(s, services); };
        return options;
      }()) {}

RouteServer::RouteServer(std::shared_ptr<AppState> state, StatusServerOptions options) {
  port_ = free_loopback_port();
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto listening = std::make_shared<std::promise<void>>();
  auto ready = listening->get_future();
  options.on_listening = [listening] { listening->set_value(); };
  // addr() reads port_, so the port must be chosen first.
  const std::string bind = addr();
  thread_ = std::jthread([bind, state, options](std::stop_token st) { run_status_server(bind, state, st, options); });
  // Returns as soon as the server listens, or after 10 s without that signal.
  ready.wait_for(seconds(10));
}

RouteServer::~RouteServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

namespace {

// A whole reply head and its Content-Length body have arrived.
bool reply_complete(const std::string& received) {
  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t length = 0;
  const auto at = received.find("Content-Length: ");
  // Only a header before the blank line counts, not the same words in a body. With the blank line
  // at 60 and a length of 5, the reply is whole at 69 bytes; without the header, it is whole at
  // 64.
  if (at != std::string::npos && at < end) length = std::stoul(received.substr(at + 16));
  return received.size() >= end + 4 + length;
}

}  // namespace

RawReply raw_http(std::uint16_t port, const std::string& request, milliseconds limit) {
  RawReply out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  const auto deadline = steady_clock::now() + limit;
  std::string received;
  std::size_t sent = 0;
  char buf[65536];
  while (steady_clock::now() < deadline) {
    // Asks for both directions, since a server may answer before it has taken the whole request.
    // POLLOUT is dropped once all is sent, or an idle writable socket would wake every poll at
    // once.
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
      if (reply_complete(received)) break;
      continue;
    }
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        sent = request.size();  // the server stopped reading; keep reading its reply
      } else {
        sent += static_cast<std::size_t>(n);
      }
      continue;
    }
    if (p.revents & (POLLHUP | POLLERR)) break;
  }
  ::close(fd);
  const auto end = received.find("\r\n\r\n");
  // Without a blank line `end` is npos, so everything received becomes the head and the body stays
  // empty.
  out.head = received.substr(0, end);
  if (end != std::string::npos) out.body = received.substr(end + 4);
  // The prefix takes 9 characters, so the three status digits end at 12.
  if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) out.status = std::stoi(received.substr(9, 3));
  return out;
}

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that neither reads nor closes must not hang the test.
  const timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // From here on send() returns false and read_for() returns nothing at once.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  if (fd_ < 0 || closed_) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // The send timeout also ends here, so a peer that stalls for that long counts as closed.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawConnection::read_for(milliseconds limit, const std::function<bool(const std::string&)>& enough) {
  std::string got;
  const auto deadline = steady_clock::now() + limit;
  char buf[65536];
  while (fd_ >= 0 && !closed_ && steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Rounded up so that 0.4 ms left polls for 1 ms instead of spinning with 0.
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 20))) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    // Sees only what this call has read, not bytes from earlier calls.
    if (enough && enough(got)) break;
  }
  return got;
}

bool RawConnection::closed_within(milliseconds limit) {
  // With no `enough` given, only a close or the limit ends the read.
  read_for(limit);
  return closed_ || fd_ < 0;
}

std::vector<ParsedReply> split_replies(const std::string& received) {
  std::vector<ParsedReply> out;
  std::size_t at = 0;
  while (at < received.size()) {
    const auto end = received.find("\r\n\r\n", at);
    if (end == std::string::npos || received.compare(at, 9, "HTTP/1.1 ") != 0) break;
    ParsedReply r;
    r.head = received.substr(at, end - at);
    r.status = std::stoi(received.substr(at + 9, 3));
    std::size_t length = 0;
    if (const auto cl = r.head.find("Content-Length: "); cl != std::string::npos) length = std::stoul(r.head.substr(cl + 16));
    // A body cut short is kept as far as it goes; `at` then lies past the end and the loop stops.
    r.body = received.substr(end + 4, length);
    out.push_back(std::move(r));
    at = end + 4 + length;
  }
  return out;
}

ScriptedCaster::ScriptedCaster(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  // The port was left at 0 for the kernel to choose, so it has to be asked for here.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last: serve() uses the listening socket, and clients can already queue on it.
  thread_ = std::thread([this] { serve(); });
}

ScriptedCaster::~ScriptedCaster() {
  stop_ = true;
  // Joined before the socket is closed, so serve() never polls a descriptor that is gone.
  thread_.join();
  ::close(listen_fd_);
}

std::string ScriptedCaster::last_request() const {
  std::lock_guard l(m_);
  return last_request_;
}

void ScriptedCaster::serve() {
  std::vector<int> held;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Counted before the head is read, so connections() can run ahead of last_request().
    ++connections_;
    std::string head;
    char ch = 0;
    const auto deadline = steady_clock::now() + seconds(5);
    while (!head.ends_with("\r\n\r\n") && steady_clock::now() < deadline) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      // One byte at a time, so nothing after the blank line is taken.
      if (::recv(c, &ch, 1, 0) != 1) break;
      head += ch;
    }
    {
      // Stored before the answer goes out, so a client that has its reply finds its own head
      // recorded.
      std::lock_guard l(m_);
      last_request_ = head;
    }
    if (script_.silent) {
      // Held open until the loop ends, while further clients are still accepted.
      held.push_back(c);
      continue;
    }
    if (!script_.reply.empty()) ::send(c, script_.reply.data(), script_.reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  for (int c : held) ::close(c);
}

}  // namespace zilvane::test
