// Signals for scenes of the simulated dongle and for scanner tests: FM
// stations with or without RDS as one capture's worth of u8 IQ, the ATSC
// fixture moved off the tuned frequency, and a scene file writer.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>

// Relative, so that the benchmarks can use these makers too.
#include "fm_signals.hpp"

namespace zilvane::test::scene {

// IQ pairs in one scan capture (262,144 bytes).
inline constexpr std::size_t kCapturePairs = 131072;

struct Station {
  std::optional<std::uint16_t> pi;  // RDS off when absent
  std::uint8_t pty = 0;
  double amplitude = 60.0;  // carrier, in ADC codes
};

// One capture of an FM station sampled at `rate` (the dongle's rate): a
// 1 kHz tone and the 19 kHz pilot, and, with a PI, RDS groups keyed at the
// bit clock of a receiver that averages the discriminator in blocks of ten
// and then about 2,400 values per second. The RDS stream starts at the
// first sample with the subcarrier at phase 0.
inline std::vector<std::uint8_t> fm_station(const Station& st, std::uint32_t rate,
                                            std::size_t pairs = kCapturePairs) {
  const double out_rate = rate / 10.0;
  const std::size_t values = pairs / 10 + 1;
  std::vector<double> x(values, 0.0);
  for (std::size_t n = 0; n < values; ++n) {
    const double t = static_cast<double>(n) / out_rate;
    x[n] = 0.35 * std::sin(2 * std::numbers::pi * 1000 * t) + 0.02 * std::cos(2 * std::numbers::pi * 19000 * t);
  }
  if (st.pi) {
    const std::size_t w = static_cast<std::size_t>(out_rate) / 2400;
    const auto per_bit = static_cast<std::size_t>(std::floor(out_rate / static_cast<double>(w) / 1187.5));
    std::vector<std::uint8_t> bits;
    while (bits.size() * w * per_bit < values + 104 * w * per_bit) {
      auto cycle = fm::ps_cycle(*st.pi, st.pty, "ZILVANE1");
      bits.insert(bits.end(), cycle.begin(), cycle.end());
    }
    const auto sub = fm::rds_subcarrier(fm::differential_encode(bits), out_rate,
                                        {0.02, 0.0, static_cast<double>(w * per_bit)}, values);
    for (std::size_t n = 0; n < values; ++n) x[n] += sub[n];
  }
  return fm::fm_iq_from_output(pairs, x, st.amplitude);
}

// The interleaved IQ multiplied by j^n: the whole spectrum moves up by a
// quarter of the sample rate, exactly.
inline std::vector<std::uint8_t> shift_quarter_rate(const std::vector<std::uint8_t>& iq) {
  std::vector<std::uint8_t> out(iq.size());
  for (std::size_t k = 0; k + 1 < iq.size(); k += 2) {
    const std::uint8_t i = iq[k], q = iq[k + 1];
    const auto neg = [](std::uint8_t b) { return static_cast<std::uint8_t>(255 - b); };
    switch ((k / 2) % 4) {
      case 0: out[k] = i; out[k + 1] = q; break;
      case 1: out[k] = neg(q); out[k + 1] = i; break;
      case 2: out[k] = neg(i); out[k + 1] = neg(q); break;
      default: out[k] = q; out[k + 1] = neg(i); break;
    }
  }
  return out;
}

// A file under daemon/tests/data; empty when it cannot be read.
inline std::vector<std::uint8_t> data_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZILVANE_TEST_DATA_DIR) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The GNU Radio ATSC capture of channel 14: its pilot at the centre.
inline std::vector<std::uint8_t> atsc_ch14() { return data_file("dtv/atsc_ch14_gnuradio.iq"); }

// A recorded LTE downlink (cell group nid2 0), one capture long.
inline std::vector<std::uint8_t> lte_cell_796() { return data_file("lte/f796_s1.92_nid2_0.iq"); }

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zilvane::test::scene
