// Connections the acceptor took, waiting for their callers to be looked
// up: the acceptor puts them in as long as there is room, lookers take
// them out a batch at a time. Its room bounds what the server holds
// beside its connections while lookups are slow.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <vector>

namespace zilvane::http {

// A connection accepted off the listening socket.
struct Taken {
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

class LookupQueue {
 public:
  LookupQueue(std::size_t room, std::size_t batch);
  ~LookupQueue();
  LookupQueue(const LookupQueue&) = delete;
  LookupQueue& operator=(const LookupQueue&) = delete;

  // Waits for room; how much there is (at most `most`), or 0 once the
  // queue or `stop` is stopped.
  std::size_t wait_for_room(std::size_t most, std::stop_token stop);
  // Puts in what was taken; closes it instead once the queue is stopped.
  void put(std::vector<Taken> taken);
  // A batch to look up, waiting for one; empty once the queue or `stop`
  // is stopped, whatever still waits: a looker told to stop takes no
  // more. Each one taken is counted until done() says so.
  std::vector<Taken> take(std::stop_token stop);
  void done(std::size_t n);
  // Stops it: every wait returns, and what waited is closed.
  void stop();

  std::size_t waiting() const;

 private:
  const std::size_t room_;
  const std::size_t batch_;
  mutable std::mutex m_;
  std::condition_variable_any something_;  // to look up
  std::condition_variable_any room_left_;  // to take more
  std::deque<Taken> waiting_;
  std::size_t looking_ = 0;  // taken by lookers, not yet judged
  bool stopped_ = false;
};

}  // namespace zilvane::http
