// A program of another user listening on a loopback port: where the window
// must never send the owner's secrets. Needs root to switch users; without
// it, available() is false and the tests that need it skip.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "stand_ins.hpp"

namespace zilvane::node::test {

class ForeignListener {
 public:
  // Listens on 127.0.0.1 (a free port) as `nobody`, accepts connections and
  // keeps every byte they bring, answering each with `reply` (an HTTP
  // response sent as soon as a request's headers have arrived).
  explicit ForeignListener(std::string reply = {});
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  static bool available();
  std::uint16_t port() const { return port_; }
  unsigned uid() const { return user_.uid; }
  // Stops listening and answers every byte that reached it.
  std::string received();

 private:
  User user_;
  int port_pipe_[2] = {-1, -1};
  int bytes_pipe_[2] = {-1, -1};
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread runner_;
  std::string received_;
  bool done_ = false;
};

}  // namespace zilvane::node::test
