// RDS decoding of a demodulated FM signal: mix down from the 57 kHz
// subcarrier, average, decide one bit per bit period, undo the differential
// coding, find 26-bit blocks by their check words and read PI, PTY and PS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zilvane::sdr {

// The five offset words that tell the block kinds apart.
enum class RdsBlockKind : std::uint16_t {
  A = 0x0FC,
  B = 0x198,
  C = 0x168,
  CPrime = 0x350,
  D = 0x1B4,
};

struct RdsBlock {
  // The 16 information bits, the first received bit as the most significant.
  std::uint16_t value = 0;
  RdsBlockKind kind = RdsBlockKind::A;
  // Index of the block's first bit in the searched bit sequence.
  std::size_t position = 0;

  friend bool operator==(const RdsBlock&, const RdsBlock&) = default;
};

struct RdsInfo {
  std::uint16_t pi_code = 0;
  std::optional<std::string> callsign;
  std::optional<std::uint8_t> program_type;
  std::optional<std::string> program_service;

  friend bool operator==(const RdsInfo&, const RdsInfo&) = default;
};

// Nothing when no programme identification is found. `rate` is the rate of
// `samples` in values per second.
std::optional<RdsInfo> decode_rds(std::span<const float> samples, std::uint32_t rate);

// Means of consecutive blocks of k values; a shorter last block is averaged
// over its own count. k of 0 or 1 returns the values unchanged.
std::vector<float> block_average(std::span<const float> values, std::size_t k);

// The values at positions 0, k, 2k, ... (k of 0 counts as 1).
std::vector<float> decimate(std::span<const float> values, std::size_t k);

// out[0] = in[0], out[i] = in[i] XOR in[i-1]; bits are 0 or 1, one per byte.
std::vector<std::uint8_t> differential_decode(std::span<const std::uint8_t> bits);

// The remainder of 26 bits (first bit highest) modulo the RDS generator
// polynomial; a block's syndrome equals its offset word.
std::uint16_t rds_syndrome(std::span<const std::uint8_t> bits26);

// Every 26-bit window whose syndrome is an offset word, in order of start
// position; windows may overlap.
std::vector<RdsBlock> find_rds_blocks(std::span<const std::uint8_t> bits);

// The two functions below take blocks in order of position, as
// find_rds_blocks returns them.

// The programme identification, taken from the first A block that is
// confirmed: followed 26 bits later by a B block, or carrying a value that
// another A block (not overlapping it) repeats. One lone A block is too
// often a chance match in noise.
std::optional<std::uint16_t> confirmed_pi_code(std::span<const RdsBlock> blocks);

// (programme type, programme service name). PTY comes from the first B
// block; PS characters from the D block of each type-0 group.
std::pair<std::optional<std::uint8_t>, std::optional<std::string>> parse_rds_groups(
    std::span<const RdsBlock> blocks);

// North American call letters for a PI code, when it lies in the K or W range.
std::optional<std::string> pi_to_callsign(std::uint16_t pi);

}  // namespace zilvane::sdr
