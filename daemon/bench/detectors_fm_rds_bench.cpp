// FM demodulation and RDS decoding on scan-size captures (262,144 bytes)
// recorded from GNU Radio (daemon/tests/data/fm/): noise, and a station
// with pilot, tone and RDS. The counter "rtf" is the real-time factor:
// time per call over the capture's duration (131,072 samples at the
// capture's sample rate); items_per_second counts input samples, the unit
// scripts/fm-vs-gnuradio compares with GNU Radio's demodulator.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sdr/fm_demod.hpp"
#include "sdr/rds.hpp"

namespace {

using zilvane::sdr::decode_rds;
using zilvane::sdr::demodulate_fm;

constexpr double kSamples = 131072;

struct Capture {
  const char* file;
  std::uint32_t sample_rate;
  bool rds;  // whether the decoder finds RDS in it
};

// Args: capture index.
const Capture kCaptures[] = {
    {"gr_noise", 2'048'000, false},
    {"gr_station_2048k", 2'048'000, false},
    {"gr_noise", 1'024'000, false},
    {"gr_station_clock_1024k", 1'024'000, true},
};

std::vector<std::uint8_t> load(const Capture& c) {
  std::ifstream in(std::string(ZILVANE_TEST_DATA_DIR) + "/fm/" + c.file + ".iq", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Times the loop on the wall clock and reports time per call over the
// capture's duration.
template <class F>
void run(benchmark::State& state, const Capture& c, F&& body) {
  state.SetLabel(std::string(c.file) + " @" + std::to_string(c.sample_rate / 1000) + "k");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    state.counters["rtf"] = elapsed.count() / static_cast<double>(state.iterations()) / (kSamples / c.sample_rate);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSamples));
  }
}

bool usable(benchmark::State& state, const Capture& c, const std::vector<std::uint8_t>& iq) {
  // A benchmark of a path the capture does not take would measure nothing.
  const auto fm = demodulate_fm(iq);
  if (iq.size() != 262144 || !fm || decode_rds(fm->samples, c.sample_rate / 10).has_value() != c.rds) {
    state.SkipWithError("capture missing or not decoding as expected");
    return false;
  }
  return true;
}

void BM_DemodulateFm(benchmark::State& state) {
  const Capture& c = kCaptures[state.range(0)];
  const auto iq = load(c);
  if (!usable(state, c, iq)) return;
  run(state, c, [&] { benchmark::DoNotOptimize(demodulate_fm(iq)); });
}

void BM_DecodeRds(benchmark::State& state) {
  const Capture& c = kCaptures[state.range(0)];
  const auto iq = load(c);
  if (!usable(state, c, iq)) return;
  const auto fm = demodulate_fm(iq);
  run(state, c, [&] { benchmark::DoNotOptimize(decode_rds(fm->samples, c.sample_rate / 10)); });
}

// What the scan does for one FM frequency.
void BM_FmScan(benchmark::State& state) {
  const Capture& c = kCaptures[state.range(0)];
  const auto iq = load(c);
  if (!usable(state, c, iq)) return;
  run(state, c, [&] {
    const auto fm = demodulate_fm(iq);
    benchmark::DoNotOptimize(decode_rds(fm->samples, c.sample_rate / 10));
  });
}

BENCHMARK(BM_DemodulateFm)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRds)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FmScan)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
