// The local interface of the real daemon binary (stub mode: no backend is
// contacted and no dongle is opened at start), called with libcurl.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "config.hpp"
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
  std::unique_ptr<DaemonProcess> start(std::vector<std::string> env = {}) {
    env.push_back("NO_COLOR=1");
    env.push_back("ProgramData=" + (dir / "programdata").string());
    auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{"--config", config_path.string()}, env,
                                             dir / "daemon.log");
    // The daemon's own word that it holds the port, so a test never talks
    // to some other server on it.
    EXPECT_TRUE(d->wait_for_output("Status server listening", 30s)) << d->output();
    EXPECT_TRUE(test::wait_for_http_ok(url("/status"), 30s)) << d->output();
    return d;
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

TEST_F(DaemonRoutesTest, ConfigWriteKeepsTheNodeIdAndTakesTheKey) {
  auto daemon = start();
  const std::string body =
      R"({"api":{"url":"https://api.example","key":"fresh-key"},)"
      R"("node":{"id":"","hardware_type":"tier1_rtlsdr","label":"Roof","location":{"latitude":1.5,"longitude":2.5,"altitude_m":3.0}},)"
      R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"127.0.0.1:8420"},)"
      R"("sdr":{"sample_rate":2048000,"gain":-1},"ntrip":{"caster_url":"caster.example","mountpoint":"M"}})";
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
