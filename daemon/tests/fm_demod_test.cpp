#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sdr/fm_demod.hpp"
#include "support/fm_signals.hpp"

namespace zilvane::sdr {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace sig = test::fm;

// A capture whose bytes vary enough not to count as flat.
Bytes varied(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251);
  return b;
}

Bytes filled(std::size_t n, std::initializer_list<std::uint8_t> pattern) {
  Bytes b(n);
  std::size_t i = 0;
  for (auto& v : b) v = *(pattern.begin() + (i++ % pattern.size()));
  return b;
}

TEST(FmDemod, AcceptsOnlyUsableCaptures) {
  struct Case {
    std::string name;
    Bytes iq;
    std::optional<std::size_t> values;  // nullopt: rejected
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"2,046 bytes: below the minimum", varied(2046), std::nullopt},
      {"2,048 bytes: 1,023 discriminator values in 103 blocks", varied(2048), 103},
      {"2,049 bytes: odd", varied(2049), std::nullopt},
      {"2,062 bytes: 1,030 values in exactly 103 blocks", varied(2062), 103},
      {"scan capture of 262,144 bytes", varied(262144), 13108},
      {"every byte 127", filled(4096, {127}), std::nullopt},
      {"bytes 127 and 128: one code apart is flat", filled(4096, {127, 128, 128, 127}), std::nullopt},
      {"bytes 126 to 128: two codes apart is not flat", filled(4096, {126, 128, 127, 127}), 205},
      {"I and Q apart: flatness spans both", filled(4096, {200, 60}), 205},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = demodulate_fm(c.iq);
    ASSERT_EQ(r.has_value(), c.values.has_value());
    if (r) {
      EXPECT_EQ(r->samples.size(), *c.values);
    }
  }
}

TEST(FmDemod, ShortLastBlockIsAveragedOverItsOwnCount) {
  // 1,024 samples at (+1,+1) except the last three, which step a quarter
  // turn each: discriminator values are exactly 0 ... 0, π/2, π/2, π/2.
  Bytes iq = filled(2048, {255});
  const std::uint8_t tail[3][2] = {{0, 255}, {0, 0}, {255, 0}};
  for (int k = 0; k < 3; ++k) {
    iq[2 * (1021 + k)] = tail[k][0];
    iq[2 * (1021 + k) + 1] = tail[k][1];
  }
  const auto r = demodulate_fm(iq);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->samples.size(), 103u);
  for (std::size_t i = 0; i < 102; ++i) ASSERT_EQ(r->samples[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(r->samples.back(), std::numbers::pi_v<float> / 2);
}

TEST(FmDemod, SignalFigures) {
  struct Case {
    std::string name;
    std::vector<float> s;
    float snr_db;
    float power_dbfs;
  };
  std::vector<float> line(32), alternating(100), constant(50, 1.5707964f);
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = 0.25f * static_cast<float>(i);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1.0f : 1.0f;
  const Case cases[] = {
      // Equal values: no signal variance and no second differences.
      {"constant", constant, 99.0f, -999.0f},
      // A straight line vanishes in the second differences; its variance
      // is 0.0625 · (32² − 1) / 12.
      {"straight line", line, 99.0f, 10.0f * std::log10(5.328125f)},
      // Variance 1 against second differences of ±4 (variance 16).
      {"alternating", alternating, -10.0f * std::log10(16.0f), 0.0f},
      {"two values: no second differences", {0.0f, 1.0f}, 99.0f, 10.0f * std::log10(0.25f)},
      {"one value", {0.7f}, 99.0f, -999.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FmSignalFigures f = fm_signal_figures(c.s);
    EXPECT_NEAR(f.snr_db, c.snr_db, 1e-4);
    EXPECT_NEAR(f.signal_power_dbfs, c.power_dbfs, 1e-4);
  }
}

TEST(FmDemod, ArctangentStaysWithinItsBoundAndKeepsAtan2Conventions) {
  // Exact angles, the signs of zeros and the fold points of the polynomial
  // (the axes, the diagonals and tan(pi/8)).
  const float pi = std::numbers::pi_v<float>;
  struct Case {
    float y, x, want;
  };
  const Case cases[] = {
      {0.0f, 1.0f, 0.0f},          {-0.0f, 1.0f, -0.0f},       {0.0f, -1.0f, pi},
      {-0.0f, -1.0f, -pi},         {1.0f, 0.0f, pi / 2},       {-1.0f, 0.0f, -pi / 2},
      {0.0f, 0.0f, 0.0f},          {0.0f, -0.0f, pi},          {1.0f, 1.0f, pi / 4},
      {-1.0f, -1.0f, -3 * pi / 4}, {0.41421356f, 1.0f, pi / 8}, {1.0f, 0.41421356f, 3 * pi / 8},
  };
  for (const auto& c : cases) {
    const float got = fm_detail::phase_angle(c.y, c.x);
    EXPECT_NEAR(got, c.want, 3e-7f) << c.y << ", " << c.x;
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.y << ", " << c.x;
  }
  // Everywhere else within 3e-7 rad (about one unit in the last place near
  // pi), over every direction and magnitudes down to the smallest products.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_real_distribution<float> scale(-30.0f, 0.0f);
  double worst = 0.0;
  for (int i = 0; i < 500'000; ++i) {
    const float m = std::pow(10.0f, scale(rng));
    const float y = u(rng) * m, x = u(rng) * m;
    double err = std::fabs(fm_detail::phase_angle(y, x) - std::atan2(double{y}, double{x}));
    err = std::min(err, 2 * std::numbers::pi - err);  // +pi against -pi
    worst = std::max(worst, err);
  }
  EXPECT_LT(worst, 3e-7);
}

TEST(FmDemod, SteadyCarrierHasNoMeasurableSignal) {
  // A carrier that stands still or turns by a fixed angle per sample gives
  // equal averaged values (1,030 values: whole blocks only).
  const Bytes still = filled(2062, {200, 60});
  const Bytes turning = [] {
    Bytes b(2062);
    const std::uint8_t corners[4][2] = {{255, 255}, {0, 255}, {0, 0}, {255, 0}};
    for (std::size_t k = 0; k < b.size() / 2; ++k) {
      b[2 * k] = corners[k % 4][0];
      b[2 * k + 1] = corners[k % 4][1];
    }
    return b;
  }();
  for (const Bytes* iq : {&still, &turning}) {
    const auto r = demodulate_fm(*iq);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->snr_db, 99.0f);
    EXPECT_EQ(r->signal_power_dbfs, -999.0f);
  }
}

// The same algorithm in double precision with complex arithmetic.
struct Reference {
  std::vector<double> samples;
  double snr_db;
  double power_dbfs;
};

double variance(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m += x;
  m /= static_cast<double>(v.size());
  double acc = 0;
  for (double x : v) acc += (x - m) * (x - m);
  return acc / static_cast<double>(v.size());
}

Reference reference_demod(const Bytes& iq) {
  std::vector<std::complex<double>> z(iq.size() / 2);
  for (std::size_t k = 0; k < z.size(); ++k) z[k] = {(iq[2 * k] - 127.5) / 127.5, (iq[2 * k + 1] - 127.5) / 127.5};
  Reference r;
  for (std::size_t start = 1; start < z.size(); start += 10) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t k = start; k < std::min(start + 10, z.size()); ++k, ++n) sum += std::arg(z[k] * std::conj(z[k - 1]));
    r.samples.push_back(sum / static_cast<double>(n));
  }
  std::vector<double> e;
  for (std::size_t i = 2; i < r.samples.size(); ++i) e.push_back(r.samples[i] - 2 * r.samples[i - 1] + r.samples[i - 2]);
  const double vs = variance(r.samples), vn = variance(e);
  r.snr_db = 10 * std::log10(vs / vn);
  r.power_dbfs = 10 * std::log10(vs);
  return r;
}

TEST(FmDemod, ModulatedCarriersMatchReferenceAndPhysics) {
  constexpr double fs = 2'048'000.0;
  constexpr std::size_t g = 131072;
  constexpr double two_pi = 2 * std::numbers::pi;
  const double dev = two_pi * 75'000.0 / fs;  // peak deviation, radians per sample
  struct Case {
    std::string name;
    Bytes iq;
    std::optional<double> mean;      // expected mean of samples
    std::optional<double> variance;  // expected variance of samples
    double min_snr, max_snr;
  };
  const Case cases[] = {
      {"carrier 100 kHz above centre", sig::fm_iq(g, [](std::size_t) { return two_pi * 100'000.0 / fs; }),
       two_pi * 100'000.0 / fs, std::nullopt, -100, 100},
      {"1 kHz tone at 75 kHz deviation",
       sig::fm_iq(g, [&](std::size_t k) { return dev * std::sin(two_pi * 1000.0 * static_cast<double>(k) / fs); }),
       0.0, dev * dev / 2, 30, 100},
      {"1 kHz tone, 22 kHz deviation, carrier 50 kHz below, weak signal",
       sig::fm_iq(g, [&](std::size_t k) {
         return two_pi * (-50'000.0 + 22'000.0 * std::sin(two_pi * 1000.0 * static_cast<double>(k) / fs)) / fs;
       }, 20.0),
       two_pi * -50'000.0 / fs, std::pow(two_pi * 22'000.0 / fs, 2) / 2, 15, 100},
      {"white noise", sig::noise_iq(2 * g, 7), std::nullopt, std::nullopt, -100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = demodulate_fm(c.iq);
    ASSERT_TRUE(r);
    const Reference ref = reference_demod(c.iq);
    ASSERT_EQ(r->samples.size(), ref.samples.size());
    for (std::size_t i = 0; i < ref.samples.size(); ++i) {
      // The discriminator's arctangent is good to 3e-7 rad per value and
      // the inputs are rounded to floats, against a reference in doubles.
      // A product exactly on the negative real axis may read as +π in one
      // and −π in the other: a whole turn in one of the ten values.
      const double diff = std::remainder(r->samples[i] - ref.samples[i], 2 * std::numbers::pi / 10);
      ASSERT_NEAR(diff, 0.0, 2e-6) << i;
    }
    EXPECT_NEAR(r->snr_db, ref.snr_db, 0.02);
    EXPECT_NEAR(r->signal_power_dbfs, ref.power_dbfs, 0.02);
    EXPECT_GE(r->snr_db, c.min_snr);
    EXPECT_LE(r->snr_db, c.max_snr);

    double mean = 0;
    for (double s : ref.samples) mean += s;
    mean /= static_cast<double>(ref.samples.size());
    if (c.mean) {
      EXPECT_NEAR(mean, *c.mean, 1e-3 * dev);
    }
    if (c.variance) {
      EXPECT_NEAR(variance(ref.samples), *c.variance, 0.02 * *c.variance);
    }
  }
}

}  // namespace
}  // namespace zilvane::sdr
