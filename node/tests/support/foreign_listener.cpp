/*
 * Runs a loopback TCP server in a child process under another user and reports the bytes it was
 * sent. Three pipes join the two sides: the child names its port on one, watches another for its
 * closing, and returns the collected bytes on the third. received() closes the stop pipe, which
 * ends the poll loop in serve, then reads to the end of file and joins the thread.
 */
#include "foreign_listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace zilvane::node::test {
namespace {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The child's whole life: listen, take connections and their bytes until
// the parent closes the stop pipe, then hand the bytes back.
int serve(int port_out, int bytes_out, int stop_in, const std::string& reply) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel pick a free port, so getsockname must read the chosen one back.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 2;
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  write_all(port_out, reinterpret_cast<const char*>(&port), sizeof port);
  std::string got;
  std::vector<pollfd> fds{{stop_in, POLLIN, 0}, {listener, POLLIN, 0}};
  // Runs parallel to fds, with unused entries for the stop pipe and the listener; every push to
  // one needs a push to the other.
  std::vector<std::string> requests{"", ""};
  while (::poll(fds.data(), fds.size(), -1) >= 0) {
    // Closing the pipe's write end raises POLLHUP, not POLLIN, so any event counts as the stop.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) {
        fds.push_back({c, POLLIN, 0});
        requests.emplace_back();
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors. Keeping the slot, instead of erasing it, leaves the
        // later indexes in step with requests.
        fds[i].fd = -1;
        continue;
      }
      got.append(buf, static_cast<std::size_t>(n));
      requests[i].append(buf, static_cast<std::size_t>(n));
      // Searches the gathered bytes, as the blank line may be split between two reads. Clearing
      // them afterwards lets the next request on the same connection get its own reply.
      if (!reply.empty() && requests[i].find("\r\n\r\n") != std::string::npos) {
        write_all(fds[i].fd, reply.data(), reply.size());
        requests[i].clear();
      }
    }
  }
  write_all(bytes_out, got.data(), got.size());
  return 0;
}

}  // namespace

bool ForeignListener::available() { return unprivileged_user().other; }

ForeignListener::ForeignListener(std::string reply) : user_(unprivileged_user()) {
  if (::pipe(port_pipe_) != 0 || ::pipe(bytes_pipe_) != 0 || ::pipe(stop_pipe_) != 0) {
    throw std::runtime_error("no pipes");
  }
  runner_ = std::thread([this, reply = std::move(reply)] {
    as_user(user_, [&] {
      ::close(port_pipe_[0]);
      ::close(bytes_pipe_[0]);
      ::close(stop_pipe_[1]);
      return serve(port_pipe_[1], bytes_pipe_[1], stop_pipe_[0], reply);
    });
  });
  // The child has its copies of the pipes once it names its port; only
  // then may this side close the ends it does not use.
  pollfd named{port_pipe_[0], POLLIN, 0};
  // A timeout or a short read leaves port() at 0.
  if (::poll(&named, 1, 30'000) != 1 || ::read(port_pipe_[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
  ::close(port_pipe_[1]);
  ::close(bytes_pipe_[1]);
  ::close(stop_pipe_[0]);
}

std::string ForeignListener::received() {
  // The destructor calls this too, so a repeated call must neither close the pipe nor join again.
  if (!done_) {
    done_ = true;
    ::close(stop_pipe_[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(bytes_pipe_[0], buf, sizeof buf)) > 0) received_.append(buf, static_cast<std::size_t>(n));
    // Joins only after draining the pipe: a child with more bytes than the pipe holds blocks in
    // write until they are read.
    runner_.join();
  }
  return received_;
}

ForeignListener::~ForeignListener() {
  received();
  ::close(port_pipe_[0]);
  ::close(bytes_pipe_[0]);
}

}  // namespace zilvane::node::test
