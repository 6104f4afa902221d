// The daemon commands against the real daemon (simulated dongle) and
// against a scripted stand-in for what the daemon does not do on purpose:
// slow replies, error statuses, HTML and empty bodies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include <future>
#include <mutex>

#include "bounds.hpp"
#include "config/config.hpp"
#include "http_transfer.hpp"
#include "json_value.hpp"
#include "local_service_commands.hpp"
#include "support/commands.hpp"
#include "peer_owner.hpp"
#include "process.hpp"
#include "support/daemon_process.hpp"
#include "support/foreign_listener.hpp"
#include "support/local_http.hpp"
#include "support/stand_in_backend.hpp"
#include "support/test_env.hpp"

namespace zilvane::node {
namespace {

using namespace std::chrono_literals;
using test::call;
using Reply = zilvane::test::StandInBackend::Reply;
using zilvane::test::StandInBackend;

JsonValue json(const std::string& text) { return nlohmann::json::parse(text); }

// How a failed status read starts while a daemon of this user's runs.
std::string not_answering(const std::string& why) { return std::string(kNotAnswering) + " (" + why + "): "; }

// The commands, pointed at a stand-in daemon.
class DaemonCommandsTest : public ::testing::Test {
 protected:
  DaemonCommandsTest() {
    PartnerSettings s;
    s.daemon_base_url = daemon.url();
    install_daemon_commands(dispatcher, s);
  }
  Outcome status() { return call(dispatcher, "get_daemon_status", R"({"port":)" + std::to_string(daemon.port()) + "}"); }

  // One command against one scripted reply. The expected value is the
  // whole reply or error text; a decoding error (its wording is libcurl's
  // and the reader's) is matched by its start.
  struct Case {
    const char* name;
    const char* command;
    const char* path;
    Reply reply;
    bool ok;
    std::string value;
  };
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      daemon.reply(c.path, c.reply);
      const Outcome out = std::string(c.command) == "get_daemon_status" ? status() : call(dispatcher, c.command);
      EXPECT_EQ(out.ok, c.ok) << out.value;
      if (c.value.ends_with(kDecodingError)) {
        EXPECT_TRUE(out.value.starts_with(c.value)) << out.value;
      } else {
        EXPECT_EQ(out.value, c.value);
      }
    }
  }
  static constexpr const char* kDecodingError = "error decoding response body: ";

  StandInBackend daemon{StandInBackend::Certificate::none};
  Dispatcher dispatcher;
};

TEST_F(DaemonCommandsTest, ReadsPassAnyJsonOnWhateverItsStatus) {
  run_cases({
      {"status 500 with JSON", "get_daemon_status", "/status", {500, R"({"error":"busy"})"}, true,
       R"({"error":"busy"})"},
      {"keys written anew in byte order", "get_daemon_status", "/status",
       {200, R"({"b":1,"a":[1.5,{"d":null,"c":"x"}]})"}, true, R"({"a":[1.5,{"c":"x","d":null}],"b":1})"},
      // The stand-in is this user's program on the port: a daemon that runs.
      {"an HTML page", "get_daemon_status", "/status", {200, "<html>hi</html>", "text/html"}, false,
       not_answering("unreadable reply") + "a program of yours listens on port " + std::to_string(daemon.port()) +
           ". " + kDecodingError},
      {"an empty body", "get_rtk_status", "/rtk/status", {200, ""}, false, kDecodingError},
      {"RTK record", "get_rtk_status", "/rtk/status", {200, R"({"enabled":false,"connected":false})"}, true,
       R"({"connected":false,"enabled":false})"},
      {"no ports", "list_serial_ports", "/serial/ports", {200, "[]"}, true, "[]"},
      {"ports as sent", "list_serial_ports", "/serial/ports", {404, R"([{"port_name":"/dev/ttyACM0"}])"}, true,
       R"([{"port_name":"/dev/ttyACM0"}])"},
      {"GPS record, no fix_type added", "get_gps_status", "/gps/status", {200, R"({"detected":true})"}, true,
       R"({"detected":true})"},
      {"GPS record with an error status", "get_gps_status", "/gps/status", {503, R"({"detected":false})"}, true,
       R"({"detected":false})"},
      {"GPS that answers HTML is an error", "get_gps_status", "/gps/status", {200, "<p>", "text/html"}, false,
       kDecodingError},
  });
  for (const auto& r : daemon.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.header("Authorization").has_value());
  }
}

TEST_F(DaemonCommandsTest, ScannerSwitchesPostNothingAndCheckTheStatus) {
  run_cases({
      {"started", "start_daemon_scanning", "/scanner/start", {200, R"({"message":"Scanner started"})"}, true,
       R"({"message":"Scanner started"})"},
      {"stopped", "stop_daemon_scanning", "/scanner/stop", {200, R"({"message":"Scanner stopped"})"}, true,
       R"({"message":"Scanner stopped"})"},
      {"no such route", "start_daemon_scanning", "/scanner/start", {404, "no route here", "text/plain"}, false,
       "Start scanning failed (404): no route here"},
      {"error status, JSON body's message", "stop_daemon_scanning", "/scanner/stop", {500, R"({"message":"x"})"},
       false, "Stop scanning failed (500): x"},
      {"error status without body", "stop_daemon_scanning", "/scanner/stop", {503, ""}, false,
       "Stop scanning failed (503)"},
      {"error status with a page", "stop_daemon_scanning", "/scanner/stop",
       {502, "<!DOCTYPE html><html><body>Bad gateway</body></html>", "text/html"}, false,
       "Stop scanning failed (502)"},
      // The daemon did switch; the reply still cannot be read.
      {"2xx with an empty body", "start_daemon_scanning", "/scanner/start", {200, ""}, false, kDecodingError},
      // A failure's text quotes the body's start: it is shown and logged.
      {"error status with a long body", "stop_daemon_scanning", "/scanner/stop",
       {500, std::string(100'000, 'x'), "text/plain"}, false,
       "Stop scanning failed (500): " + std::string(200, 'x') + "\u2026"},
  });
  for (const auto& r : daemon.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("Content-Type").has_value()) << *r.header("Content-Type");
  }
}

TEST_F(DaemonCommandsTest, SdrListKeepsIndexNameAndSerial) {
  struct Case {
    const char* name;
    std::string reply;
    std::string devices;
  };
  const std::vector<Case> cases = {
      {"empty", "[]", "[]"},
      {"an object instead of an array", R"({"devices":[{"index":1}]})", "[]"},
      {"the daemon's records",
       R"([{"index":0,"vendor_id":"0BDA","product_id":"2832","product_name":"RTL2832U V4","serial":"00000001","bus":1,"address":4},)"
       R"({"index":1,"vendor_id":"0bda","product_id":"2838","bus":3,"address":12}])",
       R"([{"index":0,"name":"RTL-SDR 0BDA:2832","serial":"00000001"},{"index":1,"name":"RTL-SDR 0bda:2838","serial":null}])"},
      {"ids missing or not text", R"([{"index":2,"vendor_id":3,"serial":null}])",
       R"([{"index":2,"name":"RTL-SDR 0BDA:2832","serial":null}])"},
      {"odd indexes", R"([{"index":-1},{"index":1.5},{"index":"3"},{},7,{"index":4294967298}])",
       R"([{"index":0,"name":"RTL-SDR 0BDA:2832","serial":null},{"index":0,"name":"RTL-SDR 0BDA:2832","serial":null},)"
       R"({"index":0,"name":"RTL-SDR 0BDA:2832","serial":null},{"index":0,"name":"RTL-SDR 0BDA:2832","serial":null},)"
       R"({"index":0,"name":"RTL-SDR 0BDA:2832","serial":null},{"index":2,"name":"RTL-SDR 0BDA:2832","serial":null}])"},
      {"an empty serial stays text", R"([{"index":0,"serial":""}])",
       R"([{"index":0,"name":"RTL-SDR 0BDA:2832","serial":""}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.reply("/sdr/list", {200, c.reply});
    const Outcome out = call(dispatcher, "list_sdr_devices");
    ASSERT_TRUE(out.ok) << out.value;
    EXPECT_EQ(out.value, R"({"devices":)" + c.devices + "}");
  }
  daemon.reply("/sdr/list", {500, R"x({"message":"Enumeration failed: Access denied (insufficient permissions)"})x"});
  const Outcome failed = call(dispatcher, "list_sdr_devices");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value,
            "List SDR devices failed (500): Enumeration failed: Access denied (insufficient permissions)");
  daemon.reply("/sdr/list", {200, "<html>"});
  EXPECT_TRUE(call(dispatcher, "list_sdr_devices").value.starts_with("error decoding response body: "));
}

TEST_F(DaemonCommandsTest, SdrTestTurnsTheAnswerIntoASentence) {
  const std::string opened = R"({"ok":true,"message":"Device opened successfully"})";
  const std::string unavailable = R"({"ok":false,"message":"Device unavailable — it may be in use"})";
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"opened", {200, R"({"index":7,"opened":true})"}, true, opened},
      {"not opened", {200, R"({"index":7,"opened":false})"}, true, unavailable},
      {"opened as text", {200, R"({"index":7,"opened":"true"})"}, true, unavailable},
      {"no answer", {200, "{}"}, true, unavailable},
      {"not an object", {200, "[true]"}, true, unavailable},
      {"the daemon's error", {400, R"({"message":"SDR test failed: busy"})"}, false,
       "Test SDR device failed (400): SDR test failed: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.reply("/sdr/test", c.reply);
    const Outcome out = call(dispatcher, "test_sdr_device", R"({"index":7})");
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.value, c.value);
  }
  daemon.reply("/sdr/test", {200, R"({"index":4294967295,"opened":true})"});
  ASSERT_TRUE(call(dispatcher, "test_sdr_device", R"({"index":4294967295})").ok);
  const auto sent = daemon.requests_to("/sdr/test");
  ASSERT_EQ(sent.size(), cases.size() + 1);
  EXPECT_EQ(sent.front().body, R"({"index":7})");
  EXPECT_EQ(sent.back().body, R"({"index":4294967295})");
  EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
  // Out of range: refused before anything is sent.
  const Outcome refused = call(dispatcher, "test_sdr_device", R"({"index":4294967296})");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.starts_with("invalid args `index` for command `test_sdr_device`")) << refused.value;
  EXPECT_EQ(daemon.requests_to("/sdr/test").size(), cases.size() + 1);
}

TEST(DaemonCommands, AnUnreachableDaemon) {
  // A port nobody listens on.
  const std::uint16_t port = zilvane::test::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  PartnerSettings s;
  s.daemon_base_url = base;
  Dispatcher d;
  install_daemon_commands(d, s);
  // Only the GPS read turns it into an answer: no receiver.
  const Outcome gps = call(d, "get_gps_status");
  ASSERT_TRUE(gps.ok) << gps.value;
  EXPECT_EQ(json(gps.value), json(gps_fallback_json()));
  EXPECT_EQ(json(gps.value)["fix_type"], "No Fix");
  EXPECT_EQ(json(gps.value)["accuracy_history"], JsonValue::array());
  struct Case {
    const char* command;
    std::string args;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"get_daemon_status", R"({"port":)" + std::to_string(port) + "}", base + "/status"},
      {"get_rtk_status", "{}", base + "/rtk/status"},
      {"list_serial_ports", "{}", base + "/serial/ports"},
      {"start_daemon_scanning", "{}", base + "/scanner/start"},
      {"stop_daemon_scanning", "{}", base + "/scanner/stop"},
      {"list_sdr_devices", "{}", base + "/sdr/list"},
      {"test_sdr_device", R"({"index":0})", base + "/sdr/test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome out = call(d, c.command, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.value.starts_with("error sending request for url (" + c.url + "): ")) << out.value;
  }
}

TEST_F(DaemonCommandsTest, ReadsGiveUpAfterFiveSeconds) {
  // Slower than the reads' limit, though within the 10 s the scanner
  // switches wait: both calls give up before the replies come.
  constexpr auto kLate = 9s;
  daemon.reply("/status", Reply(200, "{}", "application/json", {}, kLate));
  daemon.reply("/gps/status", Reply(200, "{}", "application/json", {}, kLate));
  const auto start = std::chrono::steady_clock::now();
  auto status_call = std::async(std::launch::async, [&] { return status(); });
  const Outcome gps = call(dispatcher, "get_gps_status");
  const Outcome late = status_call.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLate);
  EXPECT_FALSE(late.ok);
  // The stand-in is a program of this user's on the port: a daemon that
  // runs and does not answer, not one that is gone.
  EXPECT_TRUE(late.value.starts_with(not_answering("timed out"))) << late.value;
  EXPECT_NE(late.value.find("error sending request for url ("), std::string::npos) << late.value;
  EXPECT_NE(late.value.find("timed out"), std::string::npos) << late.value;
  // Nor is its receiver gone: the failure keeps the last record shown.
  EXPECT_FALSE(gps.ok) << gps.value;
  EXPECT_NE(gps.value.find("timed out"), std::string::npos) << gps.value;
}

TEST_F(DaemonCommandsTest, SettingsPushesGiveUpAfterTenSecondsWhileTheCasterTestWaitsLonger) {
  // A daemon that does not answer (stopped, say) must not leave the
  // window waiting a minute to say that a switch was not confirmed; the
  // caster test may take its caster's whole connection limit.
  constexpr auto kLate = 14s;
  for (const char* route : {"/rtk-config", "/network-support"}) {
    daemon.reply(route, Reply(200, R"({"message":"ok"})", "application/json", {}, kLate));
  }
  daemon.reply("/rtk/test", Reply(200, R"({"ok":true})", "application/json", {}, 12s));
  const auto start = std::chrono::steady_clock::now();
  auto post = [&](const char* route) {
    return std::async(std::launch::async, [this, route] {
      const Outcome out = call(dispatcher, "send_to_daemon", JsonValue{{"route", route}, {"body", "{}"}}.dump());
      return std::pair{out, std::chrono::steady_clock::now()};
    });
  };
  auto rtk = post("/rtk-config"), network = post("/network-support"), caster = post("/rtk/test");
  for (auto* push : {&rtk, &network}) {
    const auto [out, at] = push->get();
    EXPECT_FALSE(out.ok) << out.value;
    EXPECT_NE(out.value.find("timed out"), std::string::npos) << out.value;
    EXPECT_LT(at - start, kLate);
  }
  const Outcome test = caster.get().first;
  EXPECT_TRUE(test.ok) << test.value;
}

// A program of this user's on a loopback port that closes every
// connection it takes without a word.
class ClosingListener {
 public:
  ClosingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // The request is read first, so the close ends the connection
        // rather than resetting it.
        char request[4096];
        pollfd in{c, POLLIN, 0};
        if (::poll(&in, 1, 1000) > 0) (void)::recv(c, request, sizeof request, 0);
        ::close(c);
      }
    });
  }
  ~ClosingListener() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

TEST(DaemonCommands, AFailedStatusSaysWhetherTheOwnersDaemonRunsAndWhyItGaveNothing) {
  StandInBackend daemon{StandInBackend::Certificate::none};
  ClosingListener closing;
  const std::uint16_t nobody = zilvane::test::free_loopback_port();
  // A side program that runs without listening (still starting, or serving
  // where the window does not look): the daemon's program file in a
  // program folder of its own, here a copy of sleep.
  zilvane::test::TempDir folder;
  std::filesystem::create_directories(folder / "binaries");
  std::filesystem::copy_file("/bin/sleep", folder / "binaries" / "zilvane-daemon");
  PartnerSettings with_side_program;
  with_side_program.application_folder = folder.path();

  daemon.reply("/status", Reply(200, std::string(bounds::kSmallRecordBytes + 1, ' ') + "{}"));
  struct Case {
    const char* name;
    std::uint16_t port;
    bool side_program;
    // The start of the failure's text; empty: the client's own text alone.
    std::string says;
  };
  const std::string listens = "a program of yours listens on port ";
  const std::vector<Case> cases = {
      {"a status reply too long to read", static_cast<std::uint16_t>(daemon.port()), false,
       not_answering("reply too long") + listens + std::to_string(daemon.port()) + ". error decoding response body: "},
      {"every connection closed unanswered", closing.port(), false,
       not_answering("empty reply") + listens + std::to_string(closing.port()) + ". error sending request for url ("},
      {"nothing listens, no side program", nobody, false, ""},
      {"nothing listens, the side program runs", nobody, true,
       not_answering("no reply") + "the daemon's program runs (pid "},
  };
  std::optional<pid_t> side;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.side_program && !side) {
      auto started = process::spawn_detached(folder / "binaries" / "zilvane-daemon", {"30"});
      ASSERT_TRUE(started) << started.error().message();
      side = *started;
    }
    Dispatcher d;
    install_daemon_commands(d, c.side_program ? with_side_program : PartnerSettings{});
    const Outcome out = call(d, "get_daemon_status", R"({"port":)" + std::to_string(c.port) + "}");
    EXPECT_FALSE(out.ok);
    if (c.says.empty()) {
      EXPECT_TRUE(out.value.starts_with("error sending request for url (")) << out.value;
    } else {
      EXPECT_TRUE(out.value.starts_with(c.says)) << out.value;
    }
  }
  if (side) ::kill(*side, SIGKILL);
}

// ---- the page's own requests and the port's holder ---------------------------------------

TEST_F(DaemonCommandsTest, PagePostsGoAsSentAndAnswerWhateverTheStatus) {
  struct Case {
    const char* route;
    std::string body;
    Reply reply;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/network-support", R"({"enabled":true})", {200, R"({"message":"Network support enabled"})"},
       R"({"body":"{\"message\":\"Network support enabled\"}","status":200})"},
      {"/rtk-config", R"({"enabled":true,"caster_url":"caster.example","password":"s3cr\u00e9t"})",
       {200, R"({"message":"RTK enabled"})"}, R"({"body":"{\"message\":\"RTK enabled\"}","status":200})"},
      {"/rtk/test", R"({"caster_url":"c","mountpoint":"m"})", {404, "", "text/plain"},
       R"({"body":"","status":404})"},
      {"/config/write", R"({"api":{"key":"zk_live_1"}})", {422, "Missing section: node", "text/plain"},
       R"({"body":"Missing section: node","status":422})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    daemon.reply(c.route, c.reply);
    const Outcome out = call(dispatcher, "send_to_daemon", JsonValue{{"route", c.route}, {"body", c.body}}.dump());
    ASSERT_TRUE(out.ok) << out.value;
    EXPECT_EQ(out.value, c.answer);
    const auto sent = daemon.requests_to(c.route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
}

// A call's charge with `room` bytes: what its transfers and the texts made
// from their replies ask of it.
struct RoomCharge final : http::MemoryCharge {
  explicit RoomCharge(std::size_t r) : room(r) {}
  bool take(std::size_t bytes) override {
    std::lock_guard lock(mutex);
    if (taken + bytes > room) return false;
    taken += bytes;
    most = std::max(most, taken);
    return true;
  }
  void give_back(std::size_t bytes) override {
    std::lock_guard lock(mutex);
    taken -= bytes;
  }
  std::mutex mutex;
  const std::size_t room;
  std::size_t taken = 0;
  std::size_t most = 0;
};

// The reply's text is charged before it is made: a byte may become three
// (U+FFFD) and then six (a control character's escape). A body that found
// no room fails the call, as every other command's does; it once read as
// a success with an empty body.
TEST_F(DaemonCommandsTest, PagePostsChargeTheirReplyTextsAndFailWhenTheBodyFindsNoRoom) {
  constexpr std::size_t kBody = bounds::kSmallRecordBytes;
  const struct {
    const char* name;
    std::string body;
    std::size_t room;
    bool ok;
    std::size_t text;     // the least charged: the text made from the reply
    std::size_t decoded;  // the body's text, as the page reads it
    const char* type = "text/plain";
  } cases[] = {
      {"control bytes, with room", std::string(kBody, '\x01'), 64 * kBody, true, 6 * kBody, kBody},
      {"invalid bytes, with room", std::string(kBody, '\xFF'), 64 * kBody, true, 3 * kBody, 3 * kBody},
      {"Latin-1 bytes, with room", std::string(kBody, '\xE9'), 64 * kBody, true, 2 * kBody, 2 * kBody,
       "text/plain; charset=iso-8859-1"},
      {"control bytes, no room for their escapes", std::string(kBody, '\x01'), 4 * kBody, false, 0, 0},
      // The posted body's values take a step of the charge first.
      {"a body that finds no room", std::string(kBody, 'a'), bounds::kValueChargeStep + kBody / 2, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.reply("/rtk/test", {200, c.body, c.type});
    auto charge = std::make_shared<RoomCharge>(c.room);
    std::promise<Outcome> done;
    dispatcher.invoke("send_to_daemon", R"({"route":"/rtk/test","body":"{}"})",
                      [&done](Outcome o) { done.set_value(std::move(o)); }, {}, charge);
    const Outcome out = done.get_future().get();
    EXPECT_EQ(out.ok, c.ok) << out.value.substr(0, 200);
    if (out.ok != c.ok) continue;
    if (c.ok) {
      EXPECT_GE(charge->taken, c.text);
      const JsonValue answer = json(out.value);
      EXPECT_EQ(answer["status"], 200);
      EXPECT_EQ(answer["body"].get<std::string>().size(), c.decoded);
    } else {
      EXPECT_TRUE(out.value.starts_with(kDecodingError)) << out.value;
      EXPECT_NE(out.value.find("no room"), std::string::npos) << out.value;
    }
  }
}

// The four routes answer a line or a small record: a longer body is not
// read, whatever room the call has. A daemon answering 60 MiB of 0x01 once
// had it read whole and made into 360 MiB of escapes (+720 MiB).
TEST_F(DaemonCommandsTest, PagePostsReadNoMoreThanASmallRecord) {
  constexpr std::size_t kLong = std::size_t{60} << 20;
  const struct {
    const char* name;
    std::string unit;
  } cases[] = {{"0x01", "\x01"}, {"0xFF", "\xFF"}, {"U+0085", "\xC2\x85"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    body.reserve(kLong);
    while (body.size() < kLong) body += c.unit;
    daemon.reply("/rtk/test", {200, std::move(body), "text/plain"});
    auto charge = std::make_shared<RoomCharge>(SIZE_MAX);
    std::promise<Outcome> done;
    dispatcher.invoke("send_to_daemon", R"({"route":"/rtk/test","body":"{}"})",
                      [&done](Outcome o) { done.set_value(std::move(o)); }, {}, charge);
    const Outcome out = done.get_future().get();
    EXPECT_FALSE(out.ok) << out.value.substr(0, 200);
    EXPECT_EQ(out.value.substr(0, 200), std::string(kDecodingError) + "reply body larger than " +
                             std::to_string(bounds::kSmallRecordBytes) + " bytes");
    // The posted body's values, and the body's room as it grows.
    EXPECT_LE(charge->most, bounds::kValueChargeStep + 2 * bounds::kSmallRecordBytes);
  }
}

TEST_F(DaemonCommandsTest, PagePostsOnlyToItsOwnRoutesAndOnlyJson) {
  struct Case {
    const char* name;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"a read route", R"({"route":"/status","body":"{}"})"},
      {"the scanner switch", R"({"route":"/scanner/start","body":"{}"})"},
      {"a dotted path", R"({"route":"/rtk-config/../config/write","body":"{}"})"},
      {"another host", R"({"route":"@evil.example/rtk-config","body":"{}"})"},
      {"a query", R"({"route":"/rtk-config?x=1","body":"{}"})"},
      {"no route", R"({"route":"","body":"{}"})"},
      {"a body that is not JSON", R"({"route":"/rtk-config","body":"enabled=true"})"},
      {"a body that is not text", R"({"route":"/rtk-config","body":{"enabled":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = call(dispatcher, "send_to_daemon", c.args);
    EXPECT_FALSE(out.ok) << out.value;
  }
  EXPECT_TRUE(daemon.requests().empty());
}

// The kernel's socket tables as a fixture: the listeners, and the
// connections not accepted yet (no file: inode 0) with the uid a kernel
// prints for them.
class TablesFixture final : public net::SocketTables {
 public:
  struct Connection {
    net::TcpEnd own, peer;
    unsigned uid;
  };
  std::vector<net::Listener> listening;
  std::vector<Connection> connected;
  bool unreadable = false;

  Result<std::optional<net::SocketEntry>> connection(const net::TcpEnd& own, const net::TcpEnd& peer) const override {
    if (unreadable) return Error("no netlink");
    for (const auto& c : connected) {
      if (c.own.ip == own.ip && c.own.port == own.port && c.peer.ip == peer.ip && c.peer.port == peer.port) {
        return std::optional(net::SocketEntry{c.uid, 0, TCP_ESTABLISHED});
      }
    }
    return std::optional<net::SocketEntry>();
  }
  Result<std::vector<net::Listener>> listeners(int port) const override {
    if (unreadable) return Error("no netlink");
    std::vector<net::Listener> out;
    for (const auto& l : listening) {
      if (l.port == port) out.push_back(l);
    }
    return out;
  }
};

TEST(PeerOwner, JudgesTheListenersThatCouldHaveTakenTheConnection) {
  const unsigned me = getuid();
  const unsigned stranger = 65534;
  const http::ConnectionEnds v4{"127.0.0.1", 40000, "127.0.0.1", 8420};
  const http::ConnectionEnds v6{"::1", 40000, "::1", 8420};
  // The uid's name, where it has one, tells the owner whom to ask.
  const std::string held = "Port 8420 is held by another user's program (uid 65534, user nobody)";
  const std::string none = "No daemon listens on port 8420";
  // The accepted socket as each kind of kernel prints it while its
  // listener has not taken it yet: older ones as root's, newer ones as
  // the listener's.
  enum class Kernel { older, newer };
  struct Case {
    const char* name;
    http::ConnectionEnds ends;
    std::vector<net::Listener> listening;
    // The uid of the listener that took the connection; none: no connection.
    std::optional<unsigned> taken_by;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"another user's listener", v4, {{"127.0.0.1", 8420, stranger}}, stranger, held},
      {"this user's listener", v4, {{"127.0.0.1", 8420, me}}, me, std::nullopt},
      {"root's listener", v4, {{"127.0.0.1", 8420, 0}}, 0, std::nullopt},
      {"no listener", v4, {}, std::nullopt, none},
      {"a listener on another port only", v4, {{"127.0.0.1", 8421, stranger}}, std::nullopt, none},
      {"a listener on another address only", v4, {{"127.0.0.2", 8420, stranger}}, std::nullopt, none},
      {"another user's wildcard beside this user's address", v4,
       {{"127.0.0.1", 8420, me}, {"0.0.0.0", 8420, stranger}}, me, held},
      {"another user's dual-stack socket", v4, {{"127.0.0.1", 8420, me}, {"::", 8420, stranger}}, me, held},
      {"another user's IPv6-only socket", v4, {{"127.0.0.1", 8420, me}, {"::", 8420, stranger, true}}, me,
       std::nullopt},
      {"another user's IPv4-mapped address", v4, {{"::ffff:127.0.0.1", 8420, stranger}}, stranger, held},
      {"this user's IPv4-mapped wildcard", v4, {{"::ffff:0.0.0.0", 8420, me}}, me, std::nullopt},
      {"another user's IPv4-mapped wildcard", v4, {{"::ffff:0.0.0.0", 8420, stranger}}, stranger, held},
      {"IPv6: an IPv4-mapped wildcard cannot take it", v6, {{"::1", 8420, me}, {"::ffff:0.0.0.0", 8420, stranger}},
       me, std::nullopt},
      {"IPv6: another user's wildcard", v6, {{"::1", 8420, me}, {"::", 8420, stranger}}, me, held},
      {"IPv6: an IPv4 wildcard cannot take it", v6, {{"::1", 8420, me}, {"0.0.0.0", 8420, stranger}}, me,
       std::nullopt},
  };
  for (Kernel kernel : {Kernel::older, Kernel::newer}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kernel == Kernel::older ? ", older kernel" : ", newer kernel"));
      TablesFixture tables;
      tables.listening = c.listening;
      if (c.taken_by) {
        tables.connected.push_back({{c.ends.peer_ip, c.ends.peer_port},
                                    {c.ends.local_ip, c.ends.local_port},
                                    kernel == Kernel::older ? 0 : *c.taken_by});
      }
      EXPECT_EQ(refuse_unless_own_peer(tables, c.ends, PeerUse::read), c.refusal);
    }
  }
}

TEST(PeerOwner, FindsAListenerOfTheOwnersWhereTheCallGoes) {
  const unsigned me = getuid();
  const unsigned stranger = 65534;
  struct Case {
    const char* name;
    std::vector<net::Listener> listening;
    bool owners;
  };
  const std::vector<Case> cases = {
      {"this user's, on the address", {{"127.0.0.1", 8420, me}}, true},
      {"root's, on the wildcard", {{"0.0.0.0", 8420, 0}}, true},
      {"this user's dual-stack wildcard", {{"::", 8420, me}}, true},
      {"this user's IPv6-only wildcard", {{"::", 8420, me, true}}, false},
      {"another user's only", {{"127.0.0.1", 8420, stranger}}, false},
      {"this user's, on another loopback address", {{"127.0.0.2", 8420, me}}, false},
      {"this user's, on another port", {{"127.0.0.1", 8421, me}}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TablesFixture tables;
    tables.listening = c.listening;
    const auto found = own_program_listens(tables, "127.0.0.1", 8420);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.owners);
  }
  TablesFixture unreadable;
  unreadable.unreadable = true;
  EXPECT_FALSE(own_program_listens(unreadable, "127.0.0.1", 8420));
}

TEST(PeerOwner, RefusesWhatTheListenersCannotAccountFor) {
  const unsigned me = getuid();
  const http::ConnectionEnds ends{"127.0.0.1", 40000, "127.0.0.1", 8420};
  const net::TcpEnd server{"127.0.0.1", 8420}, client{"127.0.0.1", 40000};
  TablesFixture tables;
  tables.listening = {{"127.0.0.1", 8420, me}};

  SCOPED_TRACE("the accepted socket held by a third user");
  tables.connected = {{server, client, 1234}};
  EXPECT_EQ(refuse_unless_own_peer(tables, ends, PeerUse::read),
            "Port 8420 is held by another user's program (uid 1234)");
  EXPECT_EQ(refuse_unless_own_peer(tables, ends, PeerUse::settings),
            "Port 8420 is held by another user's program (uid 1234); the daemon's settings were not sent");

  SCOPED_TRACE("the connection already gone");
  tables.connected.clear();
  EXPECT_EQ(refuse_unless_own_peer(tables, ends, PeerUse::settings), "No daemon listens on port 8420");

  SCOPED_TRACE("tables that cannot be read");
  tables.unreadable = true;
  const auto refusal = refuse_unless_own_peer(tables, ends, PeerUse::settings);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "Port 8420 cannot be checked: this window cannot read the kernel's socket tables to tell whose "
            "program holds it (no netlink); allow it netlink socket diagnostics (AF_NETLINK sockets); the daemon's "
            "settings were not sent");
  EXPECT_TRUE(names_port_holder(*refusal));
}

// A listening socket on a free loopback port, IPv4 or IPv6.
int listen_on(int family, const char* ip, bool v6_only = false) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  } else {
    const int only = v6_only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Runs `make` on a thread of its own whose file-system uid is `uid`: the
// sockets it makes belong to that user, as another program's would.
template <class Make>
auto made_as(unsigned uid, Make make) {
  decltype(make()) made{};
  std::thread([&] {
    ::syscall(SYS_setfsuid, uid);
    made = make();
  }).join();
  return made;
}

std::uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Whether this machine has IPv6 at all: only then may a test of the
// kernel's tables skip, and never because its own set-up failed.
bool has_ipv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

TEST(PeerOwner, ReadsTheRunningKernelsTables) {
  // As root, the listener and the client belong to two other users, so
  // that no uid read from the wrong place (or read as root's) passes.
  const bool root = ::geteuid() == 0;
  const unsigned listener_uid = root ? 65534 : getuid();
  const unsigned client_uid = root ? 65533 : getuid();
  // A dual-stack listener takes an IPv4 connection, which it has not
  // accepted yet.
  if (!has_ipv6()) GTEST_SKIP() << "no IPv6 here";
  const int dual = made_as(listener_uid, [] { return listen_on(AF_INET6, "::"); });
  ASSERT_GE(dual, 0) << "no dual-stack listener as uid " << listener_uid;
  const int port = port_of(dual);
  const int client = made_as(client_uid, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int client_port = port_of(client);
  const int v6_only = listen_on(AF_INET6, "::1", true);
  ASSERT_GE(v6_only, 0);

  const net::SocketTables& tables = net::kernel_socket_tables();
  auto listening = tables.listeners(port);
  ASSERT_TRUE(listening) << listening.error().message();
  ASSERT_EQ(listening->size(), 1u);
  EXPECT_EQ((*listening)[0].ip, "::");
  EXPECT_EQ((*listening)[0].uid, listener_uid);
  EXPECT_FALSE((*listening)[0].v6_only);
  auto only = tables.listeners(port_of(v6_only));
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_TRUE((*only)[0].v6_only);

  const net::TcpEnd server{"127.0.0.1", port}, near{"127.0.0.1", client_port};
  // Not accepted yet: no file. Older kernels print uid 0 for it, newer
  // ones the listener's.
  const auto waiting = tables.connection(server, near);
  ASSERT_TRUE(waiting) << waiting.error().message();
  ASSERT_TRUE(*waiting);
  EXPECT_TRUE((*waiting)->uid == listener_uid || (*waiting)->uid == 0) << (*waiting)->uid;
  EXPECT_EQ((*waiting)->inode, 0u);
  EXPECT_EQ((*waiting)->state, TCP_ESTABLISHED);
  const auto own = tables.connection(near, server);
  ASSERT_TRUE(own);
  ASSERT_TRUE(*own);
  EXPECT_EQ((*own)->uid, client_uid);
  EXPECT_EQ((*own)->inode, inode_of(client));
  EXPECT_NE((*own)->inode, 0u);
  EXPECT_EQ((*own)->state, TCP_ESTABLISHED);
  // Ends no connection has: not the listener that would take one.
  const auto none = tables.connection(server, {"127.0.0.1", client_port == 65535 ? 1 : client_port + 1});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  const auto judged = refuse_unless_own_peer({"127.0.0.1", client_port, "127.0.0.1", port}, PeerUse::settings);
  if (root) {
    EXPECT_EQ(judged, "Port " + std::to_string(port) +
                          " is held by another user's program (uid 65534, user nobody); the daemon's settings were not sent");
  } else {
    EXPECT_EQ(judged, std::nullopt);
  }

  // Accepted, the server's socket has a file; closed, the client's has
  // none any more and is on its way out.
  const int accepted = made_as(listener_uid, [&] { return ::accept4(dual, nullptr, nullptr, SOCK_CLOEXEC); });
  ASSERT_GE(accepted, 0);
  const auto served = tables.connection(server, near);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->uid, listener_uid);
  EXPECT_EQ((*served)->inode, inode_of(accepted));
  ::close(client);
  const auto closed = tables.connection(near, server);
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->inode, 0u);
  EXPECT_TRUE((*closed)->state == TCP_FIN_WAIT1 || (*closed)->state == TCP_FIN_WAIT2 ||
              (*closed)->state == TCP_TIME_WAIT)
      << (*closed)->state;
  for (int fd : {accepted, dual, v6_only}) ::close(fd);
}

TEST(PeerOwner, AnIPv4MappedWildcardIsTheIPv4Wildcard) {
  // A daemon bound to [::ffff:0.0.0.0] takes the window's IPv4 connection.
  if (!has_ipv6()) GTEST_SKIP() << "no IPv6 here";
  const int mapped = listen_on(AF_INET6, "::ffff:0.0.0.0");
  ASSERT_GE(mapped, 0);
  const int port = port_of(mapped);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(refuse_unless_own_peer({"127.0.0.1", port_of(client), "127.0.0.1", port}, PeerUse::settings),
            std::nullopt);
  for (int fd : {client, mapped}) ::close(fd);
}

TEST(PeerOwner, NothingReachesAnotherUsersProgramOnThePort) {
  if (!test::ForeignListener::available()) GTEST_SKIP() << "needs root, to listen as another user";
  // It answers like a daemon that has just started, whatever it is asked.
  const std::string status = R"({"uptime_secs":0,"version":"0.3.3"})";
  test::ForeignListener foreign("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(status.size()) + "\r\n\r\n" + status);
  ASSERT_NE(foreign.port(), 0);
  PartnerSettings s;
  s.daemon_base_url = "http://127.0.0.1:" + std::to_string(foreign.port());
  Dispatcher d;
  install_daemon_commands(d, s);
  // A read says what it found there; only a send says what was not sent.
  const std::string held = "Port " + std::to_string(foreign.port()) + " is held by another user's program (uid " +
                           std::to_string(foreign.uid()) + ", user nobody)";
  const std::string not_sent = held + "; the daemon's settings were not sent";
  struct Case {
    const char* command;
    std::string args;
    const std::string& refusal;
  };
  const std::vector<Case> cases = {
      {"send_to_daemon", R"({"route":"/rtk-config","body":"{\"enabled\":true,\"password\":\"caster-pw\"}"})",
       not_sent},
      {"send_to_daemon", R"({"route":"/rtk/test","body":"{\"password\":\"caster-pw\"}"})", not_sent},
      {"send_to_daemon", R"({"route":"/config/write","body":"{\"api\":{\"key\":\"zk_live_secret\"}}"})",
       not_sent},
      {"send_to_daemon", R"({"route":"/network-support","body":"{\"enabled\":true}"})", not_sent},
      {"get_daemon_status", R"({"port":)" + std::to_string(foreign.port()) + "}", held},
      // Its figures would show as the node's own.
      {"get_rtk_status", "{}", held},
      {"get_gps_status", "{}", held},
      {"list_serial_ports", "{}", held},
      {"list_sdr_devices", "{}", held},
      {"test_sdr_device", R"({"index":0})", held},
      {"start_daemon_scanning", "{}", held},
      {"stop_daemon_scanning", "{}", held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const Outcome out = call(d, c.command, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, c.refusal);
  }
  // Connected to, and not sent a byte.
  EXPECT_EQ(foreign.received(), "");
}

// ---- the real daemon ------------------------------------------------------------------

class RealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = zilvane::test::free_loopback_port();
    zilvane::Config config = zilvane::default_daemon_config();
    config.api.url = "https://127.0.0.1:9";
    config.api.key = "YOUR_API_KEY_HERE";  // not configured: nobody is contacted
    config.node.id = "node-commands";
    config.daemon.status_bind = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(zilvane::save_config(config, dir / "config.toml"));
    zilvane::test::write_file(dir / "scene.txt", "devices 1\n");
    std::vector<std::string> env{"NO_COLOR=1", "ProgramData=" + (dir / "programdata").string()};
#ifdef ZILVANE_FAKE_RTLSDR_PRELOAD
    env.push_back(std::string("LD_PRELOAD=") + ZILVANE_FAKE_RTLSDR_PRELOAD);
    env.push_back("FAKE_RTLSDR_SCENE=" + (dir / "scene.txt").string());
#endif
    daemon = std::make_unique<zilvane::test::DaemonProcess>(
        std::vector<std::string>{"--config", (dir / "config.toml").string()}, env, dir / "daemon.log");
    ASSERT_TRUE(daemon->wait_for_output("Status server listening", 60s)) << daemon->output();
    PartnerSettings s;
    s.daemon_base_url = "http://127.0.0.1:" + std::to_string(port);
    install_daemon_commands(dispatcher, s);
  }

  zilvane::test::TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<zilvane::test::DaemonProcess> daemon;
  Dispatcher dispatcher;
};

TEST_F(RealDaemonTest, EveryCommandAgainstTheDaemon) {
  const Outcome status = call(dispatcher, "get_daemon_status", R"({"port":)" + std::to_string(port) + "}");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(json(status.value)["version"], "0.3.3");
  EXPECT_TRUE(json(status.value)["node_id"].is_string());

  const Outcome gps = call(dispatcher, "get_gps_status");
  ASSERT_TRUE(gps.ok) << gps.value;
  EXPECT_EQ(json(gps.value)["detected"], false);
  EXPECT_FALSE(json(gps.value).contains("fix_type")) << "the daemon's own record";

  const Outcome rtk = call(dispatcher, "get_rtk_status");
  ASSERT_TRUE(rtk.ok) << rtk.value;
  EXPECT_EQ(json(rtk.value)["enabled"], false);

  const Outcome ports = call(dispatcher, "list_serial_ports");
  ASSERT_TRUE(ports.ok) << ports.value;
  EXPECT_TRUE(json(ports.value).is_array());

  // The dongle is tested only while the daemon does not scan with it.
  ASSERT_TRUE(daemon->wait_for_output("SDR devices initialized", 60s)) << daemon->output();
  const Outcome stopped = call(dispatcher, "stop_daemon_scanning");
  ASSERT_TRUE(stopped.ok) << stopped.value;
  EXPECT_EQ(stopped.value, R"({"message":"Scanner stopped"})");
  EXPECT_EQ(json(call(dispatcher, "get_daemon_status", R"({"port":)" + std::to_string(port) + "}").value)
                ["scanning_enabled"],
            false);
#ifdef ZILVANE_FAKE_RTLSDR_PRELOAD
  EXPECT_EQ(call(dispatcher, "test_sdr_device", R"({"index":0})").value,
            R"({"ok":true,"message":"Device opened successfully"})");
#endif
  EXPECT_EQ(call(dispatcher, "test_sdr_device", R"({"index":3})").value,
            R"({"ok":false,"message":"Device unavailable — it may be in use"})");
  // The page's pushes, from a daemon of this user.
  const Outcome pushed =
      call(dispatcher, "send_to_daemon", R"({"route":"/network-support","body":"{\"enabled\":true}"})");
  ASSERT_TRUE(pushed.ok) << pushed.value;
  EXPECT_EQ(json(pushed.value)["status"], 200);
  EXPECT_EQ(json(call(dispatcher, "get_daemon_status", R"({"port":)" + std::to_string(port) + "}").value)
                ["network_support_enabled"],
            true);
  const Outcome started = call(dispatcher, "start_daemon_scanning");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, R"({"message":"Scanner started"})");

  // The daemon lists the USB bus itself (the simulated dongle is not on it):
  // without a bus to read (a container) its enumeration fails.
  const Outcome listed = call(dispatcher, "list_sdr_devices");
  if (listed.ok) {
    EXPECT_EQ(listed.value, R"({"devices":[]})");
  } else {
    EXPECT_TRUE(listed.value.starts_with("List SDR devices failed (500): Enumeration failed: "))
        << listed.value;
  }
}

TEST(DaemonCommands, ConsoleRunnerReachesTheDaemonCommands) {
  // The test build of the console runner, with the daemon's address from
  // the test settings.
  StandInBackend daemon{StandInBackend::Certificate::none};
  daemon.reply("/rtk/status", {200, R"({"enabled":true})"});
  zilvane::test::TempDir dir;
  zilvane::test::write_file(dir / "settings.json", R"({"daemon_base_url":")" + daemon.url() + R"("})");
  const std::string cmd = "ZILVANE_TEST_PARTNER_SETTINGS=" + (dir / "settings.json").string() + " " +
                          ZILVANE_NODE_CMD_TEST_BIN + " get_rtk_status 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "{\"enabled\":true}\n");
}

}  // namespace
}  // namespace zilvane::node
