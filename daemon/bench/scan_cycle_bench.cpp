// Whole scan cycles on a simulated dongle that answers at once (settle
// delays 0): what the daemon spends per scanned frequency and per cycle
// beyond the capture itself. Counters:
//   per_freq_ms  time per scanned frequency
//   capture_ms   the signal time one capture holds (131,072 samples)
//   rtf          per_freq_ms / capture_ms (below 1: the analysis keeps up
//                with the dongle)
// The signals are the test scenes': an FM station with RDS, the recorded
// LTE downlink, GNU Radio's 8-VSB channel, and noise.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "config/config.hpp"
#include "logging.hpp"
#include "sdr/platform.hpp"
#include "sdr/scan_cycle.hpp"

#include "../tests/support/scene_signals.hpp"
#include "../tests/support/signal_driver.hpp"

namespace {

using namespace zilvane;
using namespace zilvane::sdr;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRate = 1024000;

struct Bench {
  std::map<std::uint32_t, Bytes> scene;
  Bytes quiet = test::fm::noise_iq(262144, 3, 2.0);
  std::shared_ptr<test::SignalDriver> driver;
  std::optional<ScopedPlatform> scope;
  SdrManager manager;

  Bench() {
    spdlog::set_level(spdlog::level::warn);
    log::get("zilvane_daemon::sdr").set_level(spdlog::level::warn);
    log::get("zilvane_daemon::sdr::scanner").set_level(spdlog::level::warn);
    scene[89000000] = test::scene::fm_station({0x54A8, 10, 60.0}, kRate);
    scene[796000000] = test::scene::lte_cell_796();
    scene[*dtv_tune_frequency(470000000, kRate)] = test::scene::shift_quarter_rate(test::scene::atsc_ch14());
    driver = std::make_shared<test::SignalDriver>(1, [this](std::uint32_t, std::uint32_t hz) {
      auto it = scene.find(hz);
      return it == scene.end() ? quiet : it->second;
    });
    scope.emplace(Platform{driver, nullptr, [](std::chrono::milliseconds) {}, [] { return std::string("0123456789ab"); }});
    manager = open_sdr_devices(std::nullopt, kRate, -1);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// One cycle of one kind over `freqs` (one device, so one slot a cycle).
void run(benchmark::State& state, SignalKind kind, std::vector<std::uint64_t> freqs) {
  Bench& b = bench();
  ScanningConfig s = default_scanning_config();
  s.weight_fm = kind == SignalKind::Fm;
  s.weight_lte = kind == SignalKind::Lte;
  s.weight_dtv = kind == SignalKind::Dtv;
  s.retune_delay_ms = 0;
  s.max_observations_per_cycle = 0;
  ScanPlan plan = build_scan_plan(s, -30.0f);
  plan.fm_frequencies = plan.lte_frequencies = plan.dtv_frequencies = freqs;
  std::size_t observations = 0;
  for (auto _ : state) {
    auto obs = run_scan_cycle(plan, b.manager);
    observations += obs.size();
    benchmark::DoNotOptimize(obs);
  }
  const double n = static_cast<double>(freqs.size());
  const double capture_s = 131072.0 / kRate;
  const auto kPerUnit = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["per_freq_ms"] = benchmark::Counter(n / 1000.0, kPerUnit);
  state.counters["rtf"] = benchmark::Counter(n * capture_s, kPerUnit);
  state.counters["capture_ms"] = capture_s * 1000.0;
  state.counters["freqs"] = static_cast<double>(freqs.size());
  state.counters["obs_per_cycle"] = static_cast<double>(observations) / static_cast<double>(state.iterations());
}

void BM_CycleFmStationAndNoise(benchmark::State& s) { run(s, SignalKind::Fm, {88000000, 89000000, 90000000, 91000000}); }
void BM_CycleLteCellAndNoise(benchmark::State& s) { run(s, SignalKind::Lte, {793000000, 796000000, 799000000, 802000000}); }
void BM_CycleDtvChannelAndNoise(benchmark::State& s) { run(s, SignalKind::Dtv, {470000000, 476000000, 482000000, 488000000}); }

BENCHMARK(BM_CycleFmStationAndNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleLteCellAndNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleDtvChannelAndNoise)->Unit(benchmark::kMillisecond);

}  // namespace
