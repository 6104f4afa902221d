// LTE cell search and ATSC pilot detection on scan-size captures (262,144
// bytes), noise and with a signal. The "rtf" counter is the real-time
// factor: analysis time over the capture's duration (131,072 samples at the
// capture's sample rate). The signals are a real LTE recording and GNU
// Radio's 8-VSB (see daemon/tests/data).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sdr/dtv.hpp"
#include "sdr/lte.hpp"

namespace {

using namespace zilvane::sdr;

constexpr std::size_t kBytes = 262'144;
constexpr std::uint32_t kLteRate = 1'920'000;
constexpr std::uint32_t kDtvRate = 2'048'000;
constexpr std::uint64_t kDtvTuned = 470'309'441;

std::uint8_t quantise(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(127.5 + 127.5 * v), 0L, 255L));
}

std::vector<std::uint8_t> noise_capture(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd(0.0, 0.15);
  std::vector<std::uint8_t> out(kBytes);
  for (auto& b : out) b = quantise(nd(rng));
  return out;
}

std::vector<std::uint8_t> data_file(const char* name) {
  std::ifstream in(std::string(ZILVANE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::vector<std::uint8_t> out{std::istreambuf_iterator<char>(in), {}};
  out.resize(kBytes, 127);
  return out;
}

void set_rtf(benchmark::State& state, std::uint32_t rate) {
  const double capture_s = static_cast<double>(kBytes / 2) / rate;
  state.counters["rtf"] = benchmark::Counter(capture_s * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate |
                                                 benchmark::Counter::kInvert);
}

void BM_LteNoise(benchmark::State& state) {
  const auto bytes = noise_capture(1);
  for (auto _ : state) benchmark::DoNotOptimize(detect_lte_cells(bytes, kLteRate));
  set_rtf(state, kLteRate);
}

void BM_LteRecording(benchmark::State& state) {
  const auto bytes = data_file("lte/f796_s1.92_nid2_0.iq");
  for (auto _ : state) benchmark::DoNotOptimize(detect_lte_cells(bytes, kLteRate));
  set_rtf(state, kLteRate);
}

void BM_AtscNoise(benchmark::State& state) {
  const auto bytes = noise_capture(2);
  for (auto _ : state) benchmark::DoNotOptimize(detect_atsc_pilot(bytes, kDtvRate, kDtvTuned));
  set_rtf(state, kDtvRate);
}

void BM_AtscPilot(benchmark::State& state) {
  const auto bytes = data_file("dtv/atsc_ch14_gnuradio.iq");
  for (auto _ : state) benchmark::DoNotOptimize(detect_atsc_pilot(bytes, kDtvRate, kDtvTuned));
  set_rtf(state, kDtvRate);
}

BENCHMARK(BM_LteNoise)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LteRecording)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AtscNoise)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AtscPilot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
