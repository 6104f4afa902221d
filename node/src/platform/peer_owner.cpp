#include "peer_owner.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "partner_settings.hpp"

namespace zilvane::node {
namespace {

// The tables as older kernels (6.1 among them) print them: a socket
// without a file (here: a connection its listener has not accepted yet)
// reads as root's. Only a test build is ever set to read them so.
class AcceptedAsRoot final : public net::SocketTables {
 public:
  explicit AcceptedAsRoot(const net::SocketTables& kernel) : kernel_(kernel) {}
  Result<std::optional<net::SocketEntry>> connection(const net::TcpEnd& own, const net::TcpEnd& peer) const override {
    auto entry = kernel_.connection(own, peer);
    if (entry && *entry && (*entry)->inode == 0) (*entry)->uid = 0;
    return entry;
  }
  Result<std::vector<net::Listener>> listeners(int port) const override { return kernel_.listeners(port); }

 private:
  const net::SocketTables& kernel_;
};

constexpr std::string_view kHeld = "is held by ";
constexpr std::string_view kUnchecked = "cannot be checked";

using net::Address;
using net::parse_address;

// ", user <name>" when `uid` has a name on this machine that reads plainly
// (letters, digits, '.', '_' and '-', as user names are made); else
// nothing. The owner asks that user, or an administrator, to free the port.
std::string user_name_part(unsigned uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  const std::string_view name = found->pw_name != nullptr ? found->pw_name : "";
  const bool plain = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  return plain ? fmt::format(", user {}", name) : std::string();
}

// Whether a connection to `peer` on the listener's port may have been
// taken by `l`.
bool could_take(const net::Listener& l, const Address& peer) {
  const auto own = parse_address(l.ip);
  return own && net::takes_connection_to(*own, l.v6_only, peer);
}

// What the window finds at the far end of a connection it made.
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

// The window's rule for the server end of `ends`. The window connects and
// then asks; until the daemon accepts, the server's socket has no file, and
// older kernels print it as root's while newer ones print its listener's
// uid. So every listener that could have taken the connection (on the
// peer's address, on its family's wildcard, or for IPv4 on a dual-stack
// IPv6 socket) must belong to a user in `trusted`, and the accepted socket
// to uid 0 or to one of those listeners' users: a connection not yet
// accepted reads as root only when every listener that could have taken it
// is trusted.
FarEnd judge_server_end(const net::SocketTables& tables, const http::ConnectionEnds& ends,
                        const std::vector<unsigned>& trusted) {
  const auto peer = parse_address(ends.peer_ip);
  if (!peer) return {};
  auto all = tables.listeners(ends.peer_port);
  if (!all) return {FarEnd::Kind::unreadable, 0, all.error().message()};
  std::vector<net::Listener> candidates;
  std::copy_if(all->begin(), all->end(), std::back_inserter(candidates),
               [&](const net::Listener& l) { return could_take(l, *peer); });
  if (candidates.empty()) return {};
  const auto is_trusted = [&](unsigned uid) { return std::find(trusted.begin(), trusted.end(), uid) != trusted.end(); };
  for (const net::Listener& l : candidates) {
    if (!is_trusted(l.uid)) return {FarEnd::Kind::stranger, l.uid, {}};
  }
  auto accepted = tables.connection({ends.peer_ip, ends.peer_port}, {ends.local_ip, ends.local_port});
  if (!accepted) return {FarEnd::Kind::unreadable, 0, accepted.error().message()};
  if (!*accepted) return {};
  const unsigned uid = (*accepted)->uid;
  const bool a_listeners =
      std::any_of(candidates.begin(), candidates.end(), [&](const net::Listener& l) { return l.uid == uid; });
  if (uid != 0 && !a_listeners) return {FarEnd::Kind::stranger, uid, {}};
  return {FarEnd::Kind::trusted, 0, {}};
}

}  // namespace

std::optional<std::string> refuse_unless_own_peer(const net::SocketTables& tables, const http::ConnectionEnds& ends,
                                                  PeerUse use) {
  const FarEnd far = judge_server_end(tables, ends, {getuid(), 0});
  const std::string_view not_sent = use == PeerUse::settings ? "; the daemon's settings were not sent" : "";
  switch (far.kind) {
    case FarEnd::Kind::trusted:
      return std::nullopt;
    case FarEnd::Kind::stranger:
      return fmt::format("Port {} {}another user's program (uid {}{}){}", ends.peer_port, kHeld, far.uid,
                         user_name_part(far.uid), not_sent);
    case FarEnd::Kind::none:
      return fmt::format("No daemon listens on port {}", ends.peer_port);
    case FarEnd::Kind::unreadable:
      break;
  }
  // Nothing is known about who holds the port: the owner's own daemon may.
  return fmt::format("Port {} {}: this window cannot read the kernel's socket tables to tell whose program holds it "
                     "({}); allow it netlink socket diagnostics (AF_NETLINK sockets){}",
                     ends.peer_port, kUnchecked, far.error, not_sent);
}

std::optional<std::string> refuse_unless_own_peer(const http::ConnectionEnds& ends, PeerUse use) {
  static const bool older_form = partner_settings().accepted_sockets_read_as_root;
  static const AcceptedAsRoot as_root(net::kernel_socket_tables());
  return refuse_unless_own_peer(older_form ? static_cast<const net::SocketTables&>(as_root)
                                           : net::kernel_socket_tables(),
                                ends, use);
}

Result<bool> own_program_listens(const net::SocketTables& tables, const std::string& ip, int port) {
  const auto peer = parse_address(ip);
  if (!peer) return false;
  auto all = tables.listeners(port);
  if (!all) return all.error();
  const unsigned me = getuid();
  return std::any_of(all->begin(), all->end(),
                     [&](const net::Listener& l) { return (l.uid == me || l.uid == 0) && could_take(l, *peer); });
}

Result<bool> own_program_listens(const std::string& ip, int port) {
  return own_program_listens(net::kernel_socket_tables(), ip, port);
}

bool names_port_holder(std::string_view failure) {
  return failure.starts_with("Port ") &&
         (failure.find(kHeld) != std::string_view::npos || failure.find(kUnchecked) != std::string_view::npos);
}

}  // namespace zilvane::node
