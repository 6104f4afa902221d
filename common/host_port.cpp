#include "host_port.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace zilvane {
namespace {

bool parse_port(std::string_view text, std::uint16_t& port) {
  const auto* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, port);
  return !text.empty() && ec == std::errc() && p == end;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A dotted quad: an IPv4 address, and no IPv6 address written bare.
std::optional<net::Address> ipv4(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return net::parse_address(host);
}

// An IPv6 address, and after '%' the zone (an interface name or index)
// that a link-local address needs; the bind resolves the zone.
std::optional<net::Address> ipv6(std::string_view host) {
  const auto percent = host.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = host.substr(percent + 1);
    if (zone.empty()) return std::nullopt;
    for (unsigned char c : zone) {
      if (c <= ' ' || c >= 0x7F) return std::nullopt;
    }
  }
  const std::string_view address = host.substr(0, percent);
  if (address.find(':') == std::string_view::npos) return std::nullopt;
  return net::parse_address(address);
}

// Labels of letters, digits, '-' and '_', dot-separated, each 1 to 63
// bytes, 253 bytes in all; one final dot is allowed.
bool is_host_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

Result<HostPort> parse_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  const bool bracketed = text.starts_with('[');
  if (bracketed) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return Error("invalid host name");
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return Error("invalid socket address: missing port");
    port = rest.substr(1);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error("invalid socket address: missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  HostPort out;
  if (!parse_port(port, out.port)) return Error("invalid port value");
  // The address functions read C strings: a NUL would end the host early.
  if (host.find('\0') != std::string_view::npos) return Error("invalid host name");
  if (bracketed) {
    out.address = ipv6(host);
    if (!out.address) return Error("invalid host name");
    out.kind = HostPort::Kind::Ipv6;
  } else if ((out.address = ipv4(host))) {
    out.kind = HostPort::Kind::Ipv4;
  } else if (ascii_iequals(host, "localhost")) {
    out.kind = HostPort::Kind::Localhost;
  } else if (is_host_name(host)) {
    out.kind = HostPort::Kind::Name;
  } else {
    return Error("invalid host name");
  }
  out.host = std::string(host);
  return out;
}

bool name_reads_as_number(const HostPort& at) {
  if (at.kind != HostPort::Kind::Name) return false;
  in_addr a{};
  return ::inet_aton(at.host.c_str(), &a) != 0;
}

Result<std::vector<sockaddr_storage>> addresses_of(const HostPort& at, bool* may_come_later) {
  bool later = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  if (at.kind == HostPort::Kind::Ipv4 || at.kind == HostPort::Kind::Ipv6) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(at.host.c_str(), std::to_string(at.port).c_str(), &hints, &res);
  if (gai != 0) {
    // A name the resolver cannot answer for yet, or an interface (a zone)
    // not there yet, may come with the network.
    later = gai == EAI_AGAIN || gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL;
    if (may_come_later) *may_come_later = later;
    return Error(fmt::format("failed to lookup address information: {}", ::gai_strerror(gai)));
  }
  std::vector<sockaddr_storage> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const sockaddr_storage& o) { return std::memcmp(&o, &ss, sizeof ss) == 0; });
    if (!seen) out.push_back(ss);
  }
  ::freeaddrinfo(res);
  if (may_come_later) *may_come_later = false;
  if (out.empty()) return Error("could not resolve to any address");
  return out;
}

}  // namespace zilvane
