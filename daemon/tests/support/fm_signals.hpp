// Test-side signal makers for the FM and RDS tests and benchmarks: an RDS
// block encoder, the RDS subcarrier, FM modulation into u8 IQ, noise.
// Written independently of the daemon's decoder (long division for the
// check words, double precision throughout).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zilvane::test::fm {

inline constexpr std::uint16_t kOffsetA = 0x0FC;
inline constexpr std::uint16_t kOffsetB = 0x198;
inline constexpr std::uint16_t kOffsetC = 0x168;
inline constexpr std::uint16_t kOffsetCPrime = 0x350;
inline constexpr std::uint16_t kOffsetD = 0x1B4;

// Check word of an RDS block: (info · x^10 mod g(x)) + offset word.
inline std::uint16_t check_word(std::uint16_t info, std::uint16_t offset) {
  constexpr std::uint32_t g = 0x5B9;
  std::uint32_t m = static_cast<std::uint32_t>(info) << 10;
  for (int bit = 25; bit >= 10; --bit) {
    if (m & (1u << bit)) m ^= g << (bit - 10);
  }
  return static_cast<std::uint16_t>((m & 0x3FF) ^ offset);
}

// 26 bits of one block, first transmitted bit first.
inline void append_block(std::vector<std::uint8_t>& bits, std::uint16_t info, std::uint16_t offset) {
  const std::uint32_t word = (static_cast<std::uint32_t>(info) << 10) | check_word(info, offset);
  for (int bit = 25; bit >= 0; --bit) bits.push_back(static_cast<std::uint8_t>((word >> bit) & 1u));
}

// Group 0A: basic tuning with two programme-service characters.
inline void append_group_0a(std::vector<std::uint8_t>& bits, std::uint16_t pi, std::uint8_t pty,
                            unsigned segment, char c1, char c2) {
  const auto b = static_cast<std::uint16_t>((0u << 12) | (0u << 11) | ((pty & 0x1Fu) << 5) | (segment & 3u));
  append_block(bits, pi, kOffsetA);
  append_block(bits, b, kOffsetB);
  append_block(bits, 0xE0CD, kOffsetC);  // alternative frequencies: none
  append_block(bits, static_cast<std::uint16_t>((static_cast<std::uint8_t>(c1) << 8) | static_cast<std::uint8_t>(c2)),
               kOffsetD);
}

// Group 2A: radiotext; four text characters in C and D.
inline void append_group_2a(std::vector<std::uint8_t>& bits, std::uint16_t pi, std::uint8_t pty,
                            unsigned segment, std::string_view four) {
  const auto b = static_cast<std::uint16_t>((2u << 12) | ((pty & 0x1Fu) << 5) | (segment & 0xFu));
  auto pair = [&](std::size_t i) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(four[i]) << 8) | static_cast<std::uint8_t>(four[i + 1]));
  };
  append_block(bits, pi, kOffsetA);
  append_block(bits, b, kOffsetB);
  append_block(bits, pair(0), kOffsetC);
  append_block(bits, pair(2), kOffsetD);
}

// The whole programme-service name as four 0A groups, segments 0..3.
inline std::vector<std::uint8_t> ps_cycle(std::uint16_t pi, std::uint8_t pty, std::string_view ps8) {
  std::vector<std::uint8_t> bits;
  for (unsigned s = 0; s < 4; ++s) append_group_0a(bits, pi, pty, s, ps8[2 * s], ps8[2 * s + 1]);
  return bits;
}

// t[0] = d[0], t[i] = d[i] XOR t[i-1]: what a receiver's differential
// decoding turns back into d.
inline std::vector<std::uint8_t> differential_encode(const std::vector<std::uint8_t>& d) {
  std::vector<std::uint8_t> t(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) t[i] = i == 0 ? d[0] : static_cast<std::uint8_t>(d[i] ^ t[i - 1]);
  return t;
}

// A 57 kHz carrier keyed ±amplitude by the (already differentially encoded)
// bits, at `rate` values per second, `samples_per_bit` values per bit.
struct Subcarrier {
  double amplitude = 0.05;
  double phase = 0.0;
  double samples_per_bit = 84.0;
};

inline std::vector<double> rds_subcarrier(const std::vector<std::uint8_t>& tx_bits, double rate,
                                          const Subcarrier& sc, std::size_t count = 0) {
  if (count == 0) count = static_cast<std::size_t>(std::ceil(tx_bits.size() * sc.samples_per_bit));
  std::vector<double> out(count);
  const double w = 2.0 * std::numbers::pi * 57000.0 / rate;
  for (std::size_t n = 0; n < count; ++n) {
    const auto bit_index = static_cast<std::size_t>(static_cast<double>(n) / sc.samples_per_bit);
    const double level = bit_index < tx_bits.size() ? (tx_bits[bit_index] ? 1.0 : -1.0) : 0.0;
    out[n] = sc.amplitude * level * std::cos(w * static_cast<double>(n) + sc.phase);
  }
  return out;
}

inline std::vector<float> to_float(const std::vector<double>& v) { return {v.begin(), v.end()}; }

inline std::uint8_t quantise(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// u8 IQ of a unit-modulus carrier of `amplitude` codes whose phase advances
// by step(k) from sample k-1 to sample k; `samples` IQ pairs in all.
inline std::vector<std::uint8_t> fm_iq(std::size_t samples, const std::function<double(std::size_t)>& step,
                                       double amplitude = 127.0) {
  std::vector<std::uint8_t> iq(2 * samples);
  double phase = 0.0;
  for (std::size_t k = 0; k < samples; ++k) {
    if (k > 0) phase += step(k);
    iq[2 * k] = quantise(127.5 + amplitude * std::cos(phase));
    iq[2 * k + 1] = quantise(127.5 + amplitude * std::sin(phase));
  }
  return iq;
}

// FM whose discriminator output, averaged in blocks of ten input samples,
// reproduces `per_output` (radians per input sample, one value per block).
inline std::vector<std::uint8_t> fm_iq_from_output(std::size_t samples, const std::vector<double>& per_output,
                                                   double amplitude = 127.0) {
  return fm_iq(samples, [&](std::size_t k) {
    const std::size_t j = (k - 1) / 10;
    return j < per_output.size() ? per_output[j] : 0.0;
  }, amplitude);
}

// Complex white Gaussian noise around mid-scale, sigma in codes.
inline std::vector<std::uint8_t> noise_iq(std::size_t bytes, std::uint32_t seed, double sigma = 20.0) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> iq(bytes);
  for (std::size_t i = 0; i < bytes; i += 2) {
    // Box-Muller on the generator's raw output keeps the sequence the same
    // on every standard library.
    const double u1 = (static_cast<double>(gen()) + 1.0) / 4294967296.0;
    const double u2 = static_cast<double>(gen()) / 4294967296.0;
    const double r = std::sqrt(-2.0 * std::log(u1)) * sigma;
    iq[i] = quantise(127.5 + r * std::cos(2.0 * std::numbers::pi * u2));
    if (i + 1 < bytes) iq[i + 1] = quantise(127.5 + r * std::sin(2.0 * std::numbers::pi * u2));
  }
  return iq;
}

// White Gaussian values (standard deviation sigma) as a demodulated stand-in.
inline std::vector<float> noise_values(std::size_t count, std::uint32_t seed, double sigma = 1.0) {
  std::mt19937 gen(seed);
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double u1 = (static_cast<double>(gen()) + 1.0) / 4294967296.0;
    const double u2 = static_cast<double>(gen()) / 4294967296.0;
    out[i] = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * sigma * std::cos(2.0 * std::numbers::pi * u2));
  }
  return out;
}

}  // namespace zilvane::test::fm
