// Which user owns the TCP sockets at the two ends of a loopback connection.
//
// The daemon's local port is open to every user of the machine, so each
// program asks the kernel who is at the other end before it trusts it: the
// window before it hands the daemon the owner's secrets or shows its
// answers, the daemon before it lets a caller change its state.
//
// What the kernel reports for a connection its listener has not accepted
// yet differs by version: older kernels (6.1 among them) print uid 0 for
// it, as the socket has no file yet; newer ones the listener's uid. The
// listening socket itself always carries the uid of the program that made
// it, so a client judges the listeners that could have taken the
// connection, and the accepted socket only as far as both forms allow.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http_transfer.hpp"
#include "result.hpp"

namespace zilvane::net {

// One end of a TCP connection: a numeric address and a port.
struct TcpEnd {
  std::string ip;
  int port = 0;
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
// narrow face, so tests can show them as either kind of kernel prints them.
class SocketTables {
 public:
  virtual ~SocketTables() = default;
  // The uid of the socket whose own end is `own` and whose peer is `peer`;
  // none when no such connection exists (a listener never counts).
  virtual Result<std::optional<unsigned>> connection_owner(const TcpEnd& own, const TcpEnd& peer) const = 0;
  // Every listening socket on `port`, of both address families.
  virtual Result<std::vector<Listener>> listeners(int port) const = 0;
};

// The running kernel's tables, read through socket diagnostics (netlink):
// the connection by its exact addresses, the listeners by a dump the kernel
// filters by port, so no row is lost to a read in pieces while other
// sockets come and go.
const SocketTables& kernel_socket_tables();

// What a client finds at the far end of a connection it made.
struct FarEnd {
  enum class Kind {
    trusted,     // listened for by one of the trusted users
    stranger,    // listened for, or held, by another user: `uid`
    none,        // nothing listens there (any more), or it is not on this machine
    unreadable,  // the tables could not be read: `error`
  };
  Kind kind = Kind::none;
  unsigned uid = 0;
  std::string error;
};

// Judges the server end of `ends` (a connection this process holds, as
// libcurl reports it). Every listener that could have taken it (on the
// peer's address, on its family's wildcard, or for IPv4 on a dual-stack
// IPv6 socket) must belong to a user in `trusted`, and the accepted socket
// to uid 0 (an older kernel's not-yet-accepted socket) or to one of those
// listeners' users.
FarEnd judge_server_end(const SocketTables& tables, const http::ConnectionEnds& ends,
                        const std::vector<unsigned>& trusted);

}  // namespace zilvane::net
