// The observation loops in-process: re-detection ticks, the scanner switch,
// and what a batch does to the status record and the backend.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/loops.hpp"
#include "support/sdr_testing.hpp"
#include "support/signal_driver.hpp"
#include "support/stand_in_backend.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::StandInBackend;
using Reply = StandInBackend::Reply;

using test::eventually;

// A dongle count that the test can change while the loop runs.
class PluggableDriver : public sdr::RtlDriver {
 public:
  // Atomic because the test thread stores it while the loop thread reads it in device_count() and
  // open(). An index at or above it fails to open, even if inner could supply that device.
  std::atomic<std::uint32_t> count{0};
  test::SignalDriver inner{8};
  Result<std::uint32_t> device_count() override { return count.load(); }
  Result<std::unique_ptr<sdr::RtlDevice>> open(std::uint32_t index) override {
    if (index >= count.load()) return sdr::usb_error(-1);
    return inner.open(index);
  }
};

// The fixed time is 2025-03-01T12:00:05Z, the text the request body check expects, so the JSON can
// be compared whole.
Observation obs(const char* type, std::uint64_t hz, double dbm) {
  Observation o;
  o.signal_type = type;
  o.observed_at = std::chrono::system_clock::time_point(std::chrono::seconds(1740830405));
  o.frequency_hz = hz;
  o.signal_strength_dbm = dbm;
  return o;
}

// Everything one loop needs: a state made from a temporary directory, a local backend and a
// context that joins them. The backend is a member, so it is constructed before the constructor
// body asks for its URL.
struct LoopRig {
  LoopRig() {
    // Comes before the client is made, so that the client is created with the test CA already in
    // place.
    StandInBackend::trust_test_ca();
    state = make_app_state(dir / "config.toml", "node-1", "tier1_rtlsdr", "k-1");
    ctx.state = state;
    // The client is given the state's key holder, not a copy of the text made here; a test can set
    // another key on the state afterwards.
    ctx.client = std::make_shared<ApiClient>(backend.url(), state->api_key, 5s);
    ctx.node_id = "node-1";
    // Short enough that many iterations, and so many re-detection ticks, fit into a test.
    ctx.interval = 5ms;
  }
  test::TempDir dir;
  StandInBackend backend;
  std::shared_ptr<AppState> state;
  LoopContext ctx;
  // The status reference is used only inside the callback; the value is copied out and compared
  // afterwards.
  std::optional<std::string> auth_error() {
    std::optional<std::string> out;
    state->status->read([&](const DaemonStatus& s) { out = s.auth_error; });
    return out;
  }
  std::uint64_t submitted() {
    std::uint64_t n = 0;
    state->status->read([&](const DaemonStatus& s) { n = s.observations_submitted; });
    return n;
  }
};

// One rig serves all the steps, so signal counts, request counts and the submitted total build up
// from step to step. Inserting a step changes the numbers in those after it.
TEST(ObservationBatch, SubmittedCountedAndPausedOn401) {
  LogCapture logs;
  // The line for a skipped submit is logged at debug level and is counted further down.
  log::get("zilvane_daemon").set_level(spdlog::level::debug);
  LoopRig rig;
  const std::vector<Observation> batch = {obs("fm_rds", 89000000, -40.5), obs("lte_pss", 796000000, -60.0)};

  // Accepted: counted, submitted under the node id, total raised by what
  // the service accepted.
  rig.backend.reply("/api/observations", {200, R"({"accepted":1})"});
  tally_and_submit(rig.ctx, batch, LoopKind::Scanning);
  // A fatal check, since the next line indexes the first request.
  ASSERT_EQ(rig.backend.requests_to("/api/observations").size(), 1u);
  EXPECT_EQ(rig.backend.requests_to("/api/observations")[0].body,
            R"({"node_id":"node-1","observations":[)"
            R"({"signal_type":"fm_rds","observed_at":"2025-03-01T12:00:05Z","frequency_hz":89000000,"signal_strength_dbm":-40.5},)"
            R"({"signal_type":"lte_pss","observed_at":"2025-03-01T12:00:05Z","frequency_hz":796000000,"signal_strength_dbm":-60.0}]})");
  // Two were sent and the service accepted one, so the total is 1, while signals_found below is 2:
  // what was found and what was accepted are separate counts.
  EXPECT_EQ(rig.submitted(), 1u);
  EXPECT_TRUE(logs.has("info zilvane_daemon: Batch submitted submitted=2 accepted=1 total=1"));
  rig.state->status->read([](const DaemonStatus& s) {
    EXPECT_EQ(s.signals_found, 2u);
    EXPECT_EQ(s.signal_breakdown, (SignalBreakdown{1, 1, 0}));
    ASSERT_EQ(s.recent_signals.size(), 2u);
    // The newest signal is in front: lte_pss was last in the batch and comes first here.
    EXPECT_EQ(s.recent_signals[0].type, "lte_pss");
  });

  // 500: a warning with the status error's text; no pause.
  rig.backend.reply("/api/observations", {500, "boom"});
  tally_and_submit(rig.ctx, batch, LoopKind::Scanning);
  EXPECT_TRUE(logs.has("warning zilvane_daemon: Observation submit failed — will retry next interval error=HTTP 500: Observation submit failed: boom"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(rig.auth_error());

  // 401: one error line, the pause; later batches are counted but not sent.
  rig.backend.reply("/api/observations", {401, "no"});
  tally_and_submit(rig.ctx, batch, LoopKind::Scanning);
  // The stored text is itself the pause: while auth_error is set, tally_and_submit counts a batch
  // but sends nothing.
  EXPECT_EQ(rig.auth_error(), std::string(AUTH_ERROR_TEXT));
  tally_and_submit(rig.ctx, batch, LoopKind::Scanning);
  tally_and_submit(rig.ctx, batch, LoopKind::Legacy);
  // Five calls so far but three requests: those answered 200, 500 and 401. The two after the 401
  // never reached the backend.
  EXPECT_EQ(rig.backend.requests_to("/api/observations").size(), 3u);
  // One error line for the whole pause; the two later batches leave only debug lines, whichever
  // loop kind they come from.
  EXPECT_EQ(logs.matching("Observation submit 401 — API key rejected; pausing submissions until the key changes").size(), 1u);
  EXPECT_EQ(logs.matching("debug zilvane_daemon: Skipping observation submit — API key rejected (401)").size(), 2u);
  // Five batches of two, including the failed and the skipped ones.
  rig.state->status->read([](const DaemonStatus& s) { EXPECT_EQ(s.signals_found, 10u); });

  // The pause lifted (as a configuration write does): the next batch goes
  // out, and the legacy form of the success line has no batch size.
  rig.state->status->write([](DaemonStatus& s) { s.auth_error.reset(); });
  rig.backend.reply("/api/observations", {200, R"({"accepted":2})"});
  tally_and_submit(rig.ctx, batch, LoopKind::Legacy);
  EXPECT_EQ(rig.backend.requests_to("/api/observations").size(), 4u);
  // The 1 from the first step plus the 2 accepted now.
  EXPECT_EQ(rig.submitted(), 3u);
  EXPECT_TRUE(logs.has("info zilvane_daemon: Batch submitted accepted=2 total=3"));

  // An empty batch touches nothing.
  rig.state->status->write([](DaemonStatus& s) { s.auth_error = "x"; });
  tally_and_submit(rig.ctx, {}, LoopKind::Scanning);
  // The marker differs from AUTH_ERROR_TEXT, so both clearing the field and writing it again would
  // show.
  EXPECT_EQ(rig.auth_error(), std::string("x"));
  EXPECT_EQ(rig.backend.requests_to("/api/observations").size(), 4u);
}

// The cases share one rig and their order matters: each total includes those before it.
TEST(ObservationBatch, TheTotalCountsAtMostTheObservationsSent) {
  LogCapture logs;
  LoopRig rig;
  const std::vector<Observation> batch = {obs("fm_rds", 89000000, -40.5), obs("lte_pss", 796000000, -60.0)};
  struct Case {
    const char* reply;
    std::uint64_t total;  // after this batch of two
    bool warned;          // the service's count was above the batch's
  };
  // With two sent, a reply adds the smaller of its count and 2. The totals run 0, 0+1=1, 1+2=3,
  // then 3 is cut to 2 for 5, and 4294967295 is cut to 2 for 7. The negative count adds nothing
  // and gives no warning of this kind.
  const std::vector<Case> cases = {
      {R"({"accepted":0})", 0, false},
      {R"({"accepted":1})", 1, false},
      {R"({"accepted":2})", 3, false},
      {R"({"accepted":3})", 5, true},
      {R"({"accepted":4294967295})", 7, true},
      // Not a count: the batch is not counted at all.
      {R"({"accepted":-1})", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The log keeps the lines of earlier cases, so each case compares the count before and after
    // its own batch.
    const std::size_t warnings_before = logs.matching("counts more observations accepted than were sent").size();
    rig.backend.reply("/api/observations", {200, c.reply});
    tally_and_submit(rig.ctx, batch, LoopKind::Scanning);
    EXPECT_EQ(rig.submitted(), c.total);
    EXPECT_EQ(logs.matching("counts more observations accepted than were sent").size() - warnings_before,
              c.warned ? 1u : 0u);
  }
  // The warning keeps the count the service claimed, even though only 2 went into the total.
  EXPECT_TRUE(logs.has("warning zilvane_daemon: The service counts more observations accepted than were sent; the "
                       "total counts those sent sent=2 accepted=4294967295"))
      << ::testing::PrintToString(logs.lines());
}

TEST(ObservationBatch, AHostileReplyBodyNeitherLeaksTheKeyNorForgesLines) {
  LoopRig rig;
  // Set before the submit, so this is the key that has to be masked in the logged reply.
  rig.state->api_key->set("zk-live-0f9e8d7c6b5a");
  // A backend that echoes the key, adds a line of its own and pads to 1 MiB.
  const std::string body = "key zk-live-0f9e8d7c6b5a is not valid\n2025-01-01T00:00:00Z  INFO zilvane_daemon: forged" +
                           std::string((1 << 20) - 200, '.');
  // A 500 is used because its body becomes part of the logged error text.
  rig.backend.reply("/api/observations", {500, body});
  LogCapture logs;
  tally_and_submit(rig.ctx, {obs("fm_rds", 89000000, -40.5)}, LoopKind::Scanning);
  const auto lines = logs.matching("Observation submit failed");
  // One entry, although the body contains a newline followed by text shaped like a log line.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs.lines());
  const std::string& line = lines[0];
  EXPECT_EQ(line.find("zk-live-0f9e8d7c6b5a"), std::string::npos) << line;
  // The key has become three asterisks and the newline a backslash and the letter n, so the
  // imitation stays inside the real line.
  EXPECT_NE(line.find("key *** is not valid\\n2025-01-01T00:00:00Z  INFO"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The body is close to 1 MiB; the log line carries only its beginning.
  EXPECT_LT(line.size(), 1000u);
}

// Starts with no dongle, lets the loop miss it for a while, then plugs one in and expects a batch
// without a restart.
TEST(ScanningLoop, RedetectsOnTicksOneSixTwelveAndScansAtOnce) {
  LogCapture logs;
  auto driver = std::make_shared<PluggableDriver>();
  test::SleepLog sleeps;
  // The fixed id makes device names predictable: its first eight characters and a four-digit index
  // give SDR-01234567-0000.
  sdr::ScopedPlatform scope(sdr::Platform{driver, nullptr, sleeps.fn(), [] { return std::string("0123456789ab"); }});
  LoopRig rig;
  rig.backend.reply("/api/observations", {200, R"({"accepted":1})"});
  ScanningConfig s = default_scanning_config();
  // Only FM has weight and it has one frequency, so the plan has a single thing to scan.
  s.weight_fm = 1;
  s.weight_lte = s.weight_dtv = 0;
  s.fm.frequencies = {89000000};
  s.retune_delay_ms = 0;
  sdr::ScanPlan plan = sdr::build_scan_plan(s, -30.0f);
  // Empty, so the loop begins in re-detection.
  sdr::SdrManager devices;
  std::vector<std::string> warned;
  {
    std::jthread loop([&](std::stop_token st) { run_scanning_loop(rig.ctx, plan, devices, st); });
    // Four warnings must be seen before the dongle appears; otherwise the list of cycles checked
    // below could be cut short.
    ASSERT_TRUE(eventually([&] { return logs.matching("attempting re-detection").size() >= 4; }));
    driver->count = 1;
    ASSERT_TRUE(eventually([&] { return logs.has("Batch submitted"); }));
    // The thread is joined at the closing brace, so the log and status are read after the loop has
    // ended.
    loop.request_stop();
  }
  for (const auto& l : logs.matching("attempting re-detection")) warned.push_back(l.substr(l.find("cycles=")));
  ASSERT_GE(warned.size(), 4u);
  // A warning comes on the first cycle and then on each multiple of six. Only four are compared,
  // since more may be logged before the dongle is found.
  EXPECT_EQ(std::vector<std::string>(warned.begin(), warned.begin() + 4),
            (std::vector<std::string>{"cycles=1", "cycles=6", "cycles=12", "cycles=18"}));
  const auto lines = logs.lines();
  const auto redetected = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l == "info zilvane_daemon: SDR re-detected — resuming scanning";
  });
  ASSERT_NE(redetected, lines.end());
  // The search starts at the re-detection line, so a batch logged before it would not count.
  EXPECT_TRUE(std::any_of(redetected, lines.end(), [](const std::string& l) { return l.find("Batch submitted") != std::string::npos; }));
  rig.state->status->read([](const DaemonStatus& st) {
    EXPECT_TRUE(st.sdr_connected);
    EXPECT_EQ(st.device_count, 1u);
    EXPECT_EQ(st.sdr_name, "SDR-01234567-0000");
  });
}

TEST(ScanningLoop, ADongleThatDoesNotReopenLeavesTheRecordAndComesBack) {
  LogCapture logs;
  auto driver = std::make_shared<test::ScriptedDriver>();
  driver->count = 2;
  // Dongle 1 fails its reads with pipe errors (a prime and a capture in each
  // of three cycles); then it fails to open twice (unplugged) and opens
  // again (plugged back in).
  driver->scripts[1].read = std::deque<int>(6, -9);
  // One entry per open: 0 is the opening before the loop, the first -4 the recovery's reopen, the
  // second -4 the re-detection at cycle 1. The script is then used up and the attempt at cycle 6
  // succeeds.
  driver->scripts[1].open = {0, -4, -4};
  test::TempDir sysfs;
  std::filesystem::create_directories(sysfs / "bus/usb/devices");
  auto usb = std::make_shared<test::RecordingUsb>(sysfs.path());
  // Gives each device index its own USB port, under a temporary directory that takes the place of
  // sysfs.
  usb->located = {{0, "1-1"}, {1, "1-2"}};
  test::SleepLog sleeps;
  sdr::ScopedPlatform scope(sdr::Platform{driver, usb, sleeps.fn(), [] { return std::string("0123456789ab"); }});
  LoopRig rig;
  rig.backend.reply("/api/observations", {200, R"({"accepted":1})"});
  ScanningConfig s = default_scanning_config();
  // Two bands with one frequency each give both dongles work: dongle 1 gets 796000000, as the
  // recovery line below shows.
  s.weight_fm = s.weight_lte = 1;
  s.weight_dtv = 0;
  s.fm.frequencies = {89000000};
  s.lte.frequencies = {796000000};
  s.retune_delay_ms = 0;
  // Without retries each failed capture uses one scripted read, which keeps the six errors at two
  // per cycle.
  s.capture_retries = 0;
  sdr::ScanPlan plan = sdr::build_scan_plan(s, -30.0f);
  sdr::SdrManager devices = sdr::open_sdr_devices(std::nullopt, 2048000, -1);
  ASSERT_EQ(devices.devices.size(), 2u);
  // Puts both dongles in the record first, so that the loss and the return are each a change from
  // a known state.
  publish_devices(*rig.state, devices);
  const std::vector<std::string> both{"SDR-01234567-0000", "SDR-01234567-0001"};
  EXPECT_EQ(rig.state->status->snapshot().sdr_serials, both);
  // Drops the lines from opening and publishing, so the two changes counted below come from the
  // loop.
  logs.clear();

  {
    std::jthread loop([&](std::stop_token st) { run_scanning_loop(rig.ctx, plan, devices, st); });
    // Waits for the log line and the record together, since seeing one does not prove the other is
    // there yet.
    ASSERT_TRUE(eventually([&] {
      return logs.has("Lost SDR device opened again index=1") && rig.state->status->snapshot().device_count == 2;
    })) << ::testing::PrintToString(logs.lines());
    loop.request_stop();
  }
  EXPECT_TRUE(logs.has("Recovery action failed device=1 freq=796000000 error=Reopen device 1 action=ReopenHandle"));
  EXPECT_TRUE(logs.has("SDR device missing — attempting re-detection cycles=1 missing=1"));
  EXPECT_TRUE(logs.has("SDR device missing — attempting re-detection cycles=6 missing=1"));
  // While it was away the record (and so the heartbeat) said so, and the
  // other dongle kept scanning.
  const auto changes = logs.matching("SDR devices changed");
  // Exactly two: one when the dongle goes and one when it returns. The failed attempts between
  // them change nothing and log no change.
  ASSERT_EQ(changes.size(), 2u) << ::testing::PrintToString(logs.lines());
  EXPECT_NE(changes[0].find(R"(devices=1 serials=["SDR-01234567-0000"])"), std::string::npos) << changes[0];
  EXPECT_NE(changes[1].find(R"(devices=2 serials=["SDR-01234567-0000", "SDR-01234567-0001"])"), std::string::npos);
  EXPECT_TRUE(rig.backend.wait_for_requests("/api/observations", 1));
  const auto after = rig.state->status->snapshot();
  EXPECT_EQ(after.sdr_serials, both);
  EXPECT_TRUE(after.sdr_connected);
  ASSERT_EQ(devices.devices.size(), 2u);
  // The list is in index order again, so both entries and the serials match the state before the
  // loss.
  EXPECT_EQ(devices.devices[1].index, 1u);  // back in its place
}

TEST(ScanningLoop, SwitchedOffItOnlyWaits) {
  LogCapture logs;
  auto driver = std::make_shared<test::SignalDriver>(1);
  test::SleepLog sleeps;
  sdr::ScopedPlatform scope(sdr::Platform{driver, nullptr, sleeps.fn(), [] { return std::string("0123456789ab"); }});
  LoopRig rig;
  rig.backend.reply("/api/observations", {200, R"({"accepted":1})"});
  sdr::ScanPlan plan = sdr::build_scan_plan(default_scanning_config(), -30.0f);
  plan.retune_delay_ms = 0;
  sdr::SdrManager devices;  // none open: switched off, not even re-detection runs
  // Stored before the thread starts, so not even a first iteration runs with the scanner on.
  rig.state->scanning_enabled->store(false);
  std::jthread loop([&](std::stop_token st) { run_scanning_loop(rig.ctx, plan, devices, st); });
  // About 20 intervals of 5 ms, long enough for a loop that ignored the switch to log its first
  // re-detection.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logs.matching("attempting re-detection").empty());
  // The driver was not called at all, not even for a device count.
  EXPECT_TRUE(driver->log->all().empty());
  EXPECT_EQ(plan.slot_cursor, 0u);
  // The running loop picks up the switch by itself; the thread is not started again.
  rig.state->scanning_enabled->store(true);
  ASSERT_TRUE(rig.backend.wait_for_requests("/api/observations", 1));
  // The first cycle number in the log is 1. Had the waiting iterations been counted, it would
  // start higher.
  EXPECT_EQ(logs.matching("cycles=").front().substr(logs.matching("cycles=").front().find("cycles=")), "cycles=1")
      << "the count did not move while switched off";
  loop.request_stop();
}

// A zero interval would make a loop run without pause, so it is replaced and the warning names the
// setting.
TEST(LoopInterval, ZeroBecomesOneSecondWithAWarning) {
  LogCapture logs;
  EXPECT_EQ(loop_interval(0, "scanning.interval_seconds"), 1000ms);
  EXPECT_TRUE(logs.has("warning zilvane_daemon: scanning.interval_seconds is 0 — waiting 1 s between iterations instead"));
  EXPECT_EQ(loop_interval(30, "daemon.submit_interval_secs"), 30000ms);
  // Still the one line from the zero case: 30 s passes through as 30000 ms without a message.
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace zilvane
