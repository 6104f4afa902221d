// The local interface's routes over real HTTP on loopback, served in this
// process with replaceable device services.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/syscall.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <cstring>
#include <cstddef>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "bounds.hpp"
#include "config/config.hpp"
#include "local_interface/local_access.hpp"
#include "local_interface/request_bodies.hpp"
#include "local_interface/status_routes.hpp"
#include "support/budget_hold.hpp"
#include "support/gnss_support.hpp"
#include "support/local_http.hpp"
#include "support/log_lines.hpp"
#include "support/owner_keys.hpp"
#include "support/route_testing.hpp"
#include "support/test_env.hpp"
#include "zilvane_common.hpp"

namespace zilvane {
namespace {

using namespace std::chrono_literals;
using test::HttpCall;
using test::http_get;
using test::local_http;
using test::raw_http;
using test::RouteServer;
using test::ScriptedCaster;

const char* const kJson = "Content-Type: application/json";

// Sends the JSON content type unless the caller gives its own headers; these replace the default
// rather than adding to it, so an empty list sends none.
test::HttpReply post(const RouteServer& s, const std::string& path, const std::string& body,
                     std::vector<std::string> headers = {kJson}) {
  return local_http({"POST", s.url(path), std::move(headers), body});
}

// The object around the arrays counts as a level too. With 126 arrays the body is 127 levels deep
// and is read; with 127 it is 128 deep and is refused.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- request bodies ----------------------------------------------------------

TEST(RequestBodies, StatusAndTextPerBody) {
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state);
  const std::string k415 = "Expected request with `Content-Type: application/json`";
  const std::string k400 = "Failed to parse the request body as JSON: ";
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string text;  // exact body, or prefix when `prefix`
    bool prefix;
  };
  // The rows follow the order in which a body is judged: a wrong type gives 415, text that is not
  // JSON gives 400, and JSON of the wrong shape gives 422. Positions count from 1: the valid
  // object has 16 characters, so the x after it is reported at column 17. A missing member is
  // reported at the closing brace, column 2 for "{}". An array stands for the members in order, so
  // one element too many is a 400, as trailing text is.
  const std::vector<Case> cases = {
      {"no content type", "/network-support", {}, R"({"enabled":true})", 415, k415, false},
      {"text/plain", "/network-support", {"Content-Type: text/plain"}, R"({"enabled":true})", 415, k415, false},
      {"json with a control char", "/network-support", {"Content-Type: application/json\x01"}, "{}", 415, k415,
       false},
      {"charset and capitals", "/network-support", {"Content-Type: APPLICATION/JSON; charset=UTF-8"},
       R"({"enabled":true})", 200, R"({"message":"Network support enabled"})", false},
      {"+json suffix", "/network-support", {"Content-Type: application/vnd.x+json"}, R"({"enabled":false})", 200,
       R"({"message":"Network support disabled"})", false},
      {"empty body", "/network-support", {kJson}, "", 400, k400 + "EOF while parsing a value at line 1 column 0",
       false},
      {"syntax", "/network-support", {kJson}, R"({"enabled":tru})", 400, k400, true},
      {"trailing line feed", "/network-support", {kJson}, "{\"enabled\":true}\n", 200,
       R"({"message":"Network support enabled"})", false},
      {"trailing character", "/network-support", {kJson}, R"({"enabled":true}x)", 400,
       k400 + "trailing characters at line 1 column 17", false},
      {"missing member", "/rtk-config", {kJson}, "{}", 422, k422 + "missing field `enabled` at line 1 column 2",
       false},
      {"capital key", "/network-support", {kJson}, R"({"Enabled":true})", 422,
       k422 + "missing field `enabled` at line 1 column 16", false},
      {"null for required", "/rtk-config", {kJson}, R"({"enabled":null})", 422, k422 + "enabled: ", true},
      {"duplicate member", "/network-support", {kJson}, R"({"enabled":true,"enabled":false})", 422,
       k422 + "duplicate field `enabled`", true},
      {"port 70000", "/rtk/test", {kJson}, R"({"port":70000})", 422, k422 + "port: ", true},
      {"port -1", "/rtk/test", {kJson}, R"({"port":-1})", 422, k422 + "port: ", true},
      {"port 2101.5", "/rtk/test", {kJson}, R"({"port":2101.5})", 422, k422 + "port: ", true},
      {"port as text", "/rtk/test", {kJson}, R"({"port":"2101"})", 422, k422 + "port: ", true},
      {"port null is absent", "/rtk/test", {kJson}, R"({"port":null})", 400,
       R"({"ok":false,"error":"Missing caster_url"})", false},
      {"index 1.0", "/sdr/test", {kJson}, R"({"index":1.0})", 422, k422 + "index: ", true},
      {"index -1", "/sdr/test", {kJson}, R"({"index":-1})", 422, k422 + "index: ", true},
      {"top-level string", "/sdr/test", {kJson}, R"("x")", 422, k422 + "invalid type: string \"x\", expected struct SdrTestRequest", true},
      {"one-element array", "/network-support", {kJson}, "[true]", 200, R"({"message":"Network support enabled"})",
       false},
      {"empty array", "/network-support", {kJson}, "[]", 422, k422 + "invalid length 0", true},
      {"array too long", "/network-support", {kJson}, "[true,false]", 400, k400, true},
      {"empty array for the caster test", "/rtk/test", {kJson}, "[]", 400,
       R"({"ok":false,"error":"Missing caster_url"})", false},
      {"unknown keys skipped", "/network-support", {kJson}, R"({"x":{"y":[1,{"z":null}]},"enabled":true})", 200,
       R"({"message":"Network support enabled"})", false},
      {"depth 127 read", "/network-support", {kJson}, R"({"enabled":true,"x":)" + nested_arrays(126) + "}", 200,
       R"({"message":"Network support enabled"})", false},
      {"depth 128 refused", "/network-support", {kJson}, R"({"enabled":true,"x":)" + nested_arrays(127) + "}",
       400, k400 + "x", true},
      {"config without api", "/config/write", {kJson}, R"({"node":{}})", 422, k422, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(server, c.path, c.body, c.headers);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.text);
    }
    // Refusals from reading the body are plain text. Replies that begin with a brace come from the
    // route itself, such as the missing caster address, and are left out of this check.
    if (c.status == 400 || c.status == 415 || c.status == 422) {
      if (!c.text.starts_with("{")) {
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      }
    }
  }
}

TEST(RequestBodies, SizeLimitWithLengthAndChunked) {
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state);
  // A valid body padded with spaces to an exact size.
  const auto padded = [](std::size_t size) {
    // Blanks after the object are valid JSON, so the size alone decides the outcome. The requested
    // size must be at least the object's 16 characters, since the subtraction is unsigned and
    // would wrap.
    std::string b = R"({"enabled":true})";
    b.append(size - b.size(), ' ');
    return b;
  };
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";

  auto at_limit = post(server, "/network-support", padded(bounds::kDaemonRequestBodyBytes));
  EXPECT_EQ(at_limit.status, 200);
  auto over = post(server, "/network-support", padded(bounds::kDaemonRequestBodyBytes + 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, too_long);

  // The same body is sent in pieces without an announced length, so the limit can only be noticed
  // while the bytes are counted. Each piece has its size in hexadecimal in front, 10000 for a full
  // one of 65536 bytes, and a piece of size zero ends the body.
  const auto chunked = [&](std::size_t size) {
    const std::string body = padded(size);
    std::string req = "POST /network-support HTTP/1.1\r\nHost: " + server.addr() +
                      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t i = 0; i < body.size(); i += 65536) {
      const std::string part = body.substr(i, 65536);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", part.size());
      req += len + part + "\r\n";
    }
    return req + "0\r\n\r\n";
  };
  auto chunked_ok = raw_http(server.port(), chunked(bounds::kDaemonRequestBodyBytes));
  EXPECT_EQ(chunked_ok.status, 200) << chunked_ok.head;
  auto chunked_over = raw_http(server.port(), chunked(bounds::kDaemonRequestBodyBytes + 1));
  EXPECT_EQ(chunked_over.status, 413) << chunked_over.head;
  EXPECT_EQ(chunked_over.body, too_long);

  // A huge announced length is refused before any of it is sent.
  auto announced = raw_http(server.port(), "POST /config/write HTTP/1.1\r\nHost: " + server.addr() +
                                               "\r\nContent-Type: application/json\r\nContent-Length: 99999999999\r\n\r\n{");
  EXPECT_EQ(announced.status, 413);
  // The wrong type is refused before the body is read, whatever its size.
  auto unread = raw_http(server.port(), "POST /config/write HTTP/1.1\r\nHost: " + server.addr() +
                                            "\r\nContent-Type: text/plain\r\nContent-Length: 99999999999\r\n\r\n{");
  EXPECT_EQ(unread.status, 415);

  // The server is still there and the switches unchanged by refused bodies.
  state->status->write([](DaemonStatus& s) { s.network_support_enabled = false; });
  // The accepted bodies above have switched network support on. It is set to false first, so that
  // the refused request would be seen if it took effect.
  post(server, "/network-support", "{\"enabled\":true}", {"Content-Type: text/plain"});
  EXPECT_FALSE(state->status->snapshot().network_support_enabled);
}

// ---- read-only replies -------------------------------------------------------

TEST(GpsAndRtkReplies, FreshAndFilledRecords) {
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  // Without a receiver the values that were never measured are null, while the counts and the fix
  // quality are 0. The text is compared whole, so the order of the members is fixed too.
  EXPECT_EQ(gps_status_json(*state),
            R"({"detected":false,"port":null,"device_name":null,"fix_quality":0,"satellites":0,"hdop":null,)"
            R"("latitude":null,"longitude":null,"altitude_m":null,"speed_knots":null,"lat_error_m":null,)"
            R"("lon_error_m":null,"last_fix":null,"accuracy_history":[]})");
  EXPECT_EQ(rtk_status_json(*state),
            R"({"enabled":false,"connected":false,"provider":null,"messages_received":0,"last_correction":null})");

  state->status->write([](DaemonStatus& s) {
    s.gps_detected = true;
    s.gps_port = "/dev/ttyACM0";
    s.gps_device_name = "u-blox GNSS receiver";
    s.gps_fix_quality = 4;
    s.gps_satellites = 17;
    s.gps_hdop = 0.9f;
    s.gps_latitude = 52.5;
    s.gps_longitude = 13.0;
    s.gps_altitude_m = 34.25;
    s.gps_speed_knots = 0.1f;
    s.gps_lat_error_m = 0.02f;
    s.gps_last_fix = "2025-03-01T12:00:05.500+00:00";
    // The history has 180 points from 1000 to 1000 + 179 * 10 = 2790, and only the first has the
    // large hdop. The checks on the beginning and the end of the reply therefore show that all of
    // the points are sent in their order.
    for (int i = 0; i < 180; ++i) s.accuracy_history.push_back({1000 + i * 10, i == 0 ? 999.9f : 0.7f, 4, 0.5f, {}});
    s.rtk_enabled = true;
    s.rtk_connected = true;
    s.rtk_provider = "Local \"base\"";
    s.rtk_messages_received = 12;
    s.rtk_last_correction = std::chrono::system_clock::time_point(std::chrono::seconds(1740830405));
  });
  const std::string gps = gps_status_json(*state);
  // The 32-bit values appear as they were entered. Widened to a double first, 0.9 would print as
  // 0.8999999761581421, so the number has to be written from the float itself.
  EXPECT_TRUE(gps.starts_with(R"({"detected":true,"port":"/dev/ttyACM0","device_name":"u-blox GNSS receiver",)"
                              R"("fix_quality":4,"satellites":17,"hdop":0.9,"latitude":52.5,"longitude":13.0,)"
                              R"("altitude_m":34.25,"speed_knots":0.1,"lat_error_m":0.02,"lon_error_m":null,)"
                              R"("last_fix":"2025-03-01T12:00:05.500+00:00","accuracy_history":[)"
                              R"({"timestamp":1000,"hdop":999.9,"fix_quality":4,"lat_error_m":0.5,"lon_error_m":null},)"))
      << gps;
  EXPECT_TRUE(gps.ends_with(R"({"timestamp":2790,"hdop":0.7,"fix_quality":4,"lat_error_m":0.5,"lon_error_m":null}]})"));
  EXPECT_EQ(rtk_status_json(*state),
            R"({"enabled":true,"connected":true,"provider":"Local \"base\"","messages_received":12,)"
            R"("last_correction":"2025-03-01T12:00:05+00:00"})");

  // The three replies agree with "/status" over HTTP.
  RouteServer server(state);
  // The replies are parsed here, because the routes name and order the same values differently.
  // Reading them one after the other works since nothing changes the record in between.
  const auto status = nlohmann::json::parse(local_http({"GET", server.url("/status")}).body);
  const auto g = nlohmann::json::parse(local_http({"GET", server.url("/gps/status")}).body);
  const auto r = nlohmann::json::parse(local_http({"GET", server.url("/rtk/status")}).body);
  EXPECT_EQ(status["gps_detected"], g["detected"]);
  EXPECT_EQ(status["gps_fix_quality"], g["fix_quality"]);
  EXPECT_EQ(status["gps_hdop"], g["hdop"]);
  EXPECT_EQ(status["rtk_enabled"], r["enabled"]);
  EXPECT_EQ(status["rtk_connected"], r["connected"]);
  EXPECT_EQ(status["rtk_provider"], r["provider"]);
  EXPECT_EQ(status["rtk_messages_received"], r["messages_received"]);
  EXPECT_EQ(status["rtk_last_correction"], r["last_correction"]);
}

TEST(Dashboard, ServedAsOneHtmlDocument) {
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state);
  const auto r = local_http({"GET", server.url("/")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>"));
  // Nothing from elsewhere, and no way for a value to become markup.
  EXPECT_EQ(r.body.find("http://"), std::string::npos);
  EXPECT_EQ(r.body.find("https://"), std::string::npos);
  EXPECT_EQ(r.body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(r.body.find(" src="), std::string::npos);
}

// ---- switches ----------------------------------------------------------------

TEST(Switches, ScannerAndNetworkSupport) {
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state);
  test::LogLines logs;
  struct Case {
    const char* path;
    std::string body;
    std::string message;
    bool scanning;
    bool network;
  };
  // The rows build on one another, as they share one daemon: each lists both switches as they
  // stand after its request. The start and stop routes ignore the body, so even text that is not
  // JSON stops the scanner, and a start with enabled set to false still starts it.
  const Case cases[] = {
      {"/scanner/stop", "", "Scanner stopped", false, false},
      {"/scanner/stop", "garbage", "Scanner stopped", false, false},
      {"/scanner/start", "{\"enabled\":false}", "Scanner started", true, false},
      {"/scanner/start", "", "Scanner started", true, false},
      {"/network-support", R"({"enabled":true})", "Network support enabled", true, true},
      {"/network-support", R"({"enabled":false})", "Network support disabled", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // The rows without a body send no content type either, so the scanner routes must not demand
    // one.
    const auto r = c.body.empty() ? local_http({"POST", server.url(c.path)}) : post(server, c.path, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message_response_json(c.message));
    const auto s = nlohmann::json::parse(local_http({"GET", server.url("/status")}).body);
    EXPECT_EQ(s["scanning_enabled"], c.scanning);
    EXPECT_EQ(s["network_support_enabled"], c.network);
  }
  // Two rows start the scanner and two change network support. A start that finds the scanner
  // already running is logged like the first.
  EXPECT_EQ(logs.count("Scanner enabled via HTTP request"), 2u);
  EXPECT_EQ(logs.count("Network support toggled via HTTP"), 2u);
}

// ---- RTK settings push ---------------------------------------------------------

TEST(RtkConfig, PushesChangeOnlyWhatTheyCarry) {
  NtripConfig from_file;
  from_file.caster_url = "file.example";
  from_file.mountpoint = "FILE";
  from_file.username = "u";
  from_file.password = "p";
  from_file.serial_port = "/dev/ttyUSB0";

  struct Case {
    const char* name;
    const char* body;
    const char* message;
    bool enabled;
    std::optional<std::string> provider;
    std::optional<NtripConfig> ntrip;
    bool connected;
  };
  // A push with a usable caster replaces the whole section: the user, the password and the serial
  // port from the file are gone, and the missing port becomes 2101.
  NtripConfig pushed;
  pushed.caster_url = "rtk2go.com";
  pushed.port = 2101;
  pushed.mountpoint = "M1";
  NtripConfig pushed_port0 = pushed;
  // A port of 0 that was given is kept as 0 and does not turn into the default. In the same way an
  // empty password stays an empty text and is not treated as absent.
  pushed_port0.port = 0;
  pushed_port0.username = "me";
  pushed_port0.password = "";

  // The caster settings are replaced only when both the address and the mountpoint are usable;
  // otherwise the ones from the file stay. The provider is stored whenever it is given, even when
  // empty, and stays "old" when it is not. Switching off also clears the connected flag, and
  // switching on leaves it as it was.
  const std::vector<Case> cases = {
      {"off alone", R"({"enabled":false})", "RTK disabled", false, "old", from_file, false},
      {"on without caster", R"({"enabled":true})", "RTK enabled", true, "old", from_file, true},
      {"usable caster, no port", R"({"enabled":true,"provider":"rtk2go","caster_url":"rtk2go.com","mountpoint":"M1"})",
       "RTK enabled", true, "rtk2go", pushed, true},
      {"port 0 and credentials",
       R"({"enabled":true,"caster_url":"rtk2go.com","port":0,"mountpoint":"M1","username":"me","password":""})",
       "RTK enabled", true, "old", pushed_port0, true},
      {"empty caster keeps settings", R"({"enabled":true,"provider":"","caster_url":"","mountpoint":"M1"})",
       "RTK enabled", true, "", from_file, true},
      {"missing mountpoint keeps settings", R"({"enabled":false,"caster_url":"x.example"})", "RTK disabled", false,
       "old", from_file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
    // The record is set up as a running daemon with settings from its file would have it, so that
    // what a push leaves alone can be told from what it clears.
    state->status->write([&](DaemonStatus& s) {
      s.rtk_provider = "old";
      s.ntrip_config = from_file;
      s.rtk_connected = true;
    });
    RouteServer server(state);
    const auto r = post(server, "/rtk-config", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message_response_json(c.message));
    const DaemonStatus s = state->status->snapshot();
    EXPECT_EQ(s.rtk_enabled, c.enabled);
    EXPECT_EQ(s.rtk_provider, c.provider);
    EXPECT_EQ(s.ntrip_config, c.ntrip);
    EXPECT_EQ(s.rtk_connected, c.connected);
  }
}

// ---- caster test ------------------------------------------------------------------

TEST(RtkTest, AgainstScriptedCasters) {
  // The limits are shortened so that the silent caster ends after about 1.5 seconds. The reply's
  // text does not follow the limit, which is why it still speaks of 20 s.
  RouteServices services;
  services.rtk_test_limit = 1500ms;
  services.rtk_connect_limit = 1000ms;
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state, services);

  struct Case {
    const char* name;
    ScriptedCaster::Script script;
    std::string extra;  // more members of the request body
    std::string reply;
  };
  const std::string l255(255, 'A');
  // The fixed part has 13 characters, so 242 more make a status line of exactly 255. That is the
  // longest one accepted, and the row with one more character is refused as too long.
  const std::string ok255 = "HTTP/1.1 200 " + std::string(255 - 13, 'x');
  // A line counts as complete only with carriage return and line feed: the row that ends in a line
  // feed alone is still being read when the caster closes, and gives the same early end as no text
  // at all. A source table is an error although it carries a 200, because it means that the
  // mountpoint was not served.
  const std::vector<Case> cases = {
      {"ICY", {"ICY 200 OK\r\n\r\nrtcm"}, "", R"({"ok":true,"status_line":"ICY 200 OK"})"},
      {"HTTP 200", {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n"}, "",
       R"({"ok":true,"status_line":"HTTP/1.1 200 OK"})"},
      {"401", {"HTTP/1.0 401 Unauthorized\r\n\r\n"}, "",
       R"({"ok":false,"error":"NTRIP caster returned status 401: HTTP/1.0 401 Unauthorized"})"},
      {"sourcetable", {"SOURCETABLE 200 OK\r\n"}, "",
       R"({"ok":false,"error":"Invalid status line: SOURCETABLE 200 OK"})"},
      {"early close", {""}, "", R"({"ok":false,"error":"Read error: early eof"})"},
      {"close inside the line", {"ICY 200 OK\n"}, "", R"({"ok":false,"error":"Read error: early eof"})"},
      {"255-byte line", {ok255 + "\r\n"}, "", R"({"ok":true,"status_line":")" + ok255 + "\"}"},
      {"256-byte line", {ok255 + "y\r\n"}, "", R"({"ok":false,"error":"Status line too long"})"},
      {"silence", {"", true}, "", R"x({"ok":false,"error":"Connection timeout (>20s)"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCaster caster(c.script);
    const std::string body = R"({"caster_url":"127.0.0.1","port":)" + std::to_string(caster.port()) +
                             R"(,"mountpoint":"MP")" + c.extra + "}";
    const auto r = post(server, "/rtk/test", body);
    // The HTTP status is 200 even when the caster refused or fell silent: the test itself was
    // carried out, and its result is in the ok member.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST(RtkTest, RequestTextCredentialsAndRefusals) {
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state);
  ScriptedCaster caster({"ICY 200 OK\r\n"});
  const std::string port = std::to_string(caster.port());
  struct Case {
    const char* name;
    std::string members;
    const char* auth;  // expected Authorization line, "" for none
  };
  // Credentials are sent when there is a user name and the password is present, even if it is
  // empty. A missing password or an empty user name leaves the header out altogether, so the
  // caster sees an anonymous request.
  const Case cases[] = {
      {"user and password", R"("username":"user","password":"pass")", "Authorization: Basic dXNlcjpwYXNz\r\n"},
      {"empty password counts", R"("username":"user","password":"")", "Authorization: Basic dXNlcjo=\r\n"},
      {"no password", R"("username":"user")", ""},
      {"empty user", R"("username":"","password":"pass")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(server, "/rtk/test",
                        R"({"caster_url":"127.0.0.1","port":)" + port + R"(,"mountpoint":"MP",)" + c.members + "}");
    EXPECT_EQ(r.body, R"({"ok":true,"status_line":"ICY 200 OK"})");
    // The whole request is compared byte for byte, including the order of the headers, and the
    // optional Authorization line has its own place before the last header.
    const std::string expected = "GET /MP HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                 "\r\nUser-Agent: NTRIP ZilvaneDaemon/1.0\r\nNtrip-Version: Ntrip/2.0\r\n" + c.auth +
                                 "Connection: close\r\n\r\n";
    EXPECT_EQ(caster.last_request(), expected);
  }

  // The counter is taken after the accepted tests. That it has not moved after the refusals shows
  // that each of them was decided before a connection was opened.
  const int before = caster.connections();
  struct Refusal {
    std::string body;
    long status;
    std::string reply;
  };
  // These values are copied into the text of the request. A line break in one of them would end
  // its line and start a header or even a second request, so control characters are refused in the
  // address, the mountpoint and the user name. When several members are missing, the address is
  // the one named.
  const Refusal refusals[] = {
      {"{}", 400, R"({"ok":false,"error":"Missing caster_url"})"},
      {R"({"caster_url":"","mountpoint":""})", 400, R"({"ok":false,"error":"Missing caster_url"})"},
      {R"({"caster_url":"127.0.0.1"})", 400, R"({"ok":false,"error":"Missing mountpoint"})"},
      {R"({"caster_url":"127.0.0.1\r\nX-Injected: 1","mountpoint":"MP","port":)" + port + "}", 400,
       R"({"ok":false,"error":"Invalid caster_url: contains a control character"})"},
      {R"({"caster_url":"127.0.0.1","mountpoint":"MP HTTP/1.1\r\n\r\nGET /other","port":)" + port + "}", 400,
       R"({"ok":false,"error":"Invalid mountpoint: contains a control character"})"},
      {R"({"caster_url":"127.0.0.1","mountpoint":"MP","username":"a\nb","password":"p","port":)" + port + "}",
       400, R"({"ok":false,"error":"Invalid username: contains a control character"})"},
      {R"({"caster_url":"rover:s3cret-pw@127.0.0.1","mountpoint":"MP","port":)" + port + "}", 400,
       R"({"ok":false,"error":"Invalid caster_url: contains '@'"})"},
  };
  test::LogLines logs;
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    const auto r = post(server, "/rtk/test", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(caster.connections(), before);
  EXPECT_EQ(logs.count("s3cret-pw"), 0u);  // user-info never reaches the log

  // Connection failures: a closed port and a scheme in front of the host.
  const auto closed = post(server, "/rtk/test",
                           R"({"caster_url":"127.0.0.1","mountpoint":"MP","port":)" +
                               std::to_string(test::free_loopback_port()) + "}");
  EXPECT_TRUE(closed.body.starts_with(R"({"ok":false,"error":"Connection failed: )")) << closed.body;
  // The address is taken as a plain host name. With a scheme in front it is not taken apart, and
  // the attempt ends as a failed connection rather than as a refusal with 400.
  const auto scheme = post(server, "/rtk/test", R"({"caster_url":"http://127.0.0.1","mountpoint":"MP","port":1})");
  EXPECT_TRUE(scheme.body.starts_with(R"({"ok":false,"error":"Connection failed: )")) << scheme.body;
}

TEST(RtkTest, SlowCasterTestsDoNotHoldUpStatus) {
  RouteServices services;
  services.rtk_test_limit = 2s;
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state, services);
  ScriptedCaster silent({"", true});
  std::vector<std::future<test::HttpReply>> tests;
  // Twelve tests are started against a caster that accepts and then says nothing, so each one
  // occupies the daemon until its limit of two seconds has passed.
  for (int i = 0; i < 12; ++i) {
    tests.push_back(std::async(std::launch::async, [&] {
      HttpCall c{"POST", server.url("/rtk/test"), {kJson},
                 R"({"caster_url":"127.0.0.1","mountpoint":"M","port":)" + std::to_string(silent.port()) + "}"};
      // The client waits much longer than one test takes, so that tests that have to queue for
      // their turn still get their answer.
      c.timeout = 20s;
      return local_http(c);
    }));
  }
  // The status is asked for only once at least eight tests are known to hang; the loop gives them
  // about two seconds to connect. Asking earlier could succeed simply because nothing was waiting
  // yet.
  for (int i = 0; i < 100 && silent.connections() < 8; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(silent.connections(), 8);
  // The desktop's poll has a 5-s limit; the status reply must not queue
  // behind the hanging tests.
  HttpCall status{"GET", server.url("/status")};
  status.timeout = 2s;
  const auto r = local_http(status);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  // Each of the tests ends with the timeout reply, so none was dropped in favour of the status
  // request.
  for (auto& t : tests) EXPECT_EQ(t.get().body, R"x({"ok":false,"error":"Connection timeout (>20s)"})x");
}

TEST(RtkTest, AgainstRtklibCaster) {
  // Installed by scripts/install-deps (RTKLIB's str2str as an NTRIP caster).
  ASSERT_TRUE(test::have_program("str2str")) << "rtklib is not installed";
  test::TempDir dir;
  // The caster needs one port for its input and one for its clients. A free port is only looked up
  // and not reserved, so the second lookup may return the same one and is repeated until they
  // differ.
  const std::uint16_t in = test::free_loopback_port();
  std::uint16_t out = test::free_loopback_port();
  while (out == in) out = test::free_loopback_port();
  test::ChildProcess caster({"str2str", "-in", "tcpsvr://:" + std::to_string(in), "-out",
                             "ntripc://zuser:zpass@:" + std::to_string(out) + "/ZMNT"},
                            dir / "str2str.log");
  // The program takes a moment to start, so the port is tried with short connections until one is
  // accepted. Only then can a failed test be blamed on the credentials.
  const auto listening = [](std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  ASSERT_TRUE(test::wait_until([&] { return listening(out); }))
      << test::read_file(dir / "str2str.log");

  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state);
  struct Case {
    const char* name;
    std::string members;
    bool ok;
  };
  const Case cases[] = {
      {"right credentials", R"("mountpoint":"ZMNT","username":"zuser","password":"zpass")", true},
      {"wrong password", R"("mountpoint":"ZMNT","username":"zuser","password":"nope")", false},
      {"no credentials", R"("mountpoint":"ZMNT")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(server, "/rtk/test",
                        R"({"caster_url":"127.0.0.1","port":)" + std::to_string(out) + "," + c.members + "}");
    EXPECT_EQ(r.status, 200);
    const auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["ok"], c.ok) << r.body;
    if (c.ok) {
      // Casters begin this line with ICY or with an HTTP version. Only the end is checked, so the
      // test does not depend on which one the installed program uses.
      EXPECT_TRUE(reply["status_line"].get<std::string>().ends_with("200 OK")) << r.body;
    } else {
      EXPECT_TRUE(reply["error"].get<std::string>().starts_with("NTRIP caster returned status 401: ")) << r.body;
    }
  }
}

// ---- configuration write ------------------------------------------------------------

std::string config_body(const std::string& node_id, const std::string& key = "new-key") {
  // The arguments are pasted into the JSON text without escaping, so they must not contain quotes
  // or backslashes. An empty node id is sent as an empty text, which the write route treats as
  // none given.
  return R"({"api":{"url":"https://api.example","key":")" + key + R"("},)"
         R"("node":{"id":")" + node_id + R"(","hardware_type":"tier1_rtlsdr","label":"Roof",)"
         R"("location":{"latitude":52.5,"longitude":13.4,"altitude_m":34.0}},)"
         R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"127.0.0.1:8420"},)"
         R"("sdr":{"sample_rate":2048000,"gain":-1}})";
}

// Its key differs from the one that config_body() posts by default, so a test can tell from the
// key alone which of the two is in the file or in use.
Config stored_config(const std::string& node_id) {
  Config c = default_daemon_config();
  c.api.key = "old-key";
  c.node.id = node_id;
  return c;
}

TEST(ConfigWrite, NodeIdCarryOver) {
  struct Case {
    const char* name;
    std::string posted;
    std::optional<std::string> on_disk;   // node id of the existing file
    std::optional<std::string> identity;  // node id of the identity file
    std::string written;
    bool preserved_event;
  };
  // A posted id is used as it is, placeholder or not. When it is empty, the id in the old file is
  // carried over unless it is empty or begins with "placeholder-"; then the identity file is
  // asked, and without one the id stays empty. The match is exact: "placeholder" without the
  // hyphen and "Placeholder-x" are ordinary ids. The log entry appears only when an id was carried
  // over.
  const std::vector<Case> cases = {
      {"posted id wins", "node-posted", "node-old", "node-ident", "node-posted", false},
      {"posted placeholder kept", "placeholder-1234", "node-old", "node-ident", "placeholder-1234", false},
      {"old file's id", "", "node-old", "node-ident", "node-old", true},
      {"placeholder on disk, identity file", "", "placeholder-abc", "node-ident", "node-ident", true},
      {"11-byte 'placeholder' carried", "", "placeholder", std::nullopt, "placeholder", true},
      {"capital Placeholder- carried", "", "Placeholder-x", std::nullopt, "Placeholder-x", true},
      {"nothing anywhere", "", std::nullopt, std::nullopt, "", false},
      {"empty id on disk, no identity", "", "", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "sub" / "config.toml";
    // In the rows without a file the folder is missing as well, so the write has to create it.
    if (c.on_disk) {
      std::filesystem::create_directories(path.parent_path());
      ASSERT_TRUE(save_config(stored_config(*c.on_disk), path));
    }
    int identity_reads = 0;
    RouteServices services;
    // The lookup is given the path of the configuration and not that of the identity file. The
    // counter shows below that it is not consulted when the post already has an id.
    services.find_identity = [&](const std::filesystem::path& p) -> std::optional<NodeIdentity> {
      EXPECT_EQ(p, path);
      ++identity_reads;
      if (!c.identity) return std::nullopt;
      NodeIdentity id;
      id.node_id = *c.identity;
      return id;
    };
    auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
    // Both messages are set beforehand, as a start with a bad key and no file leaves them, so the
    // checks below show that a successful write clears them.
    state->status->write([](DaemonStatus& s) {
      s.auth_error = AUTH_ERROR_TEXT;
      s.config_error = std::string("Config load failed: no such file | ") + kKeyNotConfigured;
    });
    test::LogLines logs;
    RouteServer server(state, services);
    const auto r = post(server, "/config/write", config_body(c.posted));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"Config written"})");
    auto written = load_config(path);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->node.id, c.written);
    EXPECT_EQ(written->api.key, "new-key");
    EXPECT_EQ(logs.count("Preserving existing node identity through config write"), c.preserved_event ? 1u : 0u);
    if (!c.posted.empty()) {
      EXPECT_EQ(identity_reads, 0);
    }
    EXPECT_EQ(state->api_key->get(), "new-key");
    EXPECT_FALSE(state->status->snapshot().auth_error.has_value());
    // The start-up's problem was the file now replaced.
    EXPECT_FALSE(state->status->snapshot().config_error.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The permissions matter in both situations: for the file that is replaced and for the one
    // that is created new.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(ConfigWrite, AWrittenConfigurationReportsItsOwnProblems) {
  test::TempDir dir;
  auto state = make_app_state(dir / "config.toml", "n", "tier1_rtlsdr", "old-key");
  state->status->write([](DaemonStatus& s) { s.config_error = "Config load failed: no such file"; });
  RouteServer server(state);
  auto body = nlohmann::json::parse(config_body("node-x"));
  // The template key is stored without complaint, as the write succeeds; it is reported in the
  // status afterwards. The old message about the missing file must be replaced by it and not kept
  // beside it.
  body["api"]["key"] = "YOUR_API_KEY_HERE";
  ASSERT_EQ(post(server, "/config/write", body.dump()).status, 200);
  // The same text a start with this file reports.
  EXPECT_EQ(state->status->snapshot().config_error,
            std::optional<std::string>(
                std::string("Validation failed: api.key: not configured — run 'zilvane-daemon --setup' to configure | ") +
                kKeyNotConfigured));
}

// What the handlers build shares one budget: a write that finds it taken by
// requests in flight is refused as busy, and nothing is written.
TEST(ConfigWrite, AWriteThatFindsNoRoomIsRefusedAsBusy) {
  test::TempDir dir;
  const auto path = dir / "config.toml";
  auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
  RouteServer server(state);
  {
    // The hold takes the full budget of the handlers, which leaves nothing for this request. It is
    // given back at the end of the block.
    test::BudgetHold others(bounds::kDaemonHandlerBytes);
    const auto r = post(server, "/config/write", config_body("node-a"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "The daemon is busy with other requests; try again in a moment");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(state->api_key->get(), "old-key");
  }
  // Zero means that the refused write returned whatever it had taken before it gave up. A share
  // left behind here would make later requests fail as busy. The check is repeated after the write
  // that succeeds.
  EXPECT_EQ(handler_budget().taken(), 0u);
  const auto r = post(server, "/config/write", config_body("node-a"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(handler_budget().taken(), 0u);
}

// The owner's file, as written by hand: comments, its own layout, a table
// the daemon does not read. What the window posts is the record read from it
// with one value changed.
constexpr std::string_view kHandWritten =
    "# The roof node. Keep this comment.\n"
    "[api]\n"
    "url = \"https://api.example\"\n"
    "key = \"old-key\"   # rotated every spring\n"
    "\n"
    "[node]\n"
    "id = \"node-1\"\n"
    "hardware_type = \"tier1_rtlsdr\"\n"
    "label = \"Roof\"\n"
    "location = { latitude = 52.5, longitude = 13.4, altitude_m = 34.0 }\n"
    "\n"
    "[daemon]\n"
    "# set by hand after the Dashboard's advice\n"
    "status_bind = \"127.0.0.1:8420\"\n"
    "heartbeat_interval_secs = 15\n"
    "submit_interval_secs = 30\n"
    "\n"
    "[sdr]\n"
    "sample_rate = 2_048_000\n"
    "gain = -1\n"
    "\n"
    "[mast]\n"
    "height_m = 12.5 # measured\n";

// Only the first occurrence is replaced. A text that is not found is reported as a failure, since
// the function would otherwise return its input and the test would then expect an unchanged file.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(ConfigWrite, OnlyTheValuesThePostChangesChangeInTheFile) {
  using nlohmann::json;
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;  // the file afterwards
    std::string file = {};  // the file before, when not kHandWritten
  };
  // The expected file is the old text with just the changed part replaced, so comments, blank
  // lines, the digit separators and the order of the keys have to survive. A new key at the top
  // level goes in front of the first table, because in TOML a key after a table's header would
  // belong to that table.
  const Case cases[] = {
      {"a key rotation", [](json& b) { b["api"]["key"] = "rotated-key"; },
       replaced(kHandWritten, "\"old-key\"", "\"rotated-key\"")},
      {"a value in an inline table", [](json& b) { b["node"]["location"]["latitude"] = 48.25; },
       replaced(kHandWritten, "latitude = 52.5", "latitude = 48.25")},
      {"a key the file did not have", [](json& b) { b["region"] = "FR"; },
       replaced(kHandWritten, "[api]\n", "region = \"FR\"\n\n[api]\n")},
      {"nothing changed", [](json&) {}, std::string(kHandWritten)},
      // A table written to gets the values it left to the reader's
      // defaults, after its last value; the next table's comment stays.
      {"a table written to is completed", [](json& b) { b["sdr"]["gain"] = 20; },
       replaced(kHandWritten, "gain = -1\n",
                "gain = 20\ncenter_frequency = 100000000\ndbm_offset = -30.0\nmax_tuner_mhz = 1766\n")},
      // The key goes; its comment stays.
      {"a key the record no longer has", [](json& b) { b.erase("region"); },
       replaced(kHandWritten, "[api]\n", "# for now\n[api]\n"), replaced(kHandWritten, "[api]\n", "region = \"FR\" # for now\n[api]\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "config.toml";
    // A row without a file of its own starts from the hand-written one.
    test::write_file(path, c.file.empty() ? std::string(kHandWritten) : c.file);
    auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
    RouteServer server(state);
    // The id and the key passed here are those in the hand-written file, so before the row's
    // change the post holds the values that the file already has. What differs afterwards comes
    // from that change alone.
    auto body = json::parse(config_body("node-1", "old-key"));
    c.change(body);
    const auto r = post(server, "/config/write", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(test::read_file(path), c.expected);
  }
}

// A change the daemon cannot make in the file's text: the file is written
// whole only when that loses nothing the owner wrote; else it is left as it
// is and the reply says why.
TEST(ConfigWrite, AFileThatCannotBeChangedInPlaceIsWrittenWholeOnlyWhenNothingIsLost) {
  using nlohmann::json;
  // The new band makes the scanning plan hold a list of tables, which is the kind of value that
  // cannot be changed within the existing text.
  const auto new_sweep_band = [](json& b) {
    b["scanning"]["lte"]["sweep_bands"] = json::array({{{"start", 700000000}, {"end", 720000000}, {"step", 1000000}}});
  };
  // Reading the hand-written file and printing the record gives the same settings in the daemon's
  // own layout. A file in that form has no text of the owner's to lose, so it may be written
  // whole.
  const auto daemon_form = [] {
    Config c = *config_from_toml(kHandWritten);
    return *config_file_text(c);
  };
  // The comments are cut line by line, which works because each # in this text starts a comment
  // and each line ends in a line feed. In the line with the key, the blanks before the # go too. A
  // line that is only a comment is dropped, while empty lines without one are kept.
  std::string without_comments;
  for (std::size_t at = 0; at < kHandWritten.size();) {
    const std::size_t nl = kHandWritten.find('\n', at);
    std::string line(kHandWritten.substr(at, nl - at));
    at = nl + 1;
    if (const auto hash = line.find('#'); hash != std::string::npos) {
      line.erase(line.find_last_not_of(' ', hash - (hash > 0)) + 1);
      if (line.empty() || hash == 0) continue;
    }
    without_comments += line + "\n";
  }
  ASSERT_EQ(without_comments.find('#'), std::string::npos);
  struct Case {
    const char* name;
    std::string file;
    std::function<void(json&)> change;
    bool written;
    std::string reason;  // the refusal says
  };
  // What decides is whether the owner's text holds comments: the same new band is refused for the
  // commented file and written for the one without. A # inside a quoted value is not a comment and
  // does not block the write. A file that cannot be parsed is left alone, since nobody could say
  // what would be lost, while a blank one has nothing to lose.
  const Case cases[] = {
      {"does not read", "# half an edit\n[api\nkey = \"old-key\"\n", [](json&) {}, false, "it does not read: "},
      {"empty", " \n", [](json&) {}, true, ""},
      {"a list of tables, in the owner's text", std::string(kHandWritten), new_sweep_band, false,
       "`scanning.lte.sweep_bands` is a list of tables, which is not changed in place"},
      {"a list of tables, in the daemon's own form", daemon_form(), new_sweep_band, true, ""},
      // Every key is kept in the daemon's form; only the layout goes.
      {"a list of tables, in a file without comments", without_comments, new_sweep_band, true, ""},
      {"a list of tables, a # in a string", replaced(without_comments, "old-key", "old#key"), new_sweep_band, true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "config.toml";
    test::write_file(path, c.file);
    auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
    RouteServer server(state);
    auto body = json::parse(config_body("node-1", "rotated-key"));
    c.change(body);
    const auto r = post(server, "/config/write", body.dump());
    if (c.written) {
      EXPECT_EQ(r.status, 200) << r.body;
      auto loaded = load_config(path);
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->api.key, "rotated-key");
      EXPECT_EQ(state->api_key->get(), "rotated-key");
      // Writing the file whole may change its layout but not drop a table the daemon does not
      // read, so the mast table must be the same before and after. Where the old file had none,
      // the new one has none either.
      EXPECT_EQ(test::toml_at(toml::parse_file(path.string()), "mast"), test::toml_at(toml::parse(c.file), "mast"));
      continue;
    }
    EXPECT_EQ(r.status, 500);
    const auto message = json::parse(r.body)["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("Failed to write config: config.toml was left as it is: " + c.reason)) << message;
    EXPECT_EQ(test::read_file(path), c.file);
    // The key in use changes only together with the file. After a refused write the daemon goes on
    // with the key that the file still holds.
    EXPECT_EQ(state->api_key->get(), "old-key");
  }
}

TEST(ConfigWrite, RefusedOrFailedWritesChangeNothing) {
  test::TempDir dir;
  const auto path = dir / "config.toml";
  ASSERT_TRUE(save_config(stored_config("node-old"), path));
  const std::string before = test::read_file(path);
  auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
  state->status->write([](DaemonStatus& s) { s.auth_error = AUTH_ERROR_TEXT; });
  RouteServer server(state);

  // The member is removed from the parsed body, so that the rest of the post is valid and only the
  // missing section can be the reason for the refusal.
  auto no_api = nlohmann::json::parse(config_body(""));
  no_api.erase("api");
  const auto refused = post(server, "/config/write", no_api.dump());
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.body.find("missing field `api`") != std::string::npos) << refused.body;
  EXPECT_EQ(test::read_file(path), before);

  // The configuration's folder is a regular file: the write fails.
  test::write_file(dir / "blocker", "x");
  // A regular file stands where the folder should be, so creating the folder fails. Unlike a
  // folder without write permission, this also fails for root, and the test gives the same result
  // for either user.
  auto blocked = make_app_state(dir / "blocker" / "config.toml", "n", "tier1_rtlsdr", "old-key");
  blocked->status->write([](DaemonStatus& s) { s.auth_error = AUTH_ERROR_TEXT; });
  RouteServer server2(blocked);
  const auto failed = post(server2, "/config/write", config_body("node-x"));
  EXPECT_EQ(failed.status, 500);
  const auto message = nlohmann::json::parse(failed.body)["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("Failed to write config: Failed to create config directory " +
                                  (dir / "blocker").string() + ": "))
      << message;
  // Neither the key in use nor the earlier error may change before the file is on disk. Otherwise
  // the status would report a repaired key that is lost at the next start.
  EXPECT_EQ(blocked->api_key->get(), "old-key");
  EXPECT_TRUE(blocked->status->snapshot().auth_error.has_value());
}

using test::toml_at;
using test::toml_value;

TEST(ConfigWrite, KeysTheRecordDoesNotHoldAreWrittenWhereTheyStood) {
  struct Case {
    const char* name;
    nlohmann::json::json_pointer at;  // where the body carries the key
    nlohmann::json value;
    const char* path;      // the key in the written file
    std::string expected;  // its value as TOML
  };
  using Ptr = nlohmann::json::json_pointer;
  // The rows place an unknown key at different depths, and in each the written file must hold it
  // in the same place. TOML has no null, so such a member is dropped while its neighbours stay.
  // The object with the single date-time member is the JSON form of a TOML date-time and is
  // written as one, without quotes.
  const Case cases[] = {
      {"top-level table", Ptr("/site"), {{"mast", "north"}, {"height_m", 12.5}, {"tags", {1, "two", true}}}, "site",
       R"({ mast = "north", height_m = 12.5, tags = [1, "two", true] })"},
      {"top-level date-time", Ptr("/installed"), {{"$__toml_private_datetime", "2026-11-02T09:00:00Z"}}, "installed",
       "2026-11-02T09:00:00Z"},
      {"in a section", Ptr("/node/serial"), "RX-7", "node/serial", R"("RX-7")"},
      {"in a nested section", Ptr("/node/location/datum"), "WGS84", "node/location/datum", R"("WGS84")"},
      {"a key needing quotes", Ptr("/sdr/tuner type"), "R820T", "sdr/tuner type", R"("R820T")"},
      {"in the scanning plans", Ptr("/scanning/lte/note"), "roof", "scanning/lte/note", R"("roof")"},
      {"in a sweep band", Ptr("/scanning/lte/sweep_bands"), {{{"start", 1}, {"end", 2}, {"step", 1}, {"band", 20}}},
       "scanning/lte/sweep_bands/0/band", "20"},
      {"in the NTRIP section", Ptr("/ntrip"), {{"caster_url", "c.example"}, {"mountpoint", "M"}, {"mode", "vrs"}},
       "ntrip/mode", R"("vrs")"},
      {"a null member is left out", Ptr("/gps"), {{"antenna", {{"type", "patch"}, {"gain", nullptr}}}},
       "gps/antenna", R"({ type = "patch" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "config.toml";
    auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
    RouteServer server(state);
    auto body = nlohmann::json::parse(config_body("node-x"));
    body[c.at] = c.value;
    ASSERT_EQ(post(server, "/config/write", body.dump()).status, 200);
    const toml::table written = toml::parse_file(path.string());
    // The values are compared after parsing, so it does not matter whether a table is written
    // inline or under its own header.
    EXPECT_EQ(toml_at(written, c.path), toml_value(c.expected)) << test::read_file(path);
    // The daemon still reads its own file.
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->node.id, "node-x");
  }
}

// A key the record does not hold, given twice in one object, stands where
// it was first given with the value it was given last, at any depth.
TEST(ConfigWrite, AKeyGivenTwiceKeepsTheValueGivenLast) {
  // The first row gives k as 1 and later as 2, with j between them, and the file must hold 2. A
  // null given last removes the key, even though an earlier value could have been written.
  // Likewise an earlier value that TOML cannot hold does no harm when a later one replaces it.
  const struct {
    const char* name;
    std::string members;  // added to the body's top level
    const char* path;
    std::optional<std::string> expected;  // nothing: the key is left out
  } cases[] = {
      {"at the top", R"("k":1,"j":0,"k":2)", "k", "2"},
      {"inside a kept table", R"("t":{"a":1,"b":2,"a":3})", "t", "{ a = 3, b = 2 }"},
      {"last given null", R"("k":1,"k":null)", "k", std::nullopt},
      {"a value TOML cannot hold, given again", R"("k":[null],"k":"ok")", "k", R"("ok")"},
      {"a date-time given twice", R"("d":{"$__toml_private_datetime":"x","$__toml_private_datetime":"1979-05-27"})",
       "d", "1979-05-27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "config.toml";
    auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
    RouteServer server(state);
    std::string body = config_body("node-x");
    // The members are inserted as text right after the opening brace. A parsed JSON object holds
    // each key once, so building the body that way would lose the duplicate before it was sent.
    body.insert(1, c.members + ",");
    const auto r = post(server, "/config/write", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const toml::table written = toml::parse_file(path.string());
    if (c.expected) {
      EXPECT_EQ(toml_at(written, c.path), toml_value(*c.expected)) << test::read_file(path);
    } else {
      EXPECT_FALSE(written.contains(c.path)) << test::read_file(path);
    }
  }
}

TEST(ConfigWrite, AKeyTomlCannotHoldIsRefused) {
  struct Case {
    const char* name;
    std::string member;  // added to the body's top level
    std::string reply;
  };
  // Unlike a null member, which is left out, a null inside an array cannot be dropped without
  // shifting the elements after it, so it is refused. The integer is the largest unsigned 64-bit
  // value, while TOML integers end at 9223372036854775807. The message gives the path to the
  // value, with array positions counted from 0.
  const Case cases[] = {
      {"null in an array", R"("x":{"y":[1,null]})", "x.y[1]: invalid type: null, expected a TOML value"},
      {"integer past the signed range", R"("big":18446744073709551615)",
       "big: invalid value: integer `18446744073709551615`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "config.toml";
    ASSERT_TRUE(save_config(stored_config("node-old"), path));
    const std::string before = test::read_file(path);
    auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
    RouteServer server(state);
    std::string body = config_body("node-x");
    // The member goes in front of the closing brace, so the known sections come first and the
    // refusal happens after they have been read.
    body.insert(body.size() - 1, "," + c.member);
    const auto r = post(server, "/config/write", body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: " + c.reply);
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(state->api_key->get(), "old-key");
  }
}

TEST(ConfigWrite, AConfigurationTheDaemonCouldNotStartFromIsRefused) {
  // Each of these was once written, and the next start lost every setting
  // or left the window without its daemon.
  using Ptr = nlohmann::json::json_pointer;
  // The text alone is as long as the whole file may be, so together with the other settings the
  // file is over the limit. The request itself is still accepted and judged by the file it would
  // produce.
  const std::string big(1024 * 1024, 'x');
  struct Case {
    const char* name;
    Ptr at;
    nlohmann::json value;
    std::string reply;  // after "Failed to deserialize the JSON body into the target type: "; {N} a size
  };
  const nlohmann::json commented = {{"$__toml_private_datetime", "1979-05-27 # "}};
  // A date-time is written without quotes, so text after it would become part of the file: a
  // comment would swallow the rest of its line, and a second value would make the file unreadable.
  // A bad bind address would keep the status server from starting. The interval is one more than
  // the largest TOML integer.
  const Case cases[] = {
      {"date-time with a comment, in a table", Ptr("/site"), {{"installed", commented}},
       R"(site.installed: invalid value: string "1979-05-27 # ", expected a TOML date-time)"},
      {"date-time with a comment, in an array", Ptr("/site"), {{"visits", {commented}}},
       R"(site.visits[0]: invalid value: string "1979-05-27 # ", expected a TOML date-time)"},
      {"date-time with a second value", Ptr("/installed"), {{"$__toml_private_datetime", "1979-05-27 07:32:00 1"}},
       R"(installed: invalid value: string "1979-05-27 07:32:00 1", expected a TOML date-time)"},
      {"a key of 1 MiB", Ptr("/notes"), big,
       "the file would be {N} bytes, larger than the limit of 1048576 bytes"},
      {"status_bind with a table after it", Ptr("/daemon/status_bind"), "127.0.0.1:8420\"\n[x]\n",
       R"(daemon.status_bind: "127.0.0.1:8420\"\n[x]\n" is not an address the status server can bind: invalid port value)"},
      {"status_bind without a port", Ptr("/daemon/status_bind"), "127.0.0.1",
       R"(daemon.status_bind: "127.0.0.1" is not an address the status server can bind: invalid socket address: missing port)"},
      {"status_bind with IPv6 out of brackets", Ptr("/daemon/status_bind"), "::1:8420",
       R"(daemon.status_bind: "::1:8420" is not an address the status server can bind: invalid host name)"},
      {"status_bind with a space in the host", Ptr("/daemon/status_bind"), "local host:8420",
       R"(daemon.status_bind: "local host:8420" is not an address the status server can bind: invalid host name)"},
      {"interval past the TOML range", Ptr("/daemon/heartbeat_interval_secs"), 9223372036854775808ULL,
       "daemon.heartbeat_interval_secs: out-of-range value for u64 type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "config.toml";
    ASSERT_TRUE(save_config(stored_config("node-old"), path));
    const std::string before = test::read_file(path);
    auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
    state->status->write([](DaemonStatus& s) { s.auth_error = AUTH_ERROR_TEXT; });
    RouteServer server(state);
    auto body = nlohmann::json::parse(config_body(""));
    body[c.at] = c.value;
    const auto r = post(server, "/config/write", body.dump());
    EXPECT_EQ(r.status, 422);
    std::string want = "Failed to deserialize the JSON body into the target type: " + c.reply;
    // The size depends on the other settings, so it is taken from the reply. Both texts are the
    // same up to the marker, and its position therefore finds the number in the reply. The digits
    // are checked against the limit and then put into the expected text, so that the rest can be
    // compared exactly.
    if (const auto n = want.find("{N}"); n != std::string::npos) {
      // The size of the text that was not written: more than the limit.
      ASSERT_GT(r.body.size(), n) << r.body;
      const auto digits = r.body.find_first_not_of("0123456789", n);
      ASSERT_NE(digits, n) << r.body;
      ASSERT_NE(digits, std::string::npos) << r.body;
      EXPECT_GT(std::stoull(r.body.substr(n, digits - n)), 1048576u);
      want.replace(n, 3, r.body.substr(n, digits - n));
    }
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(state->api_key->get(), "old-key");
    // A refused write leaves the earlier error in the status, because the key that caused it is
    // still the one in use.
    EXPECT_TRUE(state->status->snapshot().auth_error.has_value());
  }
}

TEST(ConfigWrite, AHandWrittenHostNameBindIsKeptThroughAKeyRotation) {
  // The window posts the file's own bind back with a new key; a name is
  // refused only when it is a new one.
  using Ptr = nlohmann::json::json_pointer;
  struct Case {
    const char* posted;
    int status;
  };
  // The first row posts the name that is already in the file and is accepted. The second posts a
  // different name and is refused, although both have the same form.
  const Case cases[] = {{"node.example:8420", 200}, {"other.example:8420", 422}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    test::TempDir dir;
    const auto path = dir / "config.toml";
    Config stored = stored_config("node-old");
    stored.daemon.status_bind = "node.example:8420";
    ASSERT_TRUE(save_config(stored, path));
    auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
    RouteServer server(state);
    auto body = nlohmann::json::parse(config_body("node-old"));
    body[Ptr("/daemon/status_bind")] = c.posted;
    const auto r = post(server, "/config/write", body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(state->api_key->get(), c.status == 200 ? "new-key" : "old-key");
    // The file keeps its own name in both rows: in the first because it was posted unchanged, in
    // the second because nothing was written.
    EXPECT_EQ(load_config(path)->daemon.status_bind, "node.example:8420");
  }
}

TEST(ConfigWrite, SoundValuesNearThoseLimitsAreWrittenAndReadBack) {
  using Ptr = nlohmann::json::json_pointer;
  auto body = nlohmann::json::parse(config_body("node-x"));
  body[Ptr("/daemon/status_bind")] = "[::1]:8420";
  // This is the largest TOML integer, one below the value that the previous limits refuse.
  body[Ptr("/daemon/heartbeat_interval_secs")] = 9223372036854775807ULL;
  // A date-time with a space for the T is written in the form the daemon
  // reads it back in.
  body[Ptr("/site")] = {{"installed", {{"$__toml_private_datetime", "1979-05-27 07:32:00"}}},
                        {"visits", {{{"$__toml_private_datetime", "1979-05-27T00:32:00.5-07:00"}}}}};
  // The text stays 2048 bytes below the limit of 1 MiB, which leaves enough room for the other
  // settings. Together with the refused text of a full MiB it pins the limit from both sides.
  body[Ptr("/notes")] = std::string(1024 * 1024 - 2048, 'x');
  test::TempDir dir;
  const auto path = dir / "config.toml";
  auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
  RouteServer server(state);
  const auto r = post(server, "/config/write", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto loaded = load_config(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->daemon.status_bind, "[::1]:8420");
  EXPECT_EQ(loaded->daemon.heartbeat_interval_secs, 9223372036854775807ULL);
  const toml::table written = toml::parse_file(path.string());
  EXPECT_EQ(toml_at(written, "site"),
            toml_value("{ installed = 1979-05-27T07:32:00, visits = [1979-05-27T00:32:00.5-07:00] }"));
  EXPECT_EQ(written["notes"].value_or(std::string()).size(), 1024u * 1024u - 2048u);
  EXPECT_EQ(state->api_key->get(), "new-key");
}

TEST(ConfigWrite, ConcurrentWritesLeaveOneWholeFile) {
  test::TempDir dir;
  const auto path = dir / "config.toml";
  auto state = make_app_state(path, "n", "tier1_rtlsdr", "old-key");
  RouteServer server(state);
  std::vector<std::future<long>> writes;
  for (int i = 0; i < 20; ++i) {
    // The number is copied into the task while the rest is captured by reference, because the loop
    // has moved on by the time the task runs.
    writes.push_back(std::async(std::launch::async, [&, i] {
      return post(server, "/config/write", config_body("node-" + std::to_string(i), "key-" + std::to_string(i)))
          .status;
    }));
  }
  // All of the writes have been answered before the file is read. Each of them succeeds, so writes
  // that arrive together wait for one another and are not turned away.
  for (auto& w : writes) EXPECT_EQ(w.get(), 200);
  auto written = load_config(path);
  ASSERT_TRUE(written) << written.error().message();
  const std::string id = written->node.id;
  ASSERT_TRUE(id.starts_with("node-"));
  // The first five characters are "node-", and what remains is the number of the write that came
  // last. The id and the key must carry the same number: a file mixed from two writes would have
  // two different ones. Which number it is does not matter.
  const std::string n = id.substr(5);
  EXPECT_EQ(written->api.key, "key-" + n);
  // The key cell holds the key of the file that was written last.
  EXPECT_EQ(state->api_key->get(), "key-" + n);
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // A temporary file left over by one of the writes would be counted here as a second entry.
  EXPECT_EQ(entries, 1u);
}

// ---- SDR and serial-port routes --------------------------------------------------------

TEST(SdrRoutes, ListTestAndSerialPorts) {
  sdr::SdrUsbDevice v4{0, "0BDA", "2832", "RTL2832U V4", "00000001", 1, 4};
  sdr::SdrUsbDevice v3{1, "0BDA", "2838", "RTL2832U V3", std::nullopt, 3, 12};
  // The device services are plain functions that refer to these two variables. The test can thus
  // switch the listing to failure between two requests and see which indexes were really tried.
  bool list_fails = false;
  std::vector<std::uint32_t> tested;
  RouteServices services;
  services.list_sdr_devices = [&]() -> Result<std::vector<sdr::SdrUsbDevice>> {
    if (list_fails) return Error("Access denied (insufficient permissions)");
    return std::vector<sdr::SdrUsbDevice>{v4, v3};
  };
  services.test_sdr_device = [&](std::uint32_t index) -> Result<bool> {
    tested.push_back(index);
    if (index == 7) return Error("driver check failed");
    return index == 1;
  };
  // The ids are given in hexadecimal here and appear as decimal numbers in the reply: 0x1546 is
  // 5446 and 0x01a8 is 424. The second port has no USB details, and its missing values are sent as
  // null and not left out.
  gps::SerialPortRecord usb{"/dev/ttyACM0", "usb", 0x1546, 0x01a8, "u-blox AG", "u-blox GNSS receiver", std::nullopt};
  gps::SerialPortRecord plain{"/dev/ttyS0", "unknown", {}, {}, {}, {}, {}};
  services.serial_ports = [&] { return std::vector<gps::SerialPortRecord>{usb, plain}; };

  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state, services);

  auto listed = local_http({"GET", server.url("/sdr/list")});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"([{"index":0,"vendor_id":"0BDA","product_id":"2832","product_name":"RTL2832U V4","serial":"00000001",)"
            R"("bus":1,"address":4},{"index":1,"vendor_id":"0BDA","product_id":"2838","product_name":"RTL2832U V3",)"
            R"("serial":null,"bus":3,"address":12}])");
  list_fails = true;
  auto failed = local_http({"GET", server.url("/sdr/list")});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"x({"message":"Enumeration failed: Access denied (insufficient permissions)"})x");

  struct Case {
    const char* name;
    bool scanning;
    bool connected;
    std::uint64_t count;
    std::uint32_t index;
    long status;
    std::string reply;
    bool opens;  // whether the dongle test runs
  };
  // A dongle the daemon holds is not opened a second time: with one device connected, index 0 is
  // reported as opened from the record alone. While scanning is on, other indexes are answered
  // with false and without a try. Only an idle daemon runs the test for them, and an error from it
  // gives 400, whereas a dongle that is not there is an ordinary false.
  const std::vector<Case> cases = {
      {"scanning, held index", true, true, 1, 0, 200, R"({"index":0,"opened":true})", false},
      {"scanning, other index", true, true, 1, 1, 200, R"({"index":1,"opened":false})", false},
      {"scanning, no SDR", true, false, 0, 0, 200, R"({"index":0,"opened":false})", false},
      {"idle, daemon holds it", false, true, 1, 0, 200, R"({"index":0,"opened":true})", false},
      {"idle, opens", false, true, 1, 1, 200, R"({"index":1,"opened":true})", true},
      {"idle, missing dongle", false, false, 0, 4, 200, R"({"index":4,"opened":false})", true},
      {"idle, test fails", false, false, 0, 7, 400, R"({"message":"SDR test failed: driver check failed"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->scanning_enabled->store(c.scanning);
    state->status->write([&](DaemonStatus& s) {
      s.sdr_connected = c.connected;
      s.device_count = c.count;
    });
    // The list is emptied for each row, so its length tells whether this one request reached the
    // device.
    tested.clear();
    const auto r = post(server, "/sdr/test", R"({"index":)" + std::to_string(c.index) + "}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(tested.size(), c.opens ? 1u : 0u);
  }
  tested.clear();
  // A body without an index is refused while it is read. It must not fall back to index 0 and open
  // the first dongle.
  EXPECT_EQ(post(server, "/sdr/test", "{}").status, 422);
  EXPECT_TRUE(tested.empty());

  auto ports = local_http({"GET", server.url("/serial/ports")});
  EXPECT_EQ(ports.status, 200);
  EXPECT_EQ(ports.body,
            R"([{"port_name":"/dev/ttyACM0","port_type":"usb","vid":5446,"pid":424,"manufacturer":"u-blox AG",)"
            R"("product":"u-blox GNSS receiver","serial_number":null},{"port_name":"/dev/ttyS0","port_type":"unknown",)"
            R"("vid":null,"pid":null,"manufacturer":null,"product":null,"serial_number":null}])");
}

// Readers of the serial-port listing that come while one is being made
// share it: eight at once cause one listing, all get its answer, and a
// reader after it gets the same answer until it is no longer fresh.
// Any caller can ask for a listing that fails, as often as it likes: the
// log gets a few of its warnings and then their count, and a line the daemon
// writes meanwhile is still there.
TEST(SdrRoutes, AFloodOfFailedListingsWritesAFewWarningsAndTheirCount) {
  test::LogLines logs;
  // At most five lines of one kind are let through per hour, so the window cannot end during the
  // test and start a second count. The earlier limit is put back at the end, because it applies to
  // the tests that follow as well.
  const auto limit_before = log::set_caller_line_limit({5, 1h});
  RouteServices services;
  services.list_sdr_devices = []() -> Result<std::vector<sdr::SdrUsbDevice>> {
    return Error("Access denied (insufficient permissions)");
  };
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state, services);
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(http_get(server.url("/sdr/list")).status, 500);
    // The daemon's own line is written after 151 failed requests, when the five allowed ones have
    // long been used up. It must not fall under the limit for lines that callers cause.
    if (i == kRequests / 2) log::warn(log::get("zilvane_daemon"), "The daemon's own line");
  }
  const std::string warning = "warning zilvane_daemon::status_server: Failed to enumerate SDR devices "
                              "error=Access denied (insufficient permissions)";
  EXPECT_EQ(logs.count(warning), 5u);
  EXPECT_EQ(logs.count("zilvane_daemon: The daemon's own line"), 1u);
  // The number of lines left out is normally reported later. The flush asks for it now: 300
  // requests less the five that were logged make 295.
  log::flush_all();
  EXPECT_EQ(logs.count("warning zilvane_daemon::status_server: Lines that callers caused were left out count=" +
                       std::to_string(kRequests - 5) + " like=Failed to enumerate SDR devices"),
            1u)
      << ::testing::PrintToString(logs.lines());
  log::set_caller_line_limit(limit_before);
}

// The owner's own failures stay in the log whatever another user causes:
// the lines of the users who may change the daemon are counted apart, so a
// stranger's flood of the same failing request leaves none of them out.
TEST(SdrRoutes, AnotherUsersFloodLeavesOutNoneOfTheOwnersLines) {
  if (::geteuid() != 0) ZILVANE_SKIP_UNLESS_CI("needs root, to call as another user");
  test::LogLines logs;
  const auto limit_before = log::set_caller_line_limit({5, 1h});
  RouteServices services;
  services.list_sdr_devices = []() -> Result<std::vector<sdr::SdrUsbDevice>> {
    return Error("Access denied (insufficient permissions)");
  };
  RouteServer server(make_app_state("config.toml", "n", "tier1_rtlsdr", ""), services);
  const std::string get = "GET /sdr/list HTTP/1.1\r\nHost: " + server.addr() + "\r\nConnection: close\r\n\r\n";
  constexpr int kStrangers = 40, kOwners = 8;
  // The change of user applies to the calling thread alone and ends with it. The owner's requests
  // are sent from the test's own thread afterwards, so the two sides do not mix.
  std::thread([&] {
    ::syscall(SYS_setfsuid, 65534);  // this thread's sockets are the stranger's
    for (int i = 0; i < kStrangers; ++i) EXPECT_EQ(raw_http(server.port(), get).status, 500);
  }).join();
  // The owner calls after the stranger has used up its five lines. With a shared count none of
  // these eight requests would be logged.
  for (int i = 0; i < kOwners; ++i) EXPECT_EQ(http_get(server.url("/sdr/list")).status, 500);

  const std::string warning = "warning zilvane_daemon::status_server: Failed to enumerate SDR devices "
                              "error=Access denied (insufficient permissions)";
  EXPECT_EQ(logs.count(warning), 10u) << "five of the stranger's and five of the owner's";
  log::flush_all();
  const std::string left_out = "warning zilvane_daemon::status_server: Lines that callers caused were left out ";
  EXPECT_EQ(logs.count(left_out + "count=" + std::to_string(kStrangers - 5) + " like=Failed to enumerate SDR devices"),
            1u)
      << ::testing::PrintToString(logs.lines());
  // Each side reports its own rest: 40 less 5 is 35 for the stranger, and 8 less 5 is 3 for the
  // owner. The owner's line is marked as such, so the two can be told apart.
  EXPECT_EQ(logs.count(left_out + "count=" + std::to_string(kOwners - 5) +
                       " like=Failed to enumerate SDR devices callers=owner"),
            1u);
  log::set_caller_line_limit(limit_before);
}

TEST(SdrRoutes, ConcurrentSerialPortReadersShareOneListing) {
  std::mutex m;
  std::condition_variable cv;
  int listings = 0;
  bool go = false;
  RouteServices services;
  // Each listing names its port after its own number, so a reply shows which listing it came from.
  // The listing then waits for the test's signal, which keeps it unfinished while the other
  // readers arrive. The signal stays set, so a later listing does not wait.
  services.serial_ports = [&] {
    std::unique_lock l(m);
    const int n = ++listings;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
    return std::vector<gps::SerialPortRecord>{{"/dev/ttyACM" + std::to_string(n), "usb", {}, {}, {}, {}, {}}};
  };
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  RouteServer server(state, services);
  const std::string first = R"([{"port_name":"/dev/ttyACM1","port_type":"usb","vid":null,"pid":null,)"
                            R"("manufacturer":null,"product":null,"serial_number":null}])";

  std::vector<std::future<test::HttpReply>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&] { return local_http({"GET", server.url("/serial/ports")}); }));
  }
  {
    // The first listing has to be under way before the pause below begins. The wait is bounded, so
    // a server that never asks for a listing fails the test.
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return listings >= 1; }));
  }
  // The other readers arrive meanwhile; one that comes after the listing
  // is made still finds it fresh for a while.
  std::this_thread::sleep_for(1s);
  {
    std::lock_guard l(m);
    go = true;
  }
  cv.notify_all();
  for (auto& r : readers) {
    const auto reply = r.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, first);
  }
  // Eight readers caused a single call. The request after it is answered with the first listing as
  // well, which shows that the answer is kept for a while after it was given.
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(local_http({"GET", server.url("/serial/ports")}).body, first);
  EXPECT_EQ(listings, 1);

  // The pause is a little longer than the time for which an answer is shared, so the next request
  // has to cause a second listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(bounds::kDaemonSharedAnswerMs) + 100ms);
  const auto later = local_http({"GET", server.url("/serial/ports")});
  EXPECT_NE(later.body.find("/dev/ttyACM2"), std::string::npos) << later.body;
  EXPECT_EQ(listings, 2);
}

// ---- who may call ------------------------------------------------------------------------

TEST(LocalAccess, HostOriginAndPeer) {
  auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
  // The default options: the desktop page's real origin.
  RouteServer server(state, {}, StatusServerOptions{});
  const std::string page_origin = std::string("Origin: ") + common::kDesktopWebOrigin;
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  // The name and the port in the Host header are checked, so a page that reaches this address
  // under another name is refused even for reads. A port with a leading zero is the same number
  // and is accepted, while one that is 65536 too high must not be cut down to the bound port. A
  // foreign Origin is refused on a change; a read is answered, and only the page's access to the
  // reply is withheld.
  const std::vector<Case> cases = {
      {"foreign Host", "GET", "/status", {"Host: attacker.example:" + port}, 403},
      {"foreign Host, right name wrong port", "GET", "/status", {"Host: 127.0.0.1:1"}, 403},
      {"localhost Host", "GET", "/status", {"Host: localhost:" + port}, 200},
      {"LOCALHOST Host", "GET", "/status", {"Host: LOCALHOST:" + port}, 200},
      {"[::1] Host", "GET", "/status", {"Host: [::1]:" + port}, 200},
      {"port with a leading zero", "GET", "/status", {"Host: 127.0.0.1:0" + port}, 200},
      {"port 65536 past the bound one", "GET", "/status",
       {"Host: 127.0.0.1:" + std::to_string(server.port() + 65536)}, 403},
      {"IPv6 out of brackets", "GET", "/status", {"Host: ::1:" + port}, 403},
      {"foreign Host on a switch", "POST", "/scanner/stop", {"Host: rebind.example:" + port}, 403},
      {"POST, foreign Origin", "POST", "/scanner/stop", {"Origin: http://evil.example"}, 403},
      {"POST, null Origin", "POST", "/scanner/stop", {"Origin: null"}, 403},
      {"POST, no Origin (desktop client)", "POST", "/scanner/stop", {}, 200},
      {"POST, web-view Origin", "POST", "/scanner/start", {page_origin}, 200},
      {"POST, the link scheme is not the page", "POST", "/scanner/stop", {"Origin: zilvane://localhost"}, 403},
      {"POST, page scheme, other host", "POST", "/scanner/stop", {"Origin: zilvane-app://elsewhere"}, 403},
      {"POST, page origin in capitals", "POST", "/scanner/stop", {"Origin: ZILVANE-APP://LOCALHOST"}, 403},
      {"POST, own origin", "POST", "/scanner/start", {"Origin: http://127.0.0.1:" + port}, 200},
      {"GET, foreign Origin is only not granted CORS", "GET", "/status", {"Origin: http://evil.example"}, 200},
      {"preflight, foreign Origin", "OPTIONS", "/rtk/test", {"Origin: http://evil.example"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCall call{c.method, server.url(c.path), c.headers};
    const auto r = local_http(call);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // One accepted stop is followed by accepted starts, the last of them from the daemon's own
  // origin. The scanner is therefore on at the end unless the order of the rows is changed.
  EXPECT_TRUE(state->scanning_enabled->load());

  // A body-carrying POST with a foreign origin changes nothing.
  const auto r = post(server, "/network-support", R"({"enabled":true})", {kJson, "Origin: http://evil.example"});
  // The body and its type are valid here, so the origin alone is the reason for the refusal, and
  // the switch has to stay off.
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(state->status->snapshot().network_support_enabled);

  // The page's own requests: the preflight grants its origin, and the three
  // pushes it makes are admitted.
  const auto pre = local_http({"OPTIONS", server.url("/rtk-config"),
                               {page_origin, "Access-Control-Request-Method: POST",
                                "Access-Control-Request-Headers: content-type"}});
  EXPECT_EQ(pre.status, 200);
  // The reply names this one origin and no wildcard, so a browser grants access to the desktop
  // page only.
  EXPECT_EQ(pre.header("access-control-allow-origin"), common::kDesktopWebOrigin);
  EXPECT_EQ(post(server, "/network-support", R"({"enabled":true})", {kJson, page_origin}).status, 200);
  EXPECT_TRUE(state->status->snapshot().network_support_enabled);
  EXPECT_EQ(post(server, "/rtk-config", R"({"enabled":false})", {kJson, page_origin}).status, 200);
  // The port has no listener, so the test of the caster fails. Its HTTP status is 200 all the
  // same, which shows that the request was admitted.
  const auto test = post(server, "/rtk/test",
                         R"({"caster_url":"127.0.0.1","mountpoint":"MP","port":)" +
                             std::to_string(test::free_loopback_port()) + "}",
                         {kJson, page_origin});
  EXPECT_EQ(test.status, 200) << test.body;
}

// The kernel's tables as a fixture: one connection, as a kernel lists it.
class OneConnection final : public net::SocketTables {
 public:
  std::optional<net::SocketEntry> entry;
  bool unreadable = false;
  // The lookup is a const method, so the list of what was asked must be mutable. It records the
  // caller's address with its port, and the port of the other end.
  mutable std::vector<std::pair<std::string, int>> asked;

  Result<std::optional<net::SocketEntry>> connection(const net::TcpEnd& own, const net::TcpEnd& peer) const override {
    // The question is noted before an answer is chosen, so a lookup that fails is recorded too.
    asked.emplace_back(own.ip + ":" + std::to_string(own.port), peer.port);
    if (unreadable) return Error("no netlink");
    return entry;
  }
  Result<std::vector<net::Listener>> listeners(int) const override { return std::vector<net::Listener>(); }
};

// A loopback connection: a client socket and the server's accepted end.
struct LoopbackConnection {
  // The value -1 means that there is no descriptor. The destructor closes only what is open, which
  // also covers a constructor that gave up early.
  int client = -1;
  int accepted = -1;
  int port = 0;

  LoopbackConnection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    // The port is left at 0, so the kernel chooses a free one at the bind, and getsockname then
    // writes it into the same structure. The connect below uses it from there.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ADD_FAILURE() << "no listener: " << std::strerror(errno);
      if (listener >= 0) ::close(listener);
      return;
    }
    port = ntohs(at.sin_port);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection through the listener's queue, before it is accepted.
    // That is why one thread can connect first and accept afterwards.
    if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ADD_FAILURE() << std::strerror(errno);
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) ADD_FAILURE() << "no connection: " << std::strerror(errno);
    ::close(listener);
  }
  ~LoopbackConnection() {
    if (client >= 0) ::close(client);
    if (accepted >= 0) ::close(accepted);
  }
  // The object owns its two descriptors. A copy would close them a second time, when the numbers
  // may already belong to other sockets.
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // The client resets the connection (closes with a zero linger).
  void reset_by_client() {
    // A linger time of zero makes the close send a reset instead of the normal ending, so the
    // kernel forgets the client's side at once.
    const linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(client);
    // The descriptor is marked as gone, so the destructor does not close it again.
    client = -1;
  }
};

TEST(LocalAccess, TheCallersUserCountsOnlyFromASocketItsProgramHolds) {
  const unsigned daemon_user = 1000, root = 0, config_owner = 1001, stranger = 65534;
  const std::vector<unsigned> allowed{daemon_user, root, config_owner};
  const std::string cannot_tell =
      "The daemon cannot tell who is calling: the caller's socket is closing or no program holds it any more, so "
      "the caller may not change it";
  const std::string refused_stranger =
      "Only the daemon's own user, root or the owner of its config.toml may change the daemon; the caller runs as "
      "uid 65534";
  struct Case {
    const char* name;
    std::optional<net::SocketEntry> entry;
    std::optional<std::string> refusal;
  };
  // What a socket without a file reads as: uid 0 and inode 0 (TIME_WAIT
  // and request entries on every kernel, a closed socket on older ones).
  const auto no_file = [](int state) { return net::SocketEntry{0, 0, state}; };
  // Two things must hold before the uid counts: the socket has an inode, which means a program
  // still holds it, and its state is one a caller waiting for its reply can be in. A row of uid 0
  // and inode 0 would otherwise pass as root. Half-closed sockets are accepted, since a client may
  // stop sending before it reads the answer, whereas LAST_ACK is refused even with a file.
  const std::vector<Case> cases = {
      {"the daemon's user", net::SocketEntry{daemon_user, 4711, TCP_ESTABLISHED}, std::nullopt},
      {"root", net::SocketEntry{root, 4711, TCP_ESTABLISHED}, std::nullopt},
      {"the owner of config.toml", net::SocketEntry{config_owner, 4711, TCP_ESTABLISHED}, std::nullopt},
      {"the owner, shut for sending", net::SocketEntry{config_owner, 4711, TCP_FIN_WAIT2}, std::nullopt},
      {"another user", net::SocketEntry{stranger, 4711, TCP_ESTABLISHED}, refused_stranger},
      {"another user, shut for sending", net::SocketEntry{stranger, 4711, TCP_FIN_WAIT1}, refused_stranger},
      {"no file, established", no_file(TCP_ESTABLISHED), cannot_tell},
      {"no file, FIN_WAIT1", no_file(TCP_FIN_WAIT1), cannot_tell},
      {"no file, FIN_WAIT2", no_file(TCP_FIN_WAIT2), cannot_tell},
      {"no file, TIME_WAIT", no_file(TCP_TIME_WAIT), cannot_tell},
      {"no file, CLOSE", no_file(TCP_CLOSE), cannot_tell},
      {"no file, CLOSE_WAIT", no_file(TCP_CLOSE_WAIT), cannot_tell},
      {"no file, LAST_ACK", no_file(TCP_LAST_ACK), cannot_tell},
      {"no file, CLOSING", no_file(TCP_CLOSING), cannot_tell},
      {"no file, SYN_RECV (a request socket)", no_file(TCP_SYN_RECV), cannot_tell},
      {"closed by a newer kernel's reading: the maker's uid, no file", net::SocketEntry{stranger, 0, TCP_FIN_WAIT1},
       cannot_tell},
      {"a root socket with a file, closing", net::SocketEntry{root, 4711, TCP_LAST_ACK}, cannot_tell},
      {"the connection absent", std::nullopt,
       "The daemon cannot tell who is calling: the caller's connection is not in the kernel's tables, so the "
       "caller may not change it"},
  };
  // The request's own connection is live throughout.
  LoopbackConnection connection;
  // The addresses and ports are made up and reach only the fixture's table, which answers with its
  // one entry whatever it is asked. The descriptor is a real one, because the check also looks at
  // whether that connection is still open.
  HttpRequest req;
  req.remote_addr = "127.0.0.1";
  req.remote_port = 40000;
  req.local_addr = "127.0.0.1";
  req.local_port = 8420;
  req.socket_fd = connection.accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneConnection tables;
    tables.entry = c.entry;
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
      req.method = method;
      const auto refused = check_caller_user(req, tables, allowed);
      // The refusal is reduced to its text, so that a permitted request and a refused one can be
      // compared with the row in one expression.
      EXPECT_EQ(refused ? std::optional(refused->text) : std::nullopt, c.refusal) << method;
    }
    // The caller's own end is the one asked about.
    ASSERT_FALSE(tables.asked.empty());
    // The tables have a row for each end of a loopback connection, and the caller's is the one
    // that carries its user. Asking with the ends swapped would find the daemon's own socket and
    // let everyone through.
    EXPECT_EQ(tables.asked.front(), std::make_pair(std::string("127.0.0.1:40000"), 8420));
    // Reads never need the tables.
    tables.asked.clear();
    for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
      req.method = method;
      EXPECT_FALSE(check_caller_user(req, tables, allowed)) << method;
    }
    // An empty list shows that reads are decided by their method alone, so they still work when
    // the tables cannot be used.
    EXPECT_TRUE(tables.asked.empty());
  }
  SCOPED_TRACE("tables that cannot be read");
  OneConnection tables;
  tables.unreadable = true;
  req.method = "POST";
  const auto refused = check_caller_user(req, tables, allowed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text,
            "The daemon cannot tell who is calling (no netlink), so the caller may not change it; the daemon reads "
            "its callers' users through netlink socket diagnostics: allow it AF_NETLINK sockets (a service unit's "
            "RestrictAddressFamilies= or another seccomp filter may refuse them)");
  // The cause is also returned by itself, apart from the sentence meant for the caller.
  EXPECT_EQ(refused->tables_error, "no netlink");
}

// The share a connection counts against, read at accept: none for the
// users who may change the daemon, the uid for another user's, one share
// for every connection the kernel vouches for no user of, and none at all
// (closed at once) for one whose caller has closed or reset it.
TEST(LocalAccess, AConnectionsShareIsItsCallersUser) {
  const std::vector<unsigned> allowed{1000, 0};
  struct Case {
    const char* name;
    std::optional<net::SocketEntry> entry;
    bool unreadable;
    std::optional<std::uint64_t> share;
    const char* peer = "127.0.0.1";
  };
  // A row of an allowed user has no share and is not limited. A caller missing from the tables is
  // judged by its address: on loopback, also in its IPv6 and mapped forms, it must have been
  // listed, so it has gone. A caller on another machine is never listed and counts as unknown.
  // Unreadable tables give unknown too, because nothing can be concluded from them.
  const Case cases[] = {
      {"the daemon's user", net::SocketEntry{1000, 4711, TCP_ESTABLISHED}, false, std::nullopt},
      {"root", net::SocketEntry{0, 4711, TCP_ESTABLISHED}, false, std::nullopt},
      {"another user", net::SocketEntry{65534, 4711, TCP_ESTABLISHED}, false, 65534},
      {"another user, shut for sending", net::SocketEntry{65534, 4711, TCP_FIN_WAIT2}, false, 65534},
      {"no file: as root on older kernels", net::SocketEntry{0, 0, TCP_FIN_WAIT1}, false, http::kCallerGone},
      {"no file: as its maker on newer ones", net::SocketEntry{1000, 0, TCP_FIN_WAIT1}, false, http::kCallerGone},
      {"no file: TIME_WAIT", net::SocketEntry{0, 0, TCP_TIME_WAIT}, false, http::kCallerGone},
      {"a file, but closing", net::SocketEntry{65534, 4711, TCP_LAST_ACK}, false, http::kCallerGone},
      {"a loopback caller not in the tables (reset)", std::nullopt, false, http::kCallerGone},
      {"an IPv6 loopback caller not in the tables", std::nullopt, false, http::kCallerGone, "::1"},
      {"a mapped loopback caller not in the tables", std::nullopt, false, http::kCallerGone, "::ffff:127.0.0.1"},
      {"another machine's caller (never in the tables)", std::nullopt, false, kUnknownCaller, "192.0.2.7"},
      {"tables that cannot be read", std::nullopt, true, kUnknownCaller},
  };
  for (const auto& c : cases) {
    OneConnection tables;
    tables.entry = c.entry;
    tables.unreadable = c.unreadable;
    EXPECT_EQ(connection_share({c.peer, 40000}, {"127.0.0.1", 8420}, tables, allowed), c.share) << c.name;
  }
}

// The same read from the running kernel's tables, as a caller holds, closes
// or resets its connection.
TEST(LocalAccess, AConnectionWhoseCallerHasGoneHasNoShare) {
  // The text tables in /proc are read in pieces while sockets come and go:
  // a row they lack may only have been missed, and a live caller must not
  // be taken for one that has left. A closed socket is still listed, as
  // the program's no longer.
  struct Case {
    const char* name;
    bool without_netlink;
    std::optional<std::uint64_t> reset;
  };
  const Case cases[] = {
      {"socket diagnostics", false, http::kCallerGone},
      {"the text tables, netlink refused", true, kUnknownCaller},
  };
  const std::vector<unsigned> allowed{::geteuid(), 0};
  // The client's end comes first, as the end whose user is wanted. The port is passed separately
  // because it has to be known after the client's socket has been closed.
  const auto share = [&](const LoopbackConnection& c, int client_port) {
    return connection_share({"127.0.0.1", client_port}, {"127.0.0.1", c.port}, net::kernel_socket_tables(), allowed);
  };
  const auto client_port = [](int fd) {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    return static_cast<int>(ntohs(at.sin_port));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool filtered = true;
    // The filter stays on a thread for the rest of its life, so it is set on a thread that ends
    // with the case. The assertions run inside that thread, because only there does the lookup
    // fall back to the text tables.
    std::thread([&] {
      if (c.without_netlink && !test::refuse_netlink_to_this_thread()) {
        filtered = false;
        return;
      }
      {
        LoopbackConnection conn;
        // The port is read while the socket is open, since a closed descriptor can no longer be
        // asked for it.
        const int port = client_port(conn.client);
        EXPECT_EQ(share(conn, port), std::nullopt) << "held";
        ::shutdown(conn.client, SHUT_WR);
        // The caller has finished sending but still holds its socket to read the reply. It is
        // judged by its user and does not count as gone.
        EXPECT_EQ(share(conn, port), std::nullopt) << "shut for sending, waiting for the reply";
        ::close(std::exchange(conn.client, -1));
        // The kernel still lists the socket while the other end is open, but no program holds it.
        // Both ways of reading the tables can tell that.
        EXPECT_EQ(share(conn, port), http::kCallerGone) << "closed";
      }
      {
        LoopbackConnection conn;
        const int port = client_port(conn.client);
        conn.reset_by_client();
        // After a reset there is no row at all. Socket diagnostics ask for this one connection, so
        // a missing row is an answer; in the text tables it could have been overlooked, and the
        // caller is only unknown.
        EXPECT_EQ(share(conn, port), c.reset) << "reset";
      }
    }).join();
    // The skip is issued here and not inside the thread, because the macro returns from the
    // function it stands in.
    if (!filtered) GTEST_SKIP() << "no seccomp filter here";
  }
}

// Each read of the text tables walks the kernel's whole table of
// connections, however few rows are wanted: connections accepted together
// are read in one, and each is judged as it would be alone (held, closed by
// its caller, reset and so missing from the tables).
TEST(LocalAccess, ConnectionsLookedUpTogetherCostOneReadOfTheTextTables) {
  const std::vector<unsigned> allowed{::geteuid(), 0};
  const auto client_port = [](int fd) {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    return static_cast<int>(ntohs(at.sin_port));
  };
  bool filtered = true;
  std::thread([&] {
    if (!test::refuse_netlink_to_this_thread()) {
      filtered = false;
      return;
    }
    constexpr std::size_t n = 24;
    std::vector<std::unique_ptr<LoopbackConnection>> conns;
    std::vector<net::SocketTables::Ends> ends;
    std::vector<std::optional<std::uint64_t>> expected;
    // The connections are mixed by their number: remainder 1 is closed, 2 is reset, and 0 and 3
    // stay open, which makes 6, 6 and 12 of the 24. Neighbours differ, so a result given to the
    // wrong connection would show.
    for (std::size_t i = 0; i < n; ++i) {
      // The connections can be neither copied nor moved, so the vector holds pointers. They have
      // to live until the lookup, as the open ones are expected to be found open.
      auto& c = *conns.emplace_back(std::make_unique<LoopbackConnection>());
      // The ends are noted before the client is closed or reset, because its port can be read only
      // while it is open.
      ends.push_back({{"127.0.0.1", client_port(c.client)}, {"127.0.0.1", c.port}});
      if (i % 4 == 1) {
        ::close(std::exchange(c.client, -1));
        expected.push_back(http::kCallerGone);
      } else if (i % 4 == 2) {
        c.reset_by_client();
        expected.push_back(kUnknownCaller);
      } else {
        expected.push_back(std::nullopt);
      }
    }
    // The counter covers all reads of the process so far, so only its growth across the lookup is
    // compared.
    const auto reads = net::text_table_reads();
    EXPECT_EQ(connection_shares(ends, net::kernel_socket_tables(), allowed), expected);
    EXPECT_EQ(net::text_table_reads() - reads, 1u) << "reads of the text tables for " << n << " connections";
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter here";
}

// The daemon's threads under a filter that refuses netlink: the callers'
// users are read from /proc instead, and the log says so once at the
// start. With /proc hidden too, every change is refused with what to
// allow, and the log says that once.
TEST(LocalAccess, TablesThatCannotBeReadAreNamedWithWhatToAllow) {
  struct Case {
    const char* name;
    bool hide_proc;
    long status;
    const char* logged;
  };
  const Case cases[] = {
      {"netlink refused: read from /proc", false, 200,
       "The daemon cannot read the kernel's socket tables through netlink; it reads its callers' users from "
       "/proc/net/tcp instead"},
      {"netlink refused, /proc hidden", true, 403,
       "No caller may change the daemon while it cannot read the kernel's socket tables, and every caller counts "
       "as one unknown user; the daemon reads its callers' users through netlink socket diagnostics: allow it "
       "AF_NETLINK sockets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
    test::LogLines logs;
    std::optional<RouteServer> server;
    std::optional<std::string> not_here;
    // Threads started from a filtered thread inherit its filter, so the server is created in here
    // and then works without netlink. The test's own thread stays unfiltered and sends the
    // requests normally.
    std::thread([&] {
      if (c.hide_proc) not_here = test::hide_proc_from_this_thread();
      if (!not_here && !test::refuse_netlink_to_this_thread()) not_here = "no seccomp filter here";
      if (!not_here) server.emplace(state);
    }).join();
    // The preparation may be impossible on this system, and then the reason it gave is shown as
    // the reason for the skip.
    if (not_here) GTEST_SKIP() << *not_here;
    // The change is tried three times, while the log is expected to name the problem once. The
    // message belongs to the start of the server and must not be repeated for each caller.
    for (int i = 0; i < 3; ++i) {
      const auto r = post(*server, "/network-support", R"({"enabled":true})");
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body,
                  "The daemon cannot tell who is calling (cannot read the kernel's socket tables: socket: Address "
                  "family not supported by protocol), so the caller may not change it; the daemon reads its callers' "
                  "users through netlink socket diagnostics: allow it AF_NETLINK sockets (a service unit's "
                  "RestrictAddressFamilies= or another seccomp filter may refuse them)");
      }
    }
    EXPECT_EQ(state->status->snapshot().network_support_enabled, c.status == 200);
    // The status can be read in both rows, since a read does not depend on who is calling.
    EXPECT_EQ(test::http_get(server->url("/status")).status, 200);
    EXPECT_EQ(logs.count(c.logged), 1u);
    server.reset();
  }
}

// A caller that resets its connection after sending a change frees the
// connection's two ends; another program's later connection (the owner's)
// may take the same ends before the request is judged, and the tables then
// answer with that program's live socket. The request's own connection has
// ended: refused, whoever the row names.
TEST(LocalAccess, ARequestIsJudgedByItsOwnConnection) {
  LoopbackConnection connection;
  // After the reset, the accepted end is still an open descriptor, but its connection is over.
  // This is what the check has to notice.
  connection.reset_by_client();
  OneConnection tables;
  // The table answers with a live socket of an allowed user, so a check that relied on the table
  // alone would permit the request.
  tables.entry = net::SocketEntry{1000, 4711, TCP_ESTABLISHED};
  HttpRequest req;
  req.method = "POST";
  req.remote_addr = req.local_addr = "127.0.0.1";
  req.remote_port = 40000;
  req.local_port = connection.port;
  req.socket_fd = connection.accepted;
  const auto refused = check_caller_user(req, tables, {1000, 0});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text,
            "The daemon cannot tell who is calling: the caller's connection has ended, so the caller may not change "
            "it");
  // A request that came by no socket has no connection to vouch for it.
  req.socket_fd = -1;
  EXPECT_TRUE(check_caller_user(req, tables, {1000, 0}));
}

TEST(LocalAccess, LoopbackPeers) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},      {"127.8.9.10", true}, {"::1", true},
                        {"::ffff:127.0.0.1", true}, {"10.0.0.1", false}, {"::ffff:192.168.1.2", false},
                        {"fe80::1", false},         {"", false},          {"128.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_peer(c.addr), c.loopback) << c.addr;
}

// One request sent from `from` to `to`:`port`, read until the server
// closes; the reply's status, 0 when none came.
int status_of_request_from(const char* from, const char* to, std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in own{};
  own.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &own.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, to, &server.sin_addr);
  // A receive that waits longer than ten seconds fails and ends the loop, so a server that never
  // answers leads to a status of 0 or a partial reply and not to a hang.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  // The socket is bound to the wanted source address before it connects, since the kernel would
  // otherwise choose one to suit the destination. The source port stays 0 and is chosen by the
  // kernel. If a step fails, the reply stays empty.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" gives 403.
  // At least 12 characters are needed for the three digits to be complete.
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

TEST(LocalAccess, ABindOnEveryInterfaceLetsTheNetworkReadButNotChange) {
  // A daemon bound to 0.0.0.0 answers every machine on the network. Here
  // the network is 192.0.2.1, an address of a network namespace of the
  // test's own: a caller there reads the status, and its changes are
  // refused, while one on loopback may make them.
  std::string skipped;
  // The new namespace applies to the calling thread and to those it starts, so the other tests
  // keep the normal network. The fixed port 8420 cannot collide with one in use outside, either.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace of its own: ") + std::strerror(errno);
      return;
    }
    // A second address, of no loopback range, on an alias of lo.
    const auto up = test::bring_up_loopback("192.0.2.1");
    // An assertion in here leaves only the thread's function, and the test itself goes on after
    // the join.
    ASSERT_FALSE(up) << *up;

    auto state = make_app_state("config.toml", "n", "tier1_rtlsdr", "");
    // The callback is stored as a copyable function, while a promise cannot be copied. It is
    // therefore held through a shared pointer, which also keeps it alive for as long as the server
    // has the callback.
    auto listening = std::make_shared<std::promise<void>>();
    auto ready = listening->get_future();
    StatusServerOptions options;
    options.on_listening = [listening] { listening->set_value(); };
    // Started from this thread: the server's sockets are in its namespace.
    std::jthread server([state, options](std::stop_token st) { run_status_server("0.0.0.0:8420", state, st, options); });
    // The requests must not start before the server listens. If it does not within ten seconds,
    // the assertion returns, and the server's thread is asked to stop and is joined when it goes
    // out of scope.
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);

    // The Host header names the address the request is sent to, so it passes that check and only
    // the caller's own address decides. The request asks for the connection to be closed, because
    // the reply is read up to its end.
    const auto request = [](const char* method, const char* path, const char* host) {
      return fmt::format("{} {} HTTP/1.1\r\nHost: {}:8420\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                         method, path, host);
    };
    struct Case {
      const char* name;
      const char* from;
      const char* to;
      const char* method;
      const char* path;
      int status;
    };
    // The third row goes to the loopback address but comes from the network's one: what counts is
    // where the caller is, not which address it used. The accepted stop comes last, since the
    // scanner has to be still running for the rows before it to show that they changed nothing.
    const Case cases[] = {
        {"the network reads the status", "192.0.2.1", "192.0.2.1", "GET", "/status", 200},
        {"the network stops the scanner", "192.0.2.1", "192.0.2.1", "POST", "/scanner/stop", 403},
        {"the network, by way of loopback's address", "192.0.2.1", "127.0.0.1", "POST", "/scanner/stop", 403},
        {"loopback stops the scanner", "127.0.0.1", "127.0.0.1", "POST", "/scanner/stop", 200},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(status_of_request_from(c.from, c.to, 8420, request(c.method, c.path, c.to)), c.status);
      // Only the last, from loopback, stopped it.
      EXPECT_EQ(state->scanning_enabled->load(), c.status != 200 || std::string(c.method) == "GET");
    }
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace zilvane
