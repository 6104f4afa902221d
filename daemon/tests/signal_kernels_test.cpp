// The vector kernels behind the detectors: the byte conversion and the
// capture energy against their scalar definitions, and every detector
// giving the same bits with the wide (AVX2) kernels as with the baseline
// ones, which is what a processor without AVX2 runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sdr/dtv.hpp"
#include "sdr/fm_demod.hpp"
#include "sdr/iq.hpp"
#include "sdr/lte.hpp"
#include "sdr/rds.hpp"
#include "sdr/simd.hpp"
#include "support/fm_signals.hpp"
#include "support/scene_signals.hpp"
#include "support/test_env.hpp"

namespace zilvane::sdr {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes load(const std::string& name) {
  const std::string raw = test::read_file(test::data_path(name));
  return {raw.begin(), raw.end()};
}

TEST(SignalKernels, ByteConversionAndEnergyMatchTheirDefinitions) {
  // Each possible byte value occurs once, so the row with length 256 checks the complete
  // conversion table. Longer inputs come from the noise.
  Bytes every_code(256);
  for (int b = 0; b < 256; ++b) every_code[b] = static_cast<std::uint8_t>(b);
  const Bytes noise = test::fm::noise_iq(4099, 5, 60.0);
  // Lengths around the vector widths, so that every tail path runs.
  for (std::size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 33u, 256u, 4099u}) {
    const Bytes& src = len <= 256 ? every_code : noise;
    const std::span<const std::uint8_t> bytes(src.data(), len);
    // One extra element holds a value the conversion is not expected to produce. If it has changed
    // afterwards, a kernel wrote a whole vector where only a tail was left.
    std::vector<float> out(len + 1, -7.0f);
    iq_convert(bytes, out.data());
    std::uint64_t energy = 0;
    for (std::size_t i = 0; i < len; ++i) {
      ASSERT_EQ(out[i], iq_byte_to_float(bytes[i])) << len << " @" << i;
      // The energy is summed in integers on the doubled scale, which avoids the half in the middle
      // of the byte range: byte 0 gives (-255) squared, 65025, and bytes 127 and 128 each give 1.
      // The comparison can thus be exact.
      energy += static_cast<std::uint64_t>((2 * bytes[i] - 255) * (2 * bytes[i] - 255));
    }
    EXPECT_EQ(out[len], -7.0f) << "wrote past the end, " << len;
    EXPECT_EQ(iq_scaled_energy(bytes), energy) << len;
  }
}

TEST(SignalKernels, WideAndBaselineKernelsGiveTheSameBits) {
  // The destructor switches the wide kernels back on, also when the run inside the scope throws,
  // so the next case's first run is not a baseline run by accident.
  struct ForceBaseline {
    explicit ForceBaseline(bool on) { simd::force_baseline(on); }
    ~ForceBaseline() { simd::force_baseline(false); }
  };
  const Bytes lte = load("lte/f796_s1.92_nid2_0.iq");
  const Bytes atsc = load("dtv/atsc_ch14_gnuradio.iq");
  const Bytes station = load("fm/gr_station_clock_1024k.iq");
  const Bytes noise = test::fm::noise_iq(262144 + 22, 9, 40.0);  // tails everywhere
  struct Case {
    std::string name;
    std::function<std::string()> run;  // the outputs, bit for bit
  };
  // Every value's bits, field by field (structs have padding).
  const auto bits = [](const std::vector<float>& v) {
    // The raw bytes are compared rather than the numbers: 0.0 and -0.0 would count as equal, and
    // two identical NaNs would not.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  };
  const auto cells = [](const std::vector<LteCell>& found) {
    std::string out;
    for (const auto& c : found) {
      // The hexadecimal float form is exact, so two values that differ only in their last bit give
      // different text. Rounded decimal output could hide that.
      out += fmt::format("{} {:a} {:a} {} {} {};", c.timing_offset, c.correlation, c.freq_offset_hz, c.pci, c.nid1,
                         c.nid2);
    }
    return out;
  };
  const auto pilot = [](const std::optional<DtvPilot>& p) {
    return p ? fmt::format("{:a} {:a} {:a} {:a}", p->pilot_freq_hz, p->freq_offset_hz, p->pilot_snr_db,
                           p->channel_power_dbfs)
             : std::string("none");
  };
  const auto fm = [&](const std::optional<FmDemod>& d) {
    return bits(d->samples) + bits({d->snr_db, d->signal_power_dbfs});
  };
  const Case cases[] = {
      {"LTE recording", [&] { return cells(detect_lte_cells(lte, 1'920'000)); }},
      {"LTE, odd sizes", [&] { return cells(detect_lte_cells(std::span(lte).first(100'003), 1'920'000)); }},
      {"ATSC recording", [&] { return pilot(detect_atsc_pilot(atsc, 2'048'000, 470'309'441)); }},
      {"ATSC spectrum of noise", [&] { return pilot(detect_atsc_pilot(noise, 2'048'000, 470'309'441)); }},
      {"FM station", [&] { return fm(demodulate_fm(station)); }},
      {"FM noise, odd sizes", [&] { return fm(demodulate_fm(std::span(noise).first(2 * 40'007))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first run uses the kernels chosen for this processor. Where AVX2 is missing, that is the
    // baseline too, and the two runs then agree trivially.
    const std::string wide = c.run();
    std::string baseline;
    {
      ForceBaseline scope(true);
      baseline = c.run();
    }
    // Two empty results would be equal as well, so a detector that finds no cell in either run
    // must not pass as agreement. A missing pilot gives the text "none" and is not empty.
    EXPECT_FALSE(wide.empty());
    // The comparison is made outside the macro, so a mismatch does not print whole sample buffers
    // as text.
    EXPECT_TRUE(wide == baseline);
  }
}

}  // namespace
}  // namespace zilvane::sdr
