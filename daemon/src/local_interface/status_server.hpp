// The daemon's local HTTP interface (127.0.0.1:8420 by default).
//
// Routes are plain entries of a table (status_routes) in registration order;
// each names one method (GET or POST) and one exact path. The frame around
// them answers everything else the same way for every route:
//   - unknown path: 404, empty body; known path, other method: 405 with Allow;
//   - GET routes also answer HEAD; the query string is ignored;
//   - OPTIONS on any path is a CORS preflight answered by the frame itself;
//   - every reply carries Vary, and Access-Control-Allow-Origin only when the
//     request's Origin is the allowed one;
//   - before routing, requests that fail the local access checks
//     (local_access.hpp: Host, Origin of state-changing methods, loopback
//     peer, the user of a state-changing caller) get 403;
//   - a POST handler sees the whole body in req.body (empty, at once, for a
//     POST without Content-Length and without chunked encoding);
//   - a route marked `blocking` runs off the server's event thread, so that
//     quick replies ("/status") never wait for it;
//   - connections are shared by user (http_server.hpp, connection_share in
//     local_access.hpp): the users who may change the daemon always find
//     room, and no other user can take it from them.
// The server underneath (http_server.hpp) bounds what any client can make
// it hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_port.hpp"
#include "local_interface/http_message.hpp"
#include "local_interface/http_server.hpp"
#include "result.hpp"
#include "runtime/status.hpp"

namespace zilvane {

enum class HttpMethod { Get, Post };

using RouteHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct Route {
  HttpMethod method;
  std::string path;
  RouteHandler handler;
  // A JSON body: its Content-Type is checked before it is read and its size
  // is capped (request_bodies.hpp). Other POST bodies are read and ignored
  // past the same cap.
  bool json_body = false;
  // The handler may wait (device, file or network work).
  bool blocking = false;
  // For a blocking route: answers as its handler would and returns true
  // when that needs no wait now (what it waits for is made already), else
  // returns false. Asked on the event thread when the handler is due, so
  // that such a request is not queued behind every waiting handler of the
  // worker pool; it must never wait itself.
  std::function<bool(const HttpRequest&, HttpResponse&)> at_once = nullptr;
};

// The route table, in registration order.
std::vector<Route> status_routes(const std::shared_ptr<AppState>& state);

// GET "/status": the status record as compact JSON.
std::string status_json(const AppState& state);
void handle_status(const AppState& state, HttpResponse& res);

// {"message": text}, the reply of routes that only report an outcome.
std::string message_response_json(const std::string& message);

// Whether a probe reply's body shows another daemon of this system: a JSON
// object holding "node_id" (whatever its value). A body that does not parse
// counts as foreign.
bool is_daemon_reply(const std::string& body);

struct StatusServerOptions {
  // The one foreign web origin whose browser requests are allowed.
  std::string allowed_origin;
  int bind_attempts = 10;
  // Pause after failed attempt n (1-based).
  std::function<std::chrono::milliseconds(unsigned)> backoff;
  std::chrono::milliseconds probe_timeout{3000};
  // Ends the process with the code a bind failure calls for; `say_why`
  // writes the reason, which is the process's last line.
  std::function<void(int code, const std::function<void()>& say_why)> exit;
  // Called once the server listens (tests wait for it).
  std::function<void()> on_listening;
  // Builds the served table; status_routes by default (tests serve their own).
  std::function<std::vector<Route>(const std::shared_ptr<AppState>&)> make_routes;
  // What the server lets clients hold (head size, deadlines, connections).
  http::ServerLimits limits;

  StatusServerOptions();
};

// min(100 << n, 5000) ms after failed attempt n.
std::chrono::milliseconds bind_backoff(unsigned attempt);

// Reads `bind_text` as host_port.hpp reads it and returns listening
// sockets on every address it stands for (one for an address, one for each
// address of a name; port 0 is the same picked port for all), each with
// SO_REUSEADDR only, so a second daemon cannot share the port; or the
// read, lookup or bind error's text. An address this machine does not
// have is left out while another binds.
Result<std::vector<int>> bind_listeners(const std::string& bind_text);

// status_bind read as the daemon serves from it, at start and when the
// configuration is written: host_port.hpp's form with a port other than 0
// (which would serve at a port picked anew at each start), an IPv4 address
// in four decimal numbers (the resolver reads "127.1" and "0", which
// is every interface) and never a multicast or broadcast address, which a
// listener binds but no client can connect to. A host name passes; what
// it names is known only when it is looked up.
Result<HostPort> read_status_bind(std::string_view bind_text);

// Whether a daemon started on `bind_text` could serve from it: it reads
// as read_status_bind takes it; the host is an IP address or localhost,
// never a name looked up at the start, unless the text is `kept` (the
// file's own status_bind, which start-up takes as it stands); and the
// address and port bind now, or are already in use, as by this daemon.
// The error is the read error or which of these failed, with the OS's
// reason.
Status check_bind_text(std::string_view bind_text, std::string_view kept = {});

// The open files the process may have: its soft limit, raised toward
// `need` as far as the hard limit allows.
std::uint64_t raise_open_files(std::uint64_t need);

// The open files the server asks for under `limits`, the rest of the
// daemon's included.
std::uint64_t open_files_wanted(const http::ServerLimits& limits);

// Fits the connections the server may hold, and those it may hold for a
// lookup beside them where it accepts in batches, within `open_files` with
// room for the rest of the daemon (http::socket_share splits both among
// the listening sockets).
void fit_descriptors(http::ServerLimits& limits, std::uint64_t open_files);

// Serves until `stop` is requested. A bind that can never serve (one
// read_status_bind refuses, a port the daemon's user may not bind, an
// address that is not unicast, any other refusal but the two below) ends
// the process at once with CONFIG_ERROR_EXIT_CODE. A port in use and an
// address this machine does not have (yet) are tried again with back-off;
// after ten attempts the process ends with 0 when another daemon of this
// user or root holds the port (its listeners are judged by their owner,
// then it is asked for /status), RESTART_EXIT_CODE when another program
// does ("Port N is held by another user's program (uid U)" when it is
// another user's), and CONFIG_ERROR_EXIT_CODE when the address never came.
// A name is served on every address it stands for. Never throws.
void run_status_server(std::string bind_text, std::shared_ptr<AppState> state,
                       std::stop_token stop, StatusServerOptions options = {});

}  // namespace zilvane
