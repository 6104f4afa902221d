#include "sdr/fm_demod.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "sdr/complex_lanes.hpp"
#include "sdr/iq.hpp"
#include "sdr/simd.hpp"

namespace zilvane::sdr {
namespace {

constexpr std::size_t kMinBytes = 2048;
constexpr std::size_t kBlock = 10;
constexpr float kFlatSpan = 0.01f;
constexpr float kTiny = 1e-20f;

// The arctangent's constants: tan(pi/8), where the argument is folded
// round pi/4, and an odd polynomial for atan on [-tan(pi/8), tan(pi/8)].
constexpr float kTanPi8 = 0.41421356237f;
constexpr float kPi4 = 0.78539816339744830962f;
constexpr float kPi2 = 1.57079632679489661923f;
constexpr float kPi = 3.14159265358979323846f;
constexpr float kC1 = -3.33329491539e-1f;
constexpr float kC2 = 1.99777106478e-1f;
constexpr float kC3 = -1.38776856032e-1f;
constexpr float kC4 = 8.05374449538e-2f;

#if defined(__x86_64__)
// fm_detail::phase_angle on eight lanes, operation for operation.
__attribute__((target("avx2"))) inline __m256 phase_angle_avx2(__m256 y, __m256 x) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 ax = _mm256_andnot_ps(sign, x);
  const __m256 ay = _mm256_andnot_ps(sign, y);
  const __m256 mn = _mm256_min_ps(ax, ay);
  const __m256 mx = _mm256_max_ps(ax, ay);
  const __m256 wide = _mm256_cmp_ps(mn, _mm256_mul_ps(_mm256_set1_ps(kTanPi8), mx), _CMP_GT_OQ);
  const __m256 num = _mm256_blendv_ps(mn, _mm256_sub_ps(mn, mx), wide);
  __m256 den = _mm256_blendv_ps(mx, _mm256_add_ps(mn, mx), wide);
  den = _mm256_blendv_ps(den, _mm256_set1_ps(1.0f), _mm256_cmp_ps(den, _mm256_setzero_ps(), _CMP_EQ_OQ));
  const __m256 t = _mm256_div_ps(num, den);
  const __m256 z = _mm256_mul_ps(t, t);
  __m256 p = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kC4), z), _mm256_set1_ps(kC3));
  p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(kC2));
  p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(kC1));
  p = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, z), t), t);
  __m256 r = _mm256_add_ps(_mm256_and_ps(wide, _mm256_set1_ps(kPi4)), p);
  r = _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_set1_ps(kPi2), r), _mm256_cmp_ps(ay, ax, _CMP_GT_OQ));
  r = _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_set1_ps(kPi), r), x);  // by x's sign bit
  return _mm256_or_ps(_mm256_andnot_ps(sign, r), _mm256_and_ps(sign, y));
}

// d[k] = phase of z[k+1] * conj(z[k]) for k < n, from interleaved I/Q
// floats holding n + 1 samples.
__attribute__((target("avx2"))) std::size_t discriminate_avx2(const float* iq, std::size_t n, float* d) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const lanes::Split8 prev = lanes::split8(iq + 2 * k), cur = lanes::split8(iq + 2 * k + 2);
    const __m256 y = _mm256_sub_ps(_mm256_mul_ps(cur.im, prev.re), _mm256_mul_ps(cur.re, prev.im));
    const __m256 x = _mm256_add_ps(_mm256_mul_ps(cur.re, prev.re), _mm256_mul_ps(cur.im, prev.im));
    _mm256_storeu_ps(d + k, lanes::in_order8(phase_angle_avx2(y, x)));
  }
  return k;
}

inline __m128 select_sse2(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

inline __m128 phase_angle_sse2(__m128 y, __m128 x) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 ax = _mm_andnot_ps(sign, x);
  const __m128 ay = _mm_andnot_ps(sign, y);
  const __m128 mn = _mm_min_ps(ax, ay);
  const __m128 mx = _mm_max_ps(ax, ay);
  const __m128 wide = _mm_cmpgt_ps(mn, _mm_mul_ps(_mm_set1_ps(kTanPi8), mx));
  const __m128 num = select_sse2(wide, _mm_sub_ps(mn, mx), mn);
  __m128 den = select_sse2(wide, _mm_add_ps(mn, mx), mx);
  den = select_sse2(_mm_cmpeq_ps(den, _mm_setzero_ps()), _mm_set1_ps(1.0f), den);
  const __m128 t = _mm_div_ps(num, den);
  const __m128 z = _mm_mul_ps(t, t);
  __m128 p = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kC4), z), _mm_set1_ps(kC3));
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kC2));
  p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(kC1));
  p = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(p, z), t), t);
  __m128 r = _mm_add_ps(_mm_and_ps(wide, _mm_set1_ps(kPi4)), p);
  r = select_sse2(_mm_cmpgt_ps(ay, ax), _mm_sub_ps(_mm_set1_ps(kPi2), r), r);
  const __m128 x_negative = _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(x), 31));
  r = select_sse2(x_negative, _mm_sub_ps(_mm_set1_ps(kPi), r), r);
  return _mm_or_ps(_mm_andnot_ps(sign, r), _mm_and_ps(sign, y));
}

std::size_t discriminate_sse2(const float* iq, std::size_t n, float* d) {
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const lanes::Split4 prev = lanes::split4(iq + 2 * k), cur = lanes::split4(iq + 2 * k + 2);
    const __m128 y = _mm_sub_ps(_mm_mul_ps(cur.im, prev.re), _mm_mul_ps(cur.re, prev.im));
    const __m128 x = _mm_add_ps(_mm_mul_ps(cur.re, prev.re), _mm_mul_ps(cur.im, prev.im));
    _mm_storeu_ps(d + k, phase_angle_sse2(y, x));
  }
  return k;
}
#endif

void discriminate(const float* iq, std::size_t n, float* d) {
  std::size_t k = 0;
#if defined(__x86_64__)
  k = simd::has_avx2() ? discriminate_avx2(iq, n, d) : discriminate_sse2(iq, n, d);
#endif
  for (; k < n; ++k) {
    const float pi = iq[2 * k], pq = iq[2 * k + 1];
    const float ci = iq[2 * k + 2], cq = iq[2 * k + 3];
    d[k] = fm_detail::phase_angle(cq * pi - ci * pq, ci * pi + cq * pq);
  }
}

// Smallest and largest byte.
std::pair<std::uint8_t, std::uint8_t> byte_range(std::span<const std::uint8_t> bytes) {
  std::uint8_t lo = 255, hi = 0;
  std::size_t i = 0;
#if defined(__x86_64__)
  __m128i vlo = _mm_set1_epi8(static_cast<char>(0xFF));
  __m128i vhi = _mm_setzero_si128();
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    vlo = _mm_min_epu8(vlo, v);
    vhi = _mm_max_epu8(vhi, v);
  }
  alignas(16) std::uint8_t los[16], his[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(los), vlo);
  _mm_store_si128(reinterpret_cast<__m128i*>(his), vhi);
  for (int l = 0; l < 16; ++l) {
    lo = std::min(lo, los[l]);
    hi = std::max(hi, his[l]);
  }
#endif
  for (; i < bytes.size(); ++i) {
    lo = std::min(lo, bytes[i]);
    hi = std::max(hi, bytes[i]);
  }
  return {lo, hi};
}

// Population variances of the values and of their second differences
// e[i] = v[i] - 2 v[i-1] + v[i-2], each taken about its first value so that
// equal values give exactly zero whatever their magnitude. Each sum runs in
// order; the two quantities share their passes so that their additions
// overlap.
struct Variances {
  float values = 0.0f;
  float second = 0.0f;
};

Variances variances(std::span<const float> v) {
  const std::size_t l = v.size();
  const float* p = v.data();
  const auto e = [p](std::size_t i) { return p[i] - 2.0f * p[i - 1] + p[i - 2]; };
  const float vo = p[0];
  const float eo = l >= 3 ? e(2) : 0.0f;
  const auto both = [&](auto term_v, auto term_e) {
    float sv = 0.0f, se = 0.0f;
    for (std::size_t i = 0; i < std::min<std::size_t>(l, 2); ++i) sv += term_v(i);
    for (std::size_t i = 2; i < l; ++i) {
      sv += term_v(i);
      se += term_e(i);
    }
    return std::pair{sv, se};
  };
  const float nv = static_cast<float>(l);
  const float ne = static_cast<float>(l >= 3 ? l - 2 : 1);
  const auto [sum_v, sum_e] = both([&](std::size_t i) { return p[i] - vo; }, [&](std::size_t i) { return e(i) - eo; });
  const float mv = sum_v / nv;
  const float me = sum_e / ne;
  const auto [acc_v, acc_e] = both(
      [&](std::size_t i) {
        const float dev = (p[i] - vo) - mv;
        return dev * dev;
      },
      [&](std::size_t i) {
        const float dev = (e(i) - eo) - me;
        return dev * dev;
      });
  return {acc_v / nv, acc_e / ne};
}

}  // namespace

namespace fm_detail {

float phase_angle(float y, float x) {
  const float ax = std::fabs(x);
  const float ay = std::fabs(y);
  const float mn = std::min(ax, ay);
  const float mx = std::max(ax, ay);
  // atan(mn / mx) in [0, pi/4]; above tan(pi/8) it is pi/4 + atan(t) with
  // t = (mn - mx) / (mn + mx), so the polynomial only sees |t| <= tan(pi/8).
  const bool wide = mn > kTanPi8 * mx;
  const float num = wide ? mn - mx : mn;
  float den = wide ? mn + mx : mx;
  if (den == 0.0f) den = 1.0f;  // x = y = 0
  const float t = num / den;
  const float z = t * t;
  const float p = ((((kC4 * z + kC3) * z + kC2) * z + kC1) * z) * t + t;
  float r = (wide ? kPi4 : 0.0f) + p;
  if (ay > ax) r = kPi2 - r;
  if (std::signbit(x)) r = kPi - r;
  return std::copysign(r, y);
}

}  // namespace fm_detail

FmSignalFigures fm_signal_figures(std::span<const float> samples) {
  const std::size_t l = samples.size();
  FmSignalFigures f;
  if (l == 0) {
    f.snr_db = 99.0f;
    f.signal_power_dbfs = -999.0f;
    return f;
  }
  // The second differences stand for the noise: a slowly varying signal
  // nearly vanishes in them while white noise grows.
  const Variances v = variances(samples);
  const bool vn_measurable = l >= 3;
  f.snr_db = (vn_measurable && v.second > kTiny) ? 10.0f * std::log10(v.values / v.second) : 99.0f;
  f.signal_power_dbfs = v.values > kTiny ? 10.0f * std::log10(v.values) : -999.0f;
  return f;
}

bool demodulate_fm_into(std::span<const std::uint8_t> iq, FmDemod& out) {
  out.samples.clear();
  if (iq.size() < kMinBytes || iq.size() % 2 != 0) return false;

  // The conversion is monotonic, so the span of the converted values is the
  // span of the extreme codes.
  const auto [lo, hi] = byte_range(iq);
  if (iq_byte_to_float(hi) - iq_byte_to_float(lo) < kFlatSpan) return false;

  const std::size_t g = iq.size() / 2;
  const std::size_t nd = g - 1;  // discriminator values
  out.samples.resize((nd + kBlock - 1) / kBlock);
  float* mean = out.samples.data();

  // A chunk at a time: its samples as floats (with the one before it), their
  // discriminator values, then the means of each block of ten in order.
  constexpr std::size_t kChunk = 400 * kBlock;
  std::array<float, 2 * (kChunk + 1)> floats;
  std::array<float, kChunk> d;
  for (std::size_t start = 0; start < nd; start += kChunk) {
    const std::size_t count = std::min(kChunk, nd - start);
    iq_convert(iq.subspan(2 * start, 2 * (count + 1)), floats.data());
    discriminate(floats.data(), count, d.data());
    for (std::size_t b = 0; b < count; b += kBlock) {
      const std::size_t n = std::min(kBlock, count - b);
      float sum = 0.0f;
      for (std::size_t i = 0; i < n; ++i) sum += d[b + i];
      *mean++ = sum / static_cast<float>(n);
    }
  }
  if (out.samples.empty()) return false;

  const FmSignalFigures figures = fm_signal_figures(out.samples);
  out.snr_db = figures.snr_db;
  out.signal_power_dbfs = figures.signal_power_dbfs;
  return true;
}

std::optional<FmDemod> demodulate_fm(std::span<const std::uint8_t> iq) {
  FmDemod out;
  if (!demodulate_fm_into(iq, out)) return std::nullopt;
  return out;
}

}  // namespace zilvane::sdr
