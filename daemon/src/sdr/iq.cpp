#include "sdr/iq.hpp"

#include <algorithm>

#include "sdr/simd.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zilvane::sdr {
namespace {

// (2b - 255)² for every code.
constexpr std::array<std::uint32_t, 256> kSquares = [] {
  std::array<std::uint32_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<std::uint32_t>((2 * b - 255) * (2 * b - 255));
  return t;
}();

}  // namespace

const std::array<float, 256>& iq_unit_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = iq_byte_to_float(static_cast<std::uint8_t>(b));
    return t;
  }();
  return table;
}

#if defined(__x86_64__)
// Eight codes a step; the subtraction and division round as the scalar
// conversion's do.
__attribute__((target("avx2"))) static std::size_t convert_avx2(const std::uint8_t* b, std::size_t n,
                                                                 float* out) {
  const __m256 half = _mm256_set1_ps(127.5f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i codes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i));
    const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(codes));
    _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_sub_ps(f, half), half));
  }
  return i;
}

static std::size_t convert_sse2(const std::uint8_t* b, std::size_t n, float* out) {
  const __m128 half = _mm_set1_ps(127.5f);
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    const __m128i words[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                              _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
    for (int w = 0; w < 4; ++w) {
      const __m128 f = _mm_cvtepi32_ps(words[w]);
      _mm_storeu_ps(out + i + 4 * w, _mm_div_ps(_mm_sub_ps(f, half), half));
    }
  }
  return i;
}
#endif

void iq_convert(std::span<const std::uint8_t> bytes, float* out) {
  const std::uint8_t* b = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#if defined(__x86_64__)
  i = simd::has_avx2() ? convert_avx2(b, n, out) : convert_sse2(b, n, out);
#endif
  for (; i < n; ++i) out[i] = iq_byte_to_float(b[i]);
}

std::uint64_t iq_scaled_energy(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::uint8_t* b = bytes.data();
  std::uint64_t total = 0;
  std::size_t i = 0;
#if defined(__x86_64__)
  // d = 2b - 255 as 16-bit lanes; madd adds the squares of neighbours into
  // 32-bit lanes (at most 2 * 65,025 each). A lane gains at most 260,100
  // per 16 bytes, so 32-bit lanes are emptied every 4,096 steps.
  const __m128i zero = _mm_setzero_si128();
  const __m128i k255 = _mm_set1_epi16(255);
  while (i + 16 <= n) {
    __m128i acc = zero;
    const std::size_t stop = std::min(n - 15, i + 16 * 4096);
    for (; i < stop; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i lo = _mm_sub_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(v, zero), 1), k255);
      const __m128i hi = _mm_sub_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(v, zero), 1), k255);
      acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    total += std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  }
#endif
  for (; i < n; ++i) total += kSquares[b[i]];
  return total;
}

double iq_mean_power(std::span<const std::uint8_t> bytes) {
  const std::size_t pairs = iq_sample_count(bytes.size());
  if (pairs == 0) return 0.0;
  // (b - 127.5)² / 127.5² = (2b - 255)² / 255²: the integer sum is exact
  // (and below 2^53 for any capture that fits in memory), so one division
  // rounds the mean.
  return static_cast<double>(iq_scaled_energy(bytes.first(2 * pairs))) / (65025.0 * static_cast<double>(pairs));
}

}  // namespace zilvane::sdr
