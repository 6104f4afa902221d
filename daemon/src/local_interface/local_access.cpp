#include "local_interface/local_access.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>

#include "host_port.hpp"
#include "local_interface/http_message.hpp"

namespace zilvane {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Host names compare without regard to case; ports as numbers, so that
// "127.0.0.1:08420" names the server bound to 127.0.0.1:8420.
bool host_allowed(std::string_view host_header, std::string_view bind_text, const HttpRequest& req) {
  const Result<HostPort> bound = parse_host_port(bind_text);
  const Result<HostPort> given = parse_host_port(host_header);
  if (!bound || !given || given->port != bound->port) return false;
  const std::string_view names[] = {bound->host, "127.0.0.1", "localhost", "::1", req.local_addr};
  return std::any_of(std::begin(names), std::end(names),
                     [&](std::string_view name) { return !name.empty() && ascii_iequals(name, given->host); });
}

bool changes_state(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// The states of a client's socket while the program that sent the request
// can still hold it: connected, or shut for sending and waiting for the
// reply. Every other state is a socket on its way out.
bool caller_holds_socket(int state) {
  return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2;
}

// Whether the server's own socket of the connection is still connected to
// the peer that sent the request: established, or shut for sending by a
// peer that waits for the reply (CLOSE_WAIT). A peer's reset, or any
// other end, leaves an accepted socket in CLOSE, which it never leaves;
// no socket to ask counts as not connected.
bool own_socket_live(int fd) {
  if (fd < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info.tcpi_state) return false;
  return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

}  // namespace

bool is_loopback_peer(std::string_view remote_addr) {
  const auto address = net::parse_address(remote_addr);
  return address && address->loopback();
}

std::optional<AccessRefusal> check_local_access(const HttpRequest& req, std::string_view bind_text,
                                                std::string_view allowed_origin) {
  if (req.has_header("Host") && !host_allowed(req.get_header_value("Host"), bind_text, req)) {
    return AccessRefusal{"Host not allowed"};
  }
  if (!changes_state(req.method)) return std::nullopt;
  if (!is_loopback_peer(req.remote_addr)) return AccessRefusal{"Only local callers may change the daemon"};
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    const bool own = req.has_header("Host") && lower(origin) == "http://" + lower(req.get_header_value("Host"));
    if (origin != allowed_origin && !own) return AccessRefusal{"Origin not allowed"};
  }
  return std::nullopt;
}

namespace {

AccessRefusal caller_may_not_change(unsigned uid) {
  return AccessRefusal{"Only the daemon's own user, root or the owner of its config.toml may change the daemon; "
                       "the caller runs as uid " + std::to_string(uid)};
}

}  // namespace

std::optional<AccessRefusal> check_caller_user(const HttpRequest& req, const net::SocketTables& tables,
                                               const std::vector<unsigned>& allowed) {
  if (!changes_state(req.method)) return std::nullopt;
  // The caller as judged when its connection was accepted, with the same
  // tables and users, off the event threads: a change costs no read of its
  // own (where each read walks the kernel's whole table, another user's
  // stream of changes held every event thread). Asked afresh only when no
  // user could be vouched for then.
  if (req.from_owner) return std::nullopt;
  if (req.share && *req.share < kUnknownCaller) return caller_may_not_change(static_cast<unsigned>(*req.share));
  const auto found = tables.connection({req.remote_addr, req.remote_port}, {req.local_addr, req.local_port});
  if (!found) {
    return AccessRefusal{"The daemon cannot tell who is calling (" + found.error().message() +
                             "), so the caller may not change it; " + kTablesAdvice,
                         found.error().message()};
  }
  if (!*found) {
    return AccessRefusal{"The daemon cannot tell who is calling: the caller's connection is not in the kernel's "
                         "tables, so the caller may not change it"};
  }
  const net::SocketEntry& socket = **found;
  if (socket.inode == 0 || !caller_holds_socket(socket.state)) {
    return AccessRefusal{"The daemon cannot tell who is calling: the caller's socket is closing or no program "
                         "holds it any more, so the caller may not change it"};
  }
  // The lookup went by the connection's two ends, which another program's
  // later connection may have taken once this one ended. Asked after the
  // lookup, a connection still live shows that the row found was its own
  // peer's.
  if (!own_socket_live(req.socket_fd)) {
    return AccessRefusal{"The daemon cannot tell who is calling: the caller's connection has ended, so the caller "
                         "may not change it"};
  }
  if (std::find(allowed.begin(), allowed.end(), socket.uid) != allowed.end()) return std::nullopt;
  return caller_may_not_change(socket.uid);
}

namespace {

std::optional<std::uint64_t> share_of_found(const Result<std::optional<net::SocketEntry>>& found,
                                            const net::TcpEnd& peer, const std::vector<unsigned>& allowed) {
  if (!found) return kUnknownCaller;
  // A caller on this machine's loopback always has its socket in these
  // tables while it is connected: gone from them, it has reset the
  // connection. One on another machine is never in them.
  if (!*found) return is_loopback_peer(peer.ip) ? http::kCallerGone : kUnknownCaller;
  if ((*found)->inode == 0 || !caller_holds_socket((*found)->state)) return http::kCallerGone;
  const unsigned uid = (*found)->uid;
  if (std::find(allowed.begin(), allowed.end(), uid) != allowed.end()) return std::nullopt;
  return uid;
}

}  // namespace

std::optional<std::uint64_t> connection_share(const net::TcpEnd& peer, const net::TcpEnd& own,
                                              const net::SocketTables& tables, const std::vector<unsigned>& allowed) {
  return share_of_found(tables.connection(peer, own), peer, allowed);
}

std::vector<std::optional<std::uint64_t>> connection_shares(const std::vector<net::SocketTables::Ends>& connections,
                                                            const net::SocketTables& tables,
                                                            const std::vector<unsigned>& allowed) {
  const auto found = tables.connections(connections);
  std::vector<std::optional<std::uint64_t>> shares;
  shares.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) shares.push_back(share_of_found(found[i], connections[i].first, allowed));
  return shares;
}

}  // namespace zilvane
