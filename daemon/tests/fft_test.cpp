// The FFT layer: unnormalised transforms, any buffer alignment, and plans
// made safely from several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sdr/fft.hpp"

namespace zilvane::sdr {
namespace {

using fft::Complex;
using fft::Direction;

// Runs the FFT layer on impulses, a pure tone and seeded random data, and compares the output with
// exact values, with the scaled input or with a second run. The helper below returns the same
// values for the same size and seed, so a test can rebuild its input instead of storing it.
// In-place calls overwrite their buffer, so tests that need the input afterwards keep it in a
// separate vector. The threaded test compares results only after its threads have been joined.
std::vector<Complex> random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<Complex> v(n);
  for (auto& x : v) x = {u(rng), u(rng)};
  return v;
}

TEST(Fft, KnownTransformsAreUnnormalised) {
  constexpr std::size_t n = 64;
  // A unit impulse transforms to all ones, both ways.
  for (Direction dir : {Direction::Forward, Direction::Inverse}) {
    fft::Buffer x(n, Complex(0.0f, 0.0f));
    x[0] = {1.0f, 0.0f};
    fft::transform(dir, x);
    // At k = 0 the exponent is zero, so a bin is just x[0] = 1 and exact equality holds. A scale
    // of 1/n would show up here as 0.015625.
    for (const auto& v : x) EXPECT_EQ(v, Complex(1.0f, 0.0f));
  }
  // exp(+j 2 pi 5 k / n) lands in bin 5 with weight n on the forward
  // transform (negative exponent) and in bin n-5 on the inverse.
  for (auto [dir, bin] : {std::pair{Direction::Forward, 5u}, std::pair{Direction::Inverse, 59u}}) {
    fft::Buffer x(n);
    for (std::size_t k = 0; k < n; ++k) {
      // The tone makes exactly five turns in 64 samples, so nothing leaks into neighbouring bins.
      // The phase stays in double until after cos and sin to keep rounding well below the
      // tolerance.
      const double ph = 2.0 * std::numbers::pi * 5.0 * static_cast<double>(k) / n;
      x[k] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
    }
    fft::transform(dir, x);
    for (std::size_t b = 0; b < n; ++b) {
      EXPECT_NEAR(std::abs(x[b]), b == bin ? 64.0f : 0.0f, 1e-4f) << "bin " << b;
    }
  }
}

TEST(Fft, ForwardThenInverseMultipliesBySize) {
  for (std::size_t n : {1u, 2u, 128u, 4096u}) {
    const auto v = random_values(n, static_cast<std::uint32_t>(n));
    fft::Buffer x(v.begin(), v.end());
    fft::forward(x);
    fft::inverse(x);
    for (std::size_t k = 0; k < n; ++k) {
      // The tolerance grows with n because the values do: at n = 4096 it is about 0.41 on values
      // of up to 4096.
      EXPECT_NEAR(x[k].real(), v[k].real() * n, 1e-4f * n);
      EXPECT_NEAR(x[k].imag(), v[k].imag() * n, 1e-4f * n);
    }
  }
}

TEST(Fft, PlacementAndAlignmentDoNotChangeTheResult) {
  constexpr std::size_t n = 1024;
  const auto v = random_values(n, 9);
  fft::Buffer in_place(v.begin(), v.end());
  fft::forward(in_place);

  fft::Buffer out(n);
  fft::transform(Direction::Forward, std::span<const Complex>(v), out);

  // Misaligned storage: one element into a plain vector.
  std::vector<Complex> shifted(n + 1);
  std::copy(v.begin(), v.end(), shifted.begin() + 1);
  // A complex float takes eight bytes, so when the vector's storage starts on a 16-byte boundary
  // this span does not.
  const std::span<Complex> odd(shifted.data() + 1, n);
  fft::forward(odd);

  std::vector<Complex> shifted_out(n + 1);
  fft::transform(Direction::Forward, std::span<const Complex>(v),
                 std::span<Complex>(shifted_out.data() + 1, n));

  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(std::abs(out[k] - in_place[k]), 0.0f, 1e-4f);
    EXPECT_NEAR(std::abs(odd[k] - in_place[k]), 0.0f, 1e-4f);
    EXPECT_NEAR(std::abs(shifted_out[k + 1] - in_place[k]), 0.0f, 1e-4f);
  }
}

TEST(Fft, RejectsSizesItCannotTransform) {
  fft::Buffer x(100);
  EXPECT_THROW(fft::forward(x), std::invalid_argument);
  fft::Buffer empty;
  EXPECT_THROW(fft::forward(empty), std::invalid_argument);
  fft::Buffer a(64), b(32);
  // Both sizes are powers of two and valid alone; only the mismatch between input and output can
  // cause the throw.
  EXPECT_THROW(fft::transform(Direction::Forward, std::span<const Complex>(a), b),
               std::invalid_argument);
}

TEST(Fft, SizeHelpers) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 1}, {1, 1}, {2, 2}, {3, 4}, {131072 + 127, 262144}, {262144, 262144}};
  for (const auto& [n, want] : cases) EXPECT_EQ(fft::next_power_of_two(n), want) << n;
  EXPECT_TRUE(fft::is_power_of_two(1));
  EXPECT_FALSE(fft::is_power_of_two(0));
  EXPECT_FALSE(fft::is_power_of_two(96));
}

TEST(Fft, ThreadsPlanningAtOnceGetTheSameResults) {
  // Each thread asks for sizes no one has planned yet, in a different order.
  const std::vector<std::size_t> sizes = {1u << 9, 1u << 10, 1u << 11, 1u << 13, 1u << 14};
  // Sized before the threads start, so the outer vector never reallocates and a thread appends
  // only to its own element, without a lock.
  std::vector<std::vector<std::vector<Complex>>> results(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          // Thread 1 starts at 1024 and ends at 512. Thread 5 wraps round to the order of thread 0
          // but runs the other direction.
          const std::size_t n = sizes[(i + t) % sizes.size()];
          const auto v = random_values(n, static_cast<std::uint32_t>(n) + 1);
          fft::Buffer x(v.begin(), v.end());
          fft::transform(t % 2 == 0 ? Direction::Inverse : Direction::Forward, x);
          results[t].emplace_back(x.begin(), x.end());
        }
      });
    }
  }
  // Plans are all made now; the same transforms on this thread must agree.
  for (std::size_t t = 0; t < results.size(); ++t) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::size_t n = sizes[(i + t) % sizes.size()];
      const auto v = random_values(n, static_cast<std::uint32_t>(n) + 1);
      fft::Buffer x(v.begin(), v.end());
      fft::transform(t % 2 == 0 ? Direction::Inverse : Direction::Forward, x);
      // Equality is exact because size, seed and direction match the thread's run; the same index
      // formula finds the result stored at i.
      ASSERT_EQ(results[t][i], std::vector<Complex>(x.begin(), x.end())) << t << "/" << n;
    }
  }
}

}  // namespace
}  // namespace zilvane::sdr
