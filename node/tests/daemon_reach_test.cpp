// The window's judgement of config.toml's status_bind: whether a daemon
// serving there takes the window's calls to 127.0.0.1:8420; and of a
// daemon that serves at a bind other than the file's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "daemon_reach.hpp"
#include "unique_fd.hpp"

namespace zilvane::node {
namespace {

sockaddr_storage socket_address(const std::string& ip) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
  }
  return ss;
}

// Names as a hosts file would give them, looked up case-blind as the
// resolver does; addresses as the resolver reads them.
Result<std::vector<sockaddr_storage>> resolve(const HostPort& at) {
  static const std::map<std::string, std::vector<std::string>> names{
      {"localhost", {"::1"}},
      {"both.test", {"::1", "192.0.2.7", "127.0.0.1"}},
      {"far.test", {"192.0.2.7", "::1"}},
      {"any.test", {"::"}},
  };
  if (at.kind == HostPort::Kind::Ipv4 || at.kind == HostPort::Kind::Ipv6) return addresses_of(at);
  std::string lower;
  for (char c : at.host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto it = names.find(lower);
  if (it == names.end()) return Error("failed to lookup address information: Name or service not known");
  std::vector<sockaddr_storage> out;
  for (const auto& ip : it->second) out.push_back(socket_address(ip));
  return out;
}

TEST(DaemonReach, ABindIsJudgedByTheAddressesItStandsFor) {
  const HostPort window = *parse_host_port("127.0.0.1:8420");
  struct Case {
    std::string bind;
    bool v6_only;
    bool reached;
    std::string told;  // a part of what the owner is told when it is not
  };
  const Case cases[] = {
      {"127.0.0.1:8420", false, true, ""},
      {"127.0.0.1:08420", false, true, ""},
      {"0.0.0.0:8420", false, true, ""},
      {"LOCALHOST:8420", false, false, "\"LOCALHOST\" stands for ::1)"},
      {"both.test:8420", false, true, ""},
      {"Both.Test:8420", false, true, ""},
      {"far.test:8420", false, false, "\"far.test\" stands for 192.0.2.7, ::1)"},
      {"any.test:8420", false, true, ""},
      {"any.test:8420", true, false, "stands for ::)"},
      {"missing.test:8420", false, false, "\"missing.test\" stands for no address now: failed to lookup"},
      {"[::ffff:127.0.0.1]:8420", false, true, ""},
      {"[::ffff:0.0.0.0]:8420", false, true, ""},
      {"[::]:8420", false, true, ""},
      {"[::]:8420", true, false, "looks for its daemon at 127.0.0.1:8420."},
      {"[::1]:8420", false, false, "status_bind to \"[::1]:8420\", but"},
      {"127.0.0.2:8420", false, false, ""},
      {"192.0.2.7:8420", false, false, ""},
      {"127.0.0.1:8421", false, false, "status_bind to \"127.0.0.1:8421\", but"},
      {"localhost:8421", false, false, ""},
      // The daemon serves nowhere: nothing is said of where it would serve.
      {"127.0.0.1:99999", false, false,
       "\"127.0.0.1:99999\", which cannot be read (invalid port value). A daemon started with it serves nowhere"},
      {"127.1:8420", false, false,
       "which cannot be read (the daemon takes an IPv4 address as four decimal numbers only). A daemon started with "
       "it serves nowhere"},
      {"", false, false, "status_bind to \"\""},
      {"evil\n:8420", false, false, "\"evil\\n:8420\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind + (c.v6_only ? " (IPv6 sockets take IPv6 only)" : ""));
    const auto told = bind_out_of_reach(c.bind, window, resolve, c.v6_only);
    EXPECT_EQ(!told, c.reached) << told.value_or("");
    if (told) {
      EXPECT_NE(told->find(c.told), std::string::npos) << *told;
      EXPECT_NE(told->find("Set status_bind = \"127.0.0.1:8420\" in config.toml"), std::string::npos) << *told;
      EXPECT_EQ(told->find('\n'), std::string::npos) << *told;
    }
  }
}

TEST(DaemonReach, ABindOnAnAddressOfTheNetworkIsSaidToBeOpenToIt) {
  const HostPort window = *parse_host_port("127.0.0.1:8420");
  const std::string every = "serves on every network interface of this machine: every machine on the network can "
                            "read the daemon's status and position.";
  struct Case {
    std::string bind;
    std::string told;  // a part of what the owner is told; empty: nothing is
  };
  const Case cases[] = {
      {"127.0.0.1:8420", ""},
      {"127.0.0.2:8420", ""},
      {"[::1]:8420", ""},
      {"localhost:8420", ""},
      {"0.0.0.0:8420", every},
      {"[::]:8420", every},
      {"[::ffff:0.0.0.0]:8420", every},
      {"any.test:8420", every},
      {"0.0.0.0:8421", "\"0.0.0.0:8421\", serves on every network interface"},
      {"both.test:8420", "serves on 192.0.2.7: every machine on the network that reaches it can read"},
      {"192.0.2.7:8420", "\"192.0.2.7:8420\", serves on 192.0.2.7:"},
      // Served nowhere, or not now.
      {"0.0.0.0:99999", ""},
      {"0.1:8420", ""},
      {"missing.test:8420", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    const auto told = bind_open_to_network(c.bind, window, resolve);
    EXPECT_EQ(told.has_value(), !c.told.empty()) << told.value_or("");
    if (told) {
      EXPECT_NE(told->find(c.told), std::string::npos) << *told;
      EXPECT_NE(told->find("Changes stay refused to callers on other machines."), std::string::npos) << *told;
      EXPECT_NE(told->find("set status_bind = \"127.0.0.1:8420\" in config.toml"), std::string::npos) << *told;
      // Not taken for the word that the daemon is out of reach.
      EXPECT_EQ(told->find("config.toml sets the daemon's status_bind to"), std::string::npos) << *told;
    }
  }
}

TEST(DaemonReach, ADaemonListeningWhereTheWindowDoesNotLookIsSaidToServeThere) {
  const HostPort window = *parse_host_port("127.0.0.1:8420");
  const std::optional<std::string> file_bind = "127.0.0.1:8420";
  struct Case {
    const char* name;
    std::vector<net::Listener> listeners;
    std::string at;  // where it is said to serve; empty: nothing is said
  };
  const Case cases[] = {
      {"on the window's address", {{"127.0.0.1", 8420, 1000, false}}, ""},
      {"on the IPv4 wildcard", {{"0.0.0.0", 8420, 1000, false}}, ""},
      {"on a dual-stack IPv6 wildcard", {{"::", 8420, 1000, false}}, ""},
      {"on one of two addresses the window reaches", {{"::1", 8420, 1000, false}, {"127.0.0.1", 8420, 1000, false}},
       ""},
      {"listening nowhere yet", {}, ""},
      {"at its old port", {{"127.0.0.1", 8421, 1000, false}}, "serves at 127.0.0.1:8421, not at"},
      {"on every interface at its old port", {{"0.0.0.0", 8421, 1000, false}}, "serves at 0.0.0.0:8421, not"},
      {"on IPv6 only", {{"::", 8420, 1000, true}}, "serves at [::]:8420, not"},
      {"at two addresses of its old name",
       {{"::1", 8421, 1000, false}, {"127.0.0.1", 8421, 1000, false}, {"::1", 8421, 1000, false}},
       "serves at [::1]:8421, 127.0.0.1:8421, not"},
      {"on another loopback address", {{"127.0.0.2", 8420, 1000, false}}, "serves at 127.0.0.2:8420, not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto told = daemon_serves_elsewhere(4242, c.listeners, window, file_bind);
    EXPECT_EQ(told.has_value(), !c.at.empty()) << told.value_or("");
    if (told) {
      EXPECT_EQ(told->rfind("The daemon that runs (pid 4242) " + c.at, 0), 0u) << *told;
      EXPECT_NE(told->find("not at config.toml's status_bind \"127.0.0.1:8420\""), std::string::npos) << *told;
      EXPECT_NE(told->find("Stop the daemon and start it again to take the file's bind."), std::string::npos) << *told;
      EXPECT_EQ(told->find('\n'), std::string::npos) << *told;
    }
  }
  // A bind the file does not name (no file, or none read) is not quoted.
  const auto told = daemon_serves_elsewhere(7, {{"127.0.0.1", 8421, 1000, false}}, window, std::nullopt);
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("not at config.toml's bind: it took its bind when it started"), std::string::npos) << *told;
}

// A socket of this process listening on a free port of `ip`, and that port.
std::pair<UniqueFd, int> listening(int family, const char* ip) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss = socket_address(ip);
  const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 4) != 0) return {};
  socklen_t got = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &got);
  const int port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return {std::move(fd), port};
}

TEST(DaemonReach, TheListenersOfAProcessAreReadFromTheKernelByItsOwnSockets) {
  auto [v4, v4_port] = listening(AF_INET, "127.0.0.1");
  auto [v6, v6_port] = listening(AF_INET6, "::1");
  ASSERT_TRUE(v4);
  // A socket that does not listen is no listener.
  UniqueFd idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(idle);
  const auto has = [](const std::vector<net::Listener>& all, const std::string& ip, int port) {
    return std::any_of(all.begin(), all.end(), [&](const net::Listener& l) { return l.ip == ip && l.port == port; });
  };
  auto mine = net::process_listeners(static_cast<int>(::getpid()));
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_TRUE(has(*mine, "127.0.0.1", v4_port));
  if (v6) EXPECT_TRUE(has(*mine, "::1", v6_port));
  EXPECT_EQ(mine->size(), v6 ? 2u : 1u);
  for (const net::Listener& l : *mine) EXPECT_EQ(l.uid, ::getuid());

  // What the core says of this process as a daemon: the window, on another
  // port, does not find it there.
  const HostPort window = *parse_host_port("127.0.0.1:" + std::to_string(v4_port == 65535 ? 1 : v4_port + 1));
  const auto told = daemon_serves_elsewhere(static_cast<int>(::getpid()), *mine, window, std::nullopt);
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("serves at "), std::string::npos);
  EXPECT_NE(told->find("127.0.0.1:" + std::to_string(v4_port)), std::string::npos) << *told;

  // Closed, it listens no more.
  v4.reset();
  auto after = net::process_listeners(static_cast<int>(::getpid()));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(has(*after, "127.0.0.1", v4_port));

  // A process that cannot be read is an error, not "listens nowhere".
  EXPECT_FALSE(net::process_listeners(1 << 30));
}

}  // namespace
}  // namespace zilvane::node
