// ATSC pilot detection: the spectrum search on hand-made spectra, and the
// whole detector on synthetic captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "sdr/dtv.hpp"
#include "support/test_env.hpp"

namespace zilvane::sdr {
namespace {

namespace dd = dtv_detail;

constexpr std::uint32_t kRate = 2'048'000;
constexpr std::uint64_t kCh14Tuned = 470'309'441;  // channel 14's lower edge + pilot offset

// A centred spectrum of M bins at level `floor`, with lines added.
std::vector<float> spectrum(std::size_t m, float floor,
                            std::vector<std::pair<std::size_t, float>> lines) {
  std::vector<float> q(m, floor);
  for (const auto& [j, v] : lines) q[j] = v;
  return q;
}

TEST(DtvStages, TransformSize) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {2048, 1024}, {131072, 65536}, {100000, 65536}, {2049, 2048}, {65537, 65536}};
  for (const auto& [n, m] : cases) EXPECT_EQ(dd::transform_size(n), m) << n;
}

TEST(DtvStages, ChannelPilots) {
  EXPECT_DOUBLE_EQ(dd::atsc_pilot_hz(14), 470'309'440.559);
  EXPECT_DOUBLE_EQ(dd::atsc_pilot_hz(36), 602'309'440.559);
}

TEST(DtvStages, SpectrumSearch) {
  constexpr std::size_t m = 1024;
  constexpr std::size_t c = m / 2;
  const double bin_hz = static_cast<double>(kRate) / m;  // 2000 Hz
  struct Case {
    const char* name;
    std::vector<float> q;
    std::uint64_t tuned;
    std::optional<std::size_t> want_j;  // bin of the reported pilot
  };
  const Case cases[] = {
      {"line at the centre", spectrum(m, 1.0f, {{c, 1000.0f}}), kCh14Tuned, c},
      {"ratio 31.6 is below 15 dB", spectrum(m, 1.0f, {{c, 31.6f}}), kCh14Tuned, std::nullopt},
      {"ratio 31.7 passes", spectrum(m, 1.0f, {{c, 31.7f}}), kCh14Tuned, c},
      {"line 2000 Hz from every pilot", spectrum(m, 1.0f, {{c + 1, 1e6f}}), kCh14Tuned,
       std::nullopt},
      {"pilot of no channel (37)", spectrum(m, 1.0f, {{c, 1e6f}}), kCh14Tuned + 23 * 6'000'000ull,
       std::nullopt},
      {"channel 36 still matches", spectrum(m, 1.0f, {{c, 1e6f}}), kCh14Tuned + 22 * 6'000'000ull,
       c},
      {"outermost positions are never candidates",
       spectrum(m, 1.0f, {{0, 1e9f}, {1, 1e9f}, {2, 1e9f}, {m - 3, 1e9f}, {m - 1, 1e9f}, {c, 100.0f}}),
       kCh14Tuned, c},
      {"a narrow line beats a stronger wide hump",
       spectrum(m, 1.0f,
                {{c + 96, 1e4f}, {c + 97, 1e4f}, {c + 98, 1e4f}, {c + 99, 1e4f}, {c + 100, 1e4f},
                 {c + 101, 1e4f}, {c + 102, 1e4f}, {c + 103, 1e4f}, {c + 104, 1e4f}, {c, 1000.0f}}),
       kCh14Tuned, c},
      {"ties keep the lower position",
       spectrum(m, 1.0f, {{c - 300, 1000.0f}, {c + 300, 1000.0f}}),
       kCh14Tuned + 300 * 2000, c - 300},
      // Position 4 lies 508 bins (1,016 kHz) below the centre; its floor
      // has one term on the left and 47 on the right, all of level 1.
      {"floor at the edge averages what lies inside: 31 fails",
       spectrum(m, 1.0f, {{4, 31.0f}}), kCh14Tuned + 1'016'000, std::nullopt},
      {"floor at the edge averages what lies inside: 32 passes",
       spectrum(m, 1.0f, {{4, 32.0f}}), kCh14Tuned + 1'016'000, 4},
      {"all zero", spectrum(m, 0.0f, {}), kCh14Tuned, std::nullopt},
      {"a lone line has no floor around it", spectrum(m, 0.0f, {{c, 1.0f}}), kCh14Tuned,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = dd::search_spectrum(tc.q, kRate, tc.tuned);
    ASSERT_EQ(got.has_value(), tc.want_j.has_value());
    if (!got) continue;
    const double want_hz =
        static_cast<double>(tc.tuned) + bin_hz * (static_cast<double>(*tc.want_j) - c);
    EXPECT_DOUBLE_EQ(got->pilot_freq_hz, want_hz);
  }
}

TEST(DtvStages, PilotAtTheTunedFrequencyReportsItsFigures) {
  constexpr std::size_t m = 1024;
  const auto q = spectrum(m, 2.0f, {{m / 2, 1000.0f}});
  const auto got = dd::search_spectrum(q, kRate, kCh14Tuned);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pilot_freq_hz, 470'309'441.0);
  EXPECT_FLOAT_EQ(got->freq_offset_hz, 0.441f);
  EXPECT_FLOAT_EQ(got->pilot_snr_db, static_cast<float>(10.0 * std::log10(1004.0 / 2.0)));
  EXPECT_FLOAT_EQ(got->channel_power_dbfs,
                  static_cast<float>(10.0 * std::log10((2.0 * 1023 + 1000.0) / 1024.0)));
}

TEST(DtvStages, PilotFloorLeavesOutFiveBinsEachSide) {
  constexpr std::size_t m = 1024;
  constexpr std::size_t c = m / 2;
  // Energy only at +-4 and +-5: enough for the line floor (which leaves out
  // three bins each side), none for the pilot floor: SNR 99.
  const auto q = spectrum(m, 0.0f, {{c, 100.0f}, {c - 4, 1.0f}, {c + 5, 1.0f}});
  const auto got = dd::search_spectrum(q, kRate, kCh14Tuned);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pilot_snr_db, 99.0f);

  // Bins +-1 count as the peak's own power.
  const auto q2 = spectrum(m, 1.0f, {{c, 1000.0f}, {c - 1, 50.0f}, {c + 1, 30.0f}, {c + 5, 7.0f}});
  const auto got2 = dd::search_spectrum(q2, kRate, kCh14Tuned);
  ASSERT_TRUE(got2);
  EXPECT_FLOAT_EQ(got2->pilot_snr_db, static_cast<float>(10.0 * std::log10(1080.0)));
}

// The line search worked out position by position, as its definition reads.
dd::Line every_position(const std::vector<float>& q) {
  const auto m = static_cast<std::ptrdiff_t>(q.size());
  dd::Line best;
  for (std::ptrdiff_t j = 3; j <= m - 4; ++j) {
    double sum = 0.0;
    std::size_t terms = 0;
    for (std::ptrdiff_t o = -50; o <= 50; ++o) {
      if (std::abs(o) <= 3 || j + o < 0 || j + o >= m) continue;
      sum += static_cast<double>(q[j + o]);
      ++terms;
    }
    if (terms == 0) continue;
    const double floor = sum / static_cast<double>(terms);
    if (floor <= 1e-20) continue;
    const auto ratio = static_cast<float>(static_cast<double>(q[j]) / floor);
    if (ratio > best.ratio) best = {ratio, static_cast<std::size_t>(j)};
  }
  return best;
}

TEST(DtvStages, ScreenedLineSearchEqualsWorkingOutEveryPosition) {
  // The search screens positions with a running floor sum; these spectra
  // make its rounding drift and cancel: lines millions of times the floor,
  // floors of nothing, levels spanning the float range, and lines that sit
  // on the running sum's block edges.
  std::mt19937 rng(5);
  std::exponential_distribution<float> noise(1.0f);
  std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
  const auto noisy = [&](std::size_t m, float level) {
    std::vector<float> q(m);
    for (auto& v : q) v = level * noise(rng);
    return q;
  };
  struct Case {
    const char* name;
    std::vector<float> q;
  };
  std::vector<Case> cases = {
      {"noise", noisy(65536, 1.0f)},
      {"noise, weak", noisy(65536, 1e-12f)},
      {"small spectra", noisy(8, 1.0f)},
      {"just over the window", noisy(104, 1.0f)},
      {"pure tone on nothing", spectrum(65536, 0.0f, {{30000, 1e9f}})},
      {"pure tone on a floor of 1e-30", spectrum(65536, 1e-30f, {{40000, 1e9f}, {40001, 3e8f}})},
      {"tone 1e12 over noise", [&] {
         auto q = noisy(65536, 1.0f);
         q[32768] = 1e12f;
         return q;
       }()},
      // Values that leave the window while the hump fills it are lost to
      // rounding, so the running sum stays far above the faint floor after
      // it, where a line waits in the same block.
      {"faint line soon after a strong wide hump", [] {
         std::vector<float> q(4096, 1e-9f);
         std::fill(q.begin(), q.begin() + 600, 1e-3f);
         std::fill(q.begin() + 600, q.begin() + 621, 1e12f);
         q[700] = 1e-6f;
         return q;
       }()},
      {"equal lines: the lower wins", spectrum(4096, 1.0f, {{1000, 500.0f}, {3000, 500.0f}})},
      {"lines next to block edges", spectrum(8192, 1.0f, {{50 + 511, 80.0f}, {50 + 512, 90.0f}, {50 + 1024, 90.0f}})},
      {"lines near both ends", spectrum(2048, 1.0f, {{3, 1e6f}, {60, 1e6f}, {2044, 1e7f}})},
      {"no floor anywhere", spectrum(1024, 0.0f, {})},
      {"levels across the float range", [&] {
         std::vector<float> q(16384);
         for (auto& v : q) v = std::pow(10.0f, exponent(rng));
         return q;
       }()},
      {"a negative value", spectrum(2048, 1.0f, {{700, -5.0f}, {1500, 100.0f}})},
      {"a NaN", spectrum(2048, 1.0f, {{700, std::numeric_limits<float>::quiet_NaN()}, {1500, 100.0f}})},
      {"an infinity", spectrum(2048, 1.0f, {{700, std::numeric_limits<float>::infinity()}, {1500, 100.0f}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const dd::Line got = dd::strongest_line(c.q);
    const dd::Line want = every_position(c.q);
    EXPECT_EQ(got.position, want.position);
    EXPECT_EQ(got.ratio, want.ratio);
  }
}

// ---- whole detector ----------------------------------------------------

std::uint8_t quantise(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(127.5 + 127.5 * v), 0L, 255L));
}

// Noise, an optional flat "data" band and a pilot tone at `pilot_hz` from
// the tuned frequency.
std::vector<std::uint8_t> capture(std::size_t samples, double noise_sigma,
                                  std::optional<double> pilot_hz, double pilot_amp,
                                  std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd(0.0, noise_sigma);
  std::vector<std::uint8_t> out(2 * samples);
  for (std::size_t k = 0; k < samples; ++k) {
    double re = nd(rng);
    double im = nd(rng);
    if (pilot_hz) {
      const double ph = 2.0 * std::numbers::pi * *pilot_hz * static_cast<double>(k) / kRate;
      re += pilot_amp * std::cos(ph);
      im += pilot_amp * std::sin(ph);
    }
    out[2 * k] = quantise(re);
    out[2 * k + 1] = quantise(im);
  }
  return out;
}

TEST(DtvDetector, ShortInputGivesNothing) {
  const auto bytes = capture(2048, 0.1, 0.0, 0.3, 1);
  EXPECT_FALSE(detect_atsc_pilot(std::span(bytes).first(4095), kRate, kCh14Tuned));
  // 4,096 bytes: 2,048 samples and a 1,024-point transform (2 kHz bins).
  const auto got = detect_atsc_pilot(bytes, kRate, kCh14Tuned);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pilot_freq_hz, 470'309'441.0);
}

TEST(DtvDetector, FindsThePilotAndItsOffset) {
  struct Case {
    const char* name;
    double pilot_hz;  // from the tuned frequency
    std::uint64_t tuned;
    bool found;
  };
  const Case cases[] = {
      {"on the tuned frequency", 0.0, kCh14Tuned, true},
      {"600 Hz high", 600.0, kCh14Tuned, true},
      {"900 Hz low, channel 20", -900.0, kCh14Tuned + 6 * 6'000'000ull, true},
      {"2 kHz off", 2000.0, kCh14Tuned, false},
      {"30 kHz off", 30000.0, kCh14Tuned, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = capture(131072, 0.15, c.pilot_hz, 0.05, 7);
    const auto got = detect_atsc_pilot(bytes, kRate, c.tuned);
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    const double bin = static_cast<double>(kRate) / 65536.0;  // 31.25 Hz
    EXPECT_NEAR(got->pilot_freq_hz, static_cast<double>(c.tuned) + c.pilot_hz, bin / 2);
    const int ch = static_cast<int>((c.tuned - 470'000'000ull) / 6'000'000ull) + 14;
    EXPECT_NEAR(got->freq_offset_hz, got->pilot_freq_hz - dd::atsc_pilot_hz(ch), 1e-3);
    EXPECT_GT(got->pilot_snr_db, 15.0f);
    // Mean |X|^2 per bin of M points is M times the mean sample power.
    const double power = 2 * 0.15 * 0.15 + 0.05 * 0.05;
    EXPECT_NEAR(got->channel_power_dbfs, 10.0 * std::log10(65536.0 * power), 0.3);
  }
}

TEST(DtvDetector, NoiseGivesNothing) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    const auto bytes = capture(131072, 0.2, std::nullopt, 0.0, seed);
    EXPECT_FALSE(detect_atsc_pilot(bytes, kRate, kCh14Tuned)) << seed;
  }
  const std::vector<std::uint8_t> silent(262144, 127);  // constant: one DC line, no floor
  EXPECT_FALSE(detect_atsc_pilot(silent, kRate, kCh14Tuned + 2'000'000));
}

TEST(DtvDetector, GnuRadioAtscSignal) {
  // 8-VSB from GNU Radio's ATSC transmitter chain (scripts/fixtures/
  // atsc_fixture.py): channel 14 tuned as the scanner does, the pilot 150 Hz
  // high, 20 dB SNR, 2,048,000 samples per second.
  const std::string raw = test::read_file(test::data_path("dtv/atsc_ch14_gnuradio.iq"));
  const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
  ASSERT_EQ(bytes.size(), 262144u);
  const double bin = static_cast<double>(kRate) / 65536.0;

  const auto got = detect_atsc_pilot(bytes, kRate, kCh14Tuned);
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->pilot_freq_hz, dd::atsc_pilot_hz(14) + 150.0, bin / 2);
  EXPECT_NEAR(got->freq_offset_hz, 150.0, bin / 2);
  EXPECT_GT(got->pilot_snr_db, 25.0f);

  // The same signal where the scanner would expect a pilot 2 kHz away.
  EXPECT_FALSE(detect_atsc_pilot(bytes, kRate, kCh14Tuned + 2000));
}

}  // namespace
}  // namespace zilvane::sdr
