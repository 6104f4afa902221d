/*
 * Compares where the daemon listens, or would listen once started, with the address the window
 * connects to, and words a mismatch for the owner; an empty result means there is nothing to tell.
 * Two checks judge the text of status_bind by parsing and resolving it, while a third judges the
 * sockets of a daemon that already runs. The overloads that take a resolver hold the logic; the
 * shorter ones pass addresses_of and, for reach, the kernel's IPv6 default.
 */
#include "daemon_reach.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "toml_text.hpp"

namespace zilvane::node {
namespace {

// Gives the address without port or brackets. A family other than IPv6 is read as IPv4, and one
// that inet_ntop does not know comes out as "?".
std::string address_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = ss.ss_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
  return ::inet_ntop(ss.ss_family, raw, buf, sizeof buf) != nullptr ? buf : "?";
}

// Whether the kernel makes an IPv6 socket dual-stack unless told otherwise.
bool system_v6_only() {
  std::ifstream f("/proc/sys/net/ipv6/bindv6only");
  int v = 0;
  // A file that is missing or does not start with a number counts as dual-stack.
  return f >> v && v != 0;
}

}  // namespace

std::optional<std::string> bind_out_of_reach(std::string_view bind, const HostPort& window,
                                             const BindResolver& resolve, bool v6_only) {
  const std::string window_text = fmt::format("{}:{}", window.host, window.port);
  const auto told = [&](std::string why) {
    return fmt::format(
        "config.toml sets the daemon's status_bind to {}, but this window looks for its daemon at {}{}. A daemon "
        "started with it serves where the window cannot see it, so its status and figures cannot be shown here. "
        "Set status_bind = \"{}\" in config.toml and start the daemon again.",
        toml_text::debug_quoted(bind), window_text, why, window_text);
  };
  // A bind the daemon cannot read: it serves nowhere at all.
  const auto unreadable = [&](std::string why) {
    return fmt::format(
        "config.toml sets the daemon's status_bind to {}, which cannot be read ({}). A daemon started with it "
        "serves nowhere, so its status and figures cannot be shown here. Set status_bind = \"{}\" in config.toml "
        "and start the daemon again.",
        toml_text::debug_quoted(bind), why, window_text);
  };
  const Result<HostPort> at = parse_host_port(bind);
  if (!at) return unreadable(at.error().message());
  if (name_reads_as_number(*at)) return unreadable("the daemon takes an IPv4 address as four decimal numbers only");
  if (at->port != window.port || !window.address) return told("");
  const auto addresses = resolve(*at);
  // Only a looked-up host has its addresses added to the text; for a literal they would repeat the
  // bind already quoted.
  const bool looked_up = at->kind == HostPort::Kind::Name || at->kind == HostPort::Kind::Localhost;
  if (!addresses) {
    return told(fmt::format(" (on this machine {} stands for no address now: {})", toml_text::debug_quoted(at->host),
                            addresses.error().message()));
  }
  // One matching address is enough. v6_only matters for a bind such as [::], which takes IPv4
  // connections too only on a dual-stack socket.
  const bool reached = std::any_of(addresses->begin(), addresses->end(), [&](const sockaddr_storage& ss) {
    const auto a = net::address_of(reinterpret_cast<const sockaddr*>(&ss));
    return a && net::takes_connection_to(*a, v6_only, *window.address);
  });
  if (reached) return std::nullopt;
  if (!looked_up) return told("");
  std::string list;
  for (const sockaddr_storage& ss : *addresses) list += (list.empty() ? "" : ", ") + address_text(ss);
  return told(fmt::format(" (on this machine {} stands for {})", toml_text::debug_quoted(at->host), list));
}

// Tells of a bind that other machines could reach. A host that does not resolve yields nothing,
// since no open address is known for it.
std::optional<std::string> bind_open_to_network(std::string_view bind, const HostPort& window,
                                                const BindResolver& resolve) {
  const Result<HostPort> at = parse_host_port(bind);
  // A bind the daemon cannot read serves nowhere (bind_out_of_reach says so).
  if (!at || name_reads_as_number(*at)) return std::nullopt;
  const auto addresses = resolve(*at);
  if (!addresses) return std::nullopt;
  bool every = false;
  std::string others;
  for (const sockaddr_storage& ss : *addresses) {
    const auto a = net::address_of(reinterpret_cast<const sockaddr*>(&ss));
    if (!a || a->loopback()) continue;
    if (a->wildcard()) every = true;
    else others += (others.empty() ? "" : ", ") + address_text(ss);
  }
  if (!every && others.empty()) return std::nullopt;
  const std::string who = every ? "on every network interface of this machine: every machine on the network"
                                : fmt::format("on {}: every machine on the network that reaches it", others);
  return fmt::format(
      "The daemon's status_bind in config.toml, {}, serves {} can read the daemon's status and position. Changes "
      "stay refused to callers on other machines. To keep the status to this machine, set status_bind = "
      "\"{}:{}\" in config.toml and start the daemon again.",
      toml_text::debug_quoted(bind), who, window.host, window.port);
}

std::optional<std::string> bind_open_to_network(std::string_view bind, const HostPort& window) {
  return bind_open_to_network(bind, window, [](const HostPort& at) { return addresses_of(at); });
}

std::optional<std::string> bind_out_of_reach(std::string_view bind, const HostPort& window) {
  // Read once per process, at the first call, so a later change of the kernel setting goes unseen
  // until a restart.
  static const bool v6_only = system_v6_only();
  return bind_out_of_reach(bind, window, [](const HostPort& at) { return addresses_of(at); }, v6_only);
}

std::optional<std::string> daemon_serves_elsewhere(int pid, const std::vector<net::Listener>& listeners,
                                                   const HostPort& window, const std::optional<std::string>& bind) {
  if (listeners.empty() || !window.address) return std::nullopt;
  std::vector<std::string> places;
  for (const net::Listener& l : listeners) {
    const auto own = net::parse_address(l.ip);
    // A single listener that takes the window's connection ends the search with nothing to tell.
    // The socket's own v6_only counts here, since a program can override the kernel's default.
    if (own && l.port == window.port && net::takes_connection_to(*own, l.v6_only, *window.address)) {
      return std::nullopt;
    }
    // Brackets keep the port apart from an IPv6 address: ::1 and 9000 become [::1]:9000. An ip
    // that does not parse is printed plain.
    const std::string one = own && own->family == AF_INET6 ? fmt::format("[{}]:{}", l.ip, l.port)
                                                           : fmt::format("{}:{}", l.ip, l.port);
    // Listeners with the same address and port are named once, in the order they were first met.
    if (std::find(places.begin(), places.end(), one) == places.end()) places.push_back(one);
  }
  std::string at;
  for (const std::string& one : places) at += (at.empty() ? "" : ", ") + one;
  const std::string window_text = fmt::format("{}:{}", window.host, window.port);
  const std::string file = bind ? fmt::format("config.toml's status_bind {}", toml_text::debug_quoted(*bind))
                                : std::string("config.toml's bind");
  return fmt::format(
      "The daemon that runs (pid {}) serves at {}, not at {}: it took its bind when it started, and this window "
      "looks for it at {}. Stop the daemon and start it again to take the file's bind.",
      pid, at, file, window_text);
}

}  // namespace zilvane::node
