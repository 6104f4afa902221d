// The discovery sweep over a small scene served by a stand-in driver.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "config/config.hpp"
#include "sdr/fm_demod.hpp"
#include "sdr/scan_cycle.hpp"
#include "support/scene_signals.hpp"
#include "support/sdr_testing.hpp"
#include "support/signal_driver.hpp"

namespace zilvane::sdr {
namespace {

using test::LogCapture;
using test::SignalDriver;
using test::SleepLog;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRate = 1024000;

// What the dongle hears at each tuned frequency; quiet noise elsewhere.
struct Scene {
  // Looked up by exact frequency: a tune that is 1 Hz off hears only the quiet noise. The device
  // index is ignored, so each device hears the same scene.
  std::map<std::uint32_t, Bytes> at;
  Bytes quiet = test::fm::noise_iq(262144, 11, 2.0);
  Bytes operator()(std::uint32_t, std::uint32_t hz) const {
    auto it = at.find(hz);
    return it == at.end() ? quiet : it->second;
  }
};

// A simulated platform with its opened devices. The manager is declared last and so destroyed
// first, while the platform it was opened on is still installed.
struct Rig {
  std::shared_ptr<SignalDriver> driver;
  SleepLog sleeps;
  std::optional<ScopedPlatform> scope;
  SdrManager manager;

  // The lambda keeps its own copy of the scene, so the driver does not depend on the constructor's
  // argument after it returns.
  Rig(std::uint32_t devices, Scene scene)
      : driver(std::make_shared<SignalDriver>(devices, [scene](std::uint32_t i, std::uint32_t hz) { return scene(i, hz); })) {
    scope.emplace(Platform{driver, nullptr, sleeps.fn(), [] { return std::string("0123456789ab"); }});
    manager = open_sdr_devices(std::nullopt, kRate, -1);
  }
  // One "device@hertz" entry for each tune, in the order they were made.
  std::vector<std::string> tunes() { return driver->log->all(); }
};

// Small ranges that the scene's frequencies fall on. The configured LTE list is emptied, so what
// stands in it after a sweep was found by that sweep.
ScanPlan sweep_plan() {
  ScanningConfig s = default_scanning_config();
  s.retune_delay_ms = 0;
  s.fm.sweep_start = 88000000;
  s.fm.sweep_end = 96000000;
  s.fm.sweep_step = 1000000;
  s.lte.frequencies = {};
  s.lte.sweep_bands = {{790000000, 802000000, 3000000}};
  s.dtv.sweep_start = 470000000;
  s.dtv.sweep_end = 488000000;
  s.dtv.sweep_step = 6000000;
  return build_scan_plan(s, -30.0f);
}

// The frequency must be one that dtv_tune_frequency has an answer for, since the result is
// dereferenced unchecked.
std::uint32_t dtv_tuned(std::uint64_t channel) { return static_cast<std::uint32_t>(*dtv_tune_frequency(channel, kRate)); }

// The DTV signal is stored under the frequency the sweep tunes to, not under the channel's lower
// edge of 470 MHz, which is what the sweep reports.
Scene full_scene() {
  Scene sc;
  sc.at[89000000] = test::scene::fm_station({0x54A8, 10, 60.0}, kRate);
  sc.at[92000000] = test::scene::fm_station({std::nullopt, 0, 50.0}, kRate);
  sc.at[796000000] = test::scene::lte_cell_796();
  sc.at[dtv_tuned(470000000)] = test::scene::shift_quarter_rate(test::scene::atsc_ch14());
  return sc;
}

TEST(DiscoverySweep, FindsTheSceneAndNothingElse) {
  LogCapture logs;
  Rig rig(1, full_scene());
  ScanPlan plan = sweep_plan();
  plan.fm_frequencies = {92000000, 101100000, 101100000};  // configured, one of them twice
  const DiscoveryResult found = run_discovery_sweep(plan, rig.manager);

  EXPECT_EQ(found.fm, (std::vector<std::uint64_t>{89000000, 92000000}));
  EXPECT_EQ(found.lte, std::vector<std::uint64_t>{796000000});
  EXPECT_EQ(found.dtv, std::vector<std::uint64_t>{470000000});
  // Finds are merged into the configured list and the result is sorted. 92 MHz was there already
  // and is not added again, while the configured 101.1 MHz pair stays double. That makes the four
  // FM entries in the completion line, although only two stations were found.
  EXPECT_EQ(plan.fm_frequencies, (std::vector<std::uint64_t>{89000000, 92000000, 101100000, 101100000}));
  EXPECT_EQ(plan.lte_frequencies, std::vector<std::uint64_t>{796000000});
  EXPECT_EQ(plan.dtv_frequencies, std::vector<std::uint64_t>{470000000});
  EXPECT_TRUE(plan.discovery_done);

  // 9 FM steps, 5 LTE steps (790 .. 802), 4 DTV channels off their pilots.
  std::vector<std::string> tunes;
  for (std::uint64_t f = 88000000; f <= 96000000; f += 1000000) tunes.push_back("0@" + std::to_string(f));
  for (std::uint64_t f = 790000000; f <= 802000000; f += 3000000) tunes.push_back("0@" + std::to_string(f));
  for (std::uint64_t f = 470000000; f <= 488000000; f += 6000000) tunes.push_back("0@" + std::to_string(dtv_tuned(f)));
  // Order matters here: FM, then LTE, then DTV, all on device 0. The configured 101.1 MHz is not
  // tuned, as the sweep visits only its own steps.
  EXPECT_EQ(rig.tunes(), tunes);

  // The entries ending in "cells=" and "dbfs=" stop before the measured value, so the test does
  // not depend on it.
  for (const char* line : {"info zilvane_daemon::sdr::scanner: Starting auto-discovery sweep",
                           "info zilvane_daemon::sdr::scanner: Sweeping FM band 88-96 MHz",
                           "info zilvane_daemon::sdr::scanner: Sweeping LTE band 790-802 MHz",
                           "info zilvane_daemon::sdr::scanner: Sweeping DTV band 470-488 MHz",
                           "info zilvane_daemon::sdr::scanner: LTE cells detected freq_mhz=796 cells=",
                           "info zilvane_daemon::sdr::scanner: DTV channel found freq_mhz=470",
                           "info zilvane_daemon::sdr::scanner: FM station found freq_mhz=89 dbfs=",
                           "info zilvane_daemon::sdr::scanner: Discovery complete fm=4 lte=1 dtv=1"}) {
    EXPECT_TRUE(logs.has(line)) << line << "\n" << ::testing::PrintToString(logs.lines());
  }
}

TEST(DiscoverySweep, OverlappingBandsAndEmptyRanges) {
  LogCapture logs;
  Rig rig(1, full_scene());
  ScanPlan plan = sweep_plan();
  // The first band visits 790, 793 and 796 MHz and the second 796 and 799, so the cell at 796 is
  // heard twice. The third starts above its end and has no steps.
  plan.lte_sweep_bands = {{790000000, 796000000, 3000000}, {796000000, 799000000, 3000000}, {900000000, 800000000, 1000000}};
  plan.fm_sweep.sweep_start = 97000000;  // above its end: no FM step
  const DiscoveryResult found = run_discovery_sweep(plan, rig.manager);
  EXPECT_TRUE(found.fm.empty());
  // The result keeps one entry per hearing; the plan takes the frequency once.
  EXPECT_EQ(found.lte, (std::vector<std::uint64_t>{796000000, 796000000}));
  EXPECT_EQ(plan.lte_frequencies, std::vector<std::uint64_t>{796000000});
  // The band line is logged even when the range holds no step.
  EXPECT_TRUE(logs.has("Sweeping FM band 97-96 MHz"));
  EXPECT_TRUE(logs.has("Sweeping LTE band 900-800 MHz"));
}

TEST(DiscoverySweep, ZeroStepsVisitTheStartOnce) {
  LogCapture logs;
  Rig rig(1, full_scene());
  ScanPlan plan = sweep_plan();
  plan.fm_sweep.sweep_step = 0;
  plan.lte_sweep_bands = {{796000000, 800000000, 0}};
  plan.dtv_sweep.sweep_step = 0;
  const DiscoveryResult found = run_discovery_sweep(plan, rig.manager);
  EXPECT_EQ(rig.tunes(), (std::vector<std::string>{"0@88000000", "0@796000000", "0@" + std::to_string(dtv_tuned(470000000))}));
  EXPECT_EQ(found.lte, std::vector<std::uint64_t>{796000000});
  EXPECT_EQ(found.dtv, std::vector<std::uint64_t>{470000000});
  // One line for each of the three ranges with a zero step.
  EXPECT_EQ(logs.matching("Sweep step is 0").size(), 3u);
}

TEST(SweepPoints, EndsWithoutWrapping) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t start, end, step;
    std::vector<std::uint64_t> points;
  };
  // The last three cases end at the largest 64-bit value, where adding the step would wrap. From
  // top - 1 a step of 4 gives 2, and from top a step of top gives top - 1; both are still within
  // the end, so a plain "f <= end" loop would carry on.
  const Case cases[] = {
      {10, 30, 10, {10, 20, 30}},
      {10, 35, 10, {10, 20, 30}},
      {10, 10, 10, {10}},
      {11, 10, 1, {}},
      {10, 30, 0, {10}},
      {top - 5, top, 4, {top - 5, top - 1}},
      {top - 1, top, top, {top - 1}},
      {0, top, top, {0, top}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> got;
    for_each_sweep_point(c.start, c.end, c.step, "FM", [&](std::uint64_t f) { got.push_back(f); });
    EXPECT_EQ(got, c.points) << c.start << ".." << c.end << " step " << c.step;
  }
}

TEST(DiscoverySweep, FmThresholdsAtTheBoundary) {
  // The station's capture level and SNR, measured as the sweep does.
  const Bytes station = test::scene::fm_station({std::nullopt, 0, 50.0}, kRate);
  double sum = 0;
  for (std::size_t k = 0; k + 1 < station.size(); k += 2) {
    // Maps a byte from 0..255 to -1..1 around 127.5. The level is then the mean of i² + q² over
    // the sample pairs, in dB.
    const double i = (station[k] - 127.5) / 127.5, q = (station[k + 1] - 127.5) / 127.5;
    sum += i * i + q * q;
  }
  const double level = 10 * std::log10(sum / (station.size() / 2));
  const float snr = demodulate_fm(station)->snr_db;
  // Rounding to float moves the level by at most half a step, so one step down or up from there
  // lands strictly on either side of the exact value. The assertions below confirm it.
  const float below = std::nextafter(static_cast<float>(level), -1000.0f);
  const float above = std::nextafter(static_cast<float>(level), 1000.0f);
  ASSERT_LT(static_cast<double>(below), level);
  ASSERT_GT(static_cast<double>(above), level);

  struct Case {
    std::string name;
    float threshold;
    float min_snr;
    bool found;
    bool snr_too_low;
  };
  // In the second case the minimum SNR is -1000, so only the level can reject the station, and the
  // missing SNR line shows that it did. The first case shows that an SNR equal to the minimum is
  // enough.
  const Case cases[] = {
      {"level just above the threshold, SNR equal to the minimum", below, snr, true, false},
      {"level just below the threshold: not demodulated", above, -1000.0f, false, false},
      {"SNR just under the minimum", below, std::nextafter(snr, 1000.0f), false, true},
  };
  // The "SNR too low" line is logged at debug level and would not be captured otherwise.
  log::get("zilvane_daemon::sdr::scanner").set_level(spdlog::level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so a line from one case cannot satisfy the next.
    LogCapture logs;
    Scene sc;
    sc.at[88000000] = station;
    Rig rig(1, sc);
    ScanPlan plan = sweep_plan();
    // Start equals end, which leaves a single FM step at 88 MHz. The LTE list is emptied and the
    // DTV start put above its end, so nothing else is tuned.
    plan.fm_sweep = {88000000, 88000000, 1000000, c.threshold, c.min_snr};
    plan.lte_sweep_bands.clear();
    plan.dtv_sweep.sweep_start = 1;
    plan.dtv_sweep.sweep_end = 0;
    const auto found = run_discovery_sweep(plan, rig.manager);
    EXPECT_EQ(found.fm.size(), c.found ? 1u : 0u);
    EXPECT_EQ(logs.has("debug zilvane_daemon::sdr::scanner: Power OK but SNR too low"), c.snr_too_low);
  }
}

TEST(DiscoverySweep, WithoutADeviceNothingChanges) {
  LogCapture logs;
  Rig rig(0, full_scene());
  ScanPlan plan = sweep_plan();
  // Held in descending order, so that a sort would show.
  plan.fm_frequencies = {99000000, 91000000};
  const DiscoveryResult found = run_discovery_sweep(plan, rig.manager);
  EXPECT_TRUE(found.fm.empty() && found.lte.empty() && found.dtv.empty());
  EXPECT_EQ(plan.fm_frequencies, (std::vector<std::uint64_t>{99000000, 91000000})) << "not even sorted";
  // Stays false, so the plan does not pass for one that has been swept.
  EXPECT_FALSE(plan.discovery_done);
  EXPECT_TRUE(logs.has("warning zilvane_daemon::sdr::scanner: No SDR device available for discovery sweep"));
}

}  // namespace
}  // namespace zilvane::sdr
