#include "local_interface/status_server.hpp"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "host_port.hpp"
#include "local_interface/local_access.hpp"
#include "logging.hpp"
#include "numfmt.hpp"
#include "runtime/process_exit.hpp"
#include "socket_owner.hpp"
#include "local_interface/request_bodies.hpp"
#include "local_interface/status_routes.hpp"
#include "sync.hpp"
#include "timefmt.hpp"
#include "zilvane_common.hpp"

namespace zilvane {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon::status_server"); }

const char* const kVary = "origin, access-control-request-method, access-control-request-headers";

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string opt_time(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return "null";
  return "\"" + timefmt::rfc3339_auto(*t, timefmt::Offset::PlusZero) + "\"";
}

std::string opt_string(const std::optional<std::string>& s) {
  return s ? json_string(*s) : std::string("null");
}

const char* boolean(bool b) { return b ? "true" : "false"; }

const Route* find_route(const std::vector<Route>& routes, const std::string& path) {
  for (const auto& r : routes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

void add_cors_headers(const std::string& allowed_origin, const HttpRequest& req, HttpResponse& res,
                      bool preflight) {
  if (!res.has_header("Vary")) res.set_header("Vary", kVary);
  const bool allowed = req.has_header("Origin") && req.get_header_value("Origin") == allowed_origin;
  if (allowed && !res.has_header("Access-Control-Allow-Origin")) {
    res.set_header("Access-Control-Allow-Origin", allowed_origin);
  }
  if (preflight) {
    res.set_header("Access-Control-Allow-Methods", "*");
    res.set_header("Access-Control-Allow-Headers", "*");
  } else if (!res.has_header("Access-Control-Expose-Headers")) {
    res.set_header("Access-Control-Expose-Headers", "*");
  }
}

HttpResponse refusal(int status, const std::string& text = {}) {
  HttpResponse res;
  res.status = status;
  if (!text.empty()) res.set_content(text, "text/plain; charset=utf-8");
  return res;
}

// The users whose programs may change the daemon's state: its own, root,
// and whoever owns its config.toml (the owner whose node it is, when a
// service account runs the daemon), read at each request.
std::vector<unsigned> state_changers(const std::filesystem::path& config_path) {
  std::vector<unsigned> users{::geteuid(), 0};
  struct stat st {};
  if (::stat(config_path.c_str(), &st) == 0) users.push_back(st.st_uid);
  return users;
}

// The frame's decision for a request whose head has arrived: a reply at
// once (access refused, preflight, no such route or method, not JSON), or
// how to take the body and which handler answers.
// `told` is set once the daemon's log has said that the kernel's socket
// tables cannot be read: said once, at the first refusal it causes.
http::Plan plan_request(const HttpRequest& req, const std::vector<Route>& routes, const std::string& bind_text,
                        const std::string& origin, const std::filesystem::path& config_path,
                        std::atomic<bool>& told) {
  http::Plan plan;
  const auto answer = [&](HttpResponse res, bool preflight = false) {
    add_cors_headers(origin, req, res, preflight);
    plan.reply = std::move(res);
    return plan;
  };
  if (auto refused = check_local_access(req, bind_text, origin)) return answer(refusal(403, refused->text));
  if (auto refused = check_caller_user(req, net::kernel_socket_tables(), state_changers(config_path))) {
    if (refused->tables_error && !told.exchange(true)) {
      log::error(lg(), std::string("No caller may change the daemon while it cannot read the kernel's socket tables; ") +
                           kTablesAdvice,
                 {{"error", *refused->tables_error}});
    }
    return answer(refusal(403, refused->text));
  }
  if (req.method == "OPTIONS") return answer(refusal(200), true);
  const Route* route = find_route(routes, req.path);
  if (route == nullptr) return answer(refusal(404));
  const bool get_route = route->method == HttpMethod::Get;
  const bool ok = get_route ? (req.method == "GET" || req.method == "HEAD") : req.method == "POST";
  if (!ok) {
    HttpResponse res = refusal(405);
    res.set_header("Allow", get_route ? "GET,HEAD" : "POST");
    return answer(std::move(res));
  }
  if (route->json_body) {
    if (auto refused = json_content_refusal(req)) {
      HttpResponse res;
      send_rejection(*refused, res);
      return answer(std::move(res));
    }
    HttpResponse too_large;
    send_rejection(body_too_large(), too_large);
    add_cors_headers(origin, req, too_large, false);
    plan.too_large = std::move(too_large);
  }
  // GET handlers take no body; one that comes is read and dropped.
  plan.body_limit = get_route ? 0 : bounds::kDaemonRequestBodyBytes;
  plan.blocking = route->blocking;
  const auto wrap = [origin, get_route](RouteHandler handler) -> http::Handler {
    return [handler = std::move(handler), origin, get_route](const HttpRequest& r, HttpResponse& res) {
      // Any caller may read; only the owner (see state_changers) gets this
      // far with a change, and the lines it causes are written whole. The
      // lines of the owner's reads are limited apart from everyone else's.
      log::CallerCaused caused(get_route, r.from_owner ? log::Callers::owner : log::Callers::others);
      try {
        HandlerBudget::Scope charged(handler_budget());
        handler(r, res);
        // However the handler put it, a request that found no room is told so.
        if (charged.refused()) {
          res = HttpResponse{};
          send_rejection(no_room_rejection(), res);
        }
      } catch (const std::exception& e) {
        log::error(lg(), "Request handler failed", {{"path", r.path}, {"error", e.what()}});
        res = refusal(500);
      } catch (...) {
        log::error(lg(), "Request handler failed", {{"path", r.path}, {"error", "unknown error"}});
        res = refusal(500);
      }
      add_cors_headers(origin, r, res, false);
    };
  };
  plan.handler = wrap(route->handler);
  if (route->blocking && route->at_once) {
    plan.at_once = [wrap, at_once = route->at_once](const HttpRequest& r, HttpResponse& res) {
      bool answered = false;
      wrap([&](const HttpRequest& req, HttpResponse& out) { answered = at_once(req, out); })(r, res);
      return answered;
    };
  }
  return plan;
}

// The rest of the daemon's open files beside the server's: dongles, the
// serial port, outgoing connections, files.
constexpr std::uint64_t kOtherOpenFiles = 256;

// The server's part of `open_files`: all but the rest's, or half of a
// small limit.
std::uint64_t server_part(std::uint64_t open_files) {
  return open_files > 2 * kOtherOpenFiles ? open_files - kOtherOpenFiles : open_files / 2;
}

}  // namespace

// A desktop session's soft limit is often 1,024, far below the hard limit,
// so the soft limit is raised as far as the server needs.
std::uint64_t raise_open_files(std::uint64_t need) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 512 + kOtherOpenFiles;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min<rlim_t>(need, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : rl.rlim_cur;
}

std::uint64_t open_files_wanted(const http::ServerLimits& limits) {
  return std::uint64_t{limits.max_connections} + http::held_for_lookups(limits) + kOtherOpenFiles;
}

// When they do not fit, the connections get half of what there is, never
// more than configured, and the lookups the rest.
void fit_descriptors(http::ServerLimits& limits, std::uint64_t open_files) {
  const std::uint64_t in_hand = http::held_for_lookups(limits);
  const std::uint64_t wanted = limits.max_connections + in_hand;
  const std::uint64_t fitted = server_part(open_files);
  if (fitted >= wanted) return;
  if (in_hand == 0) {
    limits.max_connections = static_cast<unsigned>(std::max<std::uint64_t>(fitted, 1));
    return;
  }
  const auto cap = static_cast<unsigned>(std::clamp<std::uint64_t>(fitted / 2, 1, limits.max_connections));
  const std::uint64_t lookups = fitted > cap ? fitted - cap : 1;
  limits.max_connections = cap;
  limits.helper_batch =
      static_cast<unsigned>(std::max<std::uint64_t>(lookups / std::max(limits.helper_threads, 1u), 1));
}

namespace {

size_t curl_collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// GET http://{bind_text}/status with one total time limit. True when the
// holder answers like a daemon of this system.
bool probe_holder(const std::string& bind_text, std::chrono::milliseconds limit) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  std::string body;
  const std::string url = "http://" + bind_text + "/status";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && is_daemon_reply(body);
}

// Why no client could ever connect to `addr`, or nothing when it is a
// unicast address. A listener binds such an address without complaint and
// then waits for connections that never come.
std::optional<std::string> not_unicast(const sockaddr* addr) {
  const char* const multicast = "a multicast address: no client can connect to it";
  const char* const broadcast = "a broadcast address: no client can connect to it";
  std::uint32_t v4 = 0;
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_MULTICAST(&a)) return multicast;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
    std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
  } else if (addr->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr;
  } else {
    return std::nullopt;
  }
  const std::uint32_t host = ntohl(v4);
  if (IN_MULTICAST(host)) return multicast;
  // The limited broadcast, the loopback network's broadcast and that of
  // each interface of this machine.
  if (host == INADDR_BROADCAST || host == 0x7FFFFFFFu) return broadcast;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    const sockaddr* b = i->ifa_broadaddr;
    found = (i->ifa_flags & IFF_BROADCAST) != 0 && b != nullptr && b->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr == v4;
  }
  ::freeifaddrs(list);
  if (found) return broadcast;
  return std::nullopt;
}

// A bind's outcome: a socket, or why there is none and whether waiting
// could change that.
struct Bound {
  enum class Failure {
    None,
    Held,     // the port is taken on that address
    Missing,  // the address or name is not (yet) this machine's
    Never,    // no later attempt can do better: permission, a bad address
  };
  int fd = -1;
  Failure failure = Failure::Never;
  std::string error;
};

Bound bind_failure(Bound::Failure failure, std::string error) { return {-1, failure, std::move(error)}; }

Bound bind_one(const sockaddr* addr, socklen_t len, bool listen) {
  if (auto reason = not_unicast(addr)) return bind_failure(Bound::Failure::Never, *reason);
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // No IPv6 on this machine (yet): as for an address it does not have.
    const int err = errno;
    return bind_failure(err == EAFNOSUPPORT ? Bound::Failure::Missing : Bound::Failure::Never, os_error_text(err));
  }
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Accepted connections inherit it. A reply goes out as two writes (head,
  // body); without it a kept-alive client waits ~40 ms for a delayed ACK
  // before the body follows.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::bind(fd, addr, len) != 0 || (listen && ::listen(fd, static_cast<int>(bounds::kDaemonListenBacklog)) != 0)) {
    const int err = errno;
    ::close(fd);
    const Bound::Failure failure = err == EADDRINUSE      ? Bound::Failure::Held
                                   : err == EADDRNOTAVAIL ? Bound::Failure::Missing
                                                          : Bound::Failure::Never;
    return bind_failure(failure, os_error_text(err));
  }
  return {fd, Bound::Failure::None, {}};
}

}  // namespace

StatusServerOptions::StatusServerOptions()
    : allowed_origin(common::kDesktopWebOrigin),
      backoff(bind_backoff),
      exit([](int code, const std::function<void()>& say_why) { exit_process(code, say_why); }),
      make_routes(status_routes) {}

std::chrono::milliseconds bind_backoff(unsigned attempt) {
  const std::uint64_t ms = attempt >= 6 ? 5000 : std::min<std::uint64_t>(100ULL << attempt, 5000);
  return std::chrono::milliseconds(ms);
}

std::string message_response_json(const std::string& message) {
  return "{\"message\":" + json_string(message) + "}";
}

bool is_daemon_reply(const std::string& body) {
  const auto v = nlohmann::json::parse(body, nullptr, false);
  return !v.is_discarded() && v.is_object() && v.contains("node_id");
}

std::string status_json(const AppState& state) {
  const bool scanning_enabled = state.scanning_enabled->load();
  const bool scanner_active = state.scanner_active->load();
  const DaemonStatus s = state.status->snapshot();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - s.started_at)
                          .count();

  std::string o;
  o.reserve(1024);
  o += "{\"version\":";
  o += json_string(common::kVersion);
  o += ",\"node_id\":" + json_string(s.node_id);
  o += ",\"hardware_type\":" + json_string(s.hardware_type);
  o += ",\"uptime_secs\":" + std::to_string(std::max<std::int64_t>(uptime, 0));
  o += ",\"observations_submitted\":" + std::to_string(s.observations_submitted);
  o += ",\"last_heartbeat\":" + opt_time(s.last_heartbeat);
  o += std::string(",\"sdr_connected\":") + boolean(s.sdr_connected);
  o += ",\"sdr_name\":" + json_string(s.sdr_name);
  o += ",\"sdr_multiplier\":" + numfmt::json(s.sdr_multiplier);
  o += ",\"device_count\":" + std::to_string(s.device_count);
  o += ",\"driver_status\":" + json_string(s.driver_status);
  o += std::string(",\"scanning_enabled\":") + boolean(scanning_enabled);
  o += std::string(",\"scanner_active\":") + boolean(scanner_active);
  o += std::string(",\"network_support_enabled\":") + boolean(s.network_support_enabled);
  o += std::string(",\"rtk_enabled\":") + boolean(s.rtk_enabled);
  o += std::string(",\"rtk_connected\":") + boolean(s.rtk_connected);
  o += ",\"rtk_provider\":" + opt_string(s.rtk_provider);
  o += ",\"rtk_messages_received\":" + std::to_string(s.rtk_messages_received);
  o += ",\"rtk_last_correction\":" + opt_time(s.rtk_last_correction);
  o += ",\"signals_found\":" + std::to_string(s.signals_found);
  o += fmt::format(",\"signal_breakdown\":{{\"lte\":{},\"fm\":{},\"dtv\":{}}}",
                   s.signal_breakdown.lte, s.signal_breakdown.fm, s.signal_breakdown.dtv);
  o += ",\"recent_signals\":[";
  bool first = true;
  for (const auto& r : s.recent_signals) {
    if (!first) o += ',';
    first = false;
    o += "{\"id\":" + json_string(r.id);
    o += ",\"type\":" + json_string(r.type);
    o += ",\"frequency_hz\":" + std::to_string(r.frequency_hz);
    o += ",\"source_id\":" + opt_string(r.source_id);
    o += ",\"snr_db\":" + (r.snr_db ? numfmt::json(*r.snr_db) : std::string("null"));
    o += ",\"status\":" + json_string(r.status) + "}";
  }
  o += "]";
  o += std::string(",\"gps_detected\":") + boolean(s.gps_detected);
  o += ",\"gps_fix_quality\":" + std::to_string(static_cast<unsigned>(s.gps_fix_quality));
  o += ",\"gps_hdop\":" + (s.gps_hdop ? numfmt::json_f32(*s.gps_hdop) : std::string("null"));
  o += ",\"config_error\":" + opt_string(s.config_error);
  if (s.auth_error) o += ",\"auth_error\":" + json_string(*s.auth_error);
  o += "}";
  return o;
}

void handle_status(const AppState& state, HttpResponse& res) {
  res.status = 200;
  res.set_content(status_json(state), "application/json");
}

std::vector<Route> status_routes(const std::shared_ptr<AppState>& state) { return route_table(state); }

namespace {

// The listening sockets of one bind text: one for an address, one for
// each address a name stands for.
struct BoundAll {
  std::vector<int> fds;
  Bound::Failure failure = Bound::Failure::Never;
  std::string error;
};

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

std::uint16_t& port_of(sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
}

socklen_t length_of(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Binds every address `at` stands for, as servers do for a name: a client
// that looks the name up, or calls one of its addresses (the window calls
// 127.0.0.1 for localhost), finds this server there, and no other program
// takes one of them while this server holds the rest. An address this
// machine does not have is left out while another binds. When one cannot
// be bound otherwise, none is kept, and the failure that a later attempt
// is least likely to overcome is the one told: never, then a port in use,
// then an address not there yet.
BoundAll bind_host_port(const HostPort& at, bool listen) {
  BoundAll out;
  bool later = false;
  auto addresses = addresses_of(at, &later);
  if (!addresses) {
    out.failure = later ? Bound::Failure::Missing : Bound::Failure::Never;
    out.error = addresses.error().message();
    return out;
  }
  std::optional<Bound> worst;
  std::optional<Bound> missing;
  for (sockaddr_storage& ss : *addresses) {
    // Port 0: the port the first address got, for the others too.
    if (port_of(ss) == 0 && !out.fds.empty()) {
      sockaddr_storage first{};
      socklen_t len = sizeof first;
      if (::getsockname(out.fds.front(), reinterpret_cast<sockaddr*>(&first), &len) == 0) port_of(ss) = port_of(first);
    }
    Bound b = bind_one(reinterpret_cast<const sockaddr*>(&ss), length_of(ss), listen);
    if (b.fd >= 0) {
      out.fds.push_back(b.fd);
    } else if (b.failure == Bound::Failure::Missing) {
      if (!missing) missing = std::move(b);
    } else if (!worst || b.failure > worst->failure) {
      worst = std::move(b);
    }
  }
  if (worst || out.fds.empty()) {
    close_all(out.fds);
    const Bound& told = worst ? *worst : *missing;
    out.failure = told.failure;
    out.error = told.error;
    return out;
  }
  out.failure = Bound::Failure::None;
  return out;
}

// Whose program holds the port that `at` could not bind. The daemon's
// rule, as the window judges the daemon it calls: a program that answers
// like a daemon may be left in charge only when every listener that holds
// one of `at`'s addresses is this user's or root's. Another user's
// program can answer like a daemon too.
struct PortHolder {
  enum class Kind {
    own,       // listeners of this user or root only
    stranger,  // a listener of another user: `uid`
    unknown,   // the tables cannot be read, or no listener is found: `error`
  };
  Kind kind = Kind::unknown;
  unsigned uid = 0;
  std::string error;
};

// Whether a listener on `held` keeps this server from binding `wanted`
// on the same port (the kernel's own conflict, for sockets without
// SO_REUSEPORT): the same address or a wildcard of the family, and a
// dual-stack IPv6 wildcard against any IPv4 address.
bool overlaps(const net::Listener& held, const net::Address& wanted) {
  const auto parsed = net::parse_address(held.ip);
  if (!parsed) return false;
  const net::Address& l = *parsed;
  if (l.family == wanted.family) return l == wanted || l.wildcard() || wanted.wildcard();
  if (l.family == AF_INET6) return l.wildcard() && !held.v6_only;
  return wanted.wildcard();  // this server's dual-stack IPv6 wildcard
}

PortHolder port_holder(const HostPort& at) {
  const auto addresses = addresses_of(at);
  if (!addresses) return {PortHolder::Kind::unknown, 0, addresses.error().message()};
  const auto listening = net::kernel_socket_tables().listeners(at.port);
  if (!listening) return {PortHolder::Kind::unknown, 0, listening.error().message()};
  const unsigned self = ::geteuid();
  bool found = false;
  for (const auto& ss : *addresses) {
    const auto wanted = net::address_of(reinterpret_cast<const sockaddr*>(&ss));
    if (!wanted) continue;
    for (const net::Listener& l : *listening) {
      if (!overlaps(l, *wanted)) continue;
      if (l.uid != self && l.uid != 0) return {PortHolder::Kind::stranger, l.uid, {}};
      found = true;
    }
  }
  if (!found) return {PortHolder::Kind::unknown, 0, "no listener on the port was found"};
  return {PortHolder::Kind::own, 0, {}};
}

}  // namespace

Result<std::vector<int>> bind_listeners(const std::string& bind_text) {
  Result<HostPort> at = parse_host_port(bind_text);
  if (!at) return at.error();
  BoundAll b = bind_host_port(*at, true);
  if (b.fds.empty()) return Error(std::move(b.error));
  return std::move(b.fds);
}

Result<HostPort> read_status_bind(std::string_view bind_text) {
  Result<HostPort> at = parse_host_port(bind_text);
  if (!at) return at.error();
  if (at->port == 0) return Error("port 0 lets the system pick another port at each start");
  if (at->kind == HostPort::Kind::Name) {
    if (name_reads_as_number(*at)) return Error("an IPv4 address must be written as four decimal numbers");
    return at;
  }
  if (at->kind == HostPort::Kind::Localhost) return at;
  // A mapped IPv6 address is judged as the IPv4 address it carries.
  sockaddr_storage addr{};
  if (at->address->family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, at->address->bytes.data(), 4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, at->address->bytes.data(), 16);
  }
  if (auto reason = not_unicast(reinterpret_cast<const sockaddr*>(&addr))) return Error(std::move(*reason));
  return at;
}

Status check_bind_text(std::string_view bind_text, std::string_view kept) {
  Result<HostPort> at = read_status_bind(bind_text);
  if (!at) return at.error();
  // The file's own bind, written by hand, stays as start-up takes it.
  if (bind_text == kept) return {};
  // A name is looked up anew at each start, and what it names then (this
  // machine, another one or none) is not known now.
  if (at->kind == HostPort::Kind::Name) return Error("the host must be an IP address or localhost");
  // The real port, so that a port the daemon's user may not bind is found.
  // One in use (by this daemon, or by another program the next start
  // deals with) shows that the address and the port are there to bind.
  BoundAll trial = bind_host_port(*at, false);
  close_all(trial.fds);
  switch (trial.failure) {
    case Bound::Failure::None:
    case Bound::Failure::Held: return {};
    case Bound::Failure::Missing: return Error("this machine has no such address: " + trial.error);
    case Bound::Failure::Never: break;
  }
  return Error(trial.error);
}

void run_status_server(std::string bind_text, std::shared_ptr<AppState> state, std::stop_token stop,
                       StatusServerOptions options) {
  try {
    const auto routes = options.make_routes ? options.make_routes(state) : status_routes(state);
    const std::string origin = options.allowed_origin;

    // A bind no attempt can serve from ends the daemon at once: waiting
    // or a restart would meet the same configuration.
    const auto unusable = [&](const std::string& error) {
      options.exit(CONFIG_ERROR_EXIT_CODE, [&] {
        log::error(lg(), "Status server cannot serve from its configured address — exiting",
                   {{"error", error}, {"addr", bind_text}});
      });
    };
    Result<HostPort> at = read_status_bind(bind_text);
    if (!at) return unusable(at.error().message());

    std::vector<int> fds;
    const int attempts = std::max(options.bind_attempts, 1);
    for (int n = 1; n <= attempts; ++n) {
      BoundAll bound = bind_host_port(*at, true);
      if (!bound.fds.empty()) {
        fds = std::move(bound.fds);
        break;
      }
      const std::string& err = bound.error;
      if (bound.failure == Bound::Failure::Never) return unusable(err);
      if (n < attempts) {
        const auto pause = options.backoff(static_cast<unsigned>(n));
        log::warn(lg(), "Status server bind failed, retrying",
                  {{"error", err}, {"addr", bind_text}, {"attempt", n}, {"backoff_ms", pause.count()}});
        if (!sleep_for(stop, pause)) return;
        continue;
      }
      log::error(lg(), "Status server bind failed after retries", {{"error", err}, {"addr", bind_text}});
      if (bound.failure == Bound::Failure::Missing) return unusable(err);
      const PortHolder holder = port_holder(*at);
      if (holder.kind == PortHolder::Kind::stranger) {
        options.exit(RESTART_EXIT_CODE, [&] {
          log::error(lg(),
                     fmt::format("Port {} is held by another user's program (uid {}) — exiting 42 for service restart",
                                 at->port, holder.uid),
                     {{"addr", bind_text}});
        });
      } else if (holder.kind == PortHolder::Kind::unknown) {
        options.exit(RESTART_EXIT_CODE, [&] {
          log::error(lg(),
                     fmt::format("Port {} is held by a program whose user cannot be told — exiting 42 for service "
                                 "restart",
                                 at->port),
                     {{"addr", bind_text}, {"error", holder.error}});
        });
      } else if (probe_holder(bind_text, options.probe_timeout)) {
        options.exit(0, [&] {
          log::warn(lg(), "Another Zilvane daemon already serves this port — exiting (it stays in charge)",
                    {{"addr", bind_text}});
        });
      } else {
        options.exit(RESTART_EXIT_CODE, [&] {
          log::error(lg(), "Port is held by a non-Zilvane process — exiting 42 for service restart",
                     {{"addr", bind_text}});
        });
      }
      return;
    }
    if (stop.stop_requested()) {
      close_all(fds);
      return;
    }

    http::ServerLimits limits = options.limits;
    const std::filesystem::path config_path = state ? state->config_path : std::filesystem::path();
    // Said once, at the start: how the callers' users will be told.
    const net::TablesReach reach = net::kernel_tables_reach();
    if (reach.diag_error && !reach.text_error) {
      log::warn(lg(),
                "The daemon cannot read the kernel's socket tables through netlink; it reads its callers' users "
                "from /proc/net/tcp instead, at more cost for each connection; " +
                    std::string(kTablesAdvice),
                {{"error", *reach.diag_error}});
    } else if (reach.diag_error) {
      log::error(lg(),
                 std::string("No caller may change the daemon while it cannot read the kernel's socket tables, and "
                             "every caller counts as one unknown user; ") +
                     kTablesAdvice,
                 {{"error", *reach.diag_error}, {"fallback_error", *reach.text_error}});
    }
    // Where each lookup reads the text tables whole, only an acceptor takes
    // connections, and lookers look up together what it took.
    if (reach.diag_error && !reach.text_error) {
      limits.helper_batch = bounds::kDaemonTextLookupBatch;
      limits.accept_in_batches = true;
    }
    fit_descriptors(limits, raise_open_files(open_files_wanted(limits)));
    auto told = std::make_shared<std::atomic<bool>>(reach.diag_error && reach.text_error);
    auto planner = [&routes, bind_text, origin, config_path, told](const HttpRequest& req) {
      return plan_request(req, routes, bind_text, origin, config_path, *told);
    };
    // Connections are shared by user, so that no other user can crowd out
    // the users who may change the daemon.
    auto share_of = [config_path](const std::vector<http::ConnectionEnds>& connections) {
      std::vector<net::SocketTables::Ends> ends;
      ends.reserve(connections.size());
      for (const auto& c : connections) ends.push_back({{c.remote_addr, c.remote_port}, {c.local_addr, c.local_port}});
      return connection_shares(ends, net::kernel_socket_tables(), state_changers(config_path));
    };
    const Status served = http::serve(
        std::move(fds), planner, limits, stop,
        [&] {
          log::info(lg(), "Status server listening", {{"addr", bind_text}});
          if (options.on_listening) options.on_listening();
        },
        share_of);
    if (!served) log::error(lg(), "Status server error", {{"error", served.error().message()}});
  } catch (const std::exception& e) {
    log::error(lg(), "Status server error", {{"error", e.what()}});
  } catch (...) {
    log::error(lg(), "Status server error", {{"error", "unknown error"}});
  }
}

}  // namespace zilvane
