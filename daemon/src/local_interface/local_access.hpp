// Who may use the local HTTP interface. The interface changes the node's API
// key, backend, position and RTK settings and answers whatever reaches its
// port, so the server refuses (403) before routing:
//   - a Host header that is not one of this server's own names: the bound
//     address, the address the connection arrived on, or 127.0.0.1,
//     localhost or [::1], each with the bound port (read as a number, as
//     host_port.hpp reads it). A web page that
//     re-points its own DNS name at 127.0.0.1 sends its own name and is
//     refused (DNS rebinding). A request without Host is not a browser's.
//   - a method other than GET, HEAD or OPTIONS carrying an Origin that is
//     neither the desktop web view's origin nor this server's own
//     ("http://" + the Host header). The desktop application's own client
//     sends no Origin and passes; any other web page is refused, also for
//     the body-less scanner switches that a page could post without a
//     preflight.
//   - a method other than GET, HEAD or OPTIONS from a peer that is not a
//     loopback address, whatever address the server is bound to.
//   - a method other than GET, HEAD or OPTIONS from a program of a user
//     other than the daemon's own, root or the owner of its config.toml
//     (check_caller_user): the port is open to every user of the machine,
//     and none of them may change the owner's key, backend or caster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_interface/http_message.hpp"
#include "local_interface/http_server.hpp"
#include "socket_owner.hpp"

namespace zilvane {

struct AccessRefusal {
  std::string text;
  // Why the kernel's socket tables could not be read, when they could
  // not: no caller can be told, whoever it is, until the daemon may read
  // them (kTablesAdvice).
  std::optional<std::string> tables_error = std::nullopt;
};

// What the daemon needs to tell its callers' users apart, for whoever runs
// it under a service manager or another filter that refuses it.
inline constexpr const char* kTablesAdvice =
    "the daemon reads its callers' users through netlink socket diagnostics: allow it AF_NETLINK sockets (a "
    "service unit's RestrictAddressFamilies= or another seccomp filter may refuse them)";

// Nothing when the request may proceed.
std::optional<AccessRefusal> check_local_access(const HttpRequest& req, std::string_view bind_text,
                                                std::string_view allowed_origin);

// Nothing when the request changes no state, or the kernel vouches that
// its client's socket belongs to one of `allowed`. The kernel vouches for
// a socket only while a file stands for it (inode other than 0) and it is
// live (established, or shut for sending by a caller that still holds it):
// a socket its program has closed, a TIME_WAIT entry or a request socket
// reads as uid 0 with inode 0 (a closed one at once on older kernels,
// 6.1 among them), and a caller that sends and closes must not pass for
// root. Any other socket, or none, means the daemon cannot tell who is
// calling: refused. The row is found by the connection's two ends, so the
// request's own connection (req.socket_fd) must still be live after the
// lookup: once it has ended, the same ends may be another program's.
// Where the server judged the connection's caller as it accepted it (the
// same lookup, by connection_share), that judgement stands instead, unless
// no user could be vouched for then.
std::optional<AccessRefusal> check_caller_user(const HttpRequest& req, const net::SocketTables& tables,
                                               const std::vector<unsigned>& allowed);

// Whose share a connection just accepted counts against: nothing when its
// caller is one of `allowed` (who always find room), else the caller's
// uid, or kUnknownCaller when the kernel cannot vouch for any user (the
// tables cannot be read, or the connection of a caller on another machine
// is not in them). http::kCallerGone when nobody is left to read a reply:
// no file stands for the caller's socket any more or it is on its way out
// (its program has closed it: check_caller_user refuses such a caller
// too), or a loopback caller's socket is gone from the tables (reset).
// Read once per connection, with the same reader as check_caller_user.
inline constexpr std::uint64_t kUnknownCaller = std::uint64_t{1} << 32;
std::optional<std::uint64_t> connection_share(const net::TcpEnd& peer, const net::TcpEnd& own,
                                              const net::SocketTables& tables, const std::vector<unsigned>& allowed);
// The shares of several connections at once, each given as its caller's
// end and the daemon's, read together (SocketTables::connections).
std::vector<std::optional<std::uint64_t>> connection_shares(const std::vector<net::SocketTables::Ends>& connections,
                                                            const net::SocketTables& tables,
                                                            const std::vector<unsigned>& allowed);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_peer(std::string_view remote_addr);

}  // namespace zilvane
