// Helpers for the local interface's route tests: a status server running in
// this process, raw HTTP over a socket (for chunked and oversized bodies),
// and a scripted NTRIP caster on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local_interface/status_routes.hpp"
#include "local_interface/status_server.hpp"

namespace zilvane::test {

// run_status_server on a free loopback port with the given route services,
// or with the routes of options.make_routes.
class RouteServer {
 public:
  explicit RouteServer(std::shared_ptr<AppState> state, RouteServices services = {},
                       StatusServerOptions options = {});
  RouteServer(std::shared_ptr<AppState> state, StatusServerOptions options);
  ~RouteServer();
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + addr() + path; }

 private:
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

struct RawReply {
  int status = 0;  // 0 when no status line arrived
  std::string head;
  std::string body;
};

// Sends `request` bytes as they are to 127.0.0.1:port and reads one reply
// (head and Content-Length body) until it is whole, the server closes or
// `limit` passes. Send errors (the server may close
// before taking every byte) are ignored.
RawReply raw_http(std::uint16_t port, const std::string& request,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// One client connection to 127.0.0.1:port, driven byte by byte (slow,
// idle, pipelining and flooding clients).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // False once the peer has closed or reset the connection, or has taken
  // nothing for 10 s.
  bool send(const std::string& bytes);
  // Reads what arrives within `limit`, until the peer closes or `enough`
  // holds for what was read so far.
  std::string read_for(std::chrono::milliseconds limit,
                       const std::function<bool(const std::string&)>& enough = {});
  // Whether the peer has closed the connection (read end or reset) within
  // `limit`; bytes that arrive before are read and dropped.
  bool closed_within(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The replies in `received`, in order: status and body, framed by
// Content-Length.
struct ParsedReply {
  int status = 0;
  std::string head;
  std::string body;
};
std::vector<ParsedReply> split_replies(const std::string& received);

// A caster that accepts connections on 127.0.0.1, records each request head
// (up to the empty line) and then answers with `reply` and closes, or, when
// `silent`, keeps the connection open without a byte until it is destroyed.
class ScriptedCaster {
 public:
  struct Script {
    std::string reply;
    bool silent = false;
  };
  explicit ScriptedCaster(Script script);
  ~ScriptedCaster();
  std::uint16_t port() const { return port_; }
  std::string last_request() const;
  int connections() const { return connections_.load(); }

 private:
  void serve();
  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex m_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace zilvane::test
