// "host:port", as status_bind names the local interface's address and as
// a client's Host header names it back. The status server binds what this
// reads, the Host check compares with it, the configuration write checks
// it and the window judges from it whether it reaches the daemon, so all
// of them agree on what an address is.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net_address.hpp"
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
  // The address an Ipv4 or Ipv6 host names (without its zone); none for
  // a name.
  std::optional<net::Address> address;
};

// The errors: "invalid socket address: missing port", "invalid port value"
// (anything but decimal digits worth 0 to 65535) and "invalid host name"
// (an IPv6 address must stand in brackets).
Result<HostPort> parse_host_port(std::string_view text);

// Whether the resolver would read `at`'s name as an IPv4 address that the
// text does not show as one: "127.1", "0" (every interface), "0x7f000001".
bool name_reads_as_number(const HostPort& at);

// The addresses `at` stands for, each once, with its port: a literal
// address as it is (an IPv6 zone becomes its interface's index), a name as
// the resolver answers now, every address it gives. On failure
// `may_come_later` (when given) tells whether a later look-up may do better:
// a name the resolver cannot answer for yet, an interface not there yet.
Result<std::vector<sockaddr_storage>> addresses_of(const HostPort& at, bool* may_come_later = nullptr);

}  // namespace zilvane
