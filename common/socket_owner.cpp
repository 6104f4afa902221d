#include "socket_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "bounds.hpp"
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

// The calling thread's socket for the kernel's socket diagnostics, kept
// open between exchanges: the event threads look up every connection they
// accept, and making and closing a socket for each lookup was a fifth of
// their time under a storm of another user's connects. Replies are told
// apart by sequence number, so what an exchange left unread (a dump it gave
// up) is skipped by the next; a socket that failed is made afresh.
struct DiagSocket {
  UniqueFd fd;
  std::uint32_t seq = 0;
};

DiagSocket& thread_diag_socket() {
  static thread_local DiagSocket socket;
  return socket;
}

// One exchange with the kernel's socket diagnostics: the request, then
// each message of the reply until it ends (a dump with NLMSG_DONE, a single
// answer after its one message). `on_message` sees every reply message;
// an error message's code comes back as the result (0: none).
// `refused` (when given) is set when no diagnostics socket can be had at
// all, as under a filter that refuses AF_NETLINK: asking again cannot help.
template <class OnMessage>
Result<int> ask_kernel(std::vector<unsigned char> request, bool dump, OnMessage on_message, bool* refused = nullptr) {
  DiagSocket& sock = thread_diag_socket();
  if (!sock.fd) {
    sock.fd = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_INET_DIAG));
    if (refused != nullptr) *refused = !sock.fd;
    if (!sock.fd) return Error(os_error("socket", errno));
    // The kernel answers at once; a bound on the wait keeps a caller that
    // holds a connection open from hanging on a kernel that never does.
    timeval limit{5, 0};
    ::setsockopt(sock.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  } else if (refused != nullptr) {
    *refused = false;
  }
  const std::uint32_t seq = ++sock.seq;
  std::memcpy(request.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
  const auto failed = [&](std::string_view what, int err) -> Result<int> {
    sock.fd.reset();
    return Error(os_error(what, err));
  };
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return failed("send", errno);
  }
  alignas(nlmsghdr) std::array<unsigned char, 32768> buf;
  for (;;) {
    const ssize_t n = ::recv(sock.fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("receive", errno);
    }
    if (n == 0) return failed("receive", ECONNRESET);
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;  // the rest of an earlier exchange
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return failed("reply", EBADMSG);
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

// ---- the text tables -------------------------------------------------------

// The kernel's text form of an address: the 32-bit words of the address as
// they lie in memory, each printed as a number in hexadecimal.
bool read_text_address(std::string_view hex, int family, Address& out) {
  const std::size_t words = family == AF_INET ? 1 : 4;
  if (hex.size() != words * 8) return false;
  out = Address{};
  out.family = family;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t v = 0;
    const auto* from = hex.data() + w * 8;
    const auto [end, ec] = std::from_chars(from, from + 8, v, 16);
    if (ec != std::errc() || end != from + 8) return false;
    std::memcpy(out.bytes.data() + w * 4, &v, 4);
  }
  return true;
}

// "ADDRESS:PORT" in the kernel's text form.
bool read_text_end(std::string_view field, int family, Address& address, int& port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos || !read_text_address(field.substr(0, colon), family, address)) return false;
  const auto digits = field.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port, 16);
  return ec == std::errc() && end == digits.data() + digits.size();
}

template <class T>
bool read_number(std::string_view field, T& out, int base) {
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out, base);
  return ec == std::errc() && end == field.data() + field.size();
}

// One row of /proc/net/tcp or tcp6: "sl local remote st tx:rx tr:when
// retrnsmt uid timeout inode ...", its two ends read.
struct TextRow {
  Address local, remote;
  int local_port = 0, remote_port = 0;
  std::array<std::string_view, 10> f{};
};

bool read_row(std::string_view line, int family, TextRow& row) {
  std::size_t n = 0;
  for (std::size_t at = 0; n < row.f.size();) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    const auto end = std::min(line.find(' ', at), line.size());
    row.f[n++] = line.substr(at, end - at);
    at = end;
  }
  // Else the heading, or a row this reader does not know.
  return n == row.f.size() && read_text_end(row.f[1], family, row.local, row.local_port) &&
         read_text_end(row.f[2], family, row.remote, row.remote_port);
}

// The connection's socket as the row lists it; false for a listener.
bool entry_of(const TextRow& row, SocketEntry& entry) {
  int state = 0;
  if (!read_number(row.f[3], state, 16) || state == TCP_LISTEN) return false;
  entry.state = state;
  return read_number(row.f[7], entry.uid, 10) && read_number(row.f[9], entry.inode, 10);
}

// A connection looked for in the text tables, and what was found of it.
struct TextWanted {
  Address own, peer;
  int own_port = 0, peer_port = 0;
  std::optional<Result<std::optional<SocketEntry>>> found;
  bool done = false;  // under the table's lock
};

std::atomic<std::uint64_t> text_reads{0};

// One read of the text table of `family` for every connection in `batch`,
// which needs no netlink socket. Read through a fixed buffer (fewer and
// larger reads cost the kernel less than many small ones) and only up to
// the last row wanted: the cost is the table's length in time and nothing
// in memory. A row may be missed while sockets come and go between the
// pieces of the read, so a row not found is no proof that the connection
// is gone: its caller cannot be told, which refuses, never admits, and
// never takes a live caller for one that has left.
using TextBuffer = std::array<char, 65536>;

void read_text_table(int family, const std::vector<TextWanted*>& batch, TextBuffer& buf) {
  const char* path = family == AF_INET ? "/proc/self/net/tcp" : "/proc/self/net/tcp6";
  const auto fail_rest = [&](const Error& e) {
    for (auto* w : batch) {
      if (!w->found) w->found.emplace(e);
    }
  };
  ++text_reads;
  // By the ports first: the daemon's own end is the same for every caller.
  std::unordered_multimap<std::uint32_t, TextWanted*> by_ports;
  for (auto* w : batch) {
    by_ports.emplace(static_cast<std::uint32_t>(w->own_port) << 16 | static_cast<std::uint32_t>(w->peer_port), w);
  }
  std::size_t left = batch.size();
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return fail_rest(Error(os_error(path, errno)));
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), buf.data() + held, buf.size() - held);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_rest(Error(os_error(path, errno)));
    }
    held += static_cast<std::size_t>(got);
    std::string_view text(buf.data(), held);
    std::size_t used = 0;
    for (auto eol = text.find('\n'); eol != std::string_view::npos; eol = text.find('\n', used)) {
      TextRow row;
      if (read_row(text.substr(used, eol - used), family, row)) {
        const auto [from, to] = by_ports.equal_range(static_cast<std::uint32_t>(row.local_port) << 16 |
                                                     static_cast<std::uint32_t>(row.remote_port));
        for (auto it = from; it != to; ++it) {
          TextWanted& w = *it->second;
          SocketEntry entry;
          if (w.found || !(row.local == w.own) || !(row.remote == w.peer) || !entry_of(row, entry)) continue;
          w.found.emplace(std::optional<SocketEntry>(entry));
          if (--left == 0) return;
        }
      }
      used = eol + 1;
    }
    if (got == 0) {
      return fail_rest(Error(fmt::format("cannot read the kernel's socket tables: {}: the connection's row was not "
                                         "found, and may have been missed while other sockets came and went",
                                         path)));
    }
    // A line longer than the whole buffer is no row of these tables.
    if (used == 0 && held == buf.size()) return fail_rest(Error(os_error(path, EBADMSG)));
    std::memmove(buf.data(), buf.data() + used, held - used);
    held -= used;
  }
}

// The text table of one family, read once for every lookup waiting as a
// read begins, whichever thread asked: each read walks every bucket of the
// kernel's table of connections (about a millisecond when it is empty, far
// more when a storm of connections fills it), so reads of their own for
// lookups made at once took the daemon's CPU and left each waiting behind
// the others' reads. A lookup made while a read is under way is served by
// a read that begins after it (three may be under way at once): the one
// under way may have passed its row.
class TextTable {
 public:
  explicit TextTable(int family) : family_(family) {}

  void find(std::vector<TextWanted>& wanted) {
    std::unique_lock l(m_);
    try {
      for (auto& w : wanted) pending_.push_back(&w);
    } catch (...) {
      std::erase_if(pending_, [&](const TextWanted* p) {
        return std::any_of(wanted.begin(), wanted.end(), [p](const TextWanted& w) { return &w == p; });
      });
      throw;
    }
    const auto all_done = [&] {
      return std::all_of(wanted.begin(), wanted.end(), [](const TextWanted& w) { return w.done; });
    };
    while (!all_done()) {
      // Lookups of this call already taken by a read under way, or no
      // reader free: wait for a read to end.
      const auto free = std::find(busy_.begin(), busy_.end(), false);
      if (pending_.empty() || free == busy_.end()) {
        cv_.wait(l);
        continue;
      }
      *free = true;
      TextBuffer& buf = bufs_[static_cast<std::size_t>(free - busy_.begin())];
      std::vector<TextWanted*> batch;
      batch.swap(pending_);
      l.unlock();
      try {
        read_text_table(family_, batch, buf);
      } catch (...) {
        for (auto* w : batch) {
          if (!w->found) w->found.emplace(Error("cannot read the kernel's socket tables: out of memory"));
        }
      }
      l.lock();
      busy_[static_cast<std::size_t>(&buf - bufs_.data())] = false;
      for (auto* w : batch) w->done = true;
      cv_.notify_all();
    }
  }

 private:
  // Reads under way at once. Each walks the whole table, which a storm of
  // another user's connects fills with tens of thousands of rows (a read
  // then takes 60-160 ms): with one, lookups that came during a read
  // waited for it to end and then for their own, up to two reads, and the
  // owner's "/status" p99 under connects never read was 189-389 ms; with
  // two, 112-194 ms (2.3 cores); with three, 112-187 ms and under connects,
  // GETs and closes 148-237 ms against 165-305 (2.7 cores).
  static constexpr std::size_t kReaders = 3;
  const int family_;
  std::array<TextBuffer, kReaders> bufs_{};  // each reader's own
  std::array<bool, kReaders> busy_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<TextWanted*> pending_;
};

TextTable& text_table(int family) {
  static TextTable v4(AF_INET), v6(AF_INET6);
  return family == AF_INET ? v4 : v6;
}

class KernelTables final : public SocketTables {
 public:
  // Through socket diagnostics, asked again when it fails (the kernel may
  // be short of room for the answer), and from the text tables when it
  // cannot be asked at all or keeps failing: a caller the daemon cannot
  // tell is held to the share of callers nobody vouches for, which others
  // can fill.
  Result<std::optional<SocketEntry>> connection(const TcpEnd& own, const TcpEnd& peer) const override {
    return std::move(connections({{own, peer}}).front());
  }

  std::vector<Result<std::optional<SocketEntry>>> connections(const std::vector<Ends>& ends) const override {
    std::vector<Result<std::optional<SocketEntry>>> found;
    found.reserve(ends.size());
    // What netlink could not answer, by family, and where each answer goes.
    std::array<std::vector<TextWanted>, 2> text;
    std::array<std::vector<std::size_t>, 2> text_at;
    // Once no diagnostics socket can be had, the rest are not asked there:
    // a batch of thousands otherwise tried for a socket thousands of times.
    std::optional<Result<std::optional<SocketEntry>>> diag_refused;
    for (const auto& [own, peer] : ends) {
      const auto own_address = parse_address(own.ip);
      const auto peer_address = parse_address(peer.ip);
      if (!own_address || !peer_address || own_address->family != peer_address->family) {
        found.emplace_back(std::optional<SocketEntry>());
        continue;
      }
      bool refused = diag_refused.has_value();
      auto by_diag =
          refused ? *diag_refused : connection_by_diag(*own_address, own.port, *peer_address, peer.port, &refused);
      for (unsigned n = 1; !by_diag && !refused && n < bounds::kSocketTableTries; ++n) {
        by_diag = connection_by_diag(*own_address, own.port, *peer_address, peer.port, &refused);
      }
      if (refused && !diag_refused) diag_refused = by_diag;
      if (!by_diag) {
        const std::size_t f = own_address->family == AF_INET ? 0 : 1;
        text[f].push_back({*own_address, *peer_address, own.port, peer.port, std::nullopt, false});
        text_at[f].push_back(found.size());
      }
      found.push_back(std::move(by_diag));
    }
    for (std::size_t f = 0; f < text.size(); ++f) {
      if (text[f].empty()) continue;
      text_table(f == 0 ? AF_INET : AF_INET6).find(text[f]);
      for (std::size_t i = 0; i < text[f].size(); ++i) {
        // When the text tables fail too, netlink's reason is the one given.
        if (*text[f][i].found) found[text_at[f][i]] = std::move(*text[f][i].found);
      }
    }
    return found;
  }

  Result<std::vector<Listener>> listeners(int port) const override;

 private:
  static Result<std::optional<SocketEntry>> connection_by_diag(const Address& own_address, int own_port,
                                                               const Address& peer_address, int peer_port,
                                                               bool* refused) {
    inet_diag_req_v2 r{};
    r.sdiag_family = static_cast<std::uint8_t>(own_address.family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = htons(static_cast<std::uint16_t>(own_port));
    r.id.idiag_dport = htons(static_cast<std::uint16_t>(peer_port));
    std::memcpy(r.id.idiag_src, own_address.bytes.data(), sizeof r.id.idiag_src);
    std::memcpy(r.id.idiag_dst, peer_address.bytes.data(), sizeof r.id.idiag_dst);
    r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<SocketEntry> found;
    auto done = ask_kernel(
        diag_request(r, false), false,
        [&](const inet_diag_msg& m, const nlmsghdr*) {
          // Without a connection of these ends the kernel names the listener
          // that would take one: that is not the socket asked about.
          if (m.idiag_state != TCP_LISTEN) found = SocketEntry{m.idiag_uid, m.idiag_inode, m.idiag_state};
        },
        refused);
    if (!done) return done.error();
    if (*done == ENOENT) return std::optional<SocketEntry>();
    if (*done != 0) return Error(os_error("lookup", *done));
    return found;
  }
};

Result<std::vector<Listener>> KernelTables::listeners(int port) const {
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

// The inodes of the sockets among `pid`'s open files, sorted. A process
// holds a bounded number of files (its limit on them), so the list is too.
Result<std::vector<std::uint64_t>> socket_inodes(int pid) {
  const std::string folder = fmt::format("/proc/{}/fd", pid);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return Error(os_error(folder, errno));
  std::vector<std::uint64_t> inodes;
  constexpr std::string_view kSocket = "socket:[";
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::array<char, 64> target{};
    const std::string link = folder + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0) continue;  // closed meanwhile
    const std::string_view t(target.data(), static_cast<std::size_t>(n));
    if (!t.starts_with(kSocket) || !t.ends_with(']')) continue;
    std::uint64_t inode = 0;
    if (read_number(t.substr(kSocket.size(), t.size() - kSocket.size() - 1), inode, 10)) inodes.push_back(inode);
  }
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

}  // namespace

std::uint64_t text_table_reads() { return text_reads.load(); }
Result<std::vector<Listener>> process_listeners(int pid) {
  auto inodes = socket_inodes(pid);
  if (!inodes) return inodes.error();
  std::vector<Listener> found;
  if (inodes->empty()) return found;
  for (int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 r{};
    r.sdiag_family = static_cast<std::uint8_t>(family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = 1u << TCP_LISTEN;
    auto done = ask_kernel(diag_request(r, true), true, [&](const inet_diag_msg& m, const nlmsghdr* h) {
      if (!std::binary_search(inodes->begin(), inodes->end(), std::uint64_t{m.idiag_inode})) return;
      found.push_back({address_text(m.idiag_family, m.id.idiag_src), ntohs(m.id.idiag_sport), m.idiag_uid,
                       m.idiag_family == AF_INET6 && v6_only_flag(h)});
    });
    if (!done) return done.error();
    if (*done != 0) return Error(os_error("listener dump", *done));
  }
  return found;
}

const SocketTables& kernel_socket_tables() {
  static const KernelTables tables;
  return tables;
}

TablesReach kernel_tables_reach() {
  TablesReach reach;
  if (UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_INET_DIAG)); !sock) {
    reach.diag_error = os_error("socket", errno);
  }
  if (UniqueFd file(::open("/proc/self/net/tcp", O_RDONLY | O_CLOEXEC)); !file) {
    reach.text_error = os_error("/proc/self/net/tcp", errno);
  }
  return reach;
}

}  // namespace zilvane::net
