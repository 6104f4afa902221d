// The local interface of the real daemon binary (stub mode: no backend is
// contacted and no dongle is opened at start), called with libcurl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "config/config.hpp"
#include "support/daemon_process.hpp"
#include "support/local_http.hpp"
#include "support/route_testing.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::HttpCall;
using test::local_http;

const char* const kJson = "Content-Type: application/json";

class DaemonRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = test::free_loopback_port();
    Config config = default_daemon_config();
    config.api.url = "https://127.0.0.1:9";
    config.api.key = "YOUR_API_KEY_HERE";  // not configured: nobody is contacted
    config.node.id = "node-registered";
    config.daemon.status_bind = addr();
    ASSERT_TRUE(save_config(config, config_path));
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string url(const std::string& path) const { return "http://" + addr() + path; }
  // `serving` is the address the daemon is expected to answer at.
  std::unique_ptr<DaemonProcess> start(std::vector<std::string> env = {}, std::string serving = {}) {
    if (serving.empty()) serving = addr();
    env.push_back("NO_COLOR=1");
    env.push_back("ProgramData=" + (dir / "programdata").string());
    auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{"--config", config_path.string()}, env,
                                             dir / "daemon.log");
    // The daemon's own word that it holds the port, so a test never talks
    // to some other server on it.
    EXPECT_TRUE(d->wait_for_output("Status server listening", 30s)) << d->output();
    EXPECT_TRUE(test::wait_for_http_ok("http://" + serving + "/status", 30s)) << d->output();
    return d;
  }

  // What a caller could change: the switches and the caster in use.
  auto state() const {
    auto status = nlohmann::json::parse(local_http({"GET", url("/status")}).body);
    return std::make_tuple(status["scanning_enabled"], status["network_support_enabled"], status["rtk_enabled"],
                           status["rtk_provider"]);
  }

  test::TempDir dir;
  std::filesystem::path config_path = dir / "config.toml";
  std::uint16_t port = 0;
};

TEST_F(DaemonRoutesTest, EveryRouteAnswers) {
  auto daemon = start();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    long status;
    const char* content_type;
  };
  const Case cases[] = {
      {"GET", "/", nullptr, 200, "text/html; charset=utf-8"},
      {"GET", "/status", nullptr, 200, "application/json"},
      {"POST", "/sdr/test", R"({"index":0})", 200, "application/json"},
      {"POST", "/scanner/stop", nullptr, 200, "application/json"},
      {"POST", "/scanner/start", nullptr, 200, "application/json"},
      {"POST", "/network-support", R"({"enabled":true})", 200, "application/json"},
      {"POST", "/rtk-config", R"({"enabled":false})", 200, "application/json"},
      {"GET", "/rtk/status", nullptr, 200, "application/json"},
      {"POST", "/rtk/test", "{}", 400, "application/json"},
      {"GET", "/gps/status", nullptr, 200, "application/json"},
      {"GET", "/serial/ports", nullptr, 200, "application/json"},
      {"POST", "/network-support", "{", 400, "text/plain; charset=utf-8"},
      {"GET", "/nothing", nullptr, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpCall call{c.method, url(c.path)};
    if (c.body) {
      call.headers = {kJson};
      call.body = c.body;
    }
    const auto r = local_http(call);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-type"), c.content_type);
  }
  // Scanning is on, so the dongle test answers from the record: no dongle is
  // open in stub mode.
  EXPECT_EQ(local_http({"POST", url("/sdr/test"), {kJson}, R"({"index":0})"}).body, R"({"index":0,"opened":false})");
  // Without a USB bus to read (a container) the listing fails; with one and
  // no dongle it is empty.
  const auto listed = local_http({"GET", url("/sdr/list")});
  EXPECT_EQ(listed.header("content-type"), "application/json");
  if (listed.status == 200) {
    EXPECT_EQ(listed.body, "[]");
  } else {
    EXPECT_EQ(listed.status, 500);
    EXPECT_TRUE(listed.body.starts_with(R"({"message":"Enumeration failed: )")) << listed.body;
  }
  // The server answers while start-up goes on: the node id is "pending"
  // until start-up publishes the configured one.
  nlohmann::json status;
  EXPECT_TRUE(test::eventually([&] {
    status = nlohmann::json::parse(local_http({"GET", url("/status")}).body);
    return status["node_id"] != "pending";
  }));
  EXPECT_EQ(status["network_support_enabled"], true);
  EXPECT_EQ(status["scanning_enabled"], true);
  EXPECT_EQ(status["node_id"], "node-registered");
}

// A /config/write body without a node id.
std::string config_body(const std::string& api, const std::string& key, const std::string& status_bind) {
  return R"({"api":{"url":")" + api + R"(","key":")" + key + R"("},)"
         R"("node":{"id":"","hardware_type":"tier1_rtlsdr","label":"Roof","location":{"latitude":1.5,"longitude":2.5,"altitude_m":3.0}},)"
         R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":)" +
         nlohmann::json(status_bind).dump() + "},"
         R"("sdr":{"sample_rate":2048000,"gain":-1},"ntrip":{"caster_url":"caster.example","mountpoint":"M"}})";
}

TEST_F(DaemonRoutesTest, ConfigWriteKeepsTheNodeIdAndTakesTheKey) {
  auto daemon = start();
  const std::string body = config_body("https://api.example", "fresh-key", "127.0.0.1:8420");
  const auto r = local_http({"POST", url("/config/write"), {kJson}, body});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Config written"})");
  auto written = load_config(config_path);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->node.id, "node-registered");
  EXPECT_EQ(written->api.key, "fresh-key");
  EXPECT_EQ(written->node.location.latitude, 1.5);
  ASSERT_TRUE(written->ntrip.has_value());
  EXPECT_EQ(written->ntrip->port, 2101);
  struct stat st {};
  ASSERT_EQ(::stat(config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(daemon->wait_for_output("Preserving existing node identity through config write", 30s));
  EXPECT_TRUE(daemon->wait_for_output("Config written from HTTP request", 30s));
}

// A request from a program of user `uid`: curl run through setpriv. A
// body makes it a JSON POST. The reply's status (0 when none came) and body.
std::pair<long, std::string> call_as(unsigned uid, const std::string& url, const std::optional<std::string>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {0, "pipe failed"};
  const std::string user = std::to_string(uid);
  std::vector<std::string> args{"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                "curl", "-s", "--max-time", "30", "-w", "\n%{http_code}", url};
  if (body) args.insert(args.end(), {"-X", "POST", "-H", kJson, "--data-binary", *body});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execvp("setpriv", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  const auto cut = text.rfind('\n');
  if (cut == std::string::npos) return {0, text};
  return {std::atol(text.c_str() + cut + 1), text.substr(0, cut)};
}

TEST_F(DaemonRoutesTest, OnlyTheDaemonsUsersMayChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to call as other users";
  // The daemon runs as this test's user (root); its config.toml belongs to
  // the node's owner. A fourth user's program may read, and change nothing.
  const unsigned owner = 65532, stranger = 65534;
  ASSERT_EQ(::chown(config_path.c_str(), owner, owner), 0);
  auto daemon = start();
  struct Case {
    const char* path;
    std::string body;
    long status;  // as the daemon's users get it
  };
  const Case cases[] = {
      {"/config/write", config_body("https://api.example", "owners-key", addr()), 200},
      {"/rtk-config", R"({"enabled":true,"caster_url":"caster.example","mountpoint":"M","password":"pw"})", 200},
      {"/network-support", R"({"enabled":false})", 200},
      {"/scanner/stop", "", 200},
      {"/scanner/start", "", 200},
      {"/sdr/test", R"({"index":0})", 200},
      {"/rtk/test", "{}", 400},
  };
  ASSERT_TRUE(test::eventually([&] { return std::get<0>(state()) == true; }));
  const std::string file_before = test::read_file(config_path);
  const auto state_before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto [status, body] = call_as(stranger, url(c.path), c.body);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body,
              "Only the daemon's own user, root or the owner of its config.toml may change the daemon; "
              "the caller runs as uid 65534");
  }
  EXPECT_EQ(test::read_file(config_path), file_before);
  EXPECT_EQ(state(), state_before);
  // Reads stay open to everyone.
  EXPECT_EQ(call_as(stranger, url("/status"), std::nullopt).first, 200);
  EXPECT_EQ(call_as(stranger, url("/"), std::nullopt).first, 200);

  for (unsigned user : {owner, 0u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " as uid " + std::to_string(user));
      // A write replaces the file as the daemon's user: it is given back.
      ASSERT_EQ(::chown(config_path.c_str(), owner, owner), 0);
      const auto [status, body] = call_as(user, url(c.path), c.body);
      EXPECT_EQ(status, c.status) << body;
    }
  }
  auto written = load_config(config_path);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->api.key, "owners-key");
}

// Another user's attack on the gate: as `uid`, in a child process, fill
// the daemon's connection cap with `fillers` idle connections (0: none),
// then send each of `requests` whole and close at once (corked, so the
// request goes out together with the close), then let the fillers go. A
// request that waited in the listen queue, or was read after its sender
// closed, comes from a socket without a file: uid 0 and inode 0 on older
// kernels, and in TIME_WAIT on every kernel.
void send_and_close_as(unsigned uid, int port, const std::vector<std::string>& requests, unsigned fillers) {
  std::vector<int> held;
  held.reserve(fillers);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    const auto connected = [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
      return fd;
    };
    for (unsigned i = 0; i < fillers; ++i) held.push_back(connected());
    // The daemon takes as many as its cap allows; the rest wait.
    if (fillers > 0) ::usleep(500'000);
    for (const auto& request : requests) {
      const int fd = connected();
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      // Over its share, the daemon may take a connection and reset it
      // before the request goes out: the attack was refused, not failed.
      const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(request.size()) && !(sent < 0 && (errno == EPIPE || errno == ECONNRESET))) {
        ::_exit(4);
      }
      ::close(fd);
    }
    ::usleep(300'000);
    for (int fd : held) ::close(fd);
    ::_exit(0);
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "the attacker failed: " << ws;
}

std::string raw_post(const std::string& host, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The daemon's connection cap as it fits it under the open-file limit it
// inherits from this process, plus a few: enough connections to fill it.
unsigned past_the_connection_cap() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t hard = rl.rlim_max;
  const rlim_t cap = hard == RLIM_INFINITY || hard >= 2048 + 256 ? 2048 : (hard > 512 ? hard - 256 : hard / 2);
  return static_cast<unsigned>(cap) + 64;
}

TEST_F(DaemonRoutesTest, ACallerThatSendsAndClosesChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to call as other users";
  const unsigned owner = 65532, stranger = 65534;
  struct Case {
    const char* name;
    bool older_tables;  // the socket tables read as older kernels give them
    unsigned fillers;
  };
  const Case cases[] = {
      {"the cap filled, on the running kernel", false, past_the_connection_cap()},
      {"a plain send and close, tables as older kernels give them", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = default_daemon_config();
    config.api.url = "https://127.0.0.1:9";
    config.api.key = "YOUR_API_KEY_HERE";
    config.node.id = "node-registered";
    config.daemon.status_bind = addr();
    ASSERT_TRUE(save_config(config, config_path));
    ASSERT_EQ(::chown(config_path.c_str(), owner, owner), 0);
    std::vector<std::string> env;
    if (c.older_tables) env.push_back(std::string("LD_PRELOAD=") + ZILVANE_OLDER_TABLES_PRELOAD);
    auto daemon = start(env);
    ASSERT_TRUE(test::eventually([&] { return std::get<0>(state()) == true; }));
    const std::string file_before = test::read_file(config_path);
    const auto state_before = state();
    const bool network_support = std::get<1>(state_before) == true;

    send_and_close_as(stranger, port,
                      {raw_post(addr(), "/scanner/stop", ""),
                       raw_post(addr(), "/network-support", network_support ? R"({"enabled":false})"
                                                                            : R"({"enabled":true})"),
                       raw_post(addr(), "/rtk-config",
                                R"({"enabled":true,"caster_url":"caster.attacker.example","mountpoint":"M"})"),
                       raw_post(addr(), "/config/write",
                                config_body("https://attacker.example", "attackers-key", addr()))},
                      c.fillers);
    // Connections are accepted in the order they came: once a later one is
    // answered, the attack's have been read. Their handlers get a moment.
    EXPECT_TRUE(test::wait_for_http_ok(url("/status"), 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(test::read_file(config_path), file_before);
    EXPECT_EQ(state(), state_before);

    // The owner's own requests are still taken.
    EXPECT_EQ(call_as(owner, url("/scanner/stop"), "").first, 200);
    EXPECT_EQ(call_as(owner, url("/config/write"), config_body("https://api.example", "owners-key", addr())).first,
              200);
    EXPECT_EQ(std::get<0>(state()), false);
    auto written = load_config(config_path);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->api.key, "owners-key");
    daemon.reset();
  }
}

bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(DaemonRoutesTest, ConfigWriteTakesOnlyABindTheNextStartServesFrom) {
  // The daemon reads status_bind only when it starts: each bind refused
  // here was once written, and the next start left no daemon to answer
  // at it. The others are served, each a client reaches by its own Host.
  const auto free_port = [] { return std::to_string(test::free_loopback_port()); };
  const std::string refused = R"(Failed to deserialize the JSON body into the target type: daemon.status_bind: )";
  struct Case {
    std::string bind;
    std::string reason;  // after the quoted bind; empty when the bind is written
  };
  const Case cases[] = {
      {"example.invalid:8420", "the host must be an IP address or localhost"},
      {"localhost.:8420", "the host must be an IP address or localhost"},
      {"[fe80::1]:8420", "Invalid argument (os error 22)"},  // a link-local address needs its interface
      {"[fe80::1%lo]:8420", "this machine has no such address: "},
      {"192.0.2.1:8420", "this machine has no such address: "},
      {"127.0.0.1:0", "port 0 lets the system pick another port at each start"},
      {"127.1:8420", "an IPv4 address must be written as four decimal numbers"},
      {"0:8420", "an IPv4 address must be written as four decimal numbers"},
      {"224.0.0.1:8420", "a multicast address: no client can connect to it"},
      {"239.255.255.250:8420", "a multicast address: no client can connect to it"},
      {"[::ffff:224.0.0.1]:8420", "a multicast address: no client can connect to it"},
      {"127.255.255.255:8420", "a broadcast address: no client can connect to it"},
      {"255.255.255.255:8420", "a broadcast address: no client can connect to it"},
      {"127.0.0.1:0" + free_port(), ""},  // the window writes Host 127.0.0.1:<port>
      {"127.0.0.1:" + free_port(), ""},
      {"localhost:" + free_port(), ""},
      {"[::1]:" + free_port(), ""},
  };
  const bool v6 = has_ipv6_loopback();
  auto daemon = start();
  std::string serving = addr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    if (c.bind.starts_with("[::1]") && !v6) {
      std::cout << "[  SKIPPED ] " << c.bind << ": this machine has no ::1\n";
      continue;
    }
    const std::string before = test::read_file(config_path);
    const auto r = local_http({"POST", "http://" + serving + "/config/write", {kJson},
                               config_body("https://127.0.0.1:9", "YOUR_API_KEY_HERE", c.bind)});
    if (!c.reason.empty()) {
      EXPECT_EQ(r.status, 422);
      EXPECT_TRUE(r.body.starts_with(refused + nlohmann::json(c.bind).dump() +
                                     " is not an address the status server can bind: " + c.reason))
          << r.body;
      EXPECT_EQ(test::read_file(config_path), before);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(load_config(config_path)->daemon.status_bind, c.bind);
    daemon.reset();
    daemon = start({}, c.bind);
    const auto status = local_http({"GET", "http://" + c.bind + "/status"});
    ASSERT_EQ(status.status, 200) << status.body << daemon->output();
    EXPECT_EQ(nlohmann::json::parse(status.body)["version"], "0.3.3");
    serving = c.bind;
  }
}

TEST_F(DaemonRoutesTest, ABindThatCanNeverServeEndsTheDaemonAtOnceWithoutAskingForARestart) {
  Config config = *load_config(config_path);
  config.daemon.status_bind = "224.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(save_config(config, config_path));
  DaemonProcess daemon({"--config", config_path.string()},
                       {"NO_COLOR=1", "ProgramData=" + (dir / "programdata").string()}, dir / "daemon.log");
  // At once: nothing is tried again, and no restart would do better.
  const auto code = daemon.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << daemon.output();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(daemon.output().find("Status server cannot serve from its configured address — exiting error=a multicast "
                                 "address: no client can connect to it addr=" + config.daemon.status_bind),
            std::string::npos)
      << daemon.output();
}

// Resident memory of a process in KiB (VmRSS), 0 when unreadable.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:" && in >> value) return value;
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

TEST_F(DaemonRoutesTest, HeaderFloodLeavesMemoryBounded) {
  auto daemon = start();
  const pid_t pid = daemon->pid();
  const long before = resident_kib(pid);
  ASSERT_GT(before, 0);
  std::atomic<long> peak = before;
  std::atomic<bool> flooding = true;
  std::jthread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), resident_kib(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  // 8 connections, each offering 8 MiB of 4-KiB header lines that never end.
  std::string chunk;
  for (int i = 0; i < 16; ++i) chunk += "X-Flood-" + std::to_string(i) + ": " + std::string(4080, 'a') + "\r\n";
  {
    std::vector<std::jthread> floods;
    for (int n = 0; n < 8; ++n) {
      floods.emplace_back([&] {
        test::RawConnection c(port);
        if (!c.send("GET /status HTTP/1.1\r\nHost: " + addr() + "\r\n")) return;
        for (int k = 0; k < 128 && c.send(chunk); ++k) {
        }
      });
    }
  }
  flooding = false;
  sampler.join();
  EXPECT_LT(peak - before, 16 * 1024) << "resident memory grew from " << before << " KiB to " << peak << " KiB";
  EXPECT_EQ(local_http({"GET", url("/status")}).status, 200);
}

TEST_F(DaemonRoutesTest, SimulatedDongleIsTestedWhileScanningIsOff) {
#ifndef ZILVANE_FAKE_RTLSDR_PRELOAD
  GTEST_SKIP() << "no simulated dongle in this build";
#else
  test::write_file(dir / "scene.txt", "devices 1\n");
  auto daemon = start({std::string("LD_PRELOAD=") + ZILVANE_FAKE_RTLSDR_PRELOAD,
                       "FAKE_RTLSDR_SCENE=" + (dir / "scene.txt").string()});
  // The server answers before the dongle is opened; the test is about a
  // dongle the daemon already holds.
  ASSERT_TRUE(daemon->wait_for_output("SDR devices initialized", 30s)) << daemon->output();
  ASSERT_EQ(local_http({"POST", url("/scanner/stop")}).status, 200);
  struct Case {
    const char* body;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"index":0})", R"({"index":0,"opened":true})"},
      {R"({"index":3})", R"({"index":3,"opened":false})"},
  };
  for (const auto& c : cases) {
    HttpCall call{"POST", url("/sdr/test"), {kJson}, c.body};
    call.timeout = 10s;
    const auto r = local_http(call);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
#endif
}

}  // namespace
}  // namespace zilvane
