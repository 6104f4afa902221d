// Scan plan, tuning, capture and the capture power.
#include <gtest/gtest.h>

#include <limits>

#include "config/config.hpp"
#include "sdr/scanner.hpp"
#include "support/sdr_testing.hpp"
#include "support/test_env.hpp"

namespace zilvane::sdr {
namespace {

using test::LogCapture;
using test::ScriptedDriver;
using test::SleepLog;

// Walks the plan through size() and at() because the slots are never stored as a list. Keep the
// weights small here: one push_back per slot would exhaust memory with the weights of
// HugeWeightsAreCountedNotStored.
std::vector<SignalKind> all_slots(const ScanSlots& s) {
  std::vector<SignalKind> out;
  for (std::uint64_t k = 0; k < s.size(); ++k) out.push_back(s.at(k));
  return out;
}

TEST(ScanPlan, DefaultsGiveTheDocumentedPlan) {
  const ScanPlan p = build_scan_plan(default_scanning_config(), -30.0f);
  using K = SignalKind;
  // The slots come grouped by kind rather than interleaved: weights 1, 3 and 2 give one Fm, three
  // Lte, then two Dtv.
  EXPECT_EQ(all_slots(p.slots), (std::vector<K>{K::Fm, K::Lte, K::Lte, K::Lte, K::Dtv, K::Dtv}));
  EXPECT_TRUE(p.fm_frequencies.empty());
  EXPECT_TRUE(p.dtv_frequencies.empty());
  EXPECT_EQ(p.lte_frequencies, (std::vector<std::uint64_t>{631000000, 637000000, 737000000, 881000000}));
  EXPECT_EQ(p.interval_seconds, 30u);
  EXPECT_EQ(p.retune_delay_ms, 100u);
  EXPECT_EQ(p.capture_retries, 3u);
  EXPECT_EQ(p.max_observations_per_cycle, 20u);
  EXPECT_EQ(p.dbm_offset, -30.0f);
  EXPECT_EQ(p.mode, ScanMode::Both);
  // A fresh plan starts with zeroed fault counters, so the first fault of a run counts as 1.
  EXPECT_EQ(p.recovery_state, RecoveryState{});
  EXPECT_EQ(p.slot_cursor, 0u);
  EXPECT_FALSE(p.discovery_done);
}

// A kind with weight 0 gets no slot, yet the plan may not be empty: when all three weights are 0,
// a single Fm slot stands in. {0, 0, 2} shows that this fallback needs all three to be zero, since
// no Fm slot appears there.
TEST(ScanPlan, WeightsGiveSlotsInKindOrder) {
  using K = SignalKind;
  struct Case {
    std::uint32_t fm, lte, dtv;
    std::vector<K> slots;
  };
  const Case cases[] = {
      {1, 3, 2, {K::Fm, K::Lte, K::Lte, K::Lte, K::Dtv, K::Dtv}},
      {0, 0, 0, {K::Fm}},
      {0, 0, 2, {K::Dtv, K::Dtv}},
      {2, 0, 1, {K::Fm, K::Fm, K::Dtv}},
  };
  for (const auto& c : cases) {
    ScanningConfig s = default_scanning_config();
    s.weight_fm = c.fm;
    s.weight_lte = c.lte;
    s.weight_dtv = c.dtv;
    EXPECT_EQ(all_slots(build_scan_plan(s, -30.0f).slots), c.slots) << c.fm << "," << c.lte << "," << c.dtv;
  }
}

// The three weights add up to 12884901885, which does not fit 32 bits, so the size and the slot
// index have to be 64-bit. The lookups hit the first and last slot of each kind: Fm ends at
// 4294967294, Lte starts at 4294967295, and Dtv starts at 8589934590.
TEST(ScanPlan, HugeWeightsAreCountedNotStored) {
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  const ScanSlots s{big, big, big};
  // The ull literal widens the product before it is computed; a 32-bit multiplication would wrap.
  EXPECT_EQ(s.size(), 3ull * big);
  EXPECT_EQ(s.at(0), SignalKind::Fm);
  EXPECT_EQ(s.at(big - 1ull), SignalKind::Fm);
  EXPECT_EQ(s.at(big), SignalKind::Lte);
  EXPECT_EQ(s.at(2ull * big - 1), SignalKind::Lte);
  EXPECT_EQ(s.at(2ull * big), SignalKind::Dtv);
  EXPECT_EQ(s.at(3ull * big - 1), SignalKind::Dtv);
}

// Matching ignores case but does not trim, so " config" with its leading space is not recognised.
// Unrecognised and empty text fall back to Both instead of failing.
TEST(ScanPlan, ModeText) {
  const std::pair<const char*, ScanMode> cases[] = {
      {"config", ScanMode::ConfigOnly}, {"CONFIG", ScanMode::ConfigOnly}, {"Sweep", ScanMode::Sweep},
      {"both", ScanMode::Both},         {"auto", ScanMode::Both},         {" config", ScanMode::Both},
      {"", ScanMode::Both},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_scan_mode(text), mode) << "'" << text << "'";
}

TEST(ScanPlan, ListsAreSortedKeepingEverythingAndOffsetComesFromSdr) {
  ScanningConfig s = default_scanning_config();
  // Unsorted and with one frequency twice, so that sorting and the keeping of duplicates show in
  // the same list.
  s.fm.frequencies = {100100000, 88500000, 100100000};
  s.dtv.frequencies = {300000000};
  s.lte.sweep_bands = {{800000000, 820000000, 1000000}, {700000000, 710000000, 1000000}};
  const ScanPlan p = build_scan_plan(s, -25.5f);
  EXPECT_EQ(p.fm_frequencies, (std::vector<std::uint64_t>{88500000, 100100000, 100100000}));
  EXPECT_EQ(p.dtv_frequencies, (std::vector<std::uint64_t>{300000000}));
  EXPECT_EQ(p.lte_sweep_bands, s.lte.sweep_bands);  // bands keep their order
  EXPECT_EQ(p.dbm_offset, -25.5f);
  // The config passed in must stay as it was: sorting happens on the plan's own lists.
  EXPECT_EQ(s.fm.frequencies, (std::vector<std::uint64_t>{100100000, 88500000, 100100000}));
}

// The expected values fit bytes centred on 127.5 and scaled by 127.5, taken in pairs. Bytes of 255
// give 1 and 1, so a pair has power 2, which is 3.01 dB, and with the offset of -30 that makes
// -26.99. Bytes of 0 give -1 and -1, hence the same power. Input without one full pair yields the
// marker -999 rather than the logarithm of nothing.
TEST(CapturePower, Table) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    float dbm;
  };
  std::vector<std::uint8_t> alternating(1000);
  // The quietest signal these bytes can express: each sample is 0.5 / 127.5 away from the centre,
  // so a pair has power 0.0000308, about -45.12 dB, or -75.12 with the offset.
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 128 : 127;
  const Case cases[] = {
      {std::vector<std::uint8_t>(1000, 255), -26.989700317382812f},
      {std::vector<std::uint8_t>(1000, 0), -26.989700317382812f},
      {{255, 255, 0}, -26.989700317382812f},  // trailing odd byte ignored
      {alternating, -75.12051f},
      {{7}, -999.0f},
      {{}, -999.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(capture_power_dbm(c.bytes, -30.0f), c.dbm, 1e-4) << c.bytes.size();
  // Compared exactly, without the tolerance used above: full-scale input must give precisely this
  // float.
  EXPECT_EQ(capture_power_dbm(std::vector<std::uint8_t>(8, 255), -30.0f), -26.989700317382812f);
}

// The decision rests on the numeric USB code, which has to survive any number of context() layers.
// An Error built from plain text carries no such code and does not count. The time-out code -7 is
// not a pipe error here, although capture_with_recovery lets a read time-out count towards its
// ladder.
TEST(PipeError, OnlyIoAndPipeCodesCount) {
  struct Case {
    Error e;
    bool pipe;
  };
  const Case cases[] = {
      {usb_error(-9), true},
      {usb_error(-1).context("read_sync"), true},
      {usb_error(-9).context("set_center_freq(100 Hz)").context("outer"), true},
      {usb_error(-7).context("read_sync"), false},
      {usb_error(-4), false},
      {usb_error(-3), false},
      {Error("Frequency 4294967296 Hz exceeds u32::MAX — RTL-SDR max is ~1.766 GHz"), false},
      {Error("driver trouble"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pipe_error(c.e), c.pipe) << c.e.full();
}

// The delay is 200 shifted left by the attempt number. 200 needs 8 bits, so 56 is the last shift
// that fits 64 bits; from 57 on the result is pinned to the maximum instead of wrapping. The cases
// 64 and above matter on their own, because shifting a 64-bit value that far is undefined in C++.
TEST(RetryDelay, DoublesAndSaturates) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 200}, {1, 400}, {2, 800}, {10, 204800}, {56, 200ull << 56}, {57, max}, {63, max}, {64, max},
      {std::numeric_limits<std::uint32_t>::max(), max},
  };
  for (const auto& [i, ms] : cases) EXPECT_EQ(retry_delay_ms(i), ms) << i;
}

// One or more scripted dongles opened through the device layer.
struct Rig {
  std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
  test::TempDir sysfs;
  std::shared_ptr<test::RecordingUsb> usb = std::make_shared<test::RecordingUsb>(sysfs.path());
  SleepLog sleeps;
  // Optional because the platform is installed in the constructor body, after the device count is
  // set. Keep manager declared below it: members are destroyed in reverse, so the open dongles go
  // before the platform they were opened through.
  std::optional<ScopedPlatform> scope;
  SdrManager manager;
  ScanPlan plan = build_scan_plan(default_scanning_config(), -30.0f);

  explicit Rig(std::uint32_t devices = 1) {
    std::filesystem::create_directories(sysfs / "bus/usb/devices");
    driver->count = devices;
    scope.emplace(Platform{driver, usb, sleeps.fn(), [] { return std::string("3f9a12bc00"); }});
    manager = open_sdr_devices(std::nullopt, 2048000, -1);
    // Pauses and driver calls made while opening are dropped, so a test sees just what its own
    // steps cause. Counting "open 0" as a reopen depends on this.
    sleeps.clear();
    driver->calls->ops.clear();
  }
  // The key is the driver index, which can differ from the position in manager.devices. Scripted
  // codes are used up front to back, one per call; once a list is empty the calls succeed.
  ScriptedDriver::Script& script(std::uint32_t i = 0) { return driver->scripts[i]; }
};

// The pause follows the distance from the last frequency, in either direction. A jump of 1400 MHz
// waits 250 ms even when the configured delay is 5 ms, while one of exactly 100 MHz still gets the
// ordinary delay. A delay of 0 makes no sleep call at all, rather than one of 0 ms.
TEST(Tune, SettlePauseDependsOnTheJump) {
  struct Case {
    std::optional<std::uint64_t> last;
    std::uint64_t f;
    std::uint32_t retune_delay_ms;
    std::vector<long> pauses;
  };
  const Case cases[] = {
      {std::nullopt, 100000000, 100, {100}},        // first tuning: ordinary settle
      {100000000, 1500000000, 100, {250}},          // long jump up
      {1500000000, 100000000, 5, {250}},            // long jump down
      {100000000, 200000000, 100, {100}},           // exactly the threshold
      {100000000, 101000000, 0, {}},                // no settle at all
      {std::nullopt, 100000000, 0, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.plan.retune_delay_ms = c.retune_delay_ms;
    rig.manager.devices[0].last_tuned_hz = c.last;
    EXPECT_TRUE(tune_with_recovery(rig.plan, rig.manager, 0, c.f));
    EXPECT_EQ(rig.sleeps.ms(), c.pauses) << c.f;
    EXPECT_EQ(rig.manager.devices[0].last_tuned_hz, c.f);
  }
}

// A failed tune must leave last_tuned_hz alone, since the next settle pause is worked out from the
// frequency the dongle last took. 4294967296 is one more than 32 bits hold and fails with no
// driver error scripted; -7 is a driver failure that is no pipe fault, so neither touches the
// recovery counters.
TEST(Tune, FailuresAreLoggedAndKeepTheLastFrequency) {
  struct Case {
    std::uint64_t f;
    int driver_code;
    std::string error;
  };
  const Case cases[] = {
      {4294967296ull, 0, "Frequency 4294967296 Hz exceeds u32::MAX — RTL-SDR max is ~1.766 GHz"},
      {100000000, -7, "set_center_freq(100000000 Hz)"},
  };
  for (const auto& c : cases) {
    Rig rig;
    LogCapture logs;
    rig.manager.devices[0].last_tuned_hz = 90000000;
    if (c.driver_code) rig.script().center_freq = {c.driver_code};
    EXPECT_FALSE(tune_with_recovery(rig.plan, rig.manager, 0, c.f));
    EXPECT_EQ(rig.manager.devices[0].last_tuned_hz, 90000000u);
    EXPECT_EQ(logs.matching("Failed to tune device").size(), 1u);
    EXPECT_TRUE(logs.has(fmt::format("Failed to tune device device=0 freq={} error={}", c.f, c.error)))
        << logs.lines().back();
    EXPECT_EQ(rig.plan.recovery_state, RecoveryState{});
  }
  Rig rig;
  // The largest value that fits 32 bits passes the range check; the real limit of the tuner is
  // left to the driver.
  EXPECT_TRUE(tune_with_recovery(rig.plan, rig.manager, 0, 4294967295ull));
  EXPECT_FALSE(tune_with_recovery(rig.plan, rig.manager, 1, 100000000));  // no such position
}

TEST(Tune, ThirdPipeFaultReopensAndRetunes) {
  Rig rig;
  LogCapture logs;
  // With no settle delay, the pauses recorded below belong to the recovery alone.
  rig.plan.retune_delay_ms = 0;
  // Three faults for four driver calls: the first two tunes return false with the counter at 1 and
  // 2, the third reaches the threshold of 3 and reopens the handle, and the retune finds the
  // script empty and succeeds.
  rig.script().center_freq = {-9, -9, -9};
  EXPECT_FALSE(tune_with_recovery(rig.plan, rig.manager, 0, 100000000));
  EXPECT_FALSE(tune_with_recovery(rig.plan, rig.manager, 0, 100000000));
  EXPECT_FALSE(logs.has("zilvane_daemon::sdr::scanner"));  // below the threshold: silent here
  EXPECT_EQ(rig.plan.recovery_state.consecutive_pipe_errors, 2u);
  EXPECT_TRUE(tune_with_recovery(rig.plan, rig.manager, 0, 100000000));
  EXPECT_TRUE(logs.has("Pipe error during tune; executing recovery action device=0 freq=100000000 action=ReopenHandle"));
  EXPECT_TRUE(logs.has("Tune succeeded after recovery device=0 freq=100000000"));
  EXPECT_EQ(rig.plan.recovery_state, RecoveryState{});
  EXPECT_EQ(rig.sleeps.ms(), (std::vector<long>{500, 500}));
  EXPECT_EQ(rig.manager.devices[0].last_tuned_hz, 100000000u);
  // The retune after recovery went to the reopened handle.
  const auto& ops = rig.driver->calls->ops;
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "open 0"), 1);
  EXPECT_EQ(ops.back(), "center_freq 0 100000000");
}

TEST(Tune, PipeFaultStillFailingAfterRecoveryEscalates) {
  Rig rig;
  LogCapture logs;
  // Starts one fault short of the threshold, so -9 triggers the reopen and -1 meets the retune.
  // That second fault is booked as a level-1 failure, and the call gives up instead of trying
  // again.
  rig.plan.recovery_state.consecutive_pipe_errors = 2;
  rig.script().center_freq = {-9, -1};
  EXPECT_FALSE(tune_with_recovery(rig.plan, rig.manager, 0, 100000000));
  EXPECT_TRUE(logs.has("Tune still failing with pipe error after recovery; escalating device=0 freq=100000000 "
                       "error=set_center_freq(100000000 Hz)"));
  EXPECT_EQ(rig.plan.recovery_state.level1_failures, 1u);
}

// A retry count of 3 means four attempts, which is why the log says max=4. The pauses are
// retry_delay_ms of 0, 1 and 2, and none follows the last failure, because nothing is left to wait
// for.
TEST(Capture, RetriesWithDoublingPauses) {
  Rig rig;
  LogCapture logs;
  rig.script().read = {-7, -7, -7, -7};
  auto r = capture_with_retries(rig.manager.devices[0], 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "read_sync: Operation timed out");
  EXPECT_EQ(rig.sleeps.ms(), (std::vector<long>{200, 400, 800}));
  const auto warns = logs.matching("Capture failed, retrying");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_NE(warns[0].find("attempt=1 max=4 delay_ms=200 error=read_sync"), std::string::npos) << warns[0];
  EXPECT_NE(warns[2].find("attempt=3 max=4 delay_ms=800"), std::string::npos) << warns[2];

  rig.sleeps.clear();
  logs.clear();
  // No retries still means one attempt: the error comes back at once, with no pause and no retry
  // warning.
  rig.script().read = {-7};
  EXPECT_FALSE(capture_with_retries(rig.manager.devices[0], 0).ok());
  EXPECT_TRUE(rig.sleeps.ms().empty());
  EXPECT_FALSE(logs.has("Capture failed, retrying"));

  rig.script().read = {-7, 0};
  auto ok = capture_with_retries(rig.manager.devices[0], 1);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), kCaptureBytes);
}

TEST(Capture, RecoveryLadderSequences) {
  struct Case {
    const char* name;
    // The counters in order: consecutive pipe errors, then the failures of level 1, 2 and 3.
    // Starting at {2, 0, 0, 0} lets a single bad read reach the ladder.
    RecoveryState before;
    std::deque<int> reads;  // codes of successive reads of device 0
    std::deque<std::size_t> sizes;
    // Set after Rig has opened its dongle, so the first code meets the reopen made by the
    // recovery.
    std::deque<int> reopens;  // codes of opens after the first
    bool bytes;
    RecoveryState after;
    std::vector<std::string> logs;  // in order, among the scanner and ladder lines
    // A dongle whose reopen fails is dropped from the manager, so this is 0 in that case and 1
    // elsewhere.
    std::size_t devices_after;
  };
  // The longest path starts at {2, 2, 0, 0}: the first -9 makes three pipe errors and reopens the
  // handle, the second -9 makes three level-1 failures and moves on to the bus reset, and the
  // third read succeeds and clears every counter. A two-byte capture after recovery also clears
  // them, as the dongle answered, but it returns no bytes. A different error after the reopen
  // clears them too.
  const Case cases[] = {
      {"below threshold",
       {},
       {-9},
       {},
       {},
       false,
       {1, 0, 0, 0},
       {"SDR pipe error recorded consecutive_pipe_errors=1 threshold=3"},
       1},
      {"reopen helps",
       {2, 0, 0, 0},
       {-9, 0},
       {},
       {},
       true,
       {},
       {"SDR pipe error recorded consecutive_pipe_errors=3", "escalating to Level 1",
        "Pipe error during capture; executing recovery action device=0 freq=98000000 action=ReopenHandle",
        "Executing Level 1 recovery: reopen handle device=0", "Capture succeeded after recovery device=0 freq=98000000"},
       1},
      {"reopen fails",
       {2, 0, 0, 0},
       {-9},
       {},
       {-6},
       false,
       {0, 1, 0, 0},
       {"Executing Level 1 recovery",
        "Recovery action failed device=0 freq=98000000 error=Reopen device 0 action=ReopenHandle",
        "Level 1 recovery (reopen handle) failed level1_failures=1 threshold=3"},
       0},
      {"tiny capture after recovery",
       {2, 1, 0, 0},
       {-9, 0},
       {2},
       {},
       false,
       {},
       {"Executing Level 1 recovery", "Recovery succeeded; resetting all counters consecutive_pipe_errors=0 "
                                      "level1_failures=1 level2_failures=0 level3_failures=0"},
       1},
      {"still pipe after recovery",
       {2, 0, 0, 0},
       {-9, -9},
       {},
       {},
       false,
       {0, 1, 0, 0},
       {"Executing Level 1 recovery",
        "Capture still failing with pipe error after recovery; escalating device=0 freq=98000000 error=read_sync",
        "Level 1 recovery (reopen handle) failed level1_failures=1"},
       1},
      {"other error after recovery",
       {2, 0, 0, 0},
       {-9, -3},
       {},
       {},
       false,
       {},
       {"Executing Level 1 recovery", "Capture failed after recovery device=0 freq=98000000 error=read_sync"},
       1},
      {"third level-1 failure escalates to a bus reset",
       {2, 2, 0, 0},
       {-9, -9, 0},
       {},
       {},
       true,
       {},
       {"Level 1 recovery (reopen handle) failed level1_failures=3",
        "Level 1 failure threshold reached; escalating to Level 2 (USB bus reset)",
        "Executing Level 2 recovery: USB bus reset device=0", "USB bus reset completed device_index=0",
        "Capture succeeded after recovery"},
       1},
      {"other errors never reach the ladder",
       {2, 0, 0, 0},
       {-3},
       {},
       {},
       false,
       {2, 0, 0, 0},
       {"Capture failed after retries device=0 freq=98000000 error=read_sync"},
       1},
      // A stalled dongle delivers nothing until it is reopened or reset.
      {"a read time-out counts towards the ladder",
       {2, 0, 0, 0},
       {-7, 0},
       {},
       {},
       true,
       {},
       {"SDR pipe error recorded consecutive_pipe_errors=3", "Executing Level 1 recovery: reopen handle device=0",
        "Capture succeeded after recovery device=0 freq=98000000"},
       1},
      {"still timing out after recovery escalates",
       {2, 0, 0, 0},
       {-7, -7},
       {},
       {},
       false,
       {0, 1, 0, 0},
       {"Capture still failing with pipe error after recovery; escalating device=0 freq=98000000 error=read_sync"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Gives the dongle a place on the bus, which the level-2 case needs for its USB reset.
    rig.usb->located[0] = "1-1";
    // Without retries each scripted read code stands for one step of the ladder; a retry would use
    // up the codes meant for the read after recovery.
    rig.plan.capture_retries = 0;
    rig.plan.recovery_state = c.before;
    rig.script().read = c.reads;
    rig.script().read_sizes = c.sizes;
    rig.script().open = c.reopens;
    LogCapture logs;
    auto got = capture_with_recovery(rig.plan, rig.manager, 0, 98000000);
    EXPECT_EQ(got.has_value(), c.bytes);
    if (got) {
      EXPECT_EQ(got->size(), kCaptureBytes);
    }
    EXPECT_EQ(rig.plan.recovery_state, c.after);
    EXPECT_EQ(rig.manager.devices.size(), c.devices_after);
    std::vector<std::string> relevant;
    for (const auto& l : logs.lines())
      if (l.find("::scanner") != std::string::npos || l.find("::recovery") != std::string::npos) relevant.push_back(l);
    // Moves forward only, so the wanted texts must appear in order, though other lines may lie
    // between them. Stepping past each match keeps one log line from satisfying two entries.
    std::size_t at = 0;
    for (const auto& want : c.logs) {
      while (at < relevant.size() && relevant[at].find(want) == std::string::npos) ++at;
      EXPECT_LT(at, relevant.size()) << "missing or out of order: " << want;
      ++at;
    }
    if (std::string(c.name) == "below threshold") {
      // Below the threshold the counter line is the only one: no separate capture failure is
      // logged.
      EXPECT_EQ(relevant.size(), 1u);
    }
  }
}

// Position 0 holds driver index 1 here. A recovery that passed the position to the driver would
// open dongle 0, so the test demands "open 1" and forbids "open 0".
TEST(Capture, LadderActsOnTheFailingDongleNotThePosition) {
  Rig rig(2);
  // The first dongle failed to open, so driver index 1 sits at position 0.
  rig.driver->scripts[0].open = {-6};
  rig.manager = open_sdr_devices(std::nullopt, 2048000, -1);
  ASSERT_EQ(rig.manager.devices.size(), 1u);
  ASSERT_EQ(rig.manager.devices[0].index, 1u);
  // Opening both dongles above has already logged an "open 0", which would upset the check for its
  // absence.
  rig.driver->calls->ops.clear();
  rig.plan.capture_retries = 0;
  rig.plan.recovery_state.consecutive_pipe_errors = 2;
  rig.driver->scripts[1].read = {-9};
  auto got = capture_with_recovery(rig.plan, rig.manager, 0, 98000000);
  ASSERT_TRUE(got.has_value());
  const auto& ops = rig.driver->calls->ops;
  EXPECT_NE(std::find(ops.begin(), ops.end(), "open 1"), ops.end());
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "open 0"), ops.end());
  ASSERT_EQ(rig.manager.devices.size(), 1u);
  EXPECT_EQ(rig.manager.devices[0].index, 1u);
}

}  // namespace
}  // namespace zilvane::sdr
