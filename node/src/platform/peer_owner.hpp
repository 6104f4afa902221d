// Whose program is at the other end of a connection to this machine. The
// daemon's local port is open to every local user: a program of another
// user that listens there first would otherwise be handed the API key and
// the caster's password meant for the owner's daemon.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_transfer.hpp"

namespace zilvane::node {

// The user id that owns the TCP socket on this machine at the far end of a
// connection this process holds: the one whose own address is
// `ends.peer_*` and whose peer is `ends.local_*`. (An accepted socket is
// owned by whoever made the listening one.) None when the kernel's tables
// name no such socket: the far end is on another machine, or gone.
std::optional<unsigned> local_peer_owner(const http::ConnectionEnds& ends);

// The same search in the text of one table in the form of /proc/net/tcp or
// /proc/net/tcp6.
std::optional<unsigned> owner_in_table(std::string_view table, const http::ConnectionEnds& ends);

// A connection's check before it carries the owner's settings to the
// daemon: nothing when the far end belongs to this user or to root, else
// the text that tells the owner why nothing was sent.
std::optional<std::string> refuse_unless_own_peer(const http::ConnectionEnds& ends);

}  // namespace zilvane::node
