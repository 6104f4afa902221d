#include "sdr/fm_demod.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "sdr/iq.hpp"

namespace zilvane::sdr {
namespace {

constexpr std::size_t kMinBytes = 2048;
constexpr std::size_t kBlock = 10;
constexpr float kFlatSpan = 0.01f;
constexpr float kTiny = 1e-20f;

// The IQ conversion of every u8 code, computed once.
const std::array<float, 256>& unit_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = iq_byte_to_float(static_cast<std::uint8_t>(b));
    return t;
  }();
  return table;
}

// Population variance, taken about the first value so that equal values
// give exactly zero whatever their magnitude.
float population_variance(const float* v, std::size_t n) {
  const float origin = v[0];
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += v[i] - origin;
  const float offset = sum / static_cast<float>(n);
  float acc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float dev = (v[i] - origin) - offset;
    acc += dev * dev;
  }
  return acc / static_cast<float>(n);
}

}  // namespace

FmSignalFigures fm_signal_figures(std::span<const float> samples) {
  const std::size_t l = samples.size();
  const float vs = l > 0 ? population_variance(samples.data(), l) : 0.0f;

  // The second differences stand for the noise: a slowly varying signal
  // nearly vanishes in them while white noise grows.
  bool vn_measurable = false;
  float vn = 0.0f;
  if (l >= 3) {
    std::vector<float> e(l - 2);
    for (std::size_t i = 2; i < l; ++i) e[i - 2] = samples[i] - 2.0f * samples[i - 1] + samples[i - 2];
    vn = population_variance(e.data(), e.size());
    vn_measurable = true;
  }

  FmSignalFigures f;
  f.snr_db = (vn_measurable && vn > kTiny) ? 10.0f * std::log10(vs / vn) : 99.0f;
  f.signal_power_dbfs = vs > kTiny ? 10.0f * std::log10(vs) : -999.0f;
  return f;
}

std::optional<FmDemod> demodulate_fm(std::span<const std::uint8_t> iq) {
  if (iq.size() < kMinBytes || iq.size() % 2 != 0) return std::nullopt;

  // The conversion is monotonic, so the span of the converted values is the
  // span of the extreme codes.
  std::uint8_t lo = 255, hi = 0;
  for (std::uint8_t b : iq) {
    lo = std::min(lo, b);
    hi = std::max(hi, b);
  }
  const auto& unit = unit_table();
  if (unit[hi] - unit[lo] < kFlatSpan) return std::nullopt;

  const std::size_t g = iq.size() / 2;
  const std::size_t nd = g - 1;  // discriminator values
  FmDemod out;
  out.samples.reserve((nd + kBlock - 1) / kBlock);

  float prev_i = unit[iq[0]];
  float prev_q = unit[iq[1]];
  float block_sum = 0.0f;
  std::size_t in_block = 0;
  for (std::size_t k = 1; k < g; ++k) {
    const float i = unit[iq[2 * k]];
    const float q = unit[iq[2 * k + 1]];
    // Angle of z[k] * conj(z[k-1]).
    block_sum += std::atan2(q * prev_i - i * prev_q, i * prev_i + q * prev_q);
    prev_i = i;
    prev_q = q;
    if (++in_block == kBlock) {
      out.samples.push_back(block_sum / static_cast<float>(kBlock));
      block_sum = 0.0f;
      in_block = 0;
    }
  }
  if (in_block > 0) out.samples.push_back(block_sum / static_cast<float>(in_block));
  if (out.samples.empty()) return std::nullopt;

  const FmSignalFigures figures = fm_signal_figures(out.samples);
  out.snr_db = figures.snr_db;
  out.signal_power_dbfs = figures.signal_power_dbfs;
  return out;
}

}  // namespace zilvane::sdr
