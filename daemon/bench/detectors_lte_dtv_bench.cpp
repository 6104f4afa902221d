// LTE cell search and ATSC pilot detection on scan-size captures (262,144
// bytes), noise and with a signal. The "rtf" counter is the real-time
// factor: analysis time over the capture's duration (131,072 samples at the
// capture's sample rate). The signals are a real LTE recording and GNU
// Radio's 8-VSB (see daemon/tests/data).
//
// "rtf" is taken from the median call, which a busy machine disturbs less
// than the mean.
//
// The LTE search's cost is read against one transform of 2^18 points, the
// size a correlation of the whole capture in one transform takes (four of
// them, one forward and three inverse, would be that way's floor; the
// search works in cache-sized blocks instead): each LTE iteration also times
// one transform of the same FFT layer, interleaved so that both see the same
// machine load, and "x_fft" is the median search over the median transform.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sdr/dtv.hpp"
#include "sdr/fft.hpp"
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

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// One in-place forward transform of 2^18 points on noise, the input
// restored (untimed) before each run so that the values stay in range.
class ReferenceTransform {
 public:
  ReferenceTransform() : source_(std::size_t{1} << 18), work_(source_.size()) {
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 0.15f);
    for (auto& v : source_) v = {nd(rng), nd(rng)};
    fft::forward(work_);  // plan made outside the timing
  }
  double run_seconds() {
    std::copy(source_.begin(), source_.end(), work_.begin());
    const auto t0 = Clock::now();
    fft::forward(work_);
    benchmark::DoNotOptimize(work_.data());
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  fft::Buffer source_;
  fft::Buffer work_;
};

void lte(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  ReferenceTransform reference;
  std::vector<double> search, transform;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(detect_lte_cells(bytes, kLteRate));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    search.push_back(s);
    transform.push_back(reference.run_seconds());
  }
  state.counters["rtf"] = median(search) / (static_cast<double>(kBytes / 2) / kLteRate);
  state.counters["fft_ms"] = median(transform) * 1e3;
  state.counters["x_fft"] = median(search) / median(transform);
}

void BM_LteNoise(benchmark::State& state) { lte(state, noise_capture(1)); }
void BM_LteRecording(benchmark::State& state) { lte(state, data_file("lte/f796_s1.92_nid2_0.iq")); }

void atsc(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(detect_atsc_pilot(bytes, kDtvRate, kDtvTuned));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    times.push_back(s);
  }
  state.counters["rtf"] = median(times) / (static_cast<double>(kBytes / 2) / kDtvRate);
}

void BM_AtscNoise(benchmark::State& state) { atsc(state, noise_capture(2)); }
void BM_AtscPilot(benchmark::State& state) { atsc(state, data_file("dtv/atsc_ch14_gnuradio.iq")); }

BENCHMARK(BM_LteNoise)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LteRecording)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AtscNoise)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AtscPilot)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
