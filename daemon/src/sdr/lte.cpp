#include "sdr/lte.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sdr/complex_lanes.hpp"
#include "sdr/fft.hpp"
#include "sdr/iq.hpp"
#include "sdr/simd.hpp"

namespace zilvane::sdr {

using Complex = std::complex<float>;
using Reference = std::array<Complex, 128>;

namespace {

constexpr std::size_t kPssLen = 128;
constexpr std::array<std::uint32_t, 3> kRoots = {25, 29, 34};
constexpr std::size_t kGroups = 168;
constexpr std::size_t kSssLen = 62;
// The correlation runs block by block (overlap-save): a block of kBlock
// samples gives kBlock - 127 lags. A block's buffers stay in the first
// levels of the cache, where transforms of the whole padded capture (2^18
// points for a scan's capture) would stream through memory four times over;
// on the scan's captures this is about four times as fast. Smaller blocks
// waste more on the overlap, larger ones leave the cache.
constexpr std::size_t kBlock = 4096;

Reference make_reference(std::uint8_t nid2) {
  const float u = static_cast<float>(kRoots[nid2]);
  const float minus_pi = -std::numbers::pi_v<float>;
  fft::Buffer bins(kPssLen, Complex(0.0f, 0.0f));
  for (std::uint32_t n = 0; n < 62; ++n) {
    // One expression for all 62 values, the upper half included.
    const float phase = (u * minus_pi) * static_cast<float>(n) * static_cast<float>(n + 1) / 63.0f;
    const Complex d(std::cos(phase), std::sin(phase));
    const std::size_t bin = n <= 30 ? 97 + n : n - 30;
    bins[bin] = d;
  }
  fft::inverse(bins);
  Reference r{};
  for (std::size_t m = 0; m < kPssLen; ++m) r[m] = bins[m] * 0.0078125f;
  return r;
}

const Reference& reference(std::uint8_t nid2) {
  static const std::array<Reference, 3> refs = {make_reference(0), make_reference(1),
                                                make_reference(2)};
  return refs[nid2];
}

// Spectra of the references zero-padded to N, kept for the last N asked for.
class ReferenceSpectra {
 public:
  std::shared_ptr<const fft::Buffer> get(std::size_t n, std::uint8_t nid2) {
    std::lock_guard lock(mu_);
    if (n != n_) {
      n_ = n;
      for (auto& s : spectra_) s.reset();
    }
    if (!spectra_[nid2]) {
      auto buf = std::make_shared<fft::Buffer>(n, Complex(0.0f, 0.0f));
      const Reference& r = reference(nid2);
      std::copy(r.begin(), r.end(), buf->begin());
      fft::forward(*buf);
      spectra_[nid2] = std::move(buf);
    }
    return spectra_[nid2];
  }

 private:
  std::mutex mu_;
  std::size_t n_ = 0;
  std::array<std::shared_ptr<const fft::Buffer>, 3> spectra_;
};

ReferenceSpectra& reference_spectra() {
  static ReferenceSpectra s;
  return s;
}

std::size_t correlation_size(std::size_t g) { return fft::next_power_of_two(g + kPssLen - 1); }

// The correlation's passes over the spectra, in SSE2 and AVX2 forms. Each
// lane does the scalar arithmetic in the scalar order, so every form gives
// the same bits:
//   product  x[f] * conj(r[f]) = (a c + b d, b c - a d), written out since
//            std::complex's operator* takes a slow path guarding against
//            infinities, which finite spectra never hold;
//   power    re * re + im * im of a correlation value.
// E_x summed over the capture's samples in order, as the float additions
// of the sum's definition round it. The chain of dependent additions costs
// four cycles a sample; beside the passes' independent vector work it
// costs nothing, so every pass carries a few samples of it along.
struct EnergySum {
  const std::uint8_t* bytes = nullptr;
  std::size_t count = 0;  // samples
  std::size_t next = 0;
  float sum = 0.0f;

  // re² of every code, rounded as the sum's terms round it.
  static const std::array<float, 256>& squares() {
    static const std::array<float, 256> t = [] {
      std::array<float, 256> out{};
      const auto& unit = iq_unit_table();
      for (std::size_t b = 0; b < 256; ++b) out[b] = unit[b] * unit[b];
      return out;
    }();
    return t;
  }

  void add(std::size_t samples) {
    const auto& sq = squares();
    const std::size_t stop = std::min(count, next + samples);
    for (; next < stop; ++next) sum += sq[bytes[2 * next]] + sq[bytes[2 * next + 1]];
  }
  float total() {
    add(count);
    return sum;
  }
};

// Samples of E_x carried per step of a pass (a step being 8 values in AVX2
// and 4 in SSE2): enough that the passes over a block carry about a block's
// worth of samples.
constexpr std::size_t kEnergyPerStep = 2;

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t multiply_conj_avx2(const Complex* x, const Complex* r,
                                                                Complex* out, std::size_t n,
                                                                EnergySum& energy) {
  std::size_t f = 0;
  for (; f + 8 <= n; f += 8) {
    lanes::conj_product8(reinterpret_cast<const float*>(x + f), reinterpret_cast<const float*>(r + f),
                         reinterpret_cast<float*>(out + f));
    energy.add(kEnergyPerStep);
  }
  return f;
}

// power[k] = |p[k]|², then p[k] = x[k] * conj(r[k]): the square of one
// correlation and the product of the next in one pass. Returns the largest
// square (NaN passed over), from `max`.
__attribute__((target("avx2"))) std::size_t square_then_multiply_avx2(Complex* p, const Complex* x,
                                                                       const Complex* r, std::size_t g,
                                                                       float* power, float& max,
                                                                       EnergySum& energy) {
  __m256 vmax = _mm256_set1_ps(max);
  std::size_t k = 0;
  for (; k + 8 <= g; k += 8) {
    const __m256 sq = lanes::squares8(lanes::split8(reinterpret_cast<const float*>(p + k)));
    vmax = _mm256_max_ps(sq, vmax);  // keeps vmax where sq is NaN
    _mm256_storeu_ps(power + k, lanes::in_order8(sq));
    if (x != nullptr) {
      lanes::conj_product8(reinterpret_cast<const float*>(x + k), reinterpret_cast<const float*>(r + k),
                           reinterpret_cast<float*>(p + k));
    }
    energy.add(kEnergyPerStep);
  }
  alignas(32) float all[8];
  _mm256_store_ps(all, vmax);
  for (float l : all) max = std::max(max, l);
  return k;
}

std::size_t multiply_conj_sse2(const Complex* x, const Complex* r, Complex* out, std::size_t n,
                               EnergySum& energy) {
  std::size_t f = 0;
  for (; f + 4 <= n; f += 4) {
    lanes::conj_product4(reinterpret_cast<const float*>(x + f), reinterpret_cast<const float*>(r + f),
                         reinterpret_cast<float*>(out + f));
    energy.add(kEnergyPerStep);
  }
  return f;
}

std::size_t square_then_multiply_sse2(Complex* p, const Complex* x, const Complex* r, std::size_t g,
                                      float* power, float& max, EnergySum& energy) {
  __m128 vmax = _mm_set1_ps(max);
  std::size_t k = 0;
  for (; k + 4 <= g; k += 4) {
    const __m128 sq = lanes::squares4(lanes::split4(reinterpret_cast<const float*>(p + k)));
    vmax = _mm_max_ps(sq, vmax);  // keeps vmax where sq is NaN
    _mm_storeu_ps(power + k, sq);
    if (x != nullptr) {
      lanes::conj_product4(reinterpret_cast<const float*>(x + k), reinterpret_cast<const float*>(r + k),
                           reinterpret_cast<float*>(p + k));
    }
    energy.add(kEnergyPerStep);
  }
  alignas(16) float all[4];
  _mm_store_ps(all, vmax);
  for (float l : all) max = std::max(max, l);
  return k;
}
#endif

Complex product(Complex x, Complex r) {
  const float a = x.real(), b = x.imag();
  const float c = r.real(), d = r.imag();
  return Complex(a * c + b * d, b * c - a * d);
}

// out[f] = x[f] * conj(r[f]) for f < n.
void multiply_conj(const Complex* x, const Complex* r, Complex* out, std::size_t n, EnergySum& energy) {
  std::size_t f = 0;
#if defined(__x86_64__)
  f = simd::has_avx2() ? multiply_conj_avx2(x, r, out, n, energy) : multiply_conj_sse2(x, r, out, n, energy);
#endif
  for (; f < n; ++f) out[f] = product(x[f], r[f]);
}

// power[k] = |p[k]|² for k < g and, with x given, p[k] = x[k] * conj(r[k])
// for k < n afterwards; returns the largest square, from 0 (NaN passed
// over). Squaring one correlation while the next product is written saves
// reading the buffer twice.
float square_then_multiply(Complex* p, const Complex* x, const Complex* r, std::size_t g, std::size_t n,
                           float* power, EnergySum& energy) {
  float max = 0.0f;
  std::size_t k = 0;
#if defined(__x86_64__)
  k = simd::has_avx2() ? square_then_multiply_avx2(p, x, r, g, power, max, energy)
                       : square_then_multiply_sse2(p, x, r, g, power, max, energy);
#endif
  for (; k < g; ++k) {
    const float sq = p[k].real() * p[k].real() + p[k].imag() * p[k].imag();
    power[k] = sq;
    if (sq > max) max = sq;
    if (x != nullptr) p[k] = product(x[k], r[k]);
  }
  if (x != nullptr) multiply_conj(x + g, r + g, p + g, n - g, energy);
  return max;
}

// Buffers of one thread's searches, kept between calls so that a scan does
// not allocate and fault in memory for every capture.
struct Workspace {
  fft::Buffer block;                        // one block of the capture, then its spectrum
  fft::Buffer product;                      // spectrum * conj(R), then its inverse transform
  std::array<std::vector<float>, 3> power;  // squared correlations, per N_ID2
};

Workspace& workspace() {
  thread_local Workspace w;
  return w;
}

template <class V>
void ensure_size(V& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// The squared correlations of the G samples with each reference,
// power[nid2][k] = |b * sum_{m<128} x[k+m] conj(r[m])|² for k < G (x is 0
// beyond G), where b is the block size returned. `load(s, count, out)`
// writes samples s .. s+count-1 to out. max_sq gets each N_ID2's largest
// square (NaN passed over); `energy` is carried along.
template <class Load>
std::size_t correlation_squares(std::size_t g, const Load& load, Workspace& ws, std::array<float, 3>& max_sq,
                                EnergySum& energy) {
  // A capture shorter than a block takes one transform of its own padded size.
  const std::size_t b = std::min(kBlock, correlation_size(g));
  const std::size_t lags_per_block = b - (kPssLen - 1);
  ensure_size(ws.block, b);
  ensure_size(ws.product, b);
  for (auto& p : ws.power) ensure_size(p, g);
  Complex* block = ws.block.data();
  Complex* product = ws.product.data();
  const std::array<std::shared_ptr<const fft::Buffer>, 3> refs = {
      reference_spectra().get(b, 0), reference_spectra().get(b, 1), reference_spectra().get(b, 2)};

  max_sq = {0.0f, 0.0f, 0.0f};
  for (std::size_t s = 0; s < g; s += lags_per_block) {
    const std::size_t have = std::min(b, g - s);
    const std::size_t lags = std::min(lags_per_block, g - s);
    load(s, have, block);
    std::fill(block + have, block + b, Complex(0.0f, 0.0f));
    fft::forward(std::span(block, b));
    // The first product, then for each N_ID2 its inverse transform;
    // reading the correlation's squares writes the next N_ID2's product.
    multiply_conj(block, refs[0]->data(), product, b, energy);
    for (std::uint8_t nid2 = 0; nid2 < 3; ++nid2) {
      fft::inverse(std::span(product, b));
      const bool next = nid2 < 2;
      const float max = square_then_multiply(product, next ? block : nullptr, next ? refs[nid2 + 1]->data() : nullptr,
                                             lags, b, ws.power[nid2].data() + s, energy);
      max_sq[nid2] = std::max(max_sq[nid2], max);
    }
  }
  return b;
}

// The first k >= from with power[k] > low, or g. Nearly every value is
// below, so the scan tests 32 at a time and looks closer only at a hit.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t skip_below_avx2(const float* power, std::size_t g, std::size_t k,
                                                            float low) {
  const __m256 vlow = _mm256_set1_ps(low);
  for (; k + 32 <= g; k += 32) {
    const __m256 hit = _mm256_or_ps(
        _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(power + k), vlow, _CMP_GT_OQ),
                     _mm256_cmp_ps(_mm256_loadu_ps(power + k + 8), vlow, _CMP_GT_OQ)),
        _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(power + k + 16), vlow, _CMP_GT_OQ),
                     _mm256_cmp_ps(_mm256_loadu_ps(power + k + 24), vlow, _CMP_GT_OQ)));
    if (_mm256_movemask_ps(hit) != 0) break;
  }
  return k;
}

std::size_t skip_below_sse2(const float* power, std::size_t g, std::size_t k, float low) {
  const __m128 vlow = _mm_set1_ps(low);
  for (; k + 16 <= g; k += 16) {
    const __m128 hit = _mm_or_ps(_mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(power + k), vlow),
                                           _mm_cmpgt_ps(_mm_loadu_ps(power + k + 4), vlow)),
                                 _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(power + k + 8), vlow),
                                           _mm_cmpgt_ps(_mm_loadu_ps(power + k + 12), vlow)));
    if (_mm_movemask_ps(hit) != 0) break;
  }
  return k;
}
#endif

std::size_t next_above(const float* power, std::size_t g, std::size_t from, float low) {
  std::size_t k = from;
#if defined(__x86_64__)
  k = simd::has_avx2() ? skip_below_avx2(power, g, k, low) : skip_below_sse2(power, g, k, low);
#endif
  for (; k < g; ++k) {
    if (power[k] > low) return k;  // NaN is never above
  }
  return g;
}

// E_r of each reference, summed in index order.
float reference_energy(std::uint8_t nid2) {
  static const std::array<float, 3> energies = [] {
    std::array<float, 3> e{};
    for (std::uint8_t i = 0; i < 3; ++i) {
      for (const Complex& v : reference(i)) e[i] += v.real() * v.real() + v.imag() * v.imag();
    }
    return e;
  }();
  return energies[nid2];
}

// The capture's samples read straight from its bytes.
struct ByteSamples {
  const std::uint8_t* bytes;
  std::size_t count;
  const std::array<float, 256>* unit;
  std::size_t size() const { return count; }
  Complex operator[](std::size_t k) const { return {(*unit)[bytes[2 * k]], (*unit)[bytes[2 * k + 1]]}; }
};

// The 62 real values of every group's candidate, per N_ID2, laid out
// position by position: values[j][nid1].
struct Candidates {
  std::array<std::array<float, kGroups>, kSssLen> values;
};

Candidates make_candidates(std::uint8_t nid2) {
  Candidates c{};
  for (std::uint16_t nid1 = 0; nid1 < kGroups; ++nid1) {
    const auto [m0, m1] = lte_detail::sss_shifts(nid1);
    const auto s0 = sss_sequence(m0, nid2, 0);
    const auto s1 = sss_sequence(m1, nid2, 1);
    for (std::size_t n = 0; n < 31; ++n) {
      c.values[2 * n][nid1] = s0[n].real();
      c.values[2 * n + 1][nid1] = s1[n].real();
    }
  }
  return c;
}

const Candidates& candidates(std::uint8_t nid2) {
  static const std::array<Candidates, 3> all = {make_candidates(0), make_candidates(1),
                                                make_candidates(2)};
  return all[nid2];
}

// The 31 bits of the five-stage register x(i+5) = x(i+4) ^ x(i+1), seeded
// with 0, 0, 0, 0, 1.
std::array<std::uint8_t, 31> sss_bits() {
  std::array<std::uint8_t, 31> out{};
  std::array<std::uint8_t, 5> reg = {0, 0, 0, 0, 1};
  for (std::size_t i = 0; i < 31; ++i) {
    out[i] = reg[0];
    const std::uint8_t next = reg[4] ^ reg[1];
    for (std::size_t s = 0; s < 4; ++s) reg[s] = reg[s + 1];
    reg[4] = next;
  }
  return out;
}

// acc[c] = sum over j < avail of re[j] * candidate c's value j, each sum in
// j order; the groups side by side fill the vector lanes.
[[gnu::always_inline]] inline void sss_sums(const float* re, std::size_t avail, const Candidates& cands,
                                            float* out) {
  std::array<float, kGroups> acc{};
  for (std::size_t j = 0; j < avail; ++j) {
    const float v = re[j];
    const auto& d = cands.values[j];
    for (std::size_t c = 0; c < kGroups; ++c) acc[c] += v * d[c];
  }
  std::copy(acc.begin(), acc.end(), out);
}

// The PSS correlation of the window at lags 0..kLags-1: acc[k] = sum over m
// of x[k+m] * conj(r[m]), each sum in m order with std::complex's
// arithmetic written out (finite values only); the lags side by side fill
// the vector lanes. `d` holds the negated imaginary parts of r.
constexpr std::size_t kLags = 32;
[[gnu::always_inline]] inline void lag_sums(const float* xr, const float* xi, const float* c, const float* d,
                                            float* out_r, float* out_i) {
  std::array<float, kLags> acc_r{}, acc_i{};
  for (std::size_t m = 0; m < kPssLen; ++m) {
    const float cm = c[m], dm = d[m];
    for (std::size_t k = 0; k < kLags; ++k) {
      const float a = xr[k + m], b = xi[k + m];
      acc_r[k] += a * cm - b * dm;
      acc_i[k] += a * dm + b * cm;
    }
  }
  std::copy(acc_r.begin(), acc_r.end(), out_r);
  std::copy(acc_i.begin(), acc_i.end(), out_i);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void sss_sums_avx2(const float* re, std::size_t avail, const Candidates& cands,
                                                   float* acc) {
  sss_sums(re, avail, cands, acc);
}
__attribute__((target("avx2"))) void lag_sums_avx2(const float* xr, const float* xi, const float* c,
                                                   const float* d, float* acc_r, float* acc_i) {
  lag_sums(xr, xi, c, d, acc_r, acc_i);
}
#endif

void sss_sums_any(const float* re, std::size_t avail, const Candidates& cands, float* acc) {
#if defined(__x86_64__)
  if (simd::has_avx2()) return sss_sums_avx2(re, avail, cands, acc);
#endif
  sss_sums(re, avail, cands, acc);
}

void lag_sums_any(const float* xr, const float* xi, const float* c, const float* d, float* acc_r,
                  float* acc_i) {
#if defined(__x86_64__)
  if (simd::has_avx2()) return lag_sums_avx2(xr, xi, c, d, acc_r, acc_i);
#endif
  lag_sums(xr, xi, c, d, acc_r, acc_i);
}

// Best of the 168 SSS candidates against the real parts of x[s..s+61]
// (fewer at the end of the capture). The candidate's imaginary parts are
// zero and add nothing.
template <class Samples>
lte_detail::SssMatch best_sss_of(const Samples& x, std::uint64_t s, std::uint8_t nid2) {
  const std::size_t avail = s < x.size() ? std::min<std::size_t>(kSssLen, x.size() - s) : 0;
  std::array<float, kSssLen> re{};
  for (std::size_t j = 0; j < avail; ++j) re[j] = x[s + j].real();
  std::array<float, kGroups> acc;
  sss_sums_any(re.data(), avail, candidates(nid2), acc.data());
  lte_detail::SssMatch best{0, 0.0f};
  for (std::uint16_t nid1 = 0; nid1 < kGroups; ++nid1) {
    const float score = std::fabs(acc[nid1]) / 62.0f;
    if (score > best.score) best = {nid1, score};
  }
  return best;
}

template <class Samples>
float estimate_freq_offset_of(const Samples& x, std::uint64_t p, const Reference& r,
                              std::uint32_t sample_rate) {
  const auto at = [&](std::uint64_t k) {
    return k < x.size() ? x[k] : Complex(0.0f, 0.0f);
  };
  // The accepted position is the rising edge of a correlation peak; look a
  // few samples further for its top, where the window lines up with the PSS.
  std::array<float, kLags + kPssLen> xr, xi;
  for (std::size_t i = 0; i < xr.size(); ++i) {
    const Complex v = at(p + i);
    xr[i] = v.real();
    xi[i] = v.imag();
  }
  std::array<float, kPssLen> c, d;
  for (std::size_t m = 0; m < kPssLen; ++m) {
    c[m] = r[m].real();
    d[m] = -r[m].imag();
  }
  std::array<float, kLags> acc_r, acc_i;
  lag_sums_any(xr.data(), xi.data(), c.data(), d.data(), acc_r.data(), acc_i.data());
  std::uint64_t peak = p;
  float best = -1.0f;
  for (std::size_t k = 0; k < kLags && p + k < x.size(); ++k) {
    const float mag = std::norm(Complex(acc_r[k], acc_i[k]));
    if (mag > best) {
      best = mag;
      peak = p + k;
    }
  }
  Complex first(0.0f, 0.0f);
  Complex second(0.0f, 0.0f);
  for (std::size_t m = 0; m < kPssLen / 2; ++m) first += at(peak + m) * std::conj(r[m]);
  for (std::size_t m = kPssLen / 2; m < kPssLen; ++m) second += at(peak + m) * std::conj(r[m]);
  const Complex turn = second * std::conj(first);
  if (turn == Complex(0.0f, 0.0f)) return 0.0f;
  // A carrier offset f turns the phase by 2*pi*f*64/fs between the halves;
  // the estimate is unambiguous within +-fs/128.
  const double phase = std::atan2(static_cast<double>(turn.imag()), static_cast<double>(turn.real()));
  return static_cast<float>(phase * static_cast<double>(sample_rate) /
                            (2.0 * std::numbers::pi * static_cast<double>(kPssLen / 2)));
}

}  // namespace

std::array<Complex, 31> sss_sequence(std::uint32_t shift, std::uint8_t nid2, std::uint8_t half) {
  static const std::array<std::uint8_t, 31> bits = sss_bits();
  const bool invert = (half == 0 && nid2 == 1) || (half == 1 && (nid2 == 1 || nid2 == 2));
  std::array<Complex, 31> out{};
  for (std::size_t n = 0; n < 31; ++n) {
    std::uint8_t b = bits[(n + shift) % 31];
    if (invert) b ^= 1;
    out[n] = Complex(b == 0 ? 1.0f : -1.0f, 0.0f);
  }
  return out;
}

namespace lte_detail {

std::array<Complex, 128> pss_reference(std::uint8_t nid2) { return reference(nid2); }

std::vector<float> pss_correlation(std::span<const Complex> x, std::uint8_t nid2) {
  if (x.empty()) return {};
  Workspace ws;
  std::array<float, 3> max_sq{};
  EnergySum none;  // of no samples
  const auto load = [&](std::size_t s, std::size_t count, Complex* out) {
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(s), count, out);
  };
  const float size = static_cast<float>(correlation_squares(x.size(), load, ws, max_sq, none));
  std::vector<float> out(x.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = std::sqrt(ws.power[nid2][k]) / size;
  return out;
}

std::vector<Position> pick_positions(std::span<const float> rho, float floor) {
  float max = 0.0f;
  for (float v : rho) {
    if (v > max) max = v;  // NaN never compares greater
  }
  // Above both the relative threshold and the floor (NaN is above neither).
  const float bar = std::max(0.3f * max, floor);
  std::vector<Position> out;
  std::uint64_t last = 0;
  for (std::uint64_t k = 0; k < rho.size(); ++k) {
    const float v = rho[k];
    if (v > bar && k >= last + kPssLen) {
      out.push_back({k, v});
      last = k;
    }
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> sss_shifts(std::uint16_t nid1) {
  const std::uint32_t a = 30u * nid1 / 168u;
  const std::uint32_t m_prime = nid1 + a * (a + 1) / 2;
  const std::uint32_t m0 = m_prime % 31;
  const std::uint32_t m1 = (m0 + m_prime / 31 + 1) % 31;
  return {m0, m1};
}

SssMatch best_sss(std::span<const Complex> x, std::uint64_t s, std::uint8_t nid2) {
  return best_sss_of(x, s, nid2);
}

float cell_correlation(float rho, float sss_score) {
  float c = rho;
  if (sss_score < 0.1f) c *= 0.5f;
  return std::min(c, 1.0f);
}

float estimate_freq_offset(std::span<const Complex> x, std::uint64_t p, const Reference& r,
                           std::uint32_t sample_rate) {
  return estimate_freq_offset_of(x, p, r, sample_rate);
}

}  // namespace lte_detail

std::vector<LteCell> detect_lte_cells(std::span<const std::uint8_t> samples,
                                      std::uint32_t sample_rate) {
  std::vector<LteCell> cells;
  if (samples.size() < 256) return cells;
  const std::size_t g = iq_sample_count(samples.size());
  const auto bytes = samples.first(2 * g);
  Workspace& ws = workspace();
  const auto load = [&](std::size_t s, std::size_t count, Complex* out) {
    iq_convert(bytes.subspan(2 * s, 2 * count), reinterpret_cast<float*>(out));
  };
  EnergySum energy{bytes.data(), g};
  std::array<float, 3> max_sq{};
  const float size = static_cast<float>(correlation_squares(g, load, ws, max_sq, energy));
  const float e_x = energy.total();

  // rho of noise scales as 1 / sqrt(G) whatever the capture's level, so the
  // floor does too.
  const float floor = lte_detail::kNoiseFloor / std::sqrt(static_cast<float>(g));
  const ByteSamples x{bytes.data(), g, &iq_unit_table()};

  for (std::uint8_t nid2 = 0; nid2 < 3; ++nid2) {
    const float* power = ws.power[nid2].data();
    const float denom = std::sqrt(reference_energy(nid2) * e_x) + 1e-9f;
    // rho = |c| / b / D, from a squared magnitude. It never decreases as the square grows (every step rounds
    // monotonically), so the largest rho is that of the largest square,
    // and only squares near the bar need it worked out.
    const auto rho_of = [&](float sq) { return (std::sqrt(sq) / size) / denom; };
    const float bar = std::max(0.3f * rho_of(max_sq[nid2]), floor);
    // Below this square rho cannot pass the bar: the margin is far above
    // the few roundings between the two.
    const double root = static_cast<double>(bar) * size * denom;
    const auto low = static_cast<float>(root * root * (1.0 - 1e-4));

    // The first sample above the bar at least 128 after the last accepted
    // one (which starts at 0).
    for (std::size_t k = next_above(power, g, kPssLen, low); k < g; k = next_above(power, g, k, low)) {
      const float rho = rho_of(power[k]);
      if (!(rho > bar)) {
        ++k;
        continue;
      }
      const auto match = best_sss_of(x, k - kPssLen, nid2);
      LteCell cell;
      cell.timing_offset = k;
      cell.correlation = lte_detail::cell_correlation(rho, match.score);
      cell.freq_offset_hz = estimate_freq_offset_of(x, k, reference(nid2), sample_rate);
      cell.nid1 = match.nid1;
      cell.nid2 = nid2;
      cell.pci = static_cast<std::uint16_t>(3 * match.nid1 + nid2);
      cells.push_back(cell);
      k += kPssLen;
    }
  }
  return cells;
}

}  // namespace zilvane::sdr
