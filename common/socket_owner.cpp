#include "socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "unique_fd.hpp"

namespace zilvane::net {
namespace {

std::string address_text(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, bytes, buf, sizeof buf) != nullptr ? buf : "";
}

std::string os_error(std::string_view what, int err) {
  return fmt::format("cannot read the kernel's socket tables: {}: {}", what, std::strerror(err));
}

// One exchange with the kernel's socket diagnostics: the request, then
// each message of the reply until it ends (a dump with NLMSG_DONE, a single
// answer after its one message). `on_message` sees every reply message;
// an error message's code comes back as the result (0: none).
template <class OnMessage>
Result<int> ask_kernel(const std::vector<unsigned char>& request, bool dump, OnMessage on_message) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_INET_DIAG));
  if (!sock) return Error(os_error("socket", errno));
  // The kernel answers at once; a bound on the wait keeps a caller that
  // holds a connection open from hanging on a kernel that never does.
  timeval limit{5, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Error(os_error("send", errno));
  }
  alignas(nlmsghdr) std::array<unsigned char, 32768> buf;
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error("receive", errno));
    }
    if (n == 0) return Error(os_error("receive", ECONNRESET));
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error(os_error("reply", EBADMSG));
        return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      on_message(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), h);
      if (!dump) return 0;
    }
  }
}

// A request: the netlink header, the diagnostics request and, when given,
// a filter program for the kernel to run on each socket.
std::vector<unsigned char> diag_request(const inet_diag_req_v2& r, bool dump,
                                        const std::vector<inet_diag_bc_op>& filter = {}) {
  const std::size_t filter_bytes = filter.size() * sizeof(inet_diag_bc_op);
  const std::size_t attr_bytes = filter.empty() ? 0 : NLA_HDRLEN + filter_bytes;
  const std::size_t total = NLMSG_LENGTH(sizeof r) + NLA_ALIGN(attr_bytes);
  std::vector<unsigned char> out(total, 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(total);
  h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &r, sizeof r);
  if (!filter.empty()) {
    nlattr a{};
    a.nla_len = static_cast<std::uint16_t>(attr_bytes);
    a.nla_type = INET_DIAG_REQ_BYTECODE;
    unsigned char* at = out.data() + NLMSG_LENGTH(sizeof r);
    std::memcpy(at, &a, sizeof a);
    std::memcpy(at + NLA_HDRLEN, filter.data(), filter_bytes);
  }
  return out;
}

bool v6_only_flag(const nlmsghdr* h) {
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  const auto* attr = reinterpret_cast<const rtattr*>(static_cast<const unsigned char*>(NLMSG_DATA(h)) +
                                                     NLMSG_ALIGN(sizeof(inet_diag_msg)));
  for (; RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
    if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1) {
      return *static_cast<const unsigned char*>(RTA_DATA(attr)) != 0;
    }
  }
  return false;
}

class KernelTables final : public SocketTables {
 public:
  Result<std::optional<SocketEntry>> connection(const TcpEnd& own, const TcpEnd& peer) const override {
    const auto own_address = parse_address(own.ip);
    const auto peer_address = parse_address(peer.ip);
    if (!own_address || !peer_address || own_address->family != peer_address->family) {
      return std::optional<SocketEntry>();
    }
    inet_diag_req_v2 r{};
    r.sdiag_family = static_cast<std::uint8_t>(own_address->family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = htons(static_cast<std::uint16_t>(own.port));
    r.id.idiag_dport = htons(static_cast<std::uint16_t>(peer.port));
    std::memcpy(r.id.idiag_src, own_address->bytes.data(), sizeof r.id.idiag_src);
    std::memcpy(r.id.idiag_dst, peer_address->bytes.data(), sizeof r.id.idiag_dst);
    r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<SocketEntry> found;
    auto done = ask_kernel(diag_request(r, false), false, [&](const inet_diag_msg& m, const nlmsghdr*) {
      // Without a connection of these ends the kernel names the listener
      // that would take one: that is not the socket asked about.
      if (m.idiag_state != TCP_LISTEN) found = SocketEntry{m.idiag_uid, m.idiag_inode, m.idiag_state};
    });
    if (!done) return done.error();
    if (*done == ENOENT) return std::optional<SocketEntry>();
    if (*done != 0) return Error(os_error("lookup", *done));
    return found;
  }

  Result<std::vector<Listener>> listeners(int port) const override {
    std::vector<Listener> found;
    // The kernel keeps only the sockets on `port`, so the whole answer
    // fits one reply and no listener slips between the pieces of a dump.
    const std::vector<inet_diag_bc_op> on_port{{INET_DIAG_BC_S_EQ, 8, 12},
                                               {0, 0, static_cast<std::uint16_t>(port)}};
    for (int family : {AF_INET, AF_INET6}) {
      inet_diag_req_v2 r{};
      r.sdiag_family = static_cast<std::uint8_t>(family);
      r.sdiag_protocol = IPPROTO_TCP;
      r.idiag_states = 1u << TCP_LISTEN;
      auto done = ask_kernel(diag_request(r, true, on_port), true, [&](const inet_diag_msg& m, const nlmsghdr* h) {
        if (ntohs(m.id.idiag_sport) != port) return;
        found.push_back({address_text(m.idiag_family, m.id.idiag_src), port, m.idiag_uid,
                         m.idiag_family == AF_INET6 && v6_only_flag(h)});
      });
      if (!done) return done.error();
      if (*done != 0) return Error(os_error("listener dump", *done));
    }
    return found;
  }
};

}  // namespace

const SocketTables& kernel_socket_tables() {
  static const KernelTables tables;
  return tables;
}

}  // namespace zilvane::net
