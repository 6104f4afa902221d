/*
 * Decides whether a request may use the daemon's local interface. A Host header must name an
 * address the server answers to, whatever the method. Methods that change state must also come
 * from a loopback peer and, if they carry an Origin, from an accepted one. The first failed check
 * supplies the refusal; nullopt means the request may proceed.
 */
#include "local_access.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

namespace zilvane {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// "host:port" or "[v6]:port" split at the port's colon.
bool split_host_port(std::string_view text, std::string_view& host, std::string_view& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  // An unbracketed IPv6 address is refused, since its last colon may belong to the address: "::1"
  // would split into ":" and "1".
  if (host.find(':') != std::string_view::npos && !(host.starts_with('[') && host.ends_with(']'))) return false;
  return !host.empty() && !port.empty();
}

std::string bracket_v6(std::string_view addr) {
  if (addr.find(':') != std::string_view::npos) return "[" + std::string(addr) + "]";
  return std::string(addr);
}

bool host_allowed(std::string_view host_header, std::string_view bind_text, const HttpRequest& req) {
  std::string_view bind_host, bind_port;
  if (!split_host_port(bind_text, bind_host, bind_port)) return false;
  const std::string port(bind_port);
  std::vector<std::string> names = {lower(bind_text), "127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
  if (!req.local_addr.empty()) names.push_back(lower(bracket_v6(req.local_addr)) + ":" + port);
  const std::string given = lower(host_header);
  return std::find(names.begin(), names.end(), given) != names.end();
}

bool changes_state(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

bool is_loopback_peer(std::string_view remote_addr) {
  const std::string addr(remote_addr);
  in_addr a4{};
  if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

std::optional<AccessRefusal> check_local_access(const HttpRequest& req, std::string_view bind_text,
                                                std::string_view allowed_origin) {
  if (req.has_header("Host") && !host_allowed(req.get_header_value("Host"), bind_text, req)) {
    return AccessRefusal{"Host not allowed"};
  }
  if (!changes_state(req.method)) return std::nullopt;
  if (!is_loopback_peer(req.remote_addr)) return AccessRefusal{"Only local callers may change the daemon"};
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    const bool own = req.has_header("Host") && lower(origin) == "http://" + lower(req.get_header_value("Host"));
    if (origin != allowed_origin && !own) return AccessRefusal{"Origin not allowed"};
  }
  return std::nullopt;
}

}  // namespace zilvane
