// The dongle's IQ bytes as complex samples.
//
// A capture is interleaved unsigned 8-bit pairs, I first. Each byte b maps to
// (b - 127.5) / 127.5 in 32-bit floats; a trailing odd byte is ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zilvane::sdr {

inline float iq_byte_to_float(std::uint8_t b) {
  return (static_cast<float>(b) - 127.5f) / 127.5f;
}

// Number of complex samples in a capture of `bytes` bytes.
inline std::size_t iq_sample_count(std::size_t bytes) { return bytes / 2; }

// iq_byte_to_float of every code, made once.
const std::array<float, 256>& iq_unit_table();

// Writes iq_byte_to_float(bytes[i]) to out[i] for every byte, I and Q
// alike, so complex samples come out interleaved as they went in. `out`
// holds at least bytes.size() floats.
void iq_convert(std::span<const std::uint8_t> bytes, float* out);

// Sum of (2b - 255)² over the bytes: 255² times the sum of I² + Q², exact.
std::uint64_t iq_scaled_energy(std::span<const std::uint8_t> bytes);

// Mean of I² + Q² over the capture, exactly summed and rounded once to a
// double; 0 for a capture without a whole sample.
double iq_mean_power(std::span<const std::uint8_t> bytes);

}  // namespace zilvane::sdr
