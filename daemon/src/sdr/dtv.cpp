#include "sdr/dtv.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "sdr/complex_lanes.hpp"
#include "sdr/fft.hpp"
#include "sdr/iq.hpp"
#include "sdr/simd.hpp"

namespace zilvane::sdr {

namespace {

constexpr std::size_t kMinBytes = 4096;
constexpr int kFirstChannel = 14;
constexpr int kLastChannel = 36;
constexpr double kMaxPilotDistanceHz = 1000.0;
constexpr float kMinLineRatio = 31.622776f;  // 15 dB
constexpr double kTiny = 1e-20;

constexpr std::ptrdiff_t kReach = 50;
constexpr std::ptrdiff_t kLineInner = 3;  // the line search's floor leaves out |o| <= 3

// Number of o with inner < |o| <= 50 and 0 <= j + o < m.
std::size_t floor_terms(std::ptrdiff_t j, std::ptrdiff_t m, std::ptrdiff_t inner) {
  const std::ptrdiff_t left = std::clamp<std::ptrdiff_t>(j - inner, 0, m) -
                              std::clamp<std::ptrdiff_t>(j - kReach, 0, m);
  const std::ptrdiff_t right = std::clamp<std::ptrdiff_t>(j + kReach + 1, 0, m) -
                               std::clamp<std::ptrdiff_t>(j + inner + 1, 0, m);
  return static_cast<std::size_t>(left + right);
}

// The line search's floor sum at j: q[j+o] for 3 < |o| <= 50 within the
// spectrum, summed as doubles in ascending o.
double window_sum(const float* q, std::ptrdiff_t j, std::ptrdiff_t m) {
  double sum = 0.0;
  for (std::ptrdiff_t o = -kReach; o <= kReach; ++o) {
    if (std::abs(o) <= kLineInner) continue;
    const std::ptrdiff_t i = j + o;
    if (i >= 0 && i < m) sum += static_cast<double>(q[i]);
  }
  return sum;
}

// The strongest narrow line over j = 3 .. m-4: the largest q[j] / floor
// (as a float; ties keep the lower j), where the floor is the window
// sum over its term count and positions with no terms or a floor of at
// most 1e-20 are passed over.
//
// Working every window out afresh costs 94 additions a position. A running
// sum costs one, but its rounding drifts and a strong line cancels badly
// once it leaves the window, so it only screens: a position whose ratio
// cannot beat the best so far, even with the running sum's worst error
// taken off the floor, is passed over, and every other one is worked out
// exactly as above. The result is the same as working out every position.
dtv_detail::Line find_strongest_line(const float* q, std::ptrdiff_t m) {
  dtv_detail::Line best;
  const std::ptrdiff_t first = 3;
  const std::ptrdiff_t last = m - 4;
  const auto exact = [&](std::ptrdiff_t j) {
    const std::size_t terms = floor_terms(j, m, kLineInner);
    if (terms == 0) return;
    const double floor = window_sum(q, j, m) / static_cast<double>(terms);
    if (floor <= kTiny) return;
    const auto ratio = static_cast<float>(static_cast<double>(q[j]) / floor);
    if (ratio > best.ratio) best = {ratio, static_cast<std::size_t>(j)};
  };

  // Positions whose whole window lies inside the spectrum take the running
  // sum, in blocks that each start from an exact sum so the drift stays
  // bounded; the few near the edges are worked out directly. The bounds
  // hold for powers (no negative values); anything else is worked out
  // directly throughout.
  const bool powers = std::all_of(q, q + m, [](float v) { return v >= 0.0f; });
  const std::ptrdiff_t lo = std::max(first, kReach);
  const std::ptrdiff_t hi = powers ? std::min(last, m - 1 - kReach - 1) : -1;  // j + 51 must lie inside
  constexpr std::ptrdiff_t kBlock = 512;
  constexpr double kTerms = 2.0 * static_cast<double>(kReach - kLineInner);  // 94
  // One rounding per operation, at most 2^-53 of a partial sum each; every
  // partial sum of non-negative values is below the block's whole mass.
  constexpr double kEps = 0x1p-53;
  std::ptrdiff_t j = first;
  for (; j < lo && j <= last; ++j) exact(j);
  for (std::ptrdiff_t b0 = j; b0 <= hi; b0 += kBlock) {
    const std::ptrdiff_t b1 = std::min(hi, b0 + kBlock - 1);
    double mass = 0.0;
    for (std::ptrdiff_t i = b0 - kReach; i <= b1 + kReach + 1; ++i) mass += static_cast<double>(q[i]);
    // The block's start sum, the steps' four operations each and the mass's
    // own rounding, twice over.
    const double bound = 2.0 * kEps * mass * (static_cast<double>(4 * (b1 - b0 + 1)) + 2.0 * kTerms + 400.0);
    double running = window_sum(q, b0, m);
    for (std::ptrdiff_t k = b0;; ++k) {
      const double low = running - bound;
      // Beating the best needs q[k] * terms > best * floor sum; the margin
      // covers the roundings of the exact form.
      if (!(low > 0.0) ||
          static_cast<double>(q[k]) * kTerms > static_cast<double>(best.ratio) * low * (1.0 - 1e-9)) {
        exact(k);
      }
      if (k == b1) break;
      running += (static_cast<double>(q[k - 3]) - static_cast<double>(q[k - kReach])) +
                 (static_cast<double>(q[k + kReach + 1]) - static_cast<double>(q[k + 4]));
    }
    j = b1 + 1;
  }
  for (; j <= last; ++j) exact(j);
  return best;
}

// out[k] = re² + im² of v[k], in that order of operations.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t squared_magnitudes_avx2(const fft::Complex* v, std::size_t n,
                                                                    float* out) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 sq = lanes::squares8(lanes::split8(reinterpret_cast<const float*>(v + k)));
    _mm256_storeu_ps(out + k, lanes::in_order8(sq));
  }
  return k;
}
#endif

void squared_magnitudes(const fft::Complex* v, std::size_t n, float* out) {
  std::size_t k = 0;
#if defined(__x86_64__)
  if (simd::has_avx2()) k = squared_magnitudes_avx2(v, n, out);
#endif
  for (; k < n; ++k) out[k] = v[k].real() * v[k].real() + v[k].imag() * v[k].imag();
}

// Sum of q as doubles, four running sums side by side.
double total_power(const float* q, std::size_t m) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    for (std::size_t l = 0; l < 4; ++l) s[l] += static_cast<double>(q[j + l]);
  }
  for (; j < m; ++j) s[0] += static_cast<double>(q[j]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

namespace dtv_detail {

double atsc_pilot_hz(int channel) {
  return 470'000'000.0 + static_cast<double>(channel - kFirstChannel) * 6'000'000.0 + 309'440.559;
}

std::size_t transform_size(std::size_t n) { return fft::next_power_of_two(n) / 2; }

Line strongest_line(std::span<const float> q) {
  return find_strongest_line(q.data(), static_cast<std::ptrdiff_t>(q.size()));
}

std::optional<DtvPilot> search_spectrum(std::span<const float> q, std::uint32_t sample_rate,
                                        std::uint64_t tuned_hz) {
  const std::size_t m = q.size();
  if (m < 8) return std::nullopt;
  const double total = total_power(q.data(), m);
  if (total / static_cast<double>(m) <= kTiny) return std::nullopt;

  const Line line = strongest_line(q);
  const float best_ratio = line.ratio;
  const std::size_t best_j = line.position;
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

  // One thread's buffers, kept between calls.
  thread_local fft::Buffer x;
  thread_local std::vector<float> q;
  if (x.size() < m) x.resize(m);
  if (q.size() < m) q.resize(m);

  iq_convert(samples.first(2 * m), reinterpret_cast<float*>(x.data()));
  fft::forward(std::span(x.data(), m));
  // Centred order: the upper half of the bins first.
  squared_magnitudes(x.data() + m / 2, m / 2, q.data());
  squared_magnitudes(x.data(), m / 2, q.data() + m / 2);
  return dtv_detail::search_spectrum(std::span(q.data(), m), sample_rate, tuned_hz);
}

}  // namespace zilvane::sdr
