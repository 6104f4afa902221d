#include "host_port.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "http_message.hpp"

namespace zilvane {
namespace {

bool parse_port(std::string_view text, std::uint16_t& port) {
  const auto* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, port);
  return !text.empty() && ec == std::errc() && p == end;
}

bool is_ipv4(std::string_view host) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

// An IPv6 address, and after '%' the zone (an interface name or index)
// that a link-local address needs; the bind resolves the zone.
bool is_ipv6(std::string_view host) {
  const auto percent = host.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = host.substr(percent + 1);
    if (zone.empty()) return false;
    for (unsigned char c : zone) {
      if (c <= ' ' || c >= 0x7F) return false;
    }
  }
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(host.substr(0, percent)).c_str(), &a) == 1;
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
    if (!is_ipv6(host)) return Error("invalid host name");
    out.kind = HostPort::Kind::Ipv6;
  } else if (is_ipv4(host)) {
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

}  // namespace zilvane
