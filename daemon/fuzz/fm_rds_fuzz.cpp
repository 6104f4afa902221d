// Radio bytes are outside input: the FM demodulator and the RDS decoder
// must take any capture, and the decoder any values at any rate.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sdr/fm_demod.hpp"
#include "sdr/rds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zilvane::sdr;
  if (const auto fm = demodulate_fm({data, size})) {
    (void)decode_rds(fm->samples, 102400);
  }
  // The same bytes as a rate followed by raw 32-bit values (NaN and
  // infinities included).
  if (size >= 4) {
    std::uint32_t rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    std::vector<float> values((size - 4) / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), data + 4, values.size() * sizeof(float));
    (void)decode_rds(values, rate);
  }
  return 0;
}
