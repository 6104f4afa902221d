// The kernel's TCP socket tables, as the two programs read them to learn
// which user is at the other end of a loopback connection.
//
// The daemon's local port is open to every user of the machine, so each
// program asks the kernel who is at the other end before it trusts it: the
// window before it hands the daemon the owner's secrets or shows its
// answers, the daemon before it lets a caller change its state. Each judges
// what it reads by its own rule, next to where it uses it; this reader only
// reports what the kernel says.
//
// A socket's uid is that of the file that stands for it (on older kernels,
// 6.1 among them) or that of the program that made it (newer ones). A
// socket without a file has no owner the kernel can vouch for: older
// kernels print uid 0 for it, every kernel prints inode 0, and a TIME_WAIT
// entry or a request socket prints uid 0 everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net_address.hpp"
#include "result.hpp"

namespace zilvane::net {

// One end of a TCP connection: a numeric address and a port.
struct TcpEnd {
  std::string ip;
  int port = 0;
};

// A connected (or closing) TCP socket as the kernel lists it.
struct SocketEntry {
  unsigned uid = 0;
  // 0 when no file stands for the socket: not accepted yet, closed by its
  // program, or a TIME_WAIT or request entry.
  std::uint64_t inode = 0;
  // The kernel's TCP state number (TCP_ESTABLISHED, TCP_FIN_WAIT1, ...).
  int state = 0;
};

// A listening TCP socket as the kernel lists it.
struct Listener {
  std::string ip;  // numeric; "0.0.0.0" or "::" for the wildcard
  int port = 0;
  unsigned uid = 0;
  // An IPv6 socket that takes no IPv4 connections.
  bool v6_only = false;
};

// The kernel's TCP socket tables, as far as these checks read them: a
// narrow face, so tests can show them as each kind of kernel prints them.
class SocketTables {
 public:
  virtual ~SocketTables() = default;
  // The socket whose own end is `own` and whose peer is `peer`, in any
  // state; none when no such connection exists (a listener never counts).
  virtual Result<std::optional<SocketEntry>> connection(const TcpEnd& own, const TcpEnd& peer) const = 0;
  // Several connections at once, each given as its own end and its peer's:
  // what connection() would answer for each, in the order asked. A reader
  // that pays for the whole table on each read pays for it once here.
  using Ends = std::pair<TcpEnd, TcpEnd>;
  virtual std::vector<Result<std::optional<SocketEntry>>> connections(const std::vector<Ends>& ends) const {
    std::vector<Result<std::optional<SocketEntry>>> found;
    found.reserve(ends.size());
    for (const auto& [own, peer] : ends) found.push_back(connection(own, peer));
    return found;
  }
  // Every listening socket on `port`, of both address families.
  virtual Result<std::vector<Listener>> listeners(int port) const = 0;
};

// The running kernel's tables, read through socket diagnostics (netlink):
// the connection by its exact addresses, the listeners by a dump the kernel
// filters by port, so no row is lost to a read in pieces while other
// sockets come and go. A connection whose lookup fails is asked for again
// (bounds::kSocketTableTries in all), and read from /proc/self/net/tcp or
// tcp6 when netlink is refused or keeps failing. Each read of those walks
// the kernel's whole table of connections, however few there are, so one
// read serves every lookup waiting when it begins, from all threads.
const SocketTables& kernel_socket_tables();

// How many times this process has read the text tables (both families).
std::uint64_t text_table_reads();
// The TCP sockets that the process `pid` listens on, of both address
// families: its open files that are sockets (/proc/PID/fd, readable for a
// process of the caller's own user), matched by inode against the
// kernel's listeners read through socket diagnostics. The error when either
// cannot be read.
Result<std::vector<Listener>> process_listeners(int pid);

// How the calling thread can read the kernel's tables: why socket
// diagnostics cannot be asked (nothing when they can), and why the text
// tables in /proc cannot be read either (nothing when they can).
struct TablesReach {
  std::optional<std::string> diag_error;
  std::optional<std::string> text_error;
};
TablesReach kernel_tables_reach();

}  // namespace zilvane::net
