/*
 * Tests the RDS decoder stage by stage and then as a whole. The early tests feed hand-made lists
 * to callsign lookup, averaging, decimation, differential decoding, block search, PI confirmation
 * and group parsing. The later ones build a station's bits, modulate them onto a subcarrier and
 * pass the samples to decode_rds, finally by way of an FM capture and demodulate_fm. Timing
 * matters throughout: blocks are 26 bits, groups 104, and most synthetic signals run at the
 * decoder's own bit clock instead of the true RDS rate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "sdr/fm_demod.hpp"
#include "sdr/rds.hpp"
#include "support/fm_signals.hpp"

namespace zilvane::sdr {
namespace {

namespace sig = test::fm;
using Bits = std::vector<std::uint8_t>;
using K = RdsBlockKind;

// 0x93ED is 37869. Less the W base 21672 this leaves 16197, which is 23·676 + 24·26 + 25, giving
// the letters X, Y and Z.
constexpr std::uint16_t kPi = 0x93ED;  // call letters WXYZ
constexpr std::uint8_t kPty = 10;

TEST(Rds, PiToCallsign) {
  struct Case {
    std::uint16_t pi;
    std::optional<std::string> call;
  };
  // K codes start at 4096 and W codes at 21672, each range holding 26³ = 17576 calls. 39248 is
  // 21672 + 17576, so it starts again at WAAA; 40959 lies 1711 further, which is 2·676 + 13·26 +
  // 21, or CNV.
  const Case cases[] = {
      {0, std::nullopt},      {4095, std::nullopt}, {4096, "KAAA"},  {21671, "KZZZ"},
      {21672, "WAAA"},        {kPi, "WXYZ"},        {39247, "WZZZ"},
      // The W range runs past the last four-letter code and wraps round.
      {39248, "WAAA"},        {40959, "WCNV"},      {40960, std::nullopt}, {65535, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pi_to_callsign(c.pi), c.call) << c.pi;
}

TEST(Rds, ListStages) {
  const std::vector<float> seven = {1, 2, 3, 4, 5, 6, 10};
  struct Case {
    std::string name;
    std::vector<float> got;
    std::vector<float> want;
  };
  // Averaging divides a short last block by its own length: for k=3 the lone 10 stays 10 instead
  // of becoming 10/3. Decimation keeps the first value of each run, so k=3 takes indices 0, 3 and
  // 6. Results are compared as exact floats.
  const Case cases[] = {
      {"average k=0 leaves values", block_average(seven, 0), seven},
      {"average k=1 leaves values", block_average(seven, 1), seven},
      {"average k=3: short last block over its own count", block_average(seven, 3), {2, 5, 10}},
      {"average k=2", block_average(seven, 2), {1.5f, 3.5f, 5.5f, 10}},
      {"average k larger than input", block_average(seven, 100), {31.0f / 7}},
      {"average of nothing", block_average({}, 4), {}},
      {"decimate k=1", decimate(seven, 1), seven},
      {"decimate k=3", decimate(seven, 3), {1, 4, 10}},
      {"decimate k=2", decimate(seven, 2), {1, 3, 5, 10}},
      {"decimate k=0 counts as 1", decimate(seven, 0), seven},
      {"decimate nothing", decimate({}, 2), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  struct BitCase {
    Bits in, out;
  };
  // Each output bit is the input bit XOR the one before it, with 0 assumed before the first. So
  // 1,1,0,1,0,0 gives 1,0,1,1,1,0, and a single bit passes unchanged.
  const BitCase bit_cases[] = {
      {{}, {}}, {{1}, {1}}, {{0}, {0}}, {{1, 1, 0, 1, 0, 0}, {1, 0, 1, 1, 1, 0}},
  };
  for (const auto& c : bit_cases) EXPECT_EQ(differential_decode(c.in), c.out);

  // Decoding undoes the transmitter's coding, whatever the bits.
  Bits data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<std::uint8_t>((i * 7 + i / 3) % 3 == 0));
  EXPECT_EQ(differential_decode(sig::differential_encode(data)), data);
}

Bits block_bits(std::uint16_t info, std::uint16_t offset) {
  Bits b;
  sig::append_block(b, info, offset);
  return b;
}

Bits concat(std::initializer_list<Bits> parts) {
  Bits out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Rds, FindBlocks) {
  const Bits a = block_bits(0x1234, sig::kOffsetA);
  Bits flipped = a;
  // One wrong bit must make the block vanish from the results: the search reports exact matches
  // and does not correct errors.
  flipped[5] ^= 1;
  Bits group;
  sig::append_group_0a(group, kPi, kPty, 2, 'N', 'E');
  const Bits filler = {1, 0, 1, 1, 0, 0, 1};
  struct Case {
    std::string name;
    Bits bits;
    std::vector<RdsBlock> want;
  };
  // Each expected entry holds the 16 information bits, the block kind and the index of the block's
  // first bit. Seven filler bits therefore give position 7, and a group's blocks sit at 0, 26, 52
  // and 78. In the group case block B is 10·32 + 2 = 0x142, and 0x4E45 is the characters N and E.
  const Case cases[] = {
      {"25 bits hold no window", Bits(a.begin(), a.end() - 1), {}},
      {"26 zero bits: syndrome 0 is no offset word", Bits(26, 0), {}},
      {"A", a, {{0x1234, K::A, 0}}},
      {"B", block_bits(0xBEEF, sig::kOffsetB), {{0xBEEF, K::B, 0}}},
      {"C", block_bits(0x0001, sig::kOffsetC), {{0x0001, K::C, 0}}},
      {"C prime", block_bits(0x8000, sig::kOffsetCPrime), {{0x8000, K::CPrime, 0}}},
      {"D", block_bits(0xFFFF, sig::kOffsetD), {{0xFFFF, K::D, 0}}},
      {"zero information bits, check word alone", block_bits(0, sig::kOffsetD), {{0, K::D, 0}}},
      {"one flipped bit", flipped, {}},
      {"block after filler bits", concat({filler, a, Bits{0, 1, 1}}), {{0x1234, K::A, 7}}},
      {"a whole group in order",
       group,
       {{kPi, K::A, 0}, {static_cast<std::uint16_t>((kPty << 5) | 2), K::B, 26}, {0xE0CD, K::C, 52}, {0x4E45, K::D, 78}}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_rds_blocks(c.bits), c.want) << c.name;

  // The syndrome of a received block is its offset word.
  for (std::uint16_t offset : {sig::kOffsetA, sig::kOffsetB, sig::kOffsetC, sig::kOffsetCPrime, sig::kOffsetD}) {
    EXPECT_EQ(rds_syndrome(block_bits(0x5A5A, offset)), offset);
  }
}

TEST(Rds, ConfirmedPiCode) {
  struct Case {
    std::string name;
    std::vector<RdsBlock> blocks;
    std::optional<std::uint16_t> pi;
  };
  // An A block alone proves little, so its PI needs support: a B block exactly 26 bits later (3
  // and 29, not 30), or the same PI again clear of the first window. Starts at 10 and 114 count;
  // starts at 10 and 30 share bits and do not. A confirmed PI wins over an earlier unconfirmed
  // one.
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"lone A: a chance match", {{0x1111, K::A, 3}}, std::nullopt},
      {"A then B 26 bits later", {{0x1111, K::A, 3}, {0x0400, K::B, 29}}, 0x1111},
      {"B one bit late", {{0x1111, K::A, 3}, {0x0400, K::B, 30}}, std::nullopt},
      {"B before A", {{0x0400, K::B, 0}, {0x1111, K::A, 26}}, std::nullopt},
      {"C after A", {{0x1111, K::A, 3}, {0x0400, K::C, 29}}, std::nullopt},
      {"same PI a group later", {{0x2222, K::A, 10}, {0x2222, K::A, 114}}, 0x2222},
      {"same PI in overlapping windows", {{0x2222, K::A, 10}, {0x2222, K::A, 30}}, std::nullopt},
      {"two different lone PIs", {{0x2222, K::A, 10}, {0x3333, K::A, 114}}, std::nullopt},
      {"lone A first, confirmed A later",
       {{0x1111, K::A, 0}, {0x2222, K::A, 40}, {0x0400, K::B, 66}}, 0x2222},
      {"two confirmed: the first in bit order",
       {{0x1111, K::A, 0}, {0x0400, K::B, 26}, {0x2222, K::A, 104}, {0x0400, K::B, 130}}, 0x1111},
      {"B blocks alone", {{0x0400, K::B, 0}, {0x0401, K::B, 104}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(confirmed_pi_code(c.blocks), c.pi) << c.name;
}

// Blocks of one group as the search reports them: A, B, C, D 26 bits apart.
std::vector<RdsBlock> group_blocks(std::size_t at, std::uint16_t b_value, std::uint16_t d_value) {
  // The group spans 104 bits, which is why callers place successive groups at 0, 104, 208 and 312.
  // The C value is the same in every group and plays no part in the expected results.
  return {{kPi, K::A, at}, {b_value, K::B, at + 26}, {0xE0CD, K::C, at + 52}, {d_value, K::D, at + 78}};
}

// PTY sits above the low five bits and the PS segment number in the lowest two. The group type
// bits stay zero, meaning group 0A; callers OR in 0x0800 for 0B or 0x2000 for radiotext.
std::uint16_t ps_b(unsigned segment, std::uint8_t pty = kPty) {
  return static_cast<std::uint16_t>((pty << 5) | segment);
}

// Going through uint8_t first keeps a negative char from sign-extending over the other byte. 'A'
// and 'B' give 0x4142.
std::uint16_t chars(char a, char b) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(a) << 8) | static_cast<std::uint8_t>(b));
}

std::vector<RdsBlock> groups(std::initializer_list<std::vector<RdsBlock>> parts) {
  std::vector<RdsBlock> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Rds, ParseGroups) {
  struct Case {
    std::string name;
    std::vector<RdsBlock> blocks;
    std::optional<std::uint8_t> pty;
    std::optional<std::string> ps;
  };
  // Segment n fills characters 2n and 2n+1 of an eight-space name, so segments 0 and 3 alone give
  // AB, four spaces, GH. Trailing spaces are then cut, and a name with nothing left counts as
  // absent. An unprintable byte leaves its own position alone: in 0xC941 the first byte is ignored
  // and the A lands at index 3. The D block must start exactly 52 bits after its B block, so 26
  // pairs with 78 and not with 79.
  const Case cases[] = {
      {"no B block", {{kPi, K::A, 0}, {chars('A', 'B'), K::D, 78}}, std::nullopt, std::nullopt},
      {"all four segments",
       groups({group_blocks(0, ps_b(0), chars('Z', 'I')), group_blocks(104, ps_b(1), chars('L', 'V')),
               group_blocks(208, ps_b(2), chars('A', 'N')), group_blocks(312, ps_b(3), chars('E', '1'))}),
       kPty, "ZILVANE1"},
      {"segments 0 and 3: a gap of spaces",
       groups({group_blocks(0, ps_b(0), chars('A', 'B')), group_blocks(104, ps_b(3), chars('G', 'H'))}),
       kPty, "AB    GH"},
      {"segment 0 only: trailing spaces go", group_blocks(0, ps_b(0), chars('A', 'B')), kPty, "AB"},
      {"leading spaces stay",
       groups({group_blocks(0, ps_b(0), chars(' ', ' ')), group_blocks(104, ps_b(1), chars('F', 'M'))}),
       kPty, "  FM"},
      {"spaces only", group_blocks(0, ps_b(0), chars(' ', ' ')), kPty, std::nullopt},
      {"PTY from the first B block",
       groups({group_blocks(0, ps_b(0, 3), chars('A', 'B')), group_blocks(104, ps_b(1, 9), chars('C', 'D'))}),
       3, "ABCD"},
      {"later segment overwrites",
       groups({group_blocks(0, ps_b(0), chars('A', 'B')), group_blocks(104, ps_b(0), chars('X', 'Y'))}),
       kPty, "XY"},
      {"unprintable codes keep what was there",
       groups({group_blocks(0, ps_b(0), chars('A', 'B')), group_blocks(104, ps_b(0), chars('\x7F', '\x1F'))}),
       kPty, "AB"},
      {"unprintable first, printable second",
       group_blocks(0, ps_b(1), static_cast<std::uint16_t>(0xC941)), kPty, "   A"},
      {"group 0B carries PS too", group_blocks(0, static_cast<std::uint16_t>(0x0800 | ps_b(2)), chars('O', 'K')),
       kPty, "    OK"},
      {"radiotext group: its D block is no PS",
       groups({group_blocks(0, ps_b(0), chars('A', 'B')),
               group_blocks(104, static_cast<std::uint16_t>(0x2000 | ps_b(0)), chars('X', 'Y'))}),
       kPty, "AB"},
      {"D block not two blocks after B",
       {{kPi, K::A, 0}, {ps_b(0), K::B, 26}, {chars('A', 'B'), K::D, 79}}, kPty, std::nullopt},
      {"C block where the D block belongs",
       {{kPi, K::A, 0}, {ps_b(0), K::B, 26}, {chars('A', 'B'), K::C, 78}}, kPty, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [pty, ps] = parse_rds_groups(c.blocks);
    EXPECT_EQ(pty, c.pty);
    EXPECT_EQ(ps, c.ps);
  }
}

// A stream of groups: the whole PS twice with radiotext between.
Bits station_bits() {
  // The name is sent twice so that a stream cut inside the first group, which loses the first two
  // letters there, can still complete it from the second pass. The radiotext ABCD must not leak
  // into the name.
  Bits bits = sig::ps_cycle(kPi, kPty, "ZILVANE1");
  sig::append_group_2a(bits, kPi, kPty, 0, "ABCD");
  const Bits again = sig::ps_cycle(kPi, kPty, "ZILVANE1");
  bits.insert(bits.end(), again.begin(), again.end());
  sig::append_group_2a(bits, kPi, kPty, 0, "ABCD");
  return bits;
}

const RdsInfo kStation{kPi, "WXYZ", kPty, "ZILVANE1"};

TEST(Rds, DecodesSubcarrierAtTheDecodersBitClock) {
  // The decoder takes one value every D averaged values of w inputs; a
  // stream whose bit period is exactly w·D inputs is read bit for bit.
  struct Case {
    std::string name;
    std::uint32_t rate;
    double samples_per_bit;
    sig::Subcarrier sc;
    std::size_t skip_bits = 0;
    bool with_audio = false;
  };
  // At 102,400 values a second, 84 per bit is about 1,219 bits a second, slightly faster than real
  // RDS; it is 42·2, the step the decoder really takes. A phase of pi inverts every transmitted
  // bit, which differential coding survives because it carries data in the changes between
  // neighbours.
  const Case cases[] = {
      {"102,400/s: w 42, D 2", 102400, 84, {}},
      {"inverted subcarrier", 102400, 84, {0.05, std::numbers::pi, 84}},
      {"phase off by 60 degrees", 102400, 84, {0.05, std::numbers::pi / 3, 84}},
      {"stream starts mid-group", 102400, 84, {}, 40},
      {"with stereo pilot and audio", 102400, 84, {}, 0, true},
      {"204,800/s: w 85, D 2", 204800, 170, {}},
      {"24,000/s: w 10, D 2", 24000, 20, {}},
      {"4,700/s: no averaging, D 3", 4700, 3, {}},
      {"3,000/s: no averaging, D 2", 3000, 2, {}},
      {"2,375/s: w 0, D 2", 2375, 2, {}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // This overwrites whatever the case's Subcarrier held, so cases that give {} still run at
    // their own bit length. The loop takes each case by value to allow it.
    c.sc.samples_per_bit = c.samples_per_bit;
    Bits bits = station_bits();
    // Bits are dropped before differential encoding, so the encoder starts at the first bit kept
    // and the cut costs only the group it falls in.
    bits.erase(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(c.skip_bits));
    std::vector<double> x = sig::rds_subcarrier(sig::differential_encode(bits), c.rate, c.sc);
    if (c.with_audio) {
      for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n) / c.rate;
        x[n] += 0.06 * std::cos(2 * std::numbers::pi * 19000 * t) + 0.3 * std::sin(2 * std::numbers::pi * 1000 * t);
      }
    }
    const auto info = decode_rds(sig::to_float(x), c.rate);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, kStation);
  }
}

TEST(Rds, NeedsSamplesRateAndAHundredBits) {
  const std::vector<double> x = sig::rds_subcarrier(sig::differential_encode(station_bits()), 204800,
                                                    {0.05, 0.0, 170});
  // Copies the first n values, converting them to float. n must not exceed the size of x.
  auto head = [&](std::size_t n) { return std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)); };
  struct Case {
    std::string name;
    std::vector<float> s;
    std::uint32_t rate;
    std::optional<RdsInfo> want;
  };
  // For 13,108 values, averaging by 85 gives 155 blocks, the last one short, and keeping every
  // second leaves 78 bits. At 100 bits the A and B blocks (bits 0 to 51) are whole, but the D
  // block would run to bit 103, so the name is missing.
  const Case cases[] = {
      {"no samples", {}, 102400, std::nullopt},
      {"rate 0", sig::to_float(x), 0, std::nullopt},
      // A scan capture at 2,048,000 S/s: 13,108 values give 78 bits.
      {"13,108 values at 204,800/s", head(13108), 204800, std::nullopt},
      // At the decoder's own bit clock, 99 bits are refused although they
      // hold an A block and its B block; 100 bits give the PI and PTY (the
      // group's D block is not complete yet).
      {"99 bits", head(99 * 170), 204800, std::nullopt},
      {"100 bits", head(100 * 170), 204800, RdsInfo{kPi, "WXYZ", kPty, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_rds(c.s, c.rate), c.want) << c.name;
}

TEST(Rds, TrueBitRateSlipsButRepeatedPiIsFound) {
  // At the real 1,187.5 bit/s the decoder's fixed clock slips a bit every
  // few dozen bits; a PI repeated in group after group still shows twice.
  const std::uint32_t rate = 102400;
  Bits bits;
  for (int i = 0; i < 8; ++i) {
    const Bits cycle = sig::ps_cycle(kPi, kPty, "ZILVANE1");
    bits.insert(bits.end(), cycle.begin(), cycle.end());
  }
  // A bit lasts 102400 / 1187.5 = 86.2 values here, while the decoder steps 84. It falls behind by
  // 2.2 values a bit and reads one bit twice about every 39 bits. A 26-bit block often survives
  // that; an A and B pair spanning 52 bits does not.
  const auto x = sig::rds_subcarrier(sig::differential_encode(bits), rate, {0.05, 0.0, rate / 1187.5});
  const auto info = decode_rds(sig::to_float(x), rate);
  ASSERT_TRUE(info);
  // PTY and the name are not checked, because the slips can break the spacing they depend on.
  EXPECT_EQ(info->pi_code, kPi);
  EXPECT_EQ(info->callsign, "WXYZ");
}

TEST(Rds, NoiseGivesNothing) {
  int decoded = 0;
  // Fixed seeds keep the run repeatable. Each 13,108-value input gives 157 bits, above the 100-bit
  // minimum, so the noise really reaches the block search and is not turned away for its length.
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    if (decode_rds(sig::noise_values(13108, seed), 102400)) ++decoded;
  }
  // A second of noise: about 2,400 bits with a few chance A blocks each.
  for (std::uint32_t seed = 1000; seed < 1040; ++seed) {
    if (decode_rds(sig::noise_values(102400, seed), 102400)) ++decoded;
  }
  EXPECT_EQ(decoded, 0);
}

// An FM capture whose discriminator output carries the RDS subcarrier at
// the decoder's bit clock, a stereo pilot and a tone.
std::vector<std::uint8_t> station_capture(std::uint32_t sample_rate, double samples_per_bit) {
  // The demodulator puts out one value for every ten input samples, so the subcarrier is built at
  // a tenth of the capture rate. 131,072 samples yield 13,108 values, the last from a short run.
  const std::uint32_t out_rate = sample_rate / 10;
  std::vector<double> x = sig::rds_subcarrier(sig::differential_encode(station_bits()), out_rate,
                                              {0.03, 0.0, samples_per_bit}, 13108);
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n) / out_rate;
    x[n] += 0.02 * std::cos(2 * std::numbers::pi * 19000 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1000 * t);
  }
  return sig::fm_iq_from_output(131072, x);
}

TEST(Rds, ScanCaptureThroughTheDemodulator) {
  // At 1,024,000 S/s one capture holds 157 bits: one whole group and the
  // next group's A and B blocks.
  const auto fast = demodulate_fm(station_capture(1'024'000, 84));
  ASSERT_TRUE(fast);
  const auto info = decode_rds(fast->samples, 102400);
  ASSERT_TRUE(info);
  // Of the 157 bits, the first group takes 104 and the remaining 53 just hold the next A and B
  // blocks (52 bits). Only segment 0 has its D block, so the name stops at ZI.
  EXPECT_EQ(*info, (RdsInfo{kPi, "WXYZ", kPty, "ZI"}));

  // At 2,048,000 S/s the same capture is too short for the decoder.
  const auto slow = demodulate_fm(station_capture(2'048'000, 170));
  ASSERT_TRUE(slow);
  EXPECT_FALSE(decode_rds(slow->samples, 204800));

  // Noise captures through the same chain.
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    const auto noise = demodulate_fm(sig::noise_iq(262144, seed));
    ASSERT_TRUE(noise);
    EXPECT_FALSE(decode_rds(noise->samples, 102400)) << seed;
  }
}

}  // namespace
}  // namespace zilvane::sdr
