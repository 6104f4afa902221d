#include "support/route_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "support/local_http.hpp"

namespace zilvane::test {

using namespace std::chrono;

RouteServer::RouteServer(std::shared_ptr<AppState> state, RouteServices services, StatusServerOptions options) {
  port_ = free_loopback_port();
  auto listening = std::make_shared<std::promise<void>>();
  auto ready = listening->get_future();
  options.on_listening = [listening] { listening->set_value(); };
  options.make_routes = [services](const std::shared_ptr<AppState>& s) { return route_table(s, services); };
  const std::string bind = addr();
  thread_ = std::jthread([bind, state, options](std::stop_token st) { run_status_server(bind, state, st, options); });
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
  out.head = received.substr(0, end);
  if (end != std::string::npos) out.body = received.substr(end + 4);
  if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) out.status = std::stoi(received.substr(9, 3));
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
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedCaster::~ScriptedCaster() {
  stop_ = true;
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
    ++connections_;
    std::string head;
    char ch = 0;
    const auto deadline = steady_clock::now() + seconds(5);
    while (!head.ends_with("\r\n\r\n") && steady_clock::now() < deadline) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      if (::recv(c, &ch, 1, 0) != 1) break;
      head += ch;
    }
    {
      std::lock_guard l(m_);
      last_request_ = head;
    }
    if (script_.silent) {
      held.push_back(c);
      continue;
    }
    if (!script_.reply.empty()) ::send(c, script_.reply.data(), script_.reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  for (int c : held) ::close(c);
}

}  // namespace zilvane::test
