/*
 * Turns address text and socket addresses into one binary form, and judges from that form whether
 * a listener takes a connection. Both IPv6 paths end in from_in6, so a mapped address comes out as
 * AF_INET whichever way it came in. An IPv4 address fills bytes 0 to 3 and leaves the other twelve
 * zero, which comparison and wildcard() rely on.
 */
#include "net_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace zilvane::net {
namespace {

Address from_in6(const in6_addr& v6) {
  Address a;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), v6.s6_addr + 12, 4);
    return a;
  }
  a.family = AF_INET6;
  std::memcpy(a.bytes.data(), v6.s6_addr, 16);
  return a;
}

}  // namespace

bool Address::wildcard() const {
  // Family is not looked at, so a default Address counts too.
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

bool Address::loopback() const {
  if (family == AF_INET) return bytes[0] == 127;
  static const std::array<unsigned char, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return family == AF_INET6 && bytes == one;
}

std::optional<Address> parse_address(std::string_view text) {
  // The address functions read C strings: a NUL would end the text early.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c(text);
  Address a;
  if (inet_pton(AF_INET, c.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, c.c_str(), &v6) != 1) return std::nullopt;
  return from_in6(v6);
}

std::optional<Address> address_of(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    Address a;
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    return a;
  }
  if (addr->sa_family == AF_INET6) return from_in6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  return std::nullopt;
}

bool takes_connection_to(const Address& listener, bool v6_only, const Address& to) {
  if (to.family == AF_INET) {
    if (listener.family == AF_INET) return listener == to || listener.wildcard();
    return listener.wildcard() && !v6_only;
  }
  return listener.family == AF_INET6 && (listener == to || listener.wildcard());
}

}  // namespace zilvane::net
