/*
 * Turns demodulated samples into station data through a chain of passes, each reading the list
 * that the pass before it filled. The passes that fill a caller's vector let decode_rds reuse one
 * set of buffers per thread, while the public versions wrap them and return a fresh vector. Block
 * search records matches in rising bit position, and the PI and group parsers rely on that order
 * to look up a block at a fixed distance by binary search. Without a confirmed PI code nothing is
 * reported, even if blocks were found.
 */
#include "sdr/rds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace zilvane::sdr {
namespace {

constexpr std::size_t kBlockBits = 26;
constexpr std::size_t kMinBits = 100;
constexpr std::uint16_t kGenerator = 0x5B9;  // x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
// 2π × 57,000: the subcarrier in radians per second.
constexpr float kSubcarrierRadPerSec = 358141.56f;
constexpr std::uint32_t kAveragedRate = 2400;  // about two values per bit
constexpr float kBitRate = 1187.5f;

constexpr std::array<RdsBlockKind, 5> kKinds = {
    RdsBlockKind::A, RdsBlockKind::B, RdsBlockKind::C, RdsBlockKind::CPrime, RdsBlockKind::D};

bool printable(unsigned c) { return c >= 0x20 && c <= 0x7E; }

// Gives the block only if both position and kind match, otherwise null. The pointer leads into the
// caller's span and lives no longer than that storage.
const RdsBlock* block_at(std::span<const RdsBlock> blocks, std::size_t position, RdsBlockKind kind) {
  // Blocks are ordered by position and a position holds at most one block.
  auto it = std::lower_bound(blocks.begin(), blocks.end(), position,
                             [](const RdsBlock& b, std::size_t p) { return b.position < p; });
  if (it != blocks.end() && it->position == position && it->kind == kind) return &*it;
  return nullptr;
}

}  // namespace

// `values` must not view `out`, which is cleared before anything is read.
static void block_average_into(std::span<const float> values, std::size_t k, std::vector<float>& out) {
  out.clear();
  // Besides saving work, this keeps a k of 0 out of the loop below, whose start would never
  // advance.
  if (k <= 1) {
    out.assign(values.begin(), values.end());
    return;
  }
  for (std::size_t start = 0; start < values.size(); start += k) {
    // The last block may be short: 10 values with k = 4 give blocks of 4, 4 and 2, each divided by
    // its own count.
    const std::size_t n = std::min(k, values.size() - start);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += values[start + i];
    out.push_back(sum / static_cast<float>(n));
  }
}

std::vector<float> block_average(std::span<const float> values, std::size_t k) {
  std::vector<float> out;
  block_average_into(values, k, out);
  return out;
}

static void decimate_into(std::span<const float> values, std::size_t k, std::vector<float>& out) {
  if (k == 0) k = 1;
  out.clear();
  for (std::size_t i = 0; i < values.size(); i += k) out.push_back(values[i]);
}

std::vector<float> decimate(std::span<const float> values, std::size_t k) {
  std::vector<float> out;
  decimate_into(values, k, out);
  return out;
}

// Input and output must be separate lists, since each step needs the undecoded previous bit.
// Because only changes between neighbours count, a stream with every bit inverted decodes the same
// except for its first bit.
static void differential_decode_into(std::span<const std::uint8_t> bits, std::vector<std::uint8_t>& out) {
  out.resize(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) {
    out[i] = i == 0 ? bits[0] : static_cast<std::uint8_t>(bits[i] ^ bits[i - 1]);
  }
}

std::vector<std::uint8_t> differential_decode(std::span<const std::uint8_t> bits) {
  std::vector<std::uint8_t> out;
  differential_decode_into(bits, out);
  return out;
}

std::uint16_t rds_syndrome(std::span<const std::uint8_t> bits26) {
  std::uint16_t r = 0;
  for (std::uint8_t bit : bits26) {
    r = static_cast<std::uint16_t>((r << 1) | (bit & 1u));
    // Polynomial long division, one bit at a time: once bit 10 is set, the XOR clears it again, so
    // the remainder stays within 10 bits.
    if (r & 0x400u) r ^= kGenerator;
  }
  return r;
}

static void find_rds_blocks_into(std::span<const std::uint8_t> bits, std::vector<RdsBlock>& blocks) {
  blocks.clear();
  if (bits.size() < kBlockBits) return;
  // The block boundary is unknown, so a window is tried at every bit. 27 bits, for example, give
  // two windows, at 0 and 1.
  for (std::size_t j = 0; j + kBlockBits <= bits.size(); ++j) {
    const std::uint16_t syndrome = rds_syndrome(bits.subspan(j, kBlockBits));
    for (RdsBlockKind kind : kKinds) {
      if (syndrome != static_cast<std::uint16_t>(kind)) continue;
      std::uint16_t value = 0;
      // The first 16 bits of the window are the information word; the other 10 are check bits and
      // are used only for the syndrome.
      for (std::size_t b = 0; b < 16; ++b) value = static_cast<std::uint16_t>((value << 1) | (bits[j + b] & 1u));
      blocks.push_back({value, kind, j});
      break;
    }
  }
}

std::vector<RdsBlock> find_rds_blocks(std::span<const std::uint8_t> bits) {
  std::vector<RdsBlock> blocks;
  find_rds_blocks_into(bits, blocks);
  return blocks;
}

std::optional<std::uint16_t> confirmed_pi_code(std::span<const RdsBlock> blocks) {
  for (const RdsBlock& a : blocks) {
    if (a.kind != RdsBlockKind::A) continue;
    if (block_at(blocks, a.position + kBlockBits, RdsBlockKind::B)) return a.value;
    // The same value again in a window that does not overlap this one.
    for (const RdsBlock& other : blocks) {
      if (other.kind != RdsBlockKind::A || other.value != a.value) continue;
      // The loop also meets `a` itself, but its gap of 0 fails the test below, so a block cannot
      // confirm itself.
      const std::size_t gap = other.position > a.position ? other.position - a.position : a.position - other.position;
      if (gap >= kBlockBits) return a.value;
    }
  }
  return std::nullopt;
}

std::pair<std::optional<std::uint8_t>, std::optional<std::string>> parse_rds_groups(
    std::span<const RdsBlock> blocks) {
  std::optional<std::uint8_t> program_type;
  std::array<std::optional<char>, 8> ps{};

  for (const RdsBlock& b : blocks) {
    if (b.kind != RdsBlockKind::B) continue;
    // Bits 5 to 9 hold the programme type. A value of 0x0549 gives 0x2A, masked to 10; its top
    // four bits are 0, so it is also read for name characters.
    if (!program_type) program_type = static_cast<std::uint8_t>((b.value >> 5) & 0x1F);
    // Only groups 0A and 0B carry the programme service name, two
    // characters per group in its D block (two blocks after B).
    if ((b.value >> 12) != 0) continue;
    const RdsBlock* d = block_at(blocks, b.position + 2 * kBlockBits, RdsBlockKind::D);
    if (!d) continue;
    // The low two bits select one of four character pairs: 0x0549 ends in 01, so its characters go
    // to places 2 and 3. Later groups overwrite earlier ones, but an unprintable character leaves
    // the place as it was.
    const std::size_t pos = 2u * (b.value & 3u);
    const unsigned first = d->value >> 8;
    const unsigned second = d->value & 0xFFu;
    if (printable(first)) ps[pos] = static_cast<char>(first);
    if (printable(second)) ps[pos + 1] = static_cast<char>(second);
  }

  std::optional<std::string> program_service;
  if (std::any_of(ps.begin(), ps.end(), [](const auto& c) { return c.has_value(); })) {
    std::string text;
    // Places not received become blanks so that the others keep their position. Trailing blanks
    // are then cut, and a name of blanks alone counts as none.
    for (const auto& c : ps) text.push_back(c.value_or(' '));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) program_service = std::move(text);
  }
  return {program_type, program_service};
}

std::optional<std::string> pi_to_callsign(std::uint16_t pi) {
  char first;
  unsigned c;
  // Within a range the offset is a three-digit base-26 number, A standing for 0. So 4096 gives
  // KAAA, and 21671, with offset 17575, gives KZZZ.
  if (pi >= 21672 && pi <= 40959) {
    first = 'W';
    c = pi - 21672u;
  } else if (pi >= 4096 && pi <= 21671) {
    first = 'K';
    c = pi - 4096u;
  } else {
    return std::nullopt;
  }
  std::string call(4, ' ');
  call[0] = first;
  call[1] = static_cast<char>('A' + (c / 676) % 26);
  call[2] = static_cast<char>('A' + (c / 26) % 26);
  call[3] = static_cast<char>('A' + c % 26);
  return call;
}

std::optional<RdsInfo> decode_rds(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty() || rate == 0) return std::nullopt;

  // One thread's working lists, kept between calls.
  struct Scratch {
    std::vector<float> mixed, averaged, decimated;
    std::vector<std::uint8_t> bits, decoded;
    std::vector<RdsBlock> blocks;
  };
  // The buffers keep their capacity between calls, so every stage has to clear or resize its list
  // before filling it.
  thread_local Scratch w;

  // Mix the 57 kHz subcarrier down to baseband.
  const float omega = kSubcarrierRadPerSec / static_cast<float>(rate);
  w.mixed.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    w.mixed[i] = samples[i] * std::cos(static_cast<float>(i) * omega);
  }

  // Low-pass by averaging down to about 2,400 values per second.
  const std::size_t k = rate / kAveragedRate;
  block_average_into(w.mixed, k, w.averaged);

  // One value per bit.
  const float averaged_rate = static_cast<float>(rate) / static_cast<float>(std::max<std::size_t>(k, 1));
  // At 240,000 samples per second k is 100 and the averaged rate 2,400; 2,400 / 1,187.5 is about
  // 2.02, so every second value is kept.
  const auto per_bit = static_cast<std::size_t>(std::floor(averaged_rate / kBitRate));
  if (per_bit >= 2) decimate_into(w.averaged, per_bit, w.decimated);
  const std::vector<float>& per_bit_values = per_bit >= 2 ? w.decimated : w.averaged;

  // Fewer than 100 bits cannot hold even four whole blocks of 26.
  if (per_bit_values.size() < kMinBits) return std::nullopt;
  w.bits.clear();
  for (float v : per_bit_values) w.bits.push_back(v >= 0.0f ? 1 : 0);  // NaN gives 0

  differential_decode_into(w.bits, w.decoded);
  find_rds_blocks_into(w.decoded, w.blocks);
  if (w.blocks.empty()) return std::nullopt;

  const std::optional<std::uint16_t> pi = confirmed_pi_code(w.blocks);
  if (!pi) return std::nullopt;

  RdsInfo info;
  info.pi_code = *pi;
  info.callsign = pi_to_callsign(*pi);
  std::tie(info.program_type, info.program_service) = parse_rds_groups(w.blocks);
  return info;
}

}  // namespace zilvane::sdr
