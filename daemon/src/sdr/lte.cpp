#include "sdr/lte.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "sdr/fft.hpp"
#include "sdr/iq.hpp"

namespace zilvane::sdr {

using Complex = std::complex<float>;
using Reference = std::array<Complex, 128>;

namespace {

constexpr std::size_t kPssLen = 128;
constexpr std::array<std::uint32_t, 3> kRoots = {25, 29, 34};
constexpr std::size_t kGroups = 168;
constexpr std::size_t kSssLen = 62;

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

fft::Buffer padded_spectrum(std::span<const Complex> x, std::size_t n) {
  fft::Buffer buf(n, Complex(0.0f, 0.0f));
  std::copy(x.begin(), x.end(), buf.begin());
  fft::forward(buf);
  return buf;
}

// |x (*) r| for the first g lags, from the capture's padded spectrum.
std::vector<float> correlate(const fft::Buffer& spectrum, std::size_t g, std::uint8_t nid2,
                             fft::Buffer& work) {
  const std::size_t n = spectrum.size();
  auto ref = reference_spectra().get(n, nid2);
  work.resize(n);
  // X * conj(R) written out: std::complex's operator* takes a slow path
  // that guards against infinities, which finite spectra never hold.
  const Complex* xs = spectrum.data();
  const Complex* rs = ref->data();
  Complex* ws = work.data();
  for (std::size_t f = 0; f < n; ++f) {
    const float a = xs[f].real(), b = xs[f].imag();
    const float c = rs[f].real(), d = rs[f].imag();
    ws[f] = Complex(a * c + b * d, b * c - a * d);
  }
  fft::inverse(work);
  return magnitudes(work, g, n);
}

// The 62 real values of every group's candidate, per N_ID2.
using Candidates = std::array<std::array<float, kSssLen>, kGroups>;

Candidates make_candidates(std::uint8_t nid2) {
  Candidates c{};
  for (std::uint16_t nid1 = 0; nid1 < kGroups; ++nid1) {
    const auto [m0, m1] = lte_detail::sss_shifts(nid1);
    const auto s0 = sss_sequence(m0, nid2, 0);
    const auto s1 = sss_sequence(m1, nid2, 1);
    for (std::size_t n = 0; n < 31; ++n) {
      c[nid1][2 * n] = s0[n].real();
      c[nid1][2 * n + 1] = s1[n].real();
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

}  // namespace

std::vector<float> magnitudes(std::span<const Complex> values, std::size_t n, std::size_t size) {
  const std::size_t count = std::min(n, values.size());
  const float scale = static_cast<float>(size);
  std::vector<float> out(count);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four at a time: SSE's square root and division round exactly as the
  // scalar ones, and skip the errno check that keeps std::sqrt scalar.
  const float* src = reinterpret_cast<const float*>(values.data());
  const __m128 vscale = _mm_set1_ps(scale);
  for (; i + 4 <= count; i += 4) {
    const __m128 a = _mm_loadu_ps(src + 2 * i);      // re0 im0 re1 im1
    const __m128 b = _mm_loadu_ps(src + 2 * i + 4);  // re2 im2 re3 im3
    const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 sq = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
    _mm_storeu_ps(out.data() + i, _mm_div_ps(_mm_sqrt_ps(sq), vscale));
  }
#endif
  for (; i < count; ++i) {
    const float re = values[i].real();
    const float im = values[i].imag();
    out[i] = std::sqrt(re * re + im * im) / scale;
  }
  return out;
}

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
  const fft::Buffer spectrum = padded_spectrum(x, correlation_size(x.size()));
  fft::Buffer work;
  return correlate(spectrum, x.size(), nid2, work);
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
  const Candidates& cands = candidates(nid2);
  SssMatch best{0, 0.0f};
  const std::size_t avail = s < x.size() ? std::min<std::size_t>(kSssLen, x.size() - s) : 0;
  for (std::uint16_t nid1 = 0; nid1 < kGroups; ++nid1) {
    const auto& d = cands[nid1];
    float acc = 0.0f;
    for (std::size_t j = 0; j < avail; ++j) {
      // The candidate's imaginary parts are zero.
      acc += x[s + j].real() * d[j] + x[s + j].imag() * 0.0f;
    }
    const float score = std::fabs(acc) / 62.0f;
    if (score > best.score) best = {nid1, score};
  }
  return best;
}

float cell_correlation(float rho, float sss_score) {
  float c = rho;
  if (sss_score < 0.1f) c *= 0.5f;
  return std::min(c, 1.0f);
}

float estimate_freq_offset(std::span<const Complex> x, std::uint64_t p, const Reference& r,
                           std::uint32_t sample_rate) {
  // The accepted position is the rising edge of a correlation peak; look a
  // few samples further for its top, where the window lines up with the PSS.
  constexpr std::uint64_t kSearch = 32;
  const auto at = [&](std::uint64_t k) {
    return k < x.size() ? x[k] : Complex(0.0f, 0.0f);
  };
  std::uint64_t peak = p;
  float best = -1.0f;
  for (std::uint64_t k = p; k < p + kSearch && k < x.size(); ++k) {
    Complex acc(0.0f, 0.0f);
    for (std::size_t m = 0; m < kPssLen; ++m) acc += at(k + m) * std::conj(r[m]);
    const float mag = std::norm(acc);
    if (mag > best) {
      best = mag;
      peak = k;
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

}  // namespace lte_detail

std::vector<LteCell> detect_lte_cells(std::span<const std::uint8_t> samples,
                                      std::uint32_t sample_rate) {
  std::vector<LteCell> cells;
  if (samples.size() < 256) return cells;
  const std::vector<Complex> x = iq_to_complex(samples);
  const std::size_t g = x.size();
  float e_x = 0.0f;
  for (const Complex& v : x) e_x += v.real() * v.real() + v.imag() * v.imag();

  // rho of noise scales as 1 / sqrt(G) whatever the capture's level, so the
  // floor does too.
  const float floor = lte_detail::kNoiseFloor / std::sqrt(static_cast<float>(g));

  const std::size_t n = correlation_size(g);
  const fft::Buffer spectrum = padded_spectrum(x, n);
  fft::Buffer work;
  std::vector<float> rho;
  for (std::uint8_t nid2 = 0; nid2 < 3; ++nid2) {
    const Reference& r = reference(nid2);
    float e_r = 0.0f;
    for (const Complex& v : r) e_r += v.real() * v.real() + v.imag() * v.imag();
    const float denom = std::sqrt(e_r * e_x) + 1e-9f;

    rho = correlate(spectrum, g, nid2, work);
    for (float& v : rho) v /= denom;

    for (const auto& pos : lte_detail::pick_positions(rho, floor)) {
      const std::uint64_t s = pos.index - kPssLen;
      const auto match = lte_detail::best_sss(x, s, nid2);
      LteCell cell;
      cell.timing_offset = pos.index;
      cell.correlation = lte_detail::cell_correlation(pos.rho, match.score);
      cell.freq_offset_hz = lte_detail::estimate_freq_offset(x, pos.index, r, sample_rate);
      cell.nid1 = match.nid1;
      cell.nid2 = nid2;
      cell.pci = static_cast<std::uint16_t>(3 * match.nid1 + nid2);
      cells.push_back(cell);
    }
  }
  return cells;
}

}  // namespace zilvane::sdr
