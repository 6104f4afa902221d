// What the local interface pays to learn whose connection it has just
// accepted: one lookup of the caller's socket in the kernel's tables, as
// each event thread makes it for every connection (CPU time per lookup).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "local_interface/local_access.hpp"
#include "socket_owner.hpp"

namespace zilvane {
namespace {

int port_of(int fd) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return ntohs(at.sin_port);
}

void BM_CallerOfAConnection(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    state.SkipWithError("no listener");
    return;
  }
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const std::vector<unsigned> allowed{::geteuid(), 0};
  const net::TcpEnd peer{"127.0.0.1", port_of(client)}, own{"127.0.0.1", port_of(listener)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(connection_share(peer, own, net::kernel_socket_tables(), allowed));
  }
  ::close(accepted);
  ::close(client);
  ::close(listener);
}
BENCHMARK(BM_CallerOfAConnection)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace zilvane
