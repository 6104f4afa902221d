// LTE cell search: stage rules, the transform-based correlation, synthetic
// cells built to the detector's own model, noise, and real recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sdr/fft.hpp"
#include "sdr/iq.hpp"
#include "sdr/lte.hpp"
#include "support/test_env.hpp"

namespace zilvane::sdr {
namespace {

using Complex = std::complex<float>;
namespace ld = lte_detail;

constexpr std::uint32_t kRate = 1'920'000;
constexpr const char* kBits = "0000111101011001000111101011001";

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> load(const char* name) {
  return bytes_of(test::read_file(test::data_path(std::string("lte/") + name)));
}

std::uint8_t quantise(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(127.5f + 127.5f * v), 0L, 255L));
}

std::vector<std::uint8_t> to_bytes(const std::vector<Complex>& x) {
  std::vector<std::uint8_t> out(2 * x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    out[2 * k] = quantise(x[k].real());
    out[2 * k + 1] = quantise(x[k].imag());
  }
  return out;
}

// A capture built to the detector's model: Gaussian noise, PSS copies of the
// reference and the chosen group's SSS candidate 128 samples earlier.
struct SyntheticCell {
  std::uint8_t nid2 = 0;
  std::uint16_t nid1 = 0;
  std::vector<std::uint64_t> positions;
  float pss_gain = 6.0f;   // times the unit-energy-per-bin reference
  float sss_amp = 0.3f;    // per-sample amplitude of the +-1 SSS values
  // Where the SSS starts before each PSS. The search takes the window 128
  // samples before the first sample of a peak above its threshold; on a
  // clean PSS that is one sample before the top (the reference's lag-1
  // autocorrelation is 0.64 of its peak), so the model cell leads by 129.
  std::size_t sss_lead = 129;
};

std::vector<Complex> noise(std::size_t g, float sigma, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, sigma);
  std::vector<Complex> x(g);
  for (auto& v : x) v = {nd(rng), nd(rng)};
  return x;
}

void add_cell(std::vector<Complex>& x, const SyntheticCell& c) {
  const auto r = ld::pss_reference(c.nid2);
  const auto [m0, m1] = ld::sss_shifts(c.nid1);
  const auto s0 = sss_sequence(m0, c.nid2, 0);
  const auto s1 = sss_sequence(m1, c.nid2, 1);
  for (std::uint64_t p : c.positions) {
    for (std::size_t m = 0; m < 128; ++m) x[p + m] += c.pss_gain * r[m];
    for (std::size_t n = 0; n < 31; ++n) {
      x[p - c.sss_lead + 2 * n] += c.sss_amp * s0[n];
      x[p - c.sss_lead + 2 * n + 1] += c.sss_amp * s1[n];
    }
  }
}

void shift_frequency(std::vector<Complex>& x, double hz, std::uint32_t rate) {
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(k) / rate;
    x[k] *= Complex(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
  }
}

std::vector<LteCell> cells_of(const std::vector<LteCell>& all, std::uint8_t nid2) {
  std::vector<LteCell> out;
  for (const auto& c : all) {
    if (c.nid2 == nid2) out.push_back(c);
  }
  return out;
}

// ---- sequences ---------------------------------------------------------

TEST(LteSequences, SssHalvesFollowTheRegisterAndInversionRules) {
  struct Case {
    std::uint32_t shift;
    std::uint8_t nid2;
    std::uint8_t half;
    bool inverted;
  };
  const Case cases[] = {
      {0, 0, 0, false}, {0, 1, 0, true},  {0, 2, 0, false},
      {0, 0, 1, false}, {0, 1, 1, true},  {0, 2, 1, true},
      {7, 0, 0, false}, {30, 2, 1, true}, {15, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift << " nid2 " << int(c.nid2) << " half "
                                    << int(c.half));
    const auto s = sss_sequence(c.shift, c.nid2, c.half);
    for (std::size_t n = 0; n < 31; ++n) {
      const bool one = kBits[(n + c.shift) % 31] == '1';
      const float want = (one != c.inverted) ? -1.0f : 1.0f;
      EXPECT_EQ(s[n], Complex(want, 0.0f)) << "n " << n;
    }
  }
}

TEST(LteSequences, GroupShiftPairs) {
  const std::pair<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
      {0, {0, 1}}, {30, {14, 16}}, {167, {13, 2}}};
  for (const auto& [nid1, want] : cases) EXPECT_EQ(ld::sss_shifts(nid1), want) << nid1;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (std::uint16_t g = 0; g < 168; ++g) seen.insert(ld::sss_shifts(g));
  EXPECT_EQ(seen.size(), 168u);
}

TEST(LteSequences, ReferenceSpectrumUsesOneExpressionForAllSubcarriers) {
  constexpr std::uint32_t kRoots[] = {25, 29, 34};
  for (std::uint8_t nid2 = 0; nid2 < 3; ++nid2) {
    SCOPED_TRACE(int(nid2));
    const auto r = ld::pss_reference(nid2);
    fft::Buffer spectrum(r.begin(), r.end());
    fft::forward(spectrum);
    float energy = 0.0f;
    for (const auto& v : r) energy += std::norm(v);
    EXPECT_NEAR(energy, 62.0f / 128.0f, 1e-5f);
    for (std::size_t bin = 0; bin < 128; ++bin) {
      Complex want(0.0f, 0.0f);
      if (bin >= 97) {
        const std::uint32_t n = static_cast<std::uint32_t>(bin - 97);
        const double ph = -std::numbers::pi * kRoots[nid2] * n * (n + 1) / 63.0;
        want = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
      } else if (bin >= 1 && bin <= 31) {
        const std::uint32_t n = static_cast<std::uint32_t>(bin + 30);  // 31..61, same formula
        const double ph = -std::numbers::pi * kRoots[nid2] * n * (n + 1) / 63.0;
        want = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
      }
      EXPECT_NEAR(spectrum[bin].real(), want.real(), 2e-3f) << "bin " << bin;
      EXPECT_NEAR(spectrum[bin].imag(), want.imag(), 2e-3f) << "bin " << bin;
    }
  }
}

// ---- correlation -------------------------------------------------------

TEST(LteCorrelation, TransformsAgreeWithTheDirectSlidingSum) {
  struct Case {
    const char* name;
    std::size_t len;
    std::vector<std::uint64_t> cells;
  };
  const Case cases[] = {
      // Shorter than a block and not a power of two: the padding and the
      // tail (x = 0 beyond the capture) both matter.
      {"one padded transform", 3001, {700, 2100}},
      // Worked block by block: cells straddle the edges of the blocks'
      // lags (3,969 apart), and the last block is short.
      {"blocks", 40001, {700, 3900, 7900, 19800, 35700, 39650}},
  };
  for (const auto& tc : cases) {
    auto x = noise(tc.len, 0.2f, 11);
    add_cell(x, {1, 5, tc.cells, 6.0f, 0.3f});
    for (std::uint8_t nid2 = 0; nid2 < 3; ++nid2) {
      SCOPED_TRACE(testing::Message() << tc.name << " nid2 " << int(nid2));
      const auto r = ld::pss_reference(nid2);
      const auto c = ld::pss_correlation(x, nid2);
      ASSERT_EQ(c.size(), x.size());
      float peak = 0.0f;
      for (float v : c) peak = std::max(peak, v);
      for (std::size_t k = 0; k < x.size(); ++k) {
        std::complex<double> acc = 0.0;
        for (std::size_t m = 0; m < 128 && k + m < x.size(); ++m) {
          acc += std::complex<double>(x[k + m]) * std::conj(std::complex<double>(r[m]));
        }
        ASSERT_NEAR(c[k], std::abs(acc), 1e-4 * peak) << "k " << k;
      }
    }
  }
}

// ---- stages ------------------------------------------------------------

TEST(LteStages, PositionPicking) {
  struct Case {
    const char* name;
    std::size_t len;
    std::vector<std::pair<std::size_t, float>> values;  // everything else 0.01
    float floor;
    std::vector<ld::Position> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"only below 128", 600, {{10, 1.0f}, {127, 0.9f}}, 0.0f, {}},
      {"100 apart: the earlier one", 600, {{200, 1.0f}, {300, 1.0f}}, 0.0f, {{200, 1.0f}}},
      {"128 apart: both", 600, {{200, 1.0f}, {328, 1.0f}}, 0.0f, {{200, 1.0f}, {328, 1.0f}}},
      {"rising edge, not the top",
       600,
       {{300, 0.31f}, {301, 0.8f}, {302, 1.0f}, {303, 0.7f}},
       0.0f,
       {{300, 0.31f}}},
      {"exactly at the threshold is not above", 600, {{200, 0.3f}, {400, 1.0f}}, 0.0f, {{400, 1.0f}}},
      {"window counts from the last accepted",
       900,
       {{130, 1.0f}, {257, 1.0f}, {258, 1.0f}, {386, 1.0f}},
       0.0f,
       {{130, 1.0f}, {258, 1.0f}, {386, 1.0f}}},
      {"NaN is passed over", 600, {{150, nan}, {200, 1.0f}}, 0.0f, {{200, 1.0f}}},
      {"noise floor gates what the relative threshold lets through",
       600,
       {{200, 0.5f}, {400, 0.2f}},
       0.4f,
       {{200, 0.5f}}},
      {"nothing above the floor", 600, {{200, 0.5f}}, 0.5f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> rho(c.len, 0.01f);
    for (const auto& [k, v] : c.values) rho[k] = v;
    EXPECT_EQ(ld::pick_positions(rho, c.floor), c.want);
  }
}

TEST(LteStages, CellCorrelationWeakMatchAndCap) {
  struct Case {
    float rho;
    float score;
    float want;
  };
  const Case cases[] = {
      {0.4f, 0.1f, 0.4f},      // exactly 0.1 is not weak
      {0.4f, 0.0999f, 0.2f},   // just below halves
      {1.5f, 0.5f, 1.0f},      // capped
      {2.5f, 0.05f, 1.0f},     // halved, still capped
      {1.6f, 0.0f, 0.8f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ld::cell_correlation(c.rho, c.score), c.want) << c.rho << " " << c.score;
  }
}

TEST(LteStages, SssPicksTheCandidateInTheWindow) {
  // Every group's own candidate placed in the window is found again with a
  // full score, for every N_ID2.
  for (std::uint8_t nid2 = 0; nid2 < 3; ++nid2) {
    for (std::uint16_t nid1 = 0; nid1 < 168; ++nid1) {
      std::vector<Complex> x(200, Complex(0.0f, 0.5f));  // imaginary parts do not count
      const auto [m0, m1] = ld::sss_shifts(nid1);
      const auto s0 = sss_sequence(m0, nid2, 0);
      const auto s1 = sss_sequence(m1, nid2, 1);
      for (std::size_t n = 0; n < 31; ++n) {
        x[10 + 2 * n] += -0.5f * s0[n];  // sign does not matter: the score is absolute
        x[10 + 2 * n + 1] += -0.5f * s1[n];
      }
      const auto match = ld::best_sss(x, 10, nid2);
      ASSERT_EQ(match.nid1, nid1) << "nid2 " << int(nid2);
      ASSERT_FLOAT_EQ(match.score, 0.5f);
    }
  }
}

TEST(LteStages, SssTiesKeepTheLowestGroup) {
  const std::vector<Complex> x(200, Complex(0.0f, 1.0f));  // every score 0
  const auto match = ld::best_sss(x, 0, 2);
  EXPECT_EQ(match.nid1, 0);
  EXPECT_EQ(match.score, 0.0f);
}

// ---- whole search --------------------------------------------------------

TEST(LteSearch, ShortAndOddInputs) {
  std::vector<Complex> x = noise(2000, 0.1f, 3);
  add_cell(x, {0, 0, {300, 1000}, 8.0f, 0.3f});
  const auto bytes = to_bytes(x);

  EXPECT_TRUE(detect_lte_cells(std::span(bytes).first(255), kRate).empty());
  EXPECT_TRUE(detect_lte_cells(std::span(bytes).first(256), kRate).empty());

  // A trailing odd byte is ignored whatever its value.
  auto odd = bytes;
  odd.push_back(255);
  const auto even_cells = detect_lte_cells(bytes, kRate);
  ASSERT_FALSE(even_cells.empty());
  EXPECT_EQ(detect_lte_cells(odd, kRate), even_cells);
}

TEST(LteSearch, SyntheticCellIsFoundAtEveryPss) {
  struct Case {
    std::uint8_t nid2;
    std::uint16_t nid1;
    double offset_hz;
  };
  const Case cases[] = {{0, 0, 0.0}, {1, 77, 1500.0}, {2, 167, -800.0}, {1, 30, -400.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nid2 " << int(c.nid2) << " nid1 " << c.nid1);
    auto x = noise(131072, 0.1f, 100 + c.nid1);
    SyntheticCell cell{c.nid2, c.nid1, {}, 7.0f, 0.4f};
    for (std::uint64_t p = 2000; p + 128 < x.size(); p += 9600) cell.positions.push_back(p);
    add_cell(x, cell);
    shift_frequency(x, c.offset_hz, kRate);
    const auto all = detect_lte_cells(to_bytes(x), kRate);
    const auto cells = cells_of(all, c.nid2);

    ASSERT_EQ(cells.size(), cell.positions.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const auto& got = cells[i];
      const std::uint64_t p = cell.positions[i];
      EXPECT_EQ(got.timing_offset, p - 1);
      EXPECT_EQ(got.nid1, c.nid1);
      EXPECT_EQ(got.pci, 3 * c.nid1 + c.nid2);
      EXPECT_GT(got.correlation, 0.0f);
      EXPECT_LE(got.correlation, 1.0f);
      EXPECT_NEAR(got.freq_offset_hz, c.offset_hz, 800.0);
    }
    // The sequences of different N_ID2 correlate with each other, so a
    // strong cell can also show under another N_ID2, but only at its PSS.
    for (const auto& other : all) {
      const bool at_pss = std::any_of(cell.positions.begin(), cell.positions.end(),
                                      [&](std::uint64_t p) {
                                        return other.timing_offset + 160 >= p &&
                                               other.timing_offset <= p + 160;
                                      });
      EXPECT_TRUE(at_pss) << "stray cell at " << other.timing_offset;
    }
  }
}

TEST(LteSearch, WeakSssMatchHalvesTheCorrelation) {
  auto x = noise(40000, 0.1f, 8);
  SyntheticCell cell{1, 12, {5000, 14600, 24200}, 7.0f, 0.4f};
  add_cell(x, cell);
  auto without_sss = noise(40000, 0.1f, 8);
  cell.sss_amp = 0.0f;
  add_cell(without_sss, cell);
  const auto strong = cells_of(detect_lte_cells(to_bytes(x), kRate), 1);
  const auto weak = cells_of(detect_lte_cells(to_bytes(without_sss), kRate), 1);
  ASSERT_EQ(strong.size(), 3u);
  ASSERT_EQ(weak.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(weak[i].timing_offset, strong[i].timing_offset);
    // rho differs only through the capture's energy (the SSS adds a little).
    EXPECT_NEAR(weak[i].correlation / strong[i].correlation, 0.5f, 0.01f);
  }
}

TEST(LteSearch, SameTimingUnderTwoGroupsGivesTwoCellsInGroupOrder) {
  auto x = noise(40000, 0.1f, 21);
  const std::vector<std::uint64_t> at = {5000, 14600, 24200};
  add_cell(x, {2, 9, at, 5.0f, 0.0f});
  add_cell(x, {0, 4, at, 5.0f, 0.0f});
  const auto cells = detect_lte_cells(to_bytes(x), kRate);
  // Groups come in N_ID2 order (a third may show through cross-talk).
  EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end(),
                             [](const LteCell& a, const LteCell& b) { return a.nid2 < b.nid2; }));
  for (std::uint8_t nid2 : {0, 2}) {
    const auto group = cells_of(cells, nid2);
    ASSERT_EQ(group.size(), 3u) << int(nid2);
    // The other sequence's cross-correlation can lift the rising edge a
    // little earlier than on a lone PSS.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_LE(group[i].timing_offset, at[i] - 1);
      EXPECT_GE(group[i].timing_offset + 64, at[i]);
    }
  }
}

TEST(LteSearch, NoiseGivesNoCell) {
  struct Case {
    const char* name;
    float sigma;
    int taps;       // moving-average length: tuner filtering narrows the noise
    float dc;       // the dongle's DC offset
  };
  const Case cases[] = {
      {"white", 0.15f, 1, 0.0f},
      {"white, weak (a few codes)", 0.015f, 1, 0.0f},
      {"white with DC offset", 0.1f, 1, 0.05f},
      {"band-limited", 0.15f, 3, 0.0f},
      {"clipping", 0.8f, 1, 0.0f},
  };
  std::uint32_t seed = 500;
  for (const auto& c : cases) {
    for (int rep = 0; rep < 3; ++rep) {
      SCOPED_TRACE(testing::Message() << c.name << " #" << rep);
      auto w = noise(131072 + c.taps, c.sigma, seed++);
      std::vector<Complex> x(131072);
      for (std::size_t k = 0; k < x.size(); ++k) {
        Complex acc(0.0f, 0.0f);
        for (int t = 0; t < c.taps; ++t) acc += w[k + t];
        x[k] = acc / std::sqrt(static_cast<float>(c.taps)) + Complex(c.dc, c.dc);
      }
      EXPECT_TRUE(detect_lte_cells(to_bytes(x), kRate).empty());
    }
  }
}

TEST(LteSearch, ConstantCarrierInTheBandGivesNoCell) {
  // A tone on a PSS subcarrier correlates equally at every lag; only the
  // relative threshold would accept a "cell" every 128 samples.
  std::vector<Complex> x(131072);
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double ph = 2.0 * std::numbers::pi * 5.0 * static_cast<double>(k) / 128.0;
    x[k] = 0.5f * Complex(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
  }
  EXPECT_TRUE(detect_lte_cells(to_bytes(x), kRate).empty());
}

// ---- real recordings ---------------------------------------------------

// Expects, for every PSS of a recording (period in samples), a cell of the
// given N_ID2 on the rising edge of that PSS, and no cell of that N_ID2 away
// from the PSS neighbourhood.
void expect_cells_at_pss(const std::vector<LteCell>& all, std::uint8_t nid2, double first_pss,
                         double period, std::size_t g) {
  const auto cells = cells_of(all, nid2);
  std::vector<std::uint64_t> pss;
  for (double p = first_pss; p + 128 < static_cast<double>(g); p += period) {
    if (p >= 128) pss.push_back(static_cast<std::uint64_t>(std::lround(p)));
  }
  ASSERT_FALSE(pss.empty());
  for (std::uint64_t p : pss) {
    const bool found = std::any_of(cells.begin(), cells.end(), [&](const LteCell& c) {
      return c.timing_offset + 16 >= p && c.timing_offset <= p + 2;
    });
    EXPECT_TRUE(found) << "no cell at the PSS near " << p;
  }
  for (const auto& c : cells) {
    const bool near = std::any_of(pss.begin(), pss.end(), [&](std::uint64_t p) {
      return c.timing_offset + 200 >= p && c.timing_offset <= p + 200;
    });
    EXPECT_TRUE(near) << "cell away from every PSS at " << c.timing_offset;
  }
}

TEST(LteRecordings, Band20CellIsFoundAtItsPssAcrossTheRecording) {
  // N_ID2 0 with a large carrier offset; its PSS repeats every 9600.58
  // samples (the dongle's clock runs slightly off), the first at 9011.
  const auto bytes = load("f796_s1.92_nid2_0.iq");
  const auto cells = detect_lte_cells(bytes, kRate);
  expect_cells_at_pss(cells, 0, 9011.0, 9600.58, bytes.size() / 2);
  EXPECT_TRUE(cells_of(cells, 1).empty());
  EXPECT_TRUE(cells_of(cells, 2).empty());

  // Shorter captures cut from anywhere in the recording find the same cell
  // at the same timing.
  for (std::size_t start : {20000u, 47000u, 65536u}) {
    SCOPED_TRACE(start);
    const auto part = std::span(bytes).subspan(2 * start, 2 * 65536);
    double first = 9011.0;
    while (first < static_cast<double>(start)) first += 9600.58;
    expect_cells_at_pss(detect_lte_cells(part, kRate), 0, first - static_cast<double>(start),
                        9600.58, 65536);
  }
}

TEST(LteRecordings, TddCellIsFoundAtItsPss) {
  // N_ID2 1; the recording's uplink bursts and other symbols also correlate,
  // so only the PSS positions are checked for this N_ID2.
  const auto bytes = load("f1890_s1.92_nid2_1.iq");
  const auto cells = detect_lte_cells(bytes, kRate);
  const auto ours = cells_of(cells, 1);
  for (std::uint64_t p = 5742; p + 128 < bytes.size() / 2; p += 9600) {
    const bool found = std::any_of(ours.begin(), ours.end(), [&](const LteCell& c) {
      return c.timing_offset + 16 >= p && c.timing_offset <= p + 2;
    });
    EXPECT_TRUE(found) << "no cell at the PSS near " << p;
  }
}

TEST(LteRecordings, RecordingWithoutACellGivesNone) {
  EXPECT_TRUE(detect_lte_cells(load("f826_s1.92_no_cell.iq"), kRate).empty());
}

}  // namespace
}  // namespace zilvane::sdr
