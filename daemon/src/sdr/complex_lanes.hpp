// Interleaved complex floats (re, im, re, im, ...) in vector registers,
// split into real and imaginary parts for the signal kernels.
//
// The AVX2 split works within each 128-bit half, so its lanes hold values
// 0, 1, 4, 5 | 2, 3, 6, 7: element-wise work on several splits of the
// same layout pairs up the right values, join8 puts results back where they
// came from, and in_order8 orders one value per lane for a plain store.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

namespace zilvane::sdr::lanes {

struct Split8 {
  __m256 re, im;
};

[[gnu::always_inline]] __attribute__((target("avx2"))) inline Split8 split8(const float* p) {
  const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
  return {_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline void join8(float* p, __m256 re, __m256 im) {
  _mm256_storeu_ps(p, _mm256_unpacklo_ps(re, im));
  _mm256_storeu_ps(p + 8, _mm256_unpackhi_ps(re, im));
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256 in_order8(__m256 v) {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// re * re + im * im of eight values, in split order.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256 squares8(const Split8& v) {
  return _mm256_add_ps(_mm256_mul_ps(v.re, v.re), _mm256_mul_ps(v.im, v.im));
}

// x * conj(r) = (a c + b d, b c - a d) of eight values, written to out.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void conj_product8(const float* x, const float* r,
                                                                                float* out) {
  const Split8 xs = split8(x), rs = split8(r);
  join8(out, _mm256_add_ps(_mm256_mul_ps(xs.re, rs.re), _mm256_mul_ps(xs.im, rs.im)),
        _mm256_sub_ps(_mm256_mul_ps(xs.im, rs.re), _mm256_mul_ps(xs.re, rs.im)));
}

// The same four at a time, lanes in order.
struct Split4 {
  __m128 re, im;
};

inline Split4 split4(const float* p) {
  const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
  return {_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
}

inline void join4(float* p, __m128 re, __m128 im) {
  _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}

inline __m128 squares4(const Split4& v) { return _mm_add_ps(_mm_mul_ps(v.re, v.re), _mm_mul_ps(v.im, v.im)); }

inline void conj_product4(const float* x, const float* r, float* out) {
  const Split4 xs = split4(x), rs = split4(r);
  join4(out, _mm_add_ps(_mm_mul_ps(xs.re, rs.re), _mm_mul_ps(xs.im, rs.im)),
        _mm_sub_ps(_mm_mul_ps(xs.im, rs.re), _mm_mul_ps(xs.re, rs.im)));
}

}  // namespace zilvane::sdr::lanes
#endif
