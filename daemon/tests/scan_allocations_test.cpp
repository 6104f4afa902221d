// A steady scan keeps its buffers: once warm, the detectors allocate
// nothing for a capture, and a whole scan cycle allocates only the small
// records of what it found, never storage the size of a capture or a
// transform. Allocations are counted on the test's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "logging.hpp"
#include "sdr/dtv.hpp"
#include "sdr/fm_demod.hpp"
#include "sdr/lte.hpp"
#include "sdr/platform.hpp"
#include "sdr/rds.hpp"
#include "sdr/scan_cycle.hpp"
#include "support/fm_signals.hpp"
#include "support/replaced_allocation.hpp"
#include "support/scene_signals.hpp"

namespace {

struct Tally {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::size_t largest = 0;
};
thread_local bool counting = false;
thread_local Tally tally;

// What was allocated on this thread while it lived.
class Counted {
 public:
  Counted() {
    tally = {};
    counting = true;
  }
  ~Counted() { counting = false; }
  Tally stop() {
    counting = false;
    return tally;
  }
};

}  // namespace

void note_allocation(std::size_t n) {
  if (!counting) return;
  ++tally.count;
  tally.bytes += n;
  tally.largest = std::max(tally.largest, n);
}


namespace zilvane::sdr {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ScanAllocations, WarmDetectorsAllocateNothingForACapture) {
  const Bytes noise = test::fm::noise_iq(262144, 4, 30.0);
  const Bytes atsc = test::scene::atsc_ch14();
  const Bytes station = test::scene::fm_station({0x54A8, 10, 60.0}, 1'024'000);
  FmDemod demod;
  ASSERT_TRUE(demodulate_fm_into(station, demod));
  const std::vector<float> rds_input = demod.samples;
  struct Case {
    const char* name;
    std::function<bool()> run;  // whether the detector found something
  };
  const Case cases[] = {
      {"LTE, nothing found", [&] { return !detect_lte_cells(noise, 1'920'000).empty(); }},
      {"ATSC pilot", [&] { return detect_atsc_pilot(atsc, 2'048'000, 470'309'441).has_value(); }},
      {"ATSC, nothing found", [&] { return detect_atsc_pilot(noise, 2'048'000, 470'309'441).has_value(); }},
      {"FM into a kept result", [&] { return demodulate_fm_into(station, demod); }},
      {"RDS found", [&] { return decode_rds(rds_input, 102'400).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool found = c.run();  // warm: buffers and plans made
    Counted counted;
    EXPECT_EQ(c.run(), found);
    EXPECT_EQ(counted.stop().count, 0u);
  }

  // Cells found: only the returned list itself grows.
  const Bytes lte = test::scene::lte_cell_796();
  ASSERT_FALSE(detect_lte_cells(lte, 1'920'000).empty());
  Counted counted;
  const auto cells = detect_lte_cells(lte, 1'920'000);
  const Tally t = counted.stop();
  EXPECT_FALSE(cells.empty());
  EXPECT_LE(t.largest, cells.capacity() * sizeof(LteCell));
}

// Serves a prepared capture for each tuned frequency (a quiet one
// elsewhere) without allocating.
class ScenePlayer : public RtlDriver {
 public:
  std::map<std::uint32_t, Bytes> scene;
  Bytes quiet = test::fm::noise_iq(262144, 3, 2.0);

  Result<std::uint32_t> device_count() override { return 1u; }
  Result<std::unique_ptr<RtlDevice>> open(std::uint32_t) override {
    return std::unique_ptr<RtlDevice>(std::make_unique<Device>(this));
  }

 private:
  class Device : public RtlDevice {
   public:
    explicit Device(ScenePlayer* p) : p_(p) {}
    Status set_sample_rate(std::uint32_t) override { return {}; }
    Status set_freq_correction(std::int32_t) override { return {}; }
    Status set_tuner_gain(std::optional<int>) override { return {}; }
    Status reset_buffer() override { return {}; }
    Status close() override { return {}; }
    Status set_center_freq(std::uint32_t hz) override {
      tuned_ = hz;
      return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
      const auto it = p_->scene.find(tuned_);
      const Bytes& src = it == p_->scene.end() ? p_->quiet : it->second;
      for (std::size_t k = 0; k < out.size(); ++k) out[k] = src[k % src.size()];
      return out.size();
    }

   private:
    ScenePlayer* p_;
    std::uint32_t tuned_ = 0;
  };
};

TEST(ScanAllocations, SteadyScanCyclesAllocateNoCaptureSizedStorage) {
  constexpr std::uint32_t kRate = 1'024'000;
  auto player = std::make_shared<ScenePlayer>();
  player->scene[89'000'000] = test::scene::fm_station({0x54A8, 10, 60.0}, kRate);
  player->scene[796'000'000] = test::scene::lte_cell_796();
  player->scene[static_cast<std::uint32_t>(*dtv_tune_frequency(470'000'000, kRate))] =
      test::scene::shift_quarter_rate(test::scene::atsc_ch14());
  ScopedPlatform scope(Platform{player, nullptr, [](std::chrono::milliseconds) {},
                                [] { return std::string("0123456789ab"); }});
  SdrManager manager = open_sdr_devices(std::nullopt, kRate, -1);
  ASSERT_EQ(manager.devices.size(), 1u);

  struct Case {
    const char* name;
    SignalKind kind;
    std::vector<std::uint64_t> freqs;  // one with a signal, the rest quiet
  };
  const Case cases[] = {
      {"FM", SignalKind::Fm, {88'000'000, 89'000'000, 90'000'000}},
      {"LTE", SignalKind::Lte, {793'000'000, 796'000'000, 799'000'000}},
      {"DTV", SignalKind::Dtv, {470'000'000, 476'000'000, 482'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanningConfig s = default_scanning_config();
    s.weight_fm = c.kind == SignalKind::Fm;
    s.weight_lte = c.kind == SignalKind::Lte;
    s.weight_dtv = c.kind == SignalKind::Dtv;
    s.retune_delay_ms = 0;
    s.max_observations_per_cycle = 0;
    ScanPlan plan = build_scan_plan(s, -30.0f);
    plan.fm_frequencies = plan.lte_frequencies = plan.dtv_frequencies = c.freqs;
    run_scan_cycle(plan, manager);  // warm
    Counted counted;
    const auto observations = run_scan_cycle(plan, manager);
    const Tally t = counted.stop();
    ASSERT_GE(observations.size(), c.freqs.size());
    // Only the records of what was found: strings, JSON details and list
    // growth. A capture is 262,144 bytes, the FM samples 52 KB, a
    // transform 2 MB.
    EXPECT_LT(t.largest, 4096u);
    EXPECT_LT(t.bytes / observations.size(), 4096u) << t.count << " allocations, " << t.bytes << " bytes";
  }
}

}  // namespace
}  // namespace zilvane::sdr
