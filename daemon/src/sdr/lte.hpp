// LTE downlink cell search: PSS correlation over the whole capture, then a
// cell-identity group from the SSS window 128 samples before each PSS.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zilvane::sdr {

struct LteCell {
  std::uint64_t timing_offset = 0;  // first sample of the 128-sample PSS window
  float correlation = 0.0f;         // normalised PSS correlation, <= 1.0
  float freq_offset_hz = 0.0f;
  std::uint16_t pci = 0;            // 3 * nid1 + nid2
  std::uint16_t nid1 = 0;           // 0..167
  std::uint8_t nid2 = 0;            // 0..2

  bool operator==(const LteCell&) const = default;
};

// Every cell found in a capture of interleaved unsigned 8-bit I/Q bytes.
// Never fails: short input or input without a qualifying PSS gives none.
std::vector<LteCell> detect_lte_cells(std::span<const std::uint8_t> samples,
                                      std::uint32_t sample_rate);

// One half of an SSS candidate: 31 values of +1 or -1 (imaginary part 0).
// shift 0..30, nid2 0..2, half 0 (the m0 half) or 1 (the m1 half).
std::array<std::complex<float>, 31> sss_sequence(std::uint32_t shift, std::uint8_t nid2,
                                                  std::uint8_t half);

namespace lte_detail {

// A PSS position must beat kNoiseFloor / sqrt(G) besides the relative
// threshold, which alone accepts hundreds of positions in pure noise.
// For white noise rho * sqrt(G) is Rayleigh distributed, P(> a) = exp(-a^2):
// its largest value over 300 captures of 131,072 samples (three N_ID2 each)
// was 4.7; noise narrowed by the tuner's filter towards the PSS band reaches
// about 6.3 (at most x1.44 over white noise when all of it falls in the
// band). Real downlinks reach 9.4 to 11.7 at every PSS over a 1-s recording
// (band 20 and band 39 cells), and a recording without a cell stays at 5.0.
inline constexpr float kNoiseFloor = 7.5f;

// Time-domain PSS reference r[0..127] of one N_ID2.
std::array<std::complex<float>, 128> pss_reference(std::uint8_t nid2);

// c[k] = |sum_{m<128} x[k+m] conj(r[m])| for k = 0..G-1 (x is 0 beyond G),
// computed through transforms.
std::vector<float> pss_correlation(std::span<const std::complex<float>> x, std::uint8_t nid2);

struct Position {
  std::uint64_t index = 0;
  float rho = 0.0f;
  bool operator==(const Position&) const = default;
};

// Walks rho upwards and accepts the first value above both 0.3 * max(rho)
// and `floor` that lies at least 128 samples after the last accepted one
// (which starts at 0).
std::vector<Position> pick_positions(std::span<const float> rho, float floor);

struct SssMatch {
  std::uint16_t nid1 = 0;
  float score = 0.0f;
};

// Best of the 168 SSS candidates against x[s..s+61].
SssMatch best_sss(std::span<const std::complex<float>> x, std::uint64_t s, std::uint8_t nid2);

// The (m0, m1) shift pair of a group.
std::pair<std::uint32_t, std::uint32_t> sss_shifts(std::uint16_t nid1);

// rho halved for a weak match (score below 0.1), capped at 1.0.
float cell_correlation(float rho, float sss_score);

// Carrier offset from the phase turn between the two halves of the PSS
// window at the correlation peak next to p.
float estimate_freq_offset(std::span<const std::complex<float>> x, std::uint64_t p,
                           const std::array<std::complex<float>, 128>& r,
                           std::uint32_t sample_rate);

}  // namespace lte_detail

}  // namespace zilvane::sdr
