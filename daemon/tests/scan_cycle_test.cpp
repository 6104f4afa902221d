// Scan cycles: which dongle scans which list, the observations each kind
// gives, and the cap.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/config.hpp"
#include "sdr/scan_cycle.hpp"
#include "support/scene_signals.hpp"
#include "support/sdr_testing.hpp"
#include "support/signal_driver.hpp"

namespace zilvane::sdr {
namespace {

using test::LogCapture;
using test::SignalDriver;
using test::SleepLog;

constexpr std::uint64_t kFm = 88000000;
constexpr std::uint64_t kLte = 800000000;
// A DTV channel is tuned away from its own frequency, here to 473,000,000 + 309,441 - 512,000 =
// 472,797,441 Hz, but its observation still reports 473,000,000.
constexpr std::uint64_t kDtv = 473000000;
// 473 MHz + the pilot offset - 2,048,000 / 4
constexpr std::uint64_t kDtvTuned = 472797441;

// Fake devices behind an installed platform, with a manager opened on them. Members are destroyed
// in reverse order: the manager first, then the platform scope, and the sleep log and driver last.
struct Rig {
  std::shared_ptr<SignalDriver> driver;
  SleepLog sleeps;
  std::optional<ScopedPlatform> scope;
  SdrManager manager;

  Rig(std::uint32_t devices, SignalDriver::Signal signal = {}, std::uint32_t rate = 2048000)
      : driver(std::make_shared<SignalDriver>(devices, std::move(signal))) {
    // Has to come before open_sdr_devices, which is handed no driver and so reaches these devices
    // through the platform in force.
    scope.emplace(Platform{driver, nullptr, sleeps.fn(), [] { return std::string("0123456789ab"); }});
    manager = open_sdr_devices(std::nullopt, rate, -1);
  }
  std::vector<std::string> tunes() { return driver->log->all(); }
  std::vector<std::string> reads() {
    std::lock_guard lock(driver->log->mu);
    return driver->log->reads;
  }
  void clear() {
    std::lock_guard lock(driver->log->mu);
    driver->log->tunes.clear();
    driver->log->reads.clear();
  }
};

// Weights are slot counts: 1, 3, 2 gives the slots F L L L D D. Each list holds one frequency, so
// a scanned slot shows up as a single tune. The -30 is added to the measured power in dB.
ScanPlan plan_with(std::uint32_t fm, std::uint32_t lte, std::uint32_t dtv) {
  ScanningConfig s = default_scanning_config();
  s.weight_fm = fm;
  s.weight_lte = lte;
  s.weight_dtv = dtv;
  s.fm.frequencies = {kFm};
  s.lte.frequencies = {kLte};
  s.dtv.frequencies = {kDtv};
  s.retune_delay_ms = 0;
  return build_scan_plan(s, -30.0f);
}

std::string at(int device, std::uint64_t hz) { return std::to_string(device) + "@" + std::to_string(hz); }

TEST(ScanCycle, SlotsGoToDevicesInTurn) {
  const std::string F0 = at(0, kFm), L0 = at(0, kLte), D0 = at(0, kDtvTuned), L1 = at(1, kLte);
  struct Case {
    std::string name;
    std::uint32_t devices;
    std::uint32_t fm, lte, dtv;
    std::vector<std::vector<std::string>> cycles;  // tunes of each cycle
    std::vector<std::uint64_t> cursor;             // after each cycle
  };
  // With two devices and the cursor at 2, slots 2 and 3 are both LTE, giving L0 and L1. At 6 the
  // position wraps to slot 0, while the cursor itself counts on to 8. With four devices for two
  // slots nothing has to rotate, so the cursor stays at 0.
  const Case cases[] = {
      {"one device walks round the six slots", 1, 1, 3, 2,
       {{F0}, {L0}, {L0}, {L0}, {D0}, {D0}, {F0}},
       {1, 2, 3, 4, 5, 6, 7}},
      {"two devices take two slots a cycle", 2, 1, 3, 2,
       {{F0, L1}, {L0, L1}, {D0, at(1, kDtvTuned)}, {F0, L1}},
       {2, 4, 6, 8}},
      {"four devices, two slots: all slots every cycle", 4, 1, 1, 0, {{F0, L1}, {F0, L1}}, {0, 0}},
      {"no device: nothing", 0, 1, 3, 2, {{}, {}}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.devices);
    // Kept across the cycles because the slot cursor lives in the plan; a fresh plan would begin
    // at the first slot again.
    ScanPlan plan = plan_with(c.fm, c.lte, c.dtv);
    for (std::size_t k = 0; k < c.cycles.size(); ++k) {
      rig.clear();
      const auto obs = run_scan_cycle(plan, rig.manager);
      EXPECT_EQ(rig.tunes(), c.cycles[k]) << "cycle " << k;
      EXPECT_EQ(plan.slot_cursor, c.cursor[k]) << "cycle " << k;
      // Every device is primed with 512 bytes, then each scan reads a capture.
      std::vector<std::string> reads;
      // Priming includes devices without a slot: with four devices and two slots, devices 2 and 3
      // read their 512 bytes and nothing more. The primes come first in device order, then the
      // captures in slot order.
      for (std::uint32_t d = 0; d < c.devices; ++d) reads.push_back(std::to_string(d) + ":512");
      for (const auto& t : c.cycles[k]) reads.push_back(t.substr(0, t.find('@')) + ":262144");
      EXPECT_EQ(rig.reads(), reads) << "cycle " << k;
      // Nothing is heard: one observation per frequency, without details.
      ASSERT_EQ(obs.size(), c.cycles[k].size());
      for (const auto& o : obs) {
        EXPECT_FALSE(o.snr_db || o.source_id || o.raw_data) << observation_to_json(o);
      }
    }
  }
}

TEST(ScanCycle, ObservationsKeepScanOrderAndPlannedFrequencies) {
  Rig rig(1);
  ScanningConfig s = default_scanning_config();
  s.weight_fm = 0;
  s.weight_lte = 0;
  s.weight_dtv = 1;
  // These are out of order here, but the plan holds them ascending, so the cycle scans 473, 479
  // and then 599 MHz.
  s.dtv.frequencies = {479000000, 473000000, 599000000};
  s.retune_delay_ms = 0;
  ScanPlan plan = build_scan_plan(s, -30.0f);
  const auto obs = run_scan_cycle(plan, rig.manager);
  ASSERT_EQ(obs.size(), 3u);
  EXPECT_EQ(obs[0].frequency_hz, 473000000u);
  EXPECT_EQ(obs[1].frequency_hz, 479000000u);
  EXPECT_EQ(obs[2].frequency_hz, 599000000u);
  EXPECT_EQ(rig.tunes(), (std::vector<std::string>{at(0, 472797441), at(0, 478797441), at(0, 598797441)}));
  for (const auto& o : obs) {
    EXPECT_EQ(o.signal_type, "dtv_atsc");
    const double exact = -30.0 + 10 * std::log10(2 * std::pow(0.5 / 127.5, 2));
    EXPECT_EQ(o.signal_strength_dbm, static_cast<double>(static_cast<float>(exact))) << "the float figure widened";
  }
  EXPECT_LE(obs[0].observed_at, obs[1].observed_at);
  EXPECT_EQ(plan.fm_frequencies, std::vector<std::uint64_t>{}) << "the lists stay as planned";
  EXPECT_EQ(plan.dtv_frequencies, (std::vector<std::uint64_t>{473000000, 479000000, 599000000}));
}

TEST(ScanCycle, AFailedPrimeIsLoggedAndTheCycleGoesOn) {
  LogCapture logs;
  Rig rig(1);
  // Only reads of 512 bytes fail, the size used for priming, so the capture that follows still
  // succeeds and gives its observation.
  rig.driver->fail_reads_of(512, -9);
  ScanPlan plan = plan_with(1, 0, 0);
  const auto obs = run_scan_cycle(plan, rig.manager);
  EXPECT_EQ(obs.size(), 1u);
  EXPECT_TRUE(logs.has("warning zilvane_daemon::sdr::scanner: USB pipe prime failed device=0 error=read_sync"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(plan.recovery_state, RecoveryState{}) << "a prime failure is not counted";
}

TEST(ScanCycle, DetectorsNameTheStationCellAndChannel) {
  // An FM station with RDS at 88 MHz, the LTE recording at 800 MHz and the
  // ATSC capture moved a quarter of the rate up (its pilot is where the
  // dongle tuned below channel 14 sees it), at 1,024,000 samples/s.
  const auto fm = test::scene::fm_station({0x54A8, 10, 60.0}, 1024000);
  const auto lte = test::scene::lte_cell_796();
  const auto atsc = test::scene::shift_quarter_rate(test::scene::atsc_ch14());
  const std::uint32_t dtv_tuned = 470000000 + 309441 - 256000;
  Rig rig(1, [&](std::uint32_t, std::uint32_t hz) {
    if (hz == kFm) return fm;
    if (hz == kLte) return lte;
    if (hz == dtv_tuned) return atsc;
    return std::vector<std::uint8_t>{};
  }, 1024000);
  ScanningConfig s = default_scanning_config();
  s.weight_fm = s.weight_lte = s.weight_dtv = 1;
  s.fm.frequencies = {kFm};
  s.lte.frequencies = {kLte};
  s.dtv.frequencies = {470000000};
  s.retune_delay_ms = 0;
  s.max_observations_per_cycle = 0;
  ScanPlan plan = build_scan_plan(s, -30.0f);

  // Three slots and one device: each call moves the cursor by one, so the order of the three calls
  // in this test yields FM, then LTE, then DTV.
  const auto obs = run_scan_cycle(plan, rig.manager);  // one device: FM
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].signal_type, "fm_rds");
  EXPECT_EQ(obs[0].source_id, "pi_54A8");
  ASSERT_TRUE(obs[0].raw_data);
  EXPECT_EQ((*obs[0].raw_data)["pi_code"], 0x54A8);
  EXPECT_EQ((*obs[0].raw_data)["callsign"], "WAAA");
  EXPECT_EQ((*obs[0].raw_data)["program_type"], 10);
  EXPECT_EQ((*obs[0].raw_data)["snr_db"].get<double>(), *obs[0].snr_db);

  const auto cells = run_scan_cycle(plan, rig.manager);
  ASSERT_GE(cells.size(), 1u);
  for (const auto& o : cells) {
    EXPECT_EQ(o.signal_type, "lte_pss");
    EXPECT_EQ(o.frequency_hz, kLte);
    ASSERT_TRUE(o.raw_data && o.snr_db && o.source_id);
    const auto& d = *o.raw_data;
    EXPECT_EQ(d["nid2"], 0);
    // The cell number is 3 * nid1 + nid2, and nid2 was just checked to be 0.
    EXPECT_EQ(*o.source_id, "pci_" + std::to_string(3 * d["nid1"].get<int>()));
    // Multiplied as float and only then widened; a product taken in double could differ in its
    // last digits and fail the exact comparison.
    EXPECT_EQ(*o.snr_db, static_cast<double>(d["correlation"].get<float>() * 30.0f));
  }

  const auto tv = run_scan_cycle(plan, rig.manager);
  ASSERT_EQ(tv.size(), 1u);
  EXPECT_EQ(tv[0].signal_type, "dtv_atsc");
  EXPECT_EQ(tv[0].frequency_hz, 470000000u);
  EXPECT_EQ(tv[0].source_id, "atsc_ch14");
  ASSERT_TRUE(tv[0].raw_data);
  // Using the planned 470,000,000 Hz in place of the tuned 470,053,441 would shift this by 53,441
  // Hz, far outside the 20 Hz tolerance.
  EXPECT_NEAR((*tv[0].raw_data)["pilot_freq_hz"].get<double>(), 470309441.0 + 75.0, 20.0)
      << "the detector was told the frequency actually tuned";
  EXPECT_EQ(rig.tunes().back(), at(0, dtv_tuned));
}

TEST(ScanCycle, TheDonglesOwnDcSpikeIsNoPilot) {
  // A strong line at the tuned frequency over noise: a dongle's DC offset.
  auto noise = test::fm::noise_iq(262144, 7, 3.0);
  for (auto& b : noise) b = static_cast<std::uint8_t>(std::min(255, b + 12));
  Rig rig(1, [&](std::uint32_t, std::uint32_t) { return noise; });
  ScanPlan plan = plan_with(0, 0, 1);
  plan.dtv_frequencies = {470000000, 473000000};
  const auto obs = run_scan_cycle(plan, rig.manager);
  ASSERT_EQ(obs.size(), 2u);
  for (const auto& o : obs) EXPECT_FALSE(o.source_id) << observation_to_json(o);
}

TEST(DtvChannel, TuningAndSourceIds) {
  struct Case {
    std::uint64_t channel_hz;
    std::uint32_t rate;
    std::optional<std::uint64_t> tuned;
    std::optional<std::string> id;
  };
  // Channels are 6 MHz wide and number 14 starts at 470 MHz: 599 MHz lies 129 MHz higher, 129 / 6
  // gives 21, hence channel 35. For 0 Hz the tuning sum 309,441 - 512,000 would be negative, so
  // there is no tuned frequency.
  const Case cases[] = {
      {470000000, 2048000, 469797441, "atsc_ch14"},
      {473000000, 2048000, 472797441, "atsc_ch14"},
      {599000000, 1024000, 599053441, "atsc_ch35"},
      {476000000, 2048000, 475797441, "atsc_ch15"},
      {469999999, 2048000, 469797440, std::nullopt},  // below the UHF band: no channel number
      {0, 2048000, std::nullopt, std::nullopt},
      // No tuning frequency above the range; the channel number never wraps.
      {std::numeric_limits<std::uint64_t>::max(), 2048000, std::nullopt, "atsc_ch3074457345553"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dtv_tune_frequency(c.channel_hz, c.rate), c.tuned) << c.channel_hz;
    EXPECT_EQ(dtv_source_id(c.channel_hz), c.id) << c.channel_hz;
  }
}

// The tag travels in frequency_hz, which lets the test tell the surviving entries and their order.
Observation with_strength(std::optional<double> dbm, std::uint64_t tag) {
  Observation o;
  o.signal_type = "fm_rds";
  o.frequency_hz = tag;
  o.signal_strength_dbm = dbm;
  return o;
}

TEST(Cap, StrongestFirstTiesInScanOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<std::optional<double>> strengths;  // tags 0, 1, 2, ...
    std::uint32_t cap;
    std::vector<std::uint64_t> kept;  // tags in the result's order
    bool logged;
  };
  // The list is reordered only when something is cut. In the mixed NaN case -50 and -60 come
  // first, then the absent strength with tag 2, and both NaN entries drop out. NaN needs a rank of
  // its own, because it compares false with other numbers and would leave a plain sort without a
  // valid order.
  const Case cases[] = {
      {"under the cap: scan order", {-50, -40, -60}, 5, {0, 1, 2}, false},
      {"exactly the cap: scan order", {-50, -40, -60}, 3, {0, 1, 2}, false},
      {"cap 0 never cuts", {-50, -40, -60}, 0, {0, 1, 2}, false},
      {"strongest kept", {-50, -40, -60, -45}, 2, {1, 3}, true},
      {"equal strengths keep scan order", {-50, -40, -50, -50, -40}, 4, {1, 4, 0, 2}, true},
      {"absent ranks lowest", {std::nullopt, -900, -50}, 2, {2, 1}, true},
      {"NaN ranks below everything", {nan, -50, std::nullopt, nan, -60}, 3, {1, 4, 2}, true},
      {"all NaN: scan order", {nan, nan, nan}, 2, {0, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::vector<Observation> list;
    for (std::size_t i = 0; i < c.strengths.size(); ++i) list.push_back(with_strength(c.strengths[i], i));
    EXPECT_EQ(cap_observations(list, c.cap), c.logged);
    std::vector<std::uint64_t> kept;
    for (const auto& o : list) kept.push_back(*o.frequency_hz);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(logs.has("info zilvane_daemon::sdr::scanner: Capping observations collected=" +
                       std::to_string(c.strengths.size()) + " cap=" + std::to_string(c.cap)),
              c.logged);
  }
}

TEST(Cap, TwentyOfTwentyFiveAcrossACycle) {
  Rig rig(1);
  ScanPlan plan = plan_with(1, 0, 0);
  plan.fm_frequencies.clear();
  // Gives 88.0 to 92.8 MHz in steps of 0.2. The quiet captures are equally strong, so the cut
  // follows scan order and drops the last five, from 92.0 MHz up. The cap of 20 is the config
  // default, which plan_with leaves alone.
  for (std::uint64_t k = 0; k < 25; ++k) plan.fm_frequencies.push_back(88000000 + k * 200000);
  LogCapture logs;
  const auto obs = run_scan_cycle(plan, rig.manager);
  ASSERT_EQ(obs.size(), 20u);
  for (std::uint64_t k = 0; k < 20; ++k) EXPECT_EQ(obs[k].frequency_hz, 88000000 + k * 200000) << "equal strengths";
  EXPECT_TRUE(logs.has("Capping observations collected=25 cap=20"));
}

}  // namespace
}  // namespace zilvane::sdr
