/*
 * Runs the status server on real loopback sockets and checks its HTTP replies, its JSON record,
 * its bind retries and the exit code it asks for. Tests of replies start the server on a thread
 * and send requests once on_listening has fired. Tests of failing binds shorten the backoff and
 * the probe, and replace the exit hook so that the code lands in a local variable, then compare it
 * with the captured log lines. Cases that need another user, fewer capabilities or other
 * namespaces run on a short-lived thread, because Linux keeps these per thread, and some are
 * skipped where the machine does not allow them.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <linux/capability.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include "logging.hpp"
#include "runtime/process_exit.hpp"
#include "local_interface/status_server.hpp"
#include "support/local_http.hpp"
#include "support/log_lines.hpp"
#include "support/route_testing.hpp"
#include "support/test_env.hpp"
#include "zilvane_common.hpp"

namespace zilvane {
namespace {

using namespace std::chrono_literals;
using test::HttpCall;
using test::local_http;

// Compared with the whole header value, so the order and spacing of the names count too.
const char* const kVary = "origin, access-control-request-method, access-control-request-headers";
const char* const kOrigin = "http://webview.test";

// A server on a free port in this process, stopped with the fixture.
class RunningServer {
 public:
  // The server gets a port number, not an open socket: the port is found first and bound later by
  // run_status_server on its own thread.
  explicit RunningServer(std::shared_ptr<AppState> state, StatusServerOptions opts = {}) {
    port_ = test::free_loopback_port();
    std::promise<void> listening;
    auto ready = listening.get_future();
    // The thread's lambda holds a copy of opts, so the callback must be copyable; a promise can
    // only be moved, hence the shared pointer. A promise takes one value, so the callback may run
    // only once.
    opts.on_listening = [p = std::make_shared<std::promise<void>>(std::move(listening))] { p->set_value(); };
    thread_ = std::jthread([this, state, opts](std::stop_token st) {
      run_status_server(addr(), state, st, opts);
    });
    // A constructor cannot use the ASSERT_ macros, since they return from the function. A timeout
    // is recorded as a failure here and the test body still runs.
    EXPECT_EQ(ready.wait_for(30s), std::future_status::ready);
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + addr() + path; }

 private:
  std::uint16_t port_ = 0;
  // Declared last so that it is destroyed first: the jthread destructor requests stop and joins
  // while port_, which the thread reads through addr(), still exists.
  std::jthread thread_;
};

// Adds a POST route to the real ones, giving the tests a path that refuses GET. The reply carries
// the body's byte count as well as its text, so an empty body shows as "got 0:" and cannot be
// mistaken for a handler that was not called.
std::vector<Route> routes_with_echo(const std::shared_ptr<AppState>& state) {
  auto routes = status_routes(state);
  routes.push_back({HttpMethod::Post, "/echo", [](const HttpRequest& req, HttpResponse& res) {
                      res.set_content(message_response_json("got " + std::to_string(req.body.size()) + ":" + req.body),
                                      "application/json");
                    }});
  return routes;
}

// All rows go to one server, in order. They cover how the path, the method and the Origin header
// each decide the reply: an unknown path gives 404 for GET and POST, a known path with the wrong
// method gives 405 and an Allow list, and an Origin other than the configured one changes only the
// CORS header, not the status.
TEST(StatusServerFrame, RoutingCorsAndVaryAsOneTable) {
  auto state = make_app_state("config.toml", "node-1", "tier1_rtlsdr", "");
  StatusServerOptions opts;
  opts.allowed_origin = kOrigin;
  opts.make_routes = routes_with_echo;
  RunningServer server(state, opts);

  struct Case {
    const char* name;
    HttpCall call;
    long status;
    // Checked both ways: the 404, 405, HEAD and OPTIONS rows must have no body, and the successful
    // GET rows must have one.
    bool empty_body;
    const char* allow;         // expected Allow header, "" for none
    const char* allow_origin;  // expected Access-Control-Allow-Origin, "" for none
  };
  const std::string origin_hdr = std::string("Origin: ") + kOrigin;
  const Case cases[] = {
      {"GET /status", {"GET", server.url("/status")}, 200, false, "", ""},
      {"query ignored", {"GET", server.url("/status?verbose=1")}, 200, false, "", ""},
      {"trailing slash", {"GET", server.url("/status/")}, 404, true, "", ""},
      {"unknown path", {"GET", server.url("/nothing")}, 404, true, "", ""},
      {"unknown path, POST with body", {"POST", server.url("/nothing"), {}, "x"}, 404, true, "", ""},
      {"HEAD on GET route", {"HEAD", server.url("/status")}, 200, true, "", ""},
      {"POST on GET route", {"POST", server.url("/status")}, 405, true, "GET,HEAD", ""},
      {"PUT on GET route", {"PUT", server.url("/status"), {}, "{}"}, 405, true, "GET,HEAD", ""},
      {"DELETE on GET route", {"DELETE", server.url("/status")}, 405, true, "GET,HEAD", ""},
      {"GET on POST route", {"GET", server.url("/echo")}, 405, true, "POST", ""},
      {"allowed origin", {"GET", server.url("/status"), {origin_hdr}}, 200, false, "", kOrigin},
      {"other origin", {"GET", server.url("/status"), {"Origin: http://evil.test"}}, 200, false, "", ""},
      {"allowed origin on 404", {"GET", server.url("/x"), {origin_hdr}}, 404, true, "", kOrigin},
      {"preflight, allowed origin",
       {"OPTIONS", server.url("/rtk/test"),
        {origin_hdr, "Access-Control-Request-Method: POST", "Access-Control-Request-Headers: content-type"}},
       200, true, "", kOrigin},
      {"preflight, other origin",
       {"OPTIONS", server.url("/rtk/test"),
        {"Origin: http://evil.test", "Access-Control-Request-Method: POST"}},
       200, true, "", ""},
      {"OPTIONS on unlisted path", {"OPTIONS", server.url("/no/such/path")}, 200, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = local_http(c.call);
    // Stops the test on a transport error, because the status and headers of a failed call say
    // nothing about the server.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.empty(), c.empty_body) << r.body;
    EXPECT_EQ(r.header("allow"), c.allow);
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allow_origin);
    // Expected on every row, also without an Origin and on errors: the reply depends on Origin, so
    // a cache must not hand a reply made for one origin to another.
    EXPECT_EQ(r.header("vary"), kVary);
    EXPECT_FALSE(r.has("access-control-allow-credentials"));
    // The wildcards are expected for every OPTIONS row, even for another origin or an unlisted
    // path. What keeps another origin out is the missing Access-Control-Allow-Origin, without
    // which a browser does not make the real call.
    if (c.call.method == "OPTIONS") {
      EXPECT_EQ(r.header("access-control-allow-methods"), "*");
      EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    }
  }
}

// Counts header lines in the raw reply head, where a header sent twice shows as 2. Browsers reject
// a reply with two Access-Control-Allow-Origin lines, so a duplicate would break the preflight
// even if both values were right.
TEST(StatusServerFrame, PreflightNamesEachAllowHeaderOnce) {
  auto state = make_app_state("config.toml", "node-1", "tier1_rtlsdr", "");
  StatusServerOptions opts;
  opts.allowed_origin = kOrigin;
  RunningServer server(state, opts);
  const auto r = test::raw_http(server.port(), "OPTIONS /rtk/test HTTP/1.1\r\nHost: " + server.addr() + "\r\nOrigin: " +
                                          kOrigin + "\r\nAccess-Control-Request-Method: POST\r\n\r\n",
                                30s);
  ASSERT_EQ(r.status, 200);
  // Each searched text starts with the line break before the header, so a name that appears inside
  // another header's value is not counted.
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = r.head.find(line); at != std::string::npos; at = r.head.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\r\nAccess-Control-Allow-Methods: *"), 1u) << r.head;
  EXPECT_EQ(count("\r\nAccess-Control-Allow-Headers: *"), 1u) << r.head;
  EXPECT_EQ(count("\r\nAccess-Control-Allow-Origin: "), 1u) << r.head;
  EXPECT_EQ(count("\r\nVary: "), 1u) << r.head;
}

TEST(StatusServerFrame, PostBodiesReachTheHandlerAndAnEmptyPostIsAnsweredAtOnce) {
  auto state = make_app_state("config.toml", "node-1", "tier1_rtlsdr", "");
  StatusServerOptions opts;
  opts.make_routes = routes_with_echo;
  RunningServer server(state, opts);

  auto with_body = local_http({"POST", server.url("/echo"), {"Content-Type: application/json"}, R"({"a":1})"});
  EXPECT_EQ(with_body.status, 200);
  // The 7 counts the bytes of {"a":1} as sent; the backslashes come from quoting that text inside
  // the JSON reply and are not part of the count.
  EXPECT_EQ(with_body.body, R"({"message":"got 7:{\"a\":1}"})");
  EXPECT_EQ(with_body.header("content-type"), "application/json");

  // No body and no Content-Length: the server must not wait for one (its
  // read timeout is 5 s, the call's limit 2 s).
  HttpCall empty{"POST", server.url("/echo")};
  empty.timeout = 2s;
  const auto r = local_http(empty);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"got 0:"})");
}

// Compares the whole text, so key order, number forms such as 1.0, and null against a missing key
// are all fixed. A fresh record has config_error as null but no auth_error key at all. The uptime
// of 0 holds only while the test takes less than a second.
TEST(StatusReply, FreshRecordInKeyOrder) {
  auto state = make_app_state("config.toml", "pending", "tier1_rtlsdr", "");
  EXPECT_EQ(status_json(*state),
            R"({"version":"0.3.3","node_id":"pending","hardware_type":"tier1_rtlsdr","uptime_secs":0,)"
            R"("observations_submitted":0,"last_heartbeat":null,"sdr_connected":false,"sdr_name":"No device",)"
            R"("sdr_multiplier":1.0,"device_count":0,"driver_status":"not_applicable","scanning_enabled":true,)"
            R"("scanner_active":false,"network_support_enabled":false,"rtk_enabled":false,"rtk_connected":false,)"
            R"("rtk_provider":null,"rtk_messages_received":0,"rtk_last_correction":null,"signals_found":0,)"
            R"("signal_breakdown":{"lte":0,"fm":0,"dtv":0},"recent_signals":[],"gps_detected":false,)"
            R"("gps_fix_quality":0,"gps_hdop":null,"config_error":null})");
}

// Fills the optional fields to check how each is written, then clears auth_error to check that its
// key goes away again. Timestamps carry only the fraction they need: nine digits for 123456789 ns,
// three for 500 ms, none for a whole second.
TEST(StatusReply, FilledRecordDatesNumbersAndAuthError) {
  using namespace std::chrono;
  auto state = make_app_state("config.toml", "n-7", "tier1_rtlsdr", "");
  state->scanner_active->store(true);
  state->scanning_enabled->store(false);
  const auto base = system_clock::time_point(seconds(1740830405));  // 2025-03-01T12:00:05Z
  state->status->write([&](DaemonStatus& s) {
    // 59.9 s must be reported as 59, which shows that uptime is cut down, not rounded. It leaves
    // 100 ms for the test to reach status_json before the value becomes 60.
    s.started_at = steady_clock::now() - milliseconds(59900);
    s.observations_submitted = 18;
    s.last_heartbeat = base + duration_cast<system_clock::duration>(nanoseconds(123456789));
    s.rtk_last_correction = base + milliseconds(500);
    s.rtk_provider = "rtk2go";
    s.rtk_messages_received = 4;
    s.sdr_connected = true;
    s.device_count = 1;
    s.sdr_name = "RTL-SDR";
    // The value is CheckFailed("no \"x\""), with both quotes and backslashes in it, so each of
    // them must get its own backslash in the JSON.
    s.driver_status = "CheckFailed(\"no \\\"x\\\"\")";
    s.network_support_enabled = true;
    s.rtk_enabled = true;
    s.rtk_connected = true;
    s.signals_found = 2;
    s.signal_breakdown = {1, 1, 0};
    // The second signal has a frequency of 0 and no source or signal-to-noise value: the 0 must
    // stay a number while the two empty optionals become null.
    s.recent_signals = {{"id-2", "fm_rds", 101100000, "pi_54A8", 18.25, "Detected"},
                        {"id-1", "lte_pss", 0, std::nullopt, std::nullopt, "Detected"}};
    s.gps_detected = true;
    s.gps_fix_quality = 4;
    // Widened to double, 0.9f is about 0.89999998. The expected 0.9 therefore requires the value
    // to be written with the precision of a float.
    s.gps_hdop = 0.9f;
    s.config_error = "Config load failed: x | y";
    s.auth_error = AUTH_ERROR_TEXT;
  });
  // AUTH_ERROR_TEXT is joined in unescaped, so this comparison holds only while that text has no
  // character that JSON must escape. The driver_status line uses the delimiter x because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const std::string expected =
      std::string(R"({"version":"0.3.3","node_id":"n-7","hardware_type":"tier1_rtlsdr","uptime_secs":59,)"
                  R"("observations_submitted":18,"last_heartbeat":"2025-03-01T12:00:05.123456789+00:00",)"
                  R"("sdr_connected":true,"sdr_name":"RTL-SDR","sdr_multiplier":1.0,"device_count":1,)"
                  R"x("driver_status":"CheckFailed(\"no \\\"x\\\"\")","scanning_enabled":false,"scanner_active":true,)x"
                  R"("network_support_enabled":true,"rtk_enabled":true,"rtk_connected":true,"rtk_provider":"rtk2go",)"
                  R"("rtk_messages_received":4,"rtk_last_correction":"2025-03-01T12:00:05.500+00:00",)"
                  R"("signals_found":2,"signal_breakdown":{"lte":1,"fm":1,"dtv":0},"recent_signals":[)"
                  R"({"id":"id-2","type":"fm_rds","frequency_hz":101100000,"source_id":"pi_54A8","snr_db":18.25,"status":"Detected"},)"
                  R"({"id":"id-1","type":"lte_pss","frequency_hz":0,"source_id":null,"snr_db":null,"status":"Detected"}],)"
                  R"("gps_detected":true,"gps_fix_quality":4,"gps_hdop":0.9,"config_error":"Config load failed: x | y",)"
                  R"("auth_error":")") +
      AUTH_ERROR_TEXT + "\"}";
  EXPECT_EQ(status_json(*state), expected);

  state->status->write([](DaemonStatus& s) {
    s.auth_error.reset();
    s.last_heartbeat = system_clock::time_point(seconds(1740830405));
  });
  const auto cleared = status_json(*state);
  EXPECT_EQ(cleared.find("auth_error"), std::string::npos);
  EXPECT_NE(cleared.find(R"("last_heartbeat":"2025-03-01T12:00:05+00:00")"), std::string::npos);
}

// Only the presence of node_id as a key of the outermost object counts: null or a number will do
// as its value. The same key inside an array, or the bare word in HTML, does not.
TEST(PortProbe, OnlyAJsonObjectWithNodeIdIsADaemon) {
  const struct {
    const char* body;
    bool daemon;
  } cases[] = {
      {R"({"node_id":"abc","version":"0.3.3"})", true},
      {R"({"node_id":null})", true},
      {" {\"node_id\":1}\n", true},
      {R"({"version":"0.3.3"})", false},
      {R"([{"node_id":"abc"}])", false},
      {"<html>node_id</html>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_daemon_reply(c.body), c.daemon) << c.body;
}

// The wait is 200 ms times 2 to the power n-1, held at 5000: attempt 5 gives 3200, and attempt 6
// would give 6400 and is cut to 5000.
TEST(BindLoop, BackoffDoublesFrom200MsUpTo5s) {
  std::vector<long> got;
  for (unsigned n = 1; n <= 9; ++n) got.push_back(static_cast<long>(bind_backoff(n).count()));
  EXPECT_EQ(got, (std::vector<long>{200, 400, 800, 1600, 3200, 5000, 5000, 5000, 5000}));
}

TEST(BindLoop, BindTextForms) {
  const struct {
    const char* text;
    bool binds;
  } cases[] = {
      {"127.0.0.1:0", true}, {"localhost:0", true}, {"[::1]:0", true},
      {"127.0.0.1", false},  {"127.0.0.1:http", false}, {"127.0.0.1:70000", false},
      {"no-such-host.invalid:0", false},
      {"::1:0", false},  // no Host header could name it
  };
  for (const auto& c : cases) {
    auto r = bind_listeners(c.text);
    EXPECT_EQ(r.ok(), c.binds) << c.text << (r.ok() ? "" : ": " + r.error().message());
    // A refused text leaves no sockets to inspect or close.
    if (!r) continue;
    // Port 0 picks one port, the same for every address of a name.
    std::set<int> ports;
    for (int fd : *r) {
      // Large enough for either address family. One name may give both IPv4 and IPv6 sockets, and
      // ss_family tells which structure holds the port.
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      ports.insert(ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
      ::close(fd);
    }
    EXPECT_EQ(ports.size(), 1u) << c.text;
  }
}

using CapturedLog = test::LogLines;

// A listener that answers every request with `reply` (raw HTTP), or never;
// its socket belongs to `owner` (by default this process's user).
class Holder {
 public:
  // Listens on a port the system picks and reads it back, so addr() names the real one. Without a
  // reply, accepted connections are kept open, and a client learns nothing until its own timeout.
  explicit Holder(std::optional<std::string> reply, std::optional<unsigned> owner = std::nullopt) {
    if (owner) {
      // A thread's file-system uid is its own: the socket it makes is that
      // user's, as another program's would be.
      std::thread([&] {
        ::syscall(SYS_setfsuid, *owner);
        // Runs on the thread whose uid was just changed, so the change ends with that thread. The
        // join makes fd_ visible to the constructor before getsockname uses it.
        fd_ = bind_listeners("127.0.0.1:0")->front();
      }).join();
    } else {
      fd_ = bind_listeners("127.0.0.1:0")->front();
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this, reply](std::stop_token st) {
      while (!st.stop_requested()) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // accept blocks without looking at the stop token; the shutdown in the destructor makes it
        // fail, and that ends the loop.
        if (c < 0) return;
        // The request is read but not looked at. Closing a socket with unread data can reset the
        // connection and lose the reply just sent.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        if (reply) {
          (void)::send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
          ::close(c);
        } else {
          // Kept open, since closing it would show the client an end of stream instead of silence.
          held_.push_back(c);
        }
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, the join waits for the thread, and only
  // then are the descriptors closed. Closed earlier, a descriptor's number could be reused while
  // the thread still calls accept on it.
  ~Holder() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Filled by the accept thread and read by the destructor after the join, so it needs no lock.
  std::vector<int> held_;
  std::jthread thread_;
};

// Content-Length is the body's size in bytes, and Connection: close matches Holder, which answers
// one request per connection and then closes it.
std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Each row keeps the port busy for the whole run, so every bind attempt fails and the holder's
// answer decides the code. The body counts, not the HTTP status: a 404 that carries node_id still
// ends with 0.
TEST(BindLoop, PortConflictEndsWithZeroForADaemonAnd42Otherwise) {
  const struct {
    const char* name;
    std::optional<std::string> reply;
    int code;
  } cases[] = {
      {"daemon", http_reply(200, R"({"node_id":"other"})"), 0},
      {"daemon answering 404", http_reply(404, R"({"node_id":null})"), 0},
      {"html", http_reply(200, "<html></html>"), RESTART_EXIT_CODE},
      {"json without node_id", http_reply(200, R"({"status":"ok"})"), RESTART_EXIT_CODE},
      {"json array", http_reply(200, R"([1])"), RESTART_EXIT_CODE},
      {"silent holder", std::nullopt, RESTART_EXIT_CODE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holder holder(c.reply);
    CapturedLog captured;
    auto state = make_app_state("config.toml", "n", "h", "");
    StatusServerOptions opts;
    opts.backoff = [](unsigned) { return 1ms; };
    // Bounds the wait on the silent holder, whose missing answer must count as not being a daemon.
    opts.probe_timeout = 300ms;
    int code = -1;
    // Takes the place of ending the process, so run_status_server has to return after calling it.
    // A code still at -1 means it was not called.
    opts.exit = [&](int c2, const auto& say_why) {
      say_why();
      code = c2;
    };
    // A default stop_token can never be asked to stop, so the run has to end through the exit
    // hook.
    run_status_server(holder.addr(), state, std::stop_token{}, opts);
    EXPECT_EQ(code, c.code);
    // bind_attempts keeps its default here, so these two counts fix it at ten: nine failures that
    // are tried again and a last one that is not.
    EXPECT_EQ(captured.count("Status server bind failed, retrying"), 9u);
    EXPECT_EQ(captured.count("Status server bind failed after retries"), 1u);
    EXPECT_EQ(captured.count("Another Zilvane daemon already serves this port"), c.code == 0 ? 1u : 0u);
    EXPECT_EQ(captured.count("Port is held by a non-Zilvane process — exiting 42"), c.code == 0 ? 0u : 1u);
    EXPECT_EQ(captured.count("Status server listening"), 0u);
  }
}

// The reply alone would pass as a daemon's, so only the owner of the socket can turn the result
// from 0 into the restart code.
TEST(BindLoop, AnotherUsersProgramAnsweringLikeADaemonIsNeverLeftInCharge) {
  // Changing the file-system uid to another user's takes privilege; without it the holder's socket
  // would belong to this process's own user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to listen as another user";
  Holder holder(http_reply(200, R"({"node_id":"imposter","version":"0.3.3"})"), 65534);
  CapturedLog captured;
  auto state = make_app_state("config.toml", "n", "h", "");
  StatusServerOptions opts;
  opts.bind_attempts = 3;
  opts.backoff = [](unsigned) { return 1ms; };
  opts.probe_timeout = 300ms;
  int code = -1;
  opts.exit = [&](int c, const auto& say_why) {
    say_why();
    code = c;
  };
  run_status_server(holder.addr(), state, std::stop_token{}, opts);
  EXPECT_EQ(code, RESTART_EXIT_CODE);
  const std::string port = holder.addr().substr(std::string("127.0.0.1:").size());
  EXPECT_EQ(captured.count("Port " + port + " is held by another user's program (uid 65534) — exiting 42 for "
                           "service restart addr=" + holder.addr()),
            1u);
  EXPECT_EQ(captured.count("Another Zilvane daemon already serves this port"), 0u);
  EXPECT_EQ(captured.count("Status server listening"), 0u);
}

TEST(BindLoop, WarningsCarryAttemptAndBackoffAndAFreedPortIsTaken) {
  // The port is released after the third attempt; the fourth binds.
  auto holder = std::make_unique<Holder>(std::nullopt);
  const std::string addr = holder->addr();
  CapturedLog captured;
  auto state = make_app_state("config.toml", "n", "h", "");
  StatusServerOptions opts;
  // Called on the server's thread after each failed attempt. Destroying the holder in call 3
  // closes its socket before the wait, so the port is free for attempt 4. Returning n as the wait
  // gives each warning its own number, as in attempt=3 backoff_ms=3.
  opts.backoff = [&](unsigned n) {
    if (n == 3) holder.reset();
    return std::chrono::milliseconds(n);
  };
  int code = -1;
  opts.exit = [&](int c, const auto& say_why) {
    say_why();
    code = c;
  };
  std::promise<void> listening;
  opts.on_listening = [&] { listening.set_value(); };
  // Declared after everything it captures by reference, so if the ASSERT below returns early, its
  // destructor stops and joins the server before those locals go away.
  std::jthread t([&](std::stop_token st) { run_status_server(addr, state, st, opts); });
  ASSERT_EQ(listening.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(test::http_get("http://" + addr + "/status").status, 200);
  t.request_stop();
  // Joined before the checks, because the server's thread could otherwise still write code or log
  // lines.
  t.join();
  EXPECT_EQ(code, -1);
  EXPECT_EQ(captured.count("Status server bind failed, retrying"), 3u);
  EXPECT_EQ(captured.count("attempt=3 backoff_ms=3"), 1u);
  EXPECT_EQ(captured.count("error=Address already in use (os error 98) addr=" + addr + " attempt=1"), 1u);
  EXPECT_EQ(captured.count("Status server listening addr=" + addr), 1u);
}


// Whether ports below 1024 need the capability in this network namespace.
bool privileged_ports_guarded() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // Stays at 1024, the kernel's default, when the file cannot be opened, so the ports then count
  // as guarded.
  int start = 1024;
  in >> start;
  // Port 80 is the one the tests bind. A start of 80 already opens it to any user, while 81 still
  // guards it.
  return start > 80;
}

// Runs `fn`; when `unprivileged`, on a thread of its own without
// CAP_NET_BIND_SERVICE, as the daemon runs under an ordinary user: a root
// test process still gets the EACCES of a privileged port there.
// Capabilities belong to each thread, so the rest of the process keeps its
// own. Where any user may bind port 80 in this network namespace, the
// thread moves to a network namespace of its own (loopback up, ports below
// 1024 guarded, as a new namespace has them). False, with the reason in
// `skipped`, only when it can do neither.
bool run_as(bool unprivileged, const std::string& bind, const std::function<void()>& fn, std::string& skipped) {
  if (!unprivileged) {
    fn();
    return true;
  }
  // An ASSERT_ in the lambda returns from the lambda only. ran then stays false, and the caller
  // passes over its own checks for a run that did not happen.
  bool ran = false;
  std::thread([&] {
    if (!privileged_ports_guarded()) {
      if (::unshare(CLONE_NEWNET) != 0) {
        const std::string why = bind + ": any user may bind port 80 here, and no network namespace of its own: " +
                                std::strerror(errno);
        // Only a test that is not root may lack one; root's set-up failing is a failure.
        if (::geteuid() == 0) ADD_FAILURE() << why;
        else skipped += why + "\n";
        return;
      }
      const auto up = test::bring_up_loopback();
      ASSERT_FALSE(up) << *up;
      // The temporary stream is destroyed at the end of this statement, which writes the value out
      // before the next line reads it back.
      std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << 1024;
      ASSERT_TRUE(privileged_ports_guarded());
    }
    // A pid of 0 means the calling thread. Version 3 of the interface passes 64 capability bits as
    // two 32-bit structures, hence the array of two.
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &head, data), 0);
    // CAP_NET_BIND_SERVICE is 10, so this clears bit 10 of the first structure. Only the effective
    // set changes, as that is what the kernel checks when a port is bound.
    data[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
    ASSERT_EQ(::syscall(SYS_capset, &head, data), 0);
    fn();
    ran = true;
  }).join();
  return ran;
}

// This machine's own name, when it resolves to a loopback address only.
std::optional<std::string> loopback_host_name() {
  // Zero-filled and passed with one byte less than its size, so the name is terminated even if
  // gethostname cuts it short. "localhost" is turned away because the table that uses this already
  // has it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || std::string_view(name) == "localhost") return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return std::nullopt;
  bool loopback = true;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    loopback = loopback && ai->ai_family == AF_INET &&
               (ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  }
  ::freeaddrinfo(res);
  if (!loopback) return std::nullopt;
  return std::string(name);
}

// Tries a real bind on a free port. A literal address gives a single socket, so closing the first
// one releases everything.
bool has_ipv6_loopback() {
  auto fds = bind_listeners("[::1]:0");
  if (fds) ::close(fds->front());
  return fds.ok();
}

// Each row starts the server with one bind text and checks three things together: the exit code,
// how many retries were logged, and which reason was given. The rows share one free port, which
// works because every run ends before the next begins.
TEST(BindAtStart, AHandWrittenBindServesOrEndsAsItsFailureCallsFor) {
  enum class Outcome {
    serves,     // "Status server listening" with the text as written
    never,      // ends at once with the configuration-error code, the bind text and why
    missing,    // tried again with the OS's reason, then the configuration-error code
    held,       // another program's port: the restart code after the tries
  };
  const std::string port = std::to_string(test::free_loopback_port());
  const char* const unusable = "Status server cannot serve from its configured address — exiting error=";
  struct Case {
    std::string bind;  // {held}: a port another program listens on
    Outcome outcome;
    // The reason exactly as logged between "error=" and " addr=", so a changed wording fails the
    // row.
    std::string error;
    bool unprivileged = false;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + port, Outcome::serves, ""},
      {"localhost:" + port, Outcome::serves, ""},
      {"0.0.0.0:" + port, Outcome::serves, ""},
      {"[::ffff:0.0.0.0]:" + port, Outcome::serves, ""},
      {"[::1]:" + port, Outcome::serves, ""},
      {"127.0.0.1:0", Outcome::never, "port 0 lets the system pick another port at each start"},
      {"localhost:0", Outcome::never, "port 0 lets the system pick another port at each start"},
      {"0:" + port, Outcome::never, "an IPv4 address must be written as four decimal numbers"},
      {"127.1:" + port, Outcome::never, "an IPv4 address must be written as four decimal numbers"},
      {"0x7f000001:" + port, Outcome::never, "an IPv4 address must be written as four decimal numbers"},
      {"224.0.0.1:" + port, Outcome::never, "a multicast address: no client can connect to it"},
      {"239.255.255.250:" + port, Outcome::never, "a multicast address: no client can connect to it"},
      {"[ff02::1]:" + port, Outcome::never, "a multicast address: no client can connect to it"},
      {"[::ffff:224.0.0.1]:" + port, Outcome::never, "a multicast address: no client can connect to it"},
      {"127.255.255.255:" + port, Outcome::never, "a broadcast address: no client can connect to it"},
      {"255.255.255.255:" + port, Outcome::never, "a broadcast address: no client can connect to it"},
      {"127.0.0.1:80", Outcome::never, "Permission denied (os error 13)", true},
      {"localhost:80", Outcome::never, "Permission denied (os error 13)", true},
      {"127.0.0.1:" + port + " ", Outcome::never, "invalid port value"},
      {"[fe80::1]:" + port, Outcome::never, "Invalid argument (os error 22)"},  // no interface named
      {"192.0.2.1:" + port, Outcome::missing, "Cannot assign requested address (os error 99)"},
      {"{held}", Outcome::held, "Address already in use (os error 98)"},
  };
  // Added at run time because the name differs between machines; without a suitable one the row is
  // left out.
  if (auto name = loopback_host_name()) cases.push_back({*name + ":" + port, Outcome::serves, ""});
  std::string skipped;
  const bool v6 = has_ipv6_loopback();
  const int attempts = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    // Only rows that need a working IPv6 stack to give their result are passed over. The IPv6
    // multicast rows stay, as they must be refused on any machine.
    if ((c.bind.starts_with("[::1]") || c.bind.starts_with("[fe80") || c.bind.starts_with("[::ffff:0")) && !v6) {
      std::cout << "[  SKIPPED ] " << c.bind << ": this machine has no ::1\n";
      continue;
    }
    std::optional<Holder> holder;
    std::string bind = c.bind;
    // The holder lives in the optional until the end of this iteration, so the port stays taken
    // through all attempts.
    if (bind == "{held}") bind = holder.emplace(std::nullopt).addr();
    CapturedLog captured;
    auto state = make_app_state("config.toml", "n", "h", "");
    StatusServerOptions opts;
    opts.bind_attempts = attempts;
    opts.backoff = [](unsigned) { return 1ms; };
    opts.probe_timeout = 300ms;
    int code = -1;
    opts.exit = [&](int c2, const auto& say_why) {
      say_why();
      code = c2;
    };
    std::stop_source stop;
    // A server that does come up stops itself at once. Without this, a serving row, or a failing
    // row that wrongly served, would never return.
    opts.on_listening = [&] { stop.request_stop(); };
    if (!run_as(c.unprivileged, bind, [&] { run_status_server(bind, state, stop.get_token(), opts); }, skipped)) {
      continue;
    }
    const std::size_t retried = captured.count("Status server bind failed, retrying error=" + c.error + " addr=" + bind);
    const bool told = captured.count(unusable + c.error + " addr=" + bind) == 1;
    const bool blamed_other = captured.count("Port is held by a non-Zilvane process — exiting 42") == 1;
    switch (c.outcome) {
      case Outcome::serves:
        EXPECT_EQ(code, -1);
        EXPECT_EQ(captured.count("Status server listening addr=" + bind), 1u);
        break;
      case Outcome::never:
        EXPECT_EQ(code, CONFIG_ERROR_EXIT_CODE);
        EXPECT_TRUE(told);
        // This text is also the start of the retry warning, so a count of 0 rules out both a retry
        // and a final bind failure.
        EXPECT_EQ(captured.count("Status server bind failed"), 0u);
        break;
      case Outcome::missing:
        EXPECT_EQ(code, CONFIG_ERROR_EXIT_CODE);
        // Three attempts give two retry warnings, since nothing follows the last one.
        EXPECT_EQ(retried, attempts - 1u);
        EXPECT_TRUE(told);
        EXPECT_FALSE(blamed_other);
        break;
      case Outcome::held:
        EXPECT_EQ(code, RESTART_EXIT_CODE);
        EXPECT_EQ(retried, attempts - 1u);
        EXPECT_TRUE(blamed_other);
        // A port that is merely busy must not be reported as a fault of the configured address.
        EXPECT_EQ(captured.count(unusable), 0u);
        break;
    }
    if (c.outcome != Outcome::serves) {
      EXPECT_EQ(captured.count("Status server listening"), 0u);
    }
  }
  // Comes after the loop so that the other rows are still checked. A failure recorded earlier
  // still fails the test despite the skip.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A port in use is no reason to refuse, because the running daemon may be the one that holds it.
// An address this machine lacks is refused at once here, while at start it is tried again.
TEST(BindCheck, TheWriteTakesWhatTheNextStartServesFrom) {
  Holder holder(std::nullopt);  // the port of a running daemon, or of anyone
  struct Case {
    std::string bind;
    std::string kept;   // the file's own status_bind
    std::string error;  // empty: taken
    bool unprivileged = false;
  };
  std::string skipped;
  const Case cases[] = {
      {"127.0.0.1:8420", "", ""},
      {"[::ffff:0.0.0.0]:8420", "", ""},
      {holder.addr(), holder.addr(), ""},
      {holder.addr(), "", ""},
      {"0.0.0.0:" + holder.addr().substr(10), "", ""},
      {"127.0.0.1:80", "", "Permission denied (os error 13)", true},
      {"node.example:8420", "node.example:8420", ""},  // kept as a hand-written file has it
      {"node.example:8420", "node.example:8421", "the host must be an IP address or localhost"},
      {"127.1:8420", "127.1:8420", "an IPv4 address must be written as four decimal numbers"},
      {"224.0.0.1:8420", "", "a multicast address: no client can connect to it"},
      {"127.0.0.1:0", "127.0.0.1:0", "port 0 lets the system pick another port at each start"},
      {"192.0.2.1:8420", "", "this machine has no such address: Cannot assign requested address (os error 99)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind + " kept " + c.kept);
    Status checked;
    if (!run_as(c.unprivileged, c.bind, [&] { checked = check_bind_text(c.bind, c.kept); }, skipped)) continue;
    // An accepted text compares as an empty string, so a wrong acceptance and a wrong refusal both
    // show in the failure message.
    EXPECT_EQ(checked.ok() ? std::string() : checked.error().message(), c.error);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Makes this thread (and the threads it starts) read `hosts` as its
// /etc/hosts, in a mount namespace of its own. The error's text when it
// cannot.
std::optional<std::string> read_hosts_as(const std::filesystem::path& hosts) {
  // The new namespace stays with the thread for the rest of its life, so this belongs on a thread
  // made for the purpose.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + std::strerror(errno);
  // The tree is made private first. With shared mounts, as many systems have them, the hosts file
  // would otherwise be replaced for the whole machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("cannot mount a hosts file: ") + std::strerror(errno);
  }
  return std::nullopt;
}

TEST(BindAtStart, ANameIsServedOnEveryAddressItStandsFor) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no ::1";
  // A name as stock desktops have localhost: ::1 first.
  test::TempDir dir;
  test::write_file(dir / "hosts", "::1 both.test\n127.0.0.1 both.test\n");
  // set_up gets its value on both paths before the server blocks, because the test thread waits on
  // it to choose between going on and skipping.
  const auto serve = [&](const std::string& bind, StatusServerOptions opts, std::stop_token stop,
                         std::promise<std::optional<std::string>>& set_up) {
    if (auto why = read_hosts_as(dir / "hosts")) {
      set_up.set_value(why);
      return;
    }
    set_up.set_value(std::nullopt);
    auto state = make_app_state("config.toml", "n", "h", "");
    run_status_server(bind, state, stop, std::move(opts));
  };

  SCOPED_TRACE("served on both addresses: the window calls 127.0.0.1");
  const std::string port = std::to_string(test::free_loopback_port());
  StatusServerOptions opts;
  int code = -1;
  opts.exit = [&](int c, const auto& say_why) {
    say_why();
    code = c;
  };
  std::promise<void> listening;
  opts.on_listening = [&] { listening.set_value(); };
  std::promise<std::optional<std::string>> set_up;
  std::jthread t([&](std::stop_token st) { serve("both.test:" + port, opts, st, set_up); });
  if (auto why = set_up.get_future().get()) GTEST_SKIP() << *why;
  ASSERT_EQ(listening.get_future().wait_for(30s), std::future_status::ready);
  // Uses literal addresses because both.test resolves only in the server thread's mount namespace,
  // not on this thread.
  for (const std::string& at : {"127.0.0.1:" + port, "[::1]:" + port}) {
    EXPECT_EQ(test::http_get("http://" + at + "/status").status, 200) << at;
  }
  t.request_stop();
  t.join();
  EXPECT_EQ(code, -1);

  SCOPED_TRACE("its IPv4 address held by another program: not served from ::1 alone");
  Holder holder(std::nullopt);
  const std::string held_port = holder.addr().substr(holder.addr().find(':') + 1);
  CapturedLog captured;
  StatusServerOptions held_opts;
  held_opts.bind_attempts = 2;
  held_opts.backoff = [](unsigned) { return 1ms; };
  held_opts.probe_timeout = 300ms;
  held_opts.exit = [&](int c, const auto& say_why) {
    say_why();
    code = c;
  };
  std::stop_source stop;
  held_opts.on_listening = [&] { stop.request_stop(); };  // from ::1 alone: a failure, ended
  std::promise<std::optional<std::string>> held_set_up;
  // Joined at once, so the captured log and code are complete when they are checked.
  std::thread([&] { serve("both.test:" + held_port, held_opts, stop.get_token(), held_set_up); }).join();
  EXPECT_EQ(code, RESTART_EXIT_CODE);
  EXPECT_EQ(captured.count("Status server listening"), 0u);
  EXPECT_EQ(captured.count("Port is held by a non-Zilvane process — exiting 42"), 1u);
}

}  // namespace
}  // namespace zilvane
