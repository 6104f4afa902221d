// The real zilvane-daemon against the simulated dongle (preloaded) and the
// stand-in backend: sweep, scan cycles, batches, "/status", the 401 pause,
// pipe faults and the legacy loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "config/config.hpp"
#include "runtime/status.hpp"
#include "support/daemon_process.hpp"
#include "support/local_http.hpp"
#include "support/scene_signals.hpp"
#include "support/stand_in_backend.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::StandInBackend;
using json = nlohmann::json;

// The config, the synthesised FM recordings and the literals in the scene text and the
// config-write bodies all carry this rate, so a new value has to be put in each of them.
constexpr std::uint32_t kRate = 1024000;

using test::eventually;

class ScanningDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen before the daemon starts, so that the config can name the port and status() and
    // post() know where to ask.
    port = test::free_loopback_port();
    config = default_daemon_config();
    config.api.url = backend.url();
    config.api.key = "k-1";
    config.node.id = "node-e2e";
    config.daemon.status_bind = "127.0.0.1:" + std::to_string(port);
    // An hour is far longer than any wait in these tests, so the interval itself brings no further
    // heartbeat.
    config.daemon.heartbeat_interval_secs = 3600;
    config.sdr.sample_rate = kRate;
    ScanningConfig& s = *config.scanning;
    s.mode = "both";
    s.interval_seconds = 1;
    // Equal weights give each kind one slot, so three cycles cover FM, LTE and DTV. Tests that
    // want FM alone set the other two weights to 0.
    s.weight_fm = s.weight_lte = s.weight_dtv = 1;
    s.retune_delay_ms = 0;
    // A failed capture is not repeated within the same attempt, so an injected fault goes straight
    // into the recovery counters.
    s.capture_retries = 0;
    // With the three lists empty, the frequencies scanned in mode "both" have to come out of the
    // sweep. Tests in mode "config" fill the FM list instead.
    s.fm.frequencies = {};
    s.lte.frequencies = {};
    s.dtv.frequencies = {};
    // The sweep steps over 88, 89, 90, 91 and 92 MHz, so it lands exactly on the two stations of
    // the scene at 89 and 92 MHz.
    s.fm.sweep_start = 88000000;
    s.fm.sweep_end = 93000000;
    s.fm.sweep_step = 1000000;
    // Starting at 793 MHz with a 3 MHz step, the second point is 796 MHz, where the scene puts the
    // LTE recording.
    s.lte.sweep_bands = {{793000000, 799000000, 3000000}};
    s.dtv.sweep_start = 470000000;
    s.dtv.sweep_end = 476000000;
    s.dtv.sweep_step = 6000000;
    // Set before any daemon runs, since a request may come as soon as it is up. A test that needs
    // another answer replaces these before it calls start().
    backend.reply("/api/nodes/node-e2e/heartbeat", {200, ""});
    backend.reply("/api/observations", {200, R"({"accepted":1})"});
  }

  // FM with RDS at 89 MHz, FM without RDS at 92 MHz, the LTE recording at
  // 796 MHz, the ATSC capture of channel 14 with its pilot where it belongs,
  // quiet noise everywhere.
  void write_scene(const std::string& extra = "") {
    using namespace test::scene;
    // The code 0x54A8 and the program type 10 come back in the first test as source "pi_54A8" and
    // program_type 10. The station at 92 MHz is given no code, so its observation carries no
    // source_id.
    write_bytes(dir / "fm_rds.iq", fm_station({0x54A8, 10, 60.0}, kRate));
    write_bytes(dir / "fm_plain.iq", fm_station({std::nullopt, 0, 50.0}, kRate));
    write_bytes(dir / "lte.iq", lte_cell_796());
    write_bytes(dir / "atsc.iq", atsc_ch14());
    // The ATSC source stands at 470000000 + 309441 Hz, the place of the pilot above the lower edge
    // of channel 14. Text in extra is appended as further scene lines, so it has to bring its own
    // newline.
    test::write_file(dir / "scene.txt", "devices 1\nrate 1024000\nnoise 2\n"
                                        "source 89000000 fm_rds.iq\n"
                                        "source 92000000 fm_plain.iq\n"
                                        "source 796000000 lte.iq\n"
                                        "source 470309441 atsc.iq\n" +
                                            extra);
  }

  // The scene file must exist by now, as the environment below names it. The save is checked with
  // EXPECT_TRUE because an ASSERT cannot be used in a function that returns a value; after a
  // failed save the daemon is therefore still launched.
  std::unique_ptr<DaemonProcess> start() {
    EXPECT_TRUE(save_config(config, dir / "config.toml"));
    // LD_PRELOAD puts the simulator's librtlsdr functions ahead of the installed library, so the
    // daemon binary runs unchanged. NO_COLOR keeps colour codes out of the log, which the tests
    // search as plain text.
    return std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--config", (dir / "config.toml").string()},
        std::vector<std::string>{StandInBackend::ca_bundle_env(), "NO_COLOR=1",
                                 "FAKE_RTLSDR_SCENE=" + (dir / "scene.txt").string(),
                                 std::string("LD_PRELOAD=") + ZILVANE_FAKE_RTLSDR_PRELOAD},
        dir / "daemon.log");
  }

  // Gives a null value when the answer is not 200, and a discarded value instead of an exception
  // when the body is not JSON. Polling callers test is_object() before they read a field.
  json status() {
    const auto r = test::http_get("http://127.0.0.1:" + std::to_string(port) + "/status");
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
  }
  // Returns just the status code, which lets a test tell a route that works (200) from one that
  // this build does not have (404).
  long post(const std::string& path, const std::string& body = "") {
    return test::local_http({"POST", "http://127.0.0.1:" + std::to_string(port) + path,
                             {"Content-Type: application/json"}, body})
        .status;
  }
  // Parses the bodies in the order of the recorded requests, so back() is the newest batch. A body
  // that is not JSON throws and so fails the test.
  std::vector<json> batches() {
    std::vector<json> out;
    for (const auto& r : backend.requests_to("/api/observations")) out.push_back(json::parse(r.body));
    return out;
  }

  // Declared first and so destroyed last. The daemon is a local of the test body and is gone
  // before the backend and this directory are.
  test::TempDir dir;
  StandInBackend backend;
  std::uint16_t port = 0;
  Config config;
};

TEST_F(ScanningDaemon, SweepsScansAndSubmitsTheScene) {
  write_scene();
  auto daemon = start();
  ASSERT_TRUE(backend.wait_for_requests("/api/observations", 3, 60s)) << daemon->output();

  const std::string out = daemon->output();
  // The figures follow from the scene: FM at 89 and 92 MHz, one LTE frequency at 796 MHz, one DTV
  // channel at 470 MHz.
  EXPECT_NE(out.find("zilvane_daemon: Discovery complete fm=2 lte=1 dtv=1"), std::string::npos) << out;
  EXPECT_NE(out.find("Scanner observation loop started (interval 1s)"), std::string::npos);

  // One device and the slots FM, LTE, DTV: each batch holds one kind.
  std::map<std::string, json> by_kind;
  // More than three batches may have arrived by now; a later batch of the same kind replaces the
  // earlier one in the map.
  for (const auto& b : batches()) {
    EXPECT_EQ(b["node_id"], "node-e2e");
    by_kind[b["observations"][0]["signal_type"]] = b["observations"];
  }
  ASSERT_EQ(by_kind.size(), 3u) << out;

  const json& fm = by_kind["fm_rds"];
  ASSERT_EQ(fm.size(), 2u);
  EXPECT_EQ(fm[0]["frequency_hz"], 89000000);
  EXPECT_EQ(fm[0]["source_id"], "pi_54A8");
  // In the North American scheme the W call signs start at code 21672, which is 0x54A8, so this
  // code is the very first of them: WAAA.
  EXPECT_EQ(fm[0]["raw_data"]["callsign"], "WAAA");
  EXPECT_EQ(fm[0]["raw_data"]["program_type"], 10);
  EXPECT_EQ(fm[1]["frequency_hz"], 92000000);
  EXPECT_FALSE(fm[1].contains("source_id"));
  EXPECT_TRUE(fm[1]["raw_data"].contains("snr_db"));

  const json& lte = by_kind["lte_pss"];
  // One recording may yield more than one detection, so the number is open, but each has to obey
  // the rules below.
  ASSERT_GE(lte.size(), 1u);
  for (const auto& o : lte) {
    EXPECT_EQ(o["frequency_hz"], 796000000);
    EXPECT_EQ(o["raw_data"]["nid2"], 0);
    // The physical cell identity is 3 * nid1 + nid2. With nid2 equal to 0 it is 3 * nid1, so an
    // nid1 of 5 would give "pci_15".
    EXPECT_EQ(o["source_id"], "pci_" + std::to_string(3 * o["raw_data"]["nid1"].get<int>()));
  }

  const json& dtv = by_kind["dtv_atsc"];
  ASSERT_EQ(dtv.size(), 1u);
  EXPECT_EQ(dtv[0]["frequency_hz"], 470000000);
  EXPECT_EQ(dtv[0]["source_id"], "atsc_ch14");
  // The observation is filed under the channel's 470000000 Hz, while the measured pilot lies
  // 309441 Hz higher; the estimate may be off by 1 kHz.
  EXPECT_NEAR(dtv[0]["raw_data"]["pilot_freq_hz"].get<double>(), 470309441.0, 1000.0);

  // Members in record order, compact, nothing absent written as null.
  const std::regex shape(
      R"(\{"node_id":"node-e2e","observations":\[\{"signal_type":"dtv_atsc","observed_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z",)"
      R"("frequency_hz":470000000,"signal_strength_dbm":-?[0-9.]+(e-?\d+)?,"snr_db":[0-9.]+(e-?\d+)?,"source_id":"atsc_ch14","raw_data":\{[^{}]*\}\}\]\})");
  // One matching body is enough, as the FM and LTE batches look different. regex_match has to
  // cover the whole body, so an extra member, another order or a stray space makes it fail.
  bool matched = false;
  for (const auto& r : backend.requests_to("/api/observations")) matched = matched || std::regex_match(r.body, shape);
  EXPECT_TRUE(matched);
  for (const auto& r : backend.requests_to("/api/observations")) {
    EXPECT_EQ(r.header("Authorization"), "Bearer k-1");
    EXPECT_EQ(r.body.find("null"), std::string::npos) << r.body;
  }

  // "/status" agrees with what the backend received (the switch is tried
  // first so that nothing moves while the figures are compared).
  const long stopped = post("/scanner/stop");
  // The answer to the stop request decides how the figures are compared: a build with the switch
  // can hold the scanner still, any other has to catch a quiet moment.
  if (stopped == 200) {
    // Both waits are longer than two scan intervals of 1 s. The first lets the cycle under way
    // finish, then n is taken, and the second shows that no further batch follows.
    std::this_thread::sleep_for(2500ms);  // a running cycle ends and is submitted
    const std::size_t n = backend.requests_to("/api/observations").size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(backend.requests_to("/api/observations").size(), n) << "no cycle while switched off";
    const json st = status();
    std::size_t total = 0;
    json::object_t breakdown{{"lte", 0}, {"fm", 0}, {"dtv", 0}};
    for (const auto& b : batches()) {
      total += b["observations"].size();
      for (const auto& o : b["observations"]) {
        const std::string t = o["signal_type"];
        // The key is the part before the underscore: "fm_rds" counts under "fm", "lte_pss" under
        // "lte", "dtv_atsc" under "dtv".
        breakdown[t.substr(0, t.find('_'))] = breakdown[t.substr(0, t.find('_'))].get<int>() + 1;
      }
    }
    // signals_found counts single observations, while observations_submitted below counts batches:
    // an FM batch with two stations adds 2 to the one and 1 to the other.
    EXPECT_EQ(st["signals_found"], total);
    EXPECT_EQ(st["signal_breakdown"], json(breakdown));
    EXPECT_EQ(st["observations_submitted"], batches().size());
    EXPECT_EQ(st["scanning_enabled"], false);
    EXPECT_EQ(st["scanner_active"], false);
    const json last = batches().back()["observations"];
    // The list holds exactly the signals of the last batch, newest first, so entry i pairs with
    // entry size - 1 - i: of two signals, 0 goes with 1 and 1 with 0.
    ASSERT_EQ(st["recent_signals"].size(), last.size());
    for (std::size_t i = 0; i < last.size(); ++i) {
      const json& r = st["recent_signals"][i];
      const json& o = last[last.size() - 1 - i];
      EXPECT_EQ(r["type"], o["signal_type"]);
      EXPECT_EQ(r["frequency_hz"], o["frequency_hz"]);
      // The batch leaves an unknown source_id out, whereas "/status" writes it as null; the
      // default json() turns the first form into the second.
      EXPECT_EQ(r["source_id"], o.value("source_id", json()));
    }
    ASSERT_EQ(post("/scanner/start"), 200);
    EXPECT_TRUE(backend.wait_for_requests("/api/observations", n + 1, 60s));
  } else {
    // Without the switch routes, compare once the counters stand still
    // between two reads around a batch.
    json st;
    // The snapshot is accepted only if the backend's count is the same before and after it and
    // equals the figure in it. A batch that lands in between makes the lambda return false, and it
    // tries again.
    ASSERT_TRUE(eventually([&] {
      const std::size_t before = backend.requests_to("/api/observations").size();
      st = status();
      return st.is_object() && st["observations_submitted"] == before &&
             backend.requests_to("/api/observations").size() == before;
    }));
    std::size_t total = 0;
    for (const auto& b : batches()) total += b["observations"].size();
    EXPECT_EQ(st["signals_found"], total);
    const json last = batches().back()["observations"];
    ASSERT_EQ(st["recent_signals"].size(), last.size());
    EXPECT_EQ(st["recent_signals"][0]["frequency_hz"], last[last.size() - 1]["frequency_hz"]);
  }
  EXPECT_EQ(status()["device_count"], 1);
  EXPECT_EQ(status()["sdr_connected"], true);
}

TEST_F(ScanningDaemon, RejectedKeyPausesSubmissionsUntilAConfigWrite) {
  write_scene();
  // With a single FM frequency each cycle finds one signal, so signals_found below also tells how
  // many cycles have run.
  config.scanning->mode = "config";  // no sweep: straight to the cycles
  config.scanning->fm.frequencies = {89000000};
  config.scanning->weight_lte = config.scanning->weight_dtv = 0;
  backend.reply("/api/observations", {401, "bad key"});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for_output("Observation submit 401 — API key rejected", 30s)) << daemon->output();
  // Later cycles are tallied but not sent.
  json st;
  // Three signals mean at least three cycles, yet the backend must have seen one request only. The
  // snapshot stays in st, so the status checks below all look at the same moment.
  ASSERT_TRUE(eventually([&] {
    st = status();
    return st.is_object() && st["signals_found"].get<int>() >= 3;
  }));
  EXPECT_EQ(backend.requests_to("/api/observations").size(), 1u);
  EXPECT_EQ(st["auth_error"], AUTH_ERROR_TEXT);
  // A batch answered with 401 does not count as submitted.
  EXPECT_EQ(st["observations_submitted"], 0);
  const std::string out = daemon->output();
  std::size_t errors = 0;
  for (std::size_t p = out.find("Observation submit 401"); p != std::string::npos; p = out.find("Observation submit 401", p + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << "one error line per pause";

  // The backend has to accept batches again before the new key is written, or the first batch
  // after the pause would meet the old 401.
  backend.reply("/api/observations", {200, R"({"accepted":1})"});
  // The address, node id and status address stay the same and the key changes, so status() still
  // finds the daemon. There is no scanning section in the body, and scanning is expected to go on
  // regardless.
  const std::string body =
      R"({"api":{"url":")" + backend.url() + R"(","key":"k-2"},)"
      R"("node":{"id":"node-e2e","hardware_type":"tier1_rtlsdr","label":"","location":{"latitude":1.5,"longitude":2.5,"altitude_m":3.0}},)"
      R"("daemon":{"heartbeat_interval_secs":3600,"submit_interval_secs":30,"status_bind":")" + config.daemon.status_bind +
      R"("},"sdr":{"sample_rate":1024000,"gain":-1}})";
  const long code = post("/config/write", body);
  if (code == 404) GTEST_SKIP() << "the configuration write route is not in this build";
  ASSERT_EQ(code, 200);
  ASSERT_TRUE(backend.wait_for_requests("/api/observations", 2, 60s));
  // Request 0 was the rejected one, so index 1 is the first batch sent after the pause.
  EXPECT_EQ(backend.requests_to("/api/observations")[1].header("Authorization"), "Bearer k-2");
  EXPECT_TRUE(eventually([&] { return !status().contains("auth_error"); }));
}

TEST_F(ScanningDaemon, ARotationWithRequestsInFlightLeavesTheNodeSubmitting) {
  // The owner makes a new key, which revokes the old one, and saves it
  // while a heartbeat and a batch sent with the old key are still out: the
  // backend answers both 401 after the daemon holds the new key.
  write_scene();
  config.scanning->mode = "config";
  config.scanning->fm.frequencies = {89000000};
  config.scanning->weight_lte = config.scanning->weight_dtv = 0;
  StandInBackend::Reply revoked{401, "revoked"};
  // The backend holds this answer back until release("rotation") is called, which keeps the
  // request in flight for as long as the test needs.
  revoked.held_until = "rotation";
  backend.reply_sequence("/api/nodes/node-e2e/heartbeat", {revoked, {200, ""}});
  backend.reply_sequence("/api/observations", {revoked, {200, R"({"accepted":1})"}});
  auto daemon = start();
  // Both requests must have left with the old key before the config is written; otherwise no
  // answer to the old key would be outstanding.
  ASSERT_TRUE(backend.wait_for_requests("/api/nodes/node-e2e/heartbeat", 1, 30s)) << daemon->output();
  ASSERT_TRUE(backend.wait_for_requests("/api/observations", 1, 60s)) << daemon->output();

  const std::string body =
      R"({"api":{"url":")" + backend.url() + R"(","key":"k-2"},)"
      R"("node":{"id":"node-e2e","hardware_type":"tier1_rtlsdr","label":"","location":{"latitude":1.5,"longitude":2.5,"altitude_m":3.0}},)"
      R"("daemon":{"heartbeat_interval_secs":3600,"submit_interval_secs":30,"status_bind":")" + config.daemon.status_bind +
      R"("},"sdr":{"sample_rate":1024000,"gain":-1}})";
  ASSERT_EQ(post("/config/write", body), 200);
  // Released only after the write has returned 200. The other way round, the 401 could arrive
  // while "k-1" was still the current key and would count as a real rejection.
  backend.release("rotation");

  // The batches go on, with the new key, and nothing reports a bad key.
  ASSERT_TRUE(backend.wait_for_requests("/api/observations", 3, 60s)) << daemon->output();
  const auto sent = backend.requests_to("/api/observations");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer k-1");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer k-2");
  EXPECT_EQ(backend.requests_to("/api/nodes/node-e2e/heartbeat")[0].header("Authorization"), "Bearer k-1");
  ASSERT_TRUE(eventually([&] { return status().value("observations_submitted", 0) >= 1; }));
  EXPECT_FALSE(status().contains("auth_error"));
  const std::string out = daemon->output();
  // The usual rejection message must be absent, and each of the two late answers has its own line
  // saying that the key was replaced.
  EXPECT_EQ(out.find("API key rejected"), std::string::npos) << out;
  EXPECT_NE(out.find("Heartbeat 401 for an API key replaced since it was sent — ignored"), std::string::npos) << out;
  EXPECT_NE(out.find("Observation submit 401 for an API key replaced since it was sent"), std::string::npos) << out;
}

TEST_F(ScanningDaemon, PipeFaultsGoThroughTheLadderAndScanningGoesOn) {
  // Every 4th read after each (re)open fails with a pipe error.
  write_scene("fault 0 pipe-after 4\n");
  config.scanning->mode = "config";
  config.scanning->fm.frequencies = {89000000, 92000000};
  config.scanning->weight_lte = config.scanning->weight_dtv = 0;
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for_output("Capture succeeded after recovery", 60s)) << daemon->output();
  // Counted after the recovery message, so the two further batches must arrive after the dongle
  // was repaired.
  const std::size_t n = backend.requests_to("/api/observations").size();
  EXPECT_TRUE(backend.wait_for_requests("/api/observations", n + 2, 60s)) << daemon->output();
  // A process still alive shows that the ladder stopped short of its last level, which ends the
  // process.
  EXPECT_TRUE(daemon->running());
}

TEST_F(ScanningDaemon, ADongleThatNeverRecoversEndsTheProcessWith42) {
  // With 0 good reads per handle even a reopened dongle fails at once, so no successful capture
  // ever clears the counters.
  write_scene("fault 0 pipe-after 0\n");
  config.scanning->mode = "config";
  // Many frequencies per cycle, so the ladder climbs within a cycle or two.
  config.scanning->fm.frequencies.clear();
  // Gives 20 frequencies, from 88.1 to 91.9 MHz in steps of 0.2 MHz.
  for (std::uint64_t f = 88100000; f < 92000000; f += 200000) config.scanning->fm.frequencies.push_back(f);
  config.scanning->weight_lte = config.scanning->weight_dtv = 0;
  auto daemon = start();
  const auto code = daemon->wait_exit(60s);
  ASSERT_TRUE(code) << daemon->output();
  EXPECT_EQ(*code, 42) << daemon->output();
  EXPECT_NE(daemon->output().find("Executing Level 4 recovery: process exit exit_code=42"), std::string::npos) << daemon->output();
}

TEST_F(ScanningDaemon, LegacyLoopSubmitsOnePowerObservation) {
  // All-zero samples at the centre frequency, no noise: I = Q = -1.
  test::scene::write_bytes(dir / "zeros.iq", std::vector<std::uint8_t>(4096, 0));
  // No noise line here: the power must come out exactly, as the body is compared to the last
  // digit.
  test::write_file(dir / "scene.txt", "devices 1\nsource 100000000 zeros.iq\n");
  // Switching scanning off makes the daemon run the legacy loop, which submits a power reading at
  // one frequency.
  config.scanning->enabled = false;
  config.daemon.submit_interval_secs = 0;
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for_output("Batch submitted accepted=1 total=1", 30s)) << daemon->output();
  const std::string body = backend.requests_to("/api/observations")[0].body;
  // The time cannot be known beforehand, so it is taken from the body and put into the expected
  // text; the rest is compared byte for byte.
  const std::string at = json::parse(body)["observations"][0]["observed_at"];
  // With I = Q = -1 the power is 1 + 1 = 2, or 10 * log10(2) = 3.0103 dB, and the offset of -30
  // makes it -26.9897 dBm. The log line below shows the same figures rounded, and its 2048 samples
  // are the 4096 bytes taken in pairs.
  EXPECT_EQ(body, R"({"node_id":"node-e2e","observations":[{"signal_type":"fm_rds","observed_at":")" + at +
                      R"(","frequency_hz":100000000,"signal_strength_dbm":-26.989700043360187}]})");
  const std::string out = daemon->output();
  EXPECT_NE(out.find("daemon.submit_interval_secs is 0 — waiting 1 s between iterations instead"), std::string::npos);
  EXPECT_NE(out.find("Legacy observation loop started (submit every 1s)"), std::string::npos);
  EXPECT_NE(out.find("IQ batch captured (legacy) samples=2048 db_fs=3.0 signal_dbm=-27.0 freq_hz=100000000"),
            std::string::npos);
}

}  // namespace
}  // namespace zilvane
