// "host:port", as status_bind names the local interface's address and as
// a client's Host header names it back. The status server binds what this
// reads, the Host check compares with it and the configuration write
// checks it, so all three agree on what an address is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zilvane {

struct HostPort {
  enum class Kind {
    Ipv4,       // a dotted quad: "127.0.0.1"
    Ipv6,       // in brackets, maybe with a zone: "[::1]", "[fe80::1%eth0]"
    Localhost,  // "localhost" in any case
    Name,       // any other host name, dot-separated labels
  };
  Kind kind = Kind::Name;
  // As written, without the brackets of an IPv6 address.
  std::string host;
  // A number: "08420" is port 8420.
  std::uint16_t port = 0;
};

// The errors: "invalid socket address: missing port", "invalid port value"
// (anything but decimal digits worth 0 to 65535) and "invalid host name"
// (an IPv6 address must stand in brackets).
Result<HostPort> parse_host_port(std::string_view text);

}  // namespace zilvane
