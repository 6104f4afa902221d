#include "sdr/dtv.hpp"

#include <algorithm>
#include <array>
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

constexpr std::ptrdiff_t kReach = 50;

// Number of o with inner < |o| <= 50 and 0 <= j + o < m.
std::size_t floor_terms(std::ptrdiff_t j, std::ptrdiff_t m, std::ptrdiff_t inner) {
  const std::ptrdiff_t left = std::clamp<std::ptrdiff_t>(j - inner, 0, m) -
                              std::clamp<std::ptrdiff_t>(j - kReach, 0, m);
  const std::ptrdiff_t right = std::clamp<std::ptrdiff_t>(j + kReach + 1, 0, m) -
                               std::clamp<std::ptrdiff_t>(j + inner + 1, 0, m);
  return static_cast<std::size_t>(left + right);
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

  // The floor of position j is the mean of q[j+o] for 3 < |o| <= 50 within
  // the spectrum, each window summed in ascending o as doubles. Sums are
  // built a block of positions at a time with j innermost, so the loops
  // vectorise and stay in cache while each sum keeps its order.
  constexpr std::ptrdiff_t kInner = 3;
  constexpr std::ptrdiff_t kBlock = 1024;
  const auto mm = static_cast<std::ptrdiff_t>(m);
  const std::ptrdiff_t first = 3;
  const std::ptrdiff_t last = mm - 4;
  float best_ratio = 0.0f;
  std::size_t best_j = 0;
  std::array<double, kBlock> sums;
  for (std::ptrdiff_t b0 = first; b0 <= last; b0 += kBlock) {
    const std::ptrdiff_t b1 = std::min(last, b0 + kBlock - 1);
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::ptrdiff_t o = -kReach; o <= kReach; ++o) {
      if (std::abs(o) <= kInner) continue;
      const std::ptrdiff_t j0 = std::max(b0, -o);
      const std::ptrdiff_t j1 = std::min(b1, mm - 1 - o);
      for (std::ptrdiff_t j = j0; j <= j1; ++j) sums[j - b0] += static_cast<double>(q[j + o]);
    }
    for (std::ptrdiff_t j = b0; j <= b1; ++j) {
      const std::size_t terms = floor_terms(j, mm, kInner);
      if (terms == 0) continue;
      const double floor = sums[j - b0] / static_cast<double>(terms);
      if (floor <= kTiny) continue;
      const auto ratio = static_cast<float>(static_cast<double>(q[j]) / floor);
      if (ratio > best_ratio) {
        best_ratio = ratio;
        best_j = static_cast<std::size_t>(j);
      }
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
