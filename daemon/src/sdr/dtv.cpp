#include "sdr/dtv.hpp"

#include <algorithm>
#include <cmath>

#include "sdr/fft.hpp"
#include "sdr/iq.hpp"

namespace zilvane::sdr {

namespace {

constexpr std::size_t kMinBytes = 4096;
constexpr int kFirstChannel = 14;
constexpr int kLastChannel = 36;
constexpr double kMaxPilotDistanceHz = 1000.0;
constexpr float kMinLineRatio = 31.622776f;  // 15 dB
constexpr double kTiny = 1e-20;

// Floor of every position j: the mean of q[j+o] for inner < |o| <= 50 within
// the spectrum. The window is summed per position in ascending o, as doubles;
// the loops run over j innermost so that they vectorise.
void local_floors(std::span<const float> q, std::size_t inner, std::size_t first,
                  std::size_t last, std::vector<double>& floors) {
  constexpr std::ptrdiff_t kReach = 50;
  const auto m = static_cast<std::ptrdiff_t>(q.size());
  const auto lo = static_cast<std::ptrdiff_t>(first);
  const auto hi = static_cast<std::ptrdiff_t>(last);  // inclusive
  floors.assign(q.size(), 0.0);
  std::vector<std::uint32_t> counts(q.size(), 0);
  constexpr std::ptrdiff_t kBlock = 2048;
  for (std::ptrdiff_t b0 = lo; b0 <= hi; b0 += kBlock) {
    const std::ptrdiff_t b1 = std::min(hi, b0 + kBlock - 1);
    for (std::ptrdiff_t o = -kReach; o <= kReach; ++o) {
      if (std::abs(o) <= static_cast<std::ptrdiff_t>(inner)) continue;
      // Positions j in [b0, b1] with 0 <= j + o < m.
      const std::ptrdiff_t j0 = std::max(b0, -o);
      const std::ptrdiff_t j1 = std::min(b1, m - 1 - o);
      for (std::ptrdiff_t j = j0; j <= j1; ++j) {
        floors[j] += static_cast<double>(q[j + o]);
        counts[j] += 1;
      }
    }
  }
  for (std::ptrdiff_t j = lo; j <= hi; ++j) {
    floors[j] = counts[j] == 0 ? -1.0 : floors[j] / static_cast<double>(counts[j]);
  }
}

}  // namespace

namespace dtv_detail {

double atsc_pilot_hz(int channel) {
  return 470'000'000.0 + static_cast<double>(channel - kFirstChannel) * 6'000'000.0 + 309'440.559;
}

std::size_t transform_size(std::size_t n) { return fft::next_power_of_two(n) / 2; }

std::optional<DtvPilot> search_spectrum(std::span<const float> q, std::uint32_t sample_rate,
                                        std::uint64_t tuned_hz) {
  const std::size_t m = q.size();
  if (m < 8) return std::nullopt;
  double total = 0.0;
  for (float v : q) total += static_cast<double>(v);
  if (total / static_cast<double>(m) <= kTiny) return std::nullopt;

  std::vector<double> floors;
  local_floors(q, 3, 3, m - 4, floors);
  float best_ratio = 0.0f;
  std::size_t best_j = 0;
  for (std::size_t j = 3; j <= m - 4; ++j) {
    const double floor = floors[j];
    if (floor <= kTiny) continue;  // no terms (-1) or too small
    const auto ratio = static_cast<float>(static_cast<double>(q[j]) / floor);
    if (ratio > best_ratio) {
      best_ratio = ratio;
      best_j = j;
    }
  }
  if (best_ratio < kMinLineRatio) return std::nullopt;

  const double half = static_cast<double>(m / 2);
  const double pilot_hz = static_cast<double>(tuned_hz) +
                          static_cast<double>(sample_rate) *
                              (static_cast<double>(best_j) - half) / static_cast<double>(m);

  int channel = 0;
  double best_distance = kMaxPilotDistanceHz + 1.0;
  for (int ch = kFirstChannel; ch <= kLastChannel; ++ch) {
    const double d = std::fabs(pilot_hz - atsc_pilot_hz(ch));
    if (d <= kMaxPilotDistanceHz && d < best_distance) {
      best_distance = d;
      channel = ch;
    }
  }
  if (channel == 0) return std::nullopt;

  const float peak = q[best_j - 1] + q[best_j] + q[best_j + 1];
  double sum = 0.0;
  std::size_t count = 0;
  for (std::ptrdiff_t o = -50; o <= 50; ++o) {
    if (std::abs(o) <= 5) continue;
    const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(best_j) + o;
    if (j < 0 || j >= static_cast<std::ptrdiff_t>(m)) continue;
    sum += static_cast<double>(q[j]);
    ++count;
  }
  const double pilot_floor = count == 0 ? kTiny : sum / static_cast<double>(count);

  DtvPilot out;
  out.pilot_freq_hz = pilot_hz;
  out.freq_offset_hz = static_cast<float>(pilot_hz - atsc_pilot_hz(channel));
  out.pilot_snr_db = pilot_floor > kTiny
                         ? static_cast<float>(10.0 * std::log10(static_cast<double>(peak) / pilot_floor))
                         : 99.0f;
  out.channel_power_dbfs = static_cast<float>(10.0 * std::log10(total / static_cast<double>(m)));
  return out;
}

}  // namespace dtv_detail

std::optional<DtvPilot> detect_atsc_pilot(std::span<const std::uint8_t> samples,
                                          std::uint32_t sample_rate, std::uint64_t tuned_hz) {
  if (samples.size() < kMinBytes) return std::nullopt;
  const std::size_t n = iq_sample_count(samples.size());
  const std::size_t m = dtv_detail::transform_size(n);

  fft::Buffer x(m);
  for (std::size_t k = 0; k < m; ++k) {
    x[k] = {iq_byte_to_float(samples[2 * k]), iq_byte_to_float(samples[2 * k + 1])};
  }
  fft::forward(x);

  std::vector<float> q(m);
  for (std::size_t j = 0; j < m; ++j) {
    const fft::Complex v = x[(j + m / 2) % m];
    q[j] = v.real() * v.real() + v.imag() * v.imag();
  }
  return dtv_detail::search_spectrum(q, sample_rate, tuned_hz);
}

}  // namespace zilvane::sdr
