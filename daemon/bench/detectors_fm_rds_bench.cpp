// FM demodulation and RDS decoding on scan-size captures (262,144 bytes).
// The counter "rtf" is the real-time factor: analysis time over the
// capture's duration (131,072 samples at the stated sample rate).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <numbers>
#include <vector>

#include "../tests/support/fm_signals.hpp"
#include "sdr/fm_demod.hpp"
#include "sdr/rds.hpp"

namespace {

namespace sig = zilvane::test::fm;
using zilvane::sdr::decode_rds;
using zilvane::sdr::demodulate_fm;

constexpr std::size_t kCaptureBytes = 262144;
constexpr double kSamples = kCaptureBytes / 2;

// A station: stereo pilot, a tone and RDS groups at the decoder's bit clock.
std::vector<std::uint8_t> station(std::uint32_t sample_rate) {
  const std::uint32_t out_rate = sample_rate / 10;
  const double per_bit = sample_rate == 1'024'000 ? 84 : 170;
  std::vector<std::uint8_t> bits;
  for (int i = 0; i < 2; ++i) {
    const auto cycle = sig::ps_cycle(0x93ED, 10, "ZILVANE1");
    bits.insert(bits.end(), cycle.begin(), cycle.end());
  }
  auto x = sig::rds_subcarrier(sig::differential_encode(bits), out_rate, {0.03, 0.0, per_bit}, 13108);
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n) / out_rate;
    x[n] += 0.02 * std::cos(2 * std::numbers::pi * 19000 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1000 * t);
  }
  return sig::fm_iq_from_output(kCaptureBytes / 2, x);
}

std::vector<std::uint8_t> capture(bool with_signal, std::uint32_t sample_rate) {
  return with_signal ? station(sample_rate) : sig::noise_iq(kCaptureBytes, 42);
}

// Times the loop body on the wall clock and reports time per call over the
// capture's duration.
template <class F>
void run(benchmark::State& state, std::uint32_t sample_rate, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    state.counters["rtf"] = elapsed.count() / static_cast<double>(state.iterations()) / (kSamples / sample_rate);
  }
}

// Args: with signal (0/1), sample rate.
void BM_DemodulateFm(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const auto iq = capture(state.range(0) != 0, rate);
  run(state, rate, [&] { benchmark::DoNotOptimize(demodulate_fm(iq)); });
}

void BM_DecodeRds(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const auto demod = demodulate_fm(capture(state.range(0) != 0, rate));
  // The station must decode where the decoder can: a benchmark of a
  // decoder that finds nothing would measure the wrong path.
  const bool expect_rds = state.range(0) != 0 && rate == 1'024'000;
  if (!demod || decode_rds(demod->samples, rate / 10).has_value() != expect_rds) {
    state.SkipWithError("fixture does not decode as expected");
    return;
  }
  run(state, rate, [&] { benchmark::DoNotOptimize(decode_rds(demod->samples, rate / 10)); });
}

// What the scan does for one FM frequency.
void BM_FmScan(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const auto iq = capture(state.range(0) != 0, rate);
  run(state, rate, [&] {
    auto demod = demodulate_fm(iq);
    benchmark::DoNotOptimize(decode_rds(demod->samples, rate / 10));
  });
}

void rates(benchmark::internal::Benchmark* b) {
  b->ArgNames({"signal", "rate"});
  for (int signal : {0, 1}) {
    for (int rate : {2'048'000, 1'024'000}) b->Args({signal, rate});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DemodulateFm)->Apply(rates);
BENCHMARK(BM_DecodeRds)->Apply(rates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FmScan)->Apply(rates);

}  // namespace
