#include "peer_owner.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "partner_settings.hpp"

namespace zilvane::node {
namespace {

// The tables as older kernels (6.1 among them) print them: a connection
// its listener has not accepted yet reads as root's, as the accepted
// socket then has no file. Only a test build is ever set to read them so.
class AcceptedAsRoot final : public net::SocketTables {
 public:
  explicit AcceptedAsRoot(const net::SocketTables& kernel) : kernel_(kernel) {}
  Result<std::optional<unsigned>> connection_owner(const net::TcpEnd& own, const net::TcpEnd& peer) const override {
    auto uid = kernel_.connection_owner(own, peer);
    if (uid && *uid) **uid = 0;
    return uid;
  }
  Result<std::vector<net::Listener>> listeners(int port) const override { return kernel_.listeners(port); }

 private:
  const net::SocketTables& kernel_;
};

constexpr std::string_view kHeld = "is held by ";

}  // namespace

std::optional<std::string> refuse_unless_own_peer(const net::SocketTables& tables, const http::ConnectionEnds& ends,
                                                  PeerUse use) {
  const net::FarEnd far = net::judge_server_end(tables, ends, {getuid(), 0});
  const std::string_view not_sent = use == PeerUse::settings ? "; the daemon's settings were not sent" : "";
  switch (far.kind) {
    case net::FarEnd::Kind::trusted:
      return std::nullopt;
    case net::FarEnd::Kind::stranger:
      return fmt::format("Port {} {}another user's program (uid {}){}", ends.peer_port, kHeld, far.uid, not_sent);
    case net::FarEnd::Kind::none:
      return fmt::format("No daemon listens on port {}", ends.peer_port);
    case net::FarEnd::Kind::unreadable:
      break;
  }
  return fmt::format("Port {} {}a program this window cannot identify ({}){}", ends.peer_port, kHeld, far.error,
                     not_sent);
}

std::optional<std::string> refuse_unless_own_peer(const http::ConnectionEnds& ends, PeerUse use) {
  static const bool older_form = partner_settings().accepted_sockets_read_as_root;
  static const AcceptedAsRoot as_root(net::kernel_socket_tables());
  return refuse_unless_own_peer(older_form ? static_cast<const net::SocketTables&>(as_root)
                                           : net::kernel_socket_tables(),
                                ends, use);
}

bool names_port_holder(std::string_view failure) {
  return failure.starts_with("Port ") && failure.find(kHeld) != std::string_view::npos;
}

}  // namespace zilvane::node
