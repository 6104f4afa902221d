// Whether the daemon that config.toml describes serves where this window
// looks for it. The window calls its daemon at one address only; a daemon
// told to serve elsewhere runs and scans, but the window hears nothing from
// it, which would otherwise read as a daemon without a dongle.
//
// The bind is read as the daemon reads it and a name looked up as the
// daemon looks it up at its start (it serves on every address the name
// stands for); each address is then judged as the window judges the
// listeners that may take its connection.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_port.hpp"
#include "socket_owner.hpp"

namespace zilvane::node {

// The addresses a bind stands for (addresses_of, or a table in tests).
using BindResolver = std::function<Result<std::vector<sockaddr_storage>>(const HostPort&)>;

// Nothing when a daemon serving at `bind` takes the window's connections to
// `window` (a numeric address); else what the owner is told: the bind, the
// address the window calls, and what the bind stands for when that is not
// plain from its text. `v6_only`: whether an IPv6 socket takes no IPv4
// connections unless told otherwise (the daemon does not tell it).
std::optional<std::string> bind_out_of_reach(std::string_view bind, const HostPort& window,
                                             const BindResolver& resolve, bool v6_only);

// The same on this machine: its resolver and its default for IPv6 sockets.
std::optional<std::string> bind_out_of_reach(std::string_view bind, const HostPort& window);

// Nothing when a daemon serving at `bind` is reached from this machine
// only (loopback addresses, or a bind it cannot read and so serves
// nowhere); else what the owner is told: that machines on the network can
// read its status and position, and how to keep it to this machine (the
// window's address `window`). Its changes stay refused to them: the daemon
// takes changes from loopback callers only.
std::optional<std::string> bind_open_to_network(std::string_view bind, const HostPort& window,
                                                const BindResolver& resolve);

// The same with this machine's resolver.
std::optional<std::string> bind_open_to_network(std::string_view bind, const HostPort& window);

// A daemon reads its bind once, at its start: one started before
// config.toml's status_bind was changed serves at the old one. Nothing when
// the daemon `pid` listens where the window's connections to `window` go,
// or nowhere (it is starting, or its sockets cannot be read); else what the
// owner is told: where it serves (`listeners`, its listening sockets), that
// config.toml's `bind` (when one was read) is not that, and the step that
// mends it: a restart, which takes the file's bind.
std::optional<std::string> daemon_serves_elsewhere(int pid, const std::vector<net::Listener>& listeners,
                                                   const HostPort& window, const std::optional<std::string>& bind);

}  // namespace zilvane::node
