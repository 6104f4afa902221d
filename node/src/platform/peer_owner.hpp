// Whose program is at the other end of a connection to this machine. The
// daemon's local port is open to every local user: a program of another
// user that listens there first would otherwise be handed the API key and
// the caster's password meant for the owner's daemon, or have its answers
// shown as the node's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_transfer.hpp"
#include "socket_owner.hpp"

namespace zilvane::node {

// What a connection to the daemon's port is for: carrying the owner's
// settings, or any other call whose answer the screens show.
enum class PeerUse { read, settings };

// A connection's check before anything goes over it: nothing when the far
// end is a program of this user or of root, else the text that says what
// was found there ("Port N is held by another user's program (uid U)", with
// ", user NAME" after U when the uid has a name here;
// when it carries settings followed by "; the daemon's settings were not sent"; "No
// daemon listens on port N" when nothing does; "Port N cannot be checked: ..."
// when the kernel's socket tables cannot be read, which says nothing of
// who holds the port).
std::optional<std::string> refuse_unless_own_peer(const net::SocketTables& tables, const http::ConnectionEnds& ends,
                                                  PeerUse use);

// The same check against this machine's tables. (A test build may be set to
// read them as older kernels print them; see PartnerSettings.)
std::optional<std::string> refuse_unless_own_peer(const http::ConnectionEnds& ends, PeerUse use);

// Whether a program of this user or of root listens where a connection to
// `ip`:`port` would go: the owner's daemon, whether or not it answers (a
// stopped or busy one still listens). The error when the kernel's tables
// cannot be read.
Result<bool> own_program_listens(const net::SocketTables& tables, const std::string& ip, int port);
Result<bool> own_program_listens(const std::string& ip, int port);

// Whether a failure's text is the check's word that another user's program
// holds the port, or that its holder cannot be checked, rather than that no
// daemon answered.
bool names_port_holder(std::string_view failure);

}  // namespace zilvane::node
