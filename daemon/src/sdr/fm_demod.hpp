// FM demodulation of one capture: phase-difference discriminator, averaged
// in blocks of ten, with an SNR and a signal level measured on the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zilvane::sdr {

struct FmDemod {
  // Block-averaged discriminator output in radians per input sample; one
  // value per ten input samples.
  std::vector<float> samples;
  // Signal variance over the variance of the second differences, in dB;
  // 99.0 when the second differences carry no measurable power.
  float snr_db = 0.0f;
  // 10·log10 of the variance of `samples`; -999.0 when it is too small.
  float signal_power_dbfs = 0.0f;
};

struct FmSignalFigures {
  float snr_db = 0.0f;
  float signal_power_dbfs = 0.0f;
};

// The two quality figures of a block-averaged discriminator output.
FmSignalFigures fm_signal_figures(std::span<const float> samples);

// Nothing when the capture is unusable: fewer than 2,048 bytes, an odd
// byte count, or flat (all bytes within one code of each other).
std::optional<FmDemod> demodulate_fm(std::span<const std::uint8_t> iq);

// The same into `out`, whose sample buffer keeps its capacity from call to
// call; false when the capture is unusable (the samples are then empty).
bool demodulate_fm_into(std::span<const std::uint8_t> iq, FmDemod& out);

namespace fm_detail {

// The angle of x + jy in radians, as atan2(y, x) gives it (the signs of
// zeros included), to within 3e-7 rad.
float phase_angle(float y, float x);

}  // namespace fm_detail

}  // namespace zilvane::sdr
