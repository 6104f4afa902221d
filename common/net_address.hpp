// An IP address in binary form: the one reading of an address's text that
// both programs share, whether it comes from config.toml's bind, a client's
// Host header, a connection's far end or the kernel's socket tables.
#pragma once

#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zilvane::net {

// An IPv4-mapped IPv6 address is read as the IPv4 address it carries: the
// kernel lists an IPv4 connection to a dual-stack socket among the IPv4
// sockets, and a socket bound to a mapped address takes IPv4 connections
// only.
struct Address {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};

  bool operator==(const Address&) const = default;
  // 0.0.0.0 or :: (every address of its family).
  bool wildcard() const;
  // 127.0.0.0/8 or ::1.
  bool loopback() const;
};

// A numeric IPv4 or IPv6 address (no zone); none for anything else.
std::optional<Address> parse_address(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address; none for another
// family.
std::optional<Address> address_of(const sockaddr* addr);

// Whether a socket listening on `listener` takes a connection made to
// `to` on the same port: the same address, or its family's wildcard, or
// for IPv4 an IPv6 wildcard that is not `v6_only`.
bool takes_connection_to(const Address& listener, bool v6_only, const Address& to);

}  // namespace zilvane::net
