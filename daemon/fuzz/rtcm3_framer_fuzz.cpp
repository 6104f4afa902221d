// The RTCM3 framer and the de-chunker on arbitrary bytes, fed in pieces whose
// sizes come from the input: every frame that comes out is whole and carries
// a valid checksum, and no byte is both framed and dropped.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gnss/ntrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = (data[0] % 64) + 1;
  data += 1;
  size -= 1;

  zilvane::ntrip::Rtcm3Framer framer;
  std::size_t framed = 0;
  for (std::size_t i = 0; i < size; i += step) {
    const std::size_t n = size - i < step ? size - i : step;
    framer.push({data + i, n});
    while (auto f = framer.next()) {
      const auto& fr = *f;
      if (fr.size() < 6 || fr[0] != 0xD3) __builtin_trap();
      const std::size_t len = (static_cast<std::size_t>(fr[1] & 0x03) << 8) | fr[2];
      if (fr.size() != len + 6) __builtin_trap();
      const std::uint32_t want = (static_cast<std::uint32_t>(fr[len + 3]) << 16) |
                                 (static_cast<std::uint32_t>(fr[len + 4]) << 8) | fr[len + 5];
      if (zilvane::ntrip::crc24q({fr.data(), len + 3}) != want) __builtin_trap();
      framed += fr.size();
    }
  }
  if (framed + framer.dropped_bytes() + framer.buffered() != size) __builtin_trap();

  zilvane::ntrip::ChunkedDecoder dechunk;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < size; i += step) {
    const std::size_t n = size - i < step ? size - i : step;
    if (!dechunk.feed({data + i, n}, out)) break;
  }
  if (out.size() > size) __builtin_trap();
  return 0;
}
