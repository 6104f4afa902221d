// ATSC digital-TV pilot detection: the strongest narrow line of one power
// spectrum, accepted when it lies within 1 kHz of a channel's pilot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zilvane::sdr {

struct DtvPilot {
  double pilot_freq_hz = 0.0;
  float freq_offset_hz = 0.0f;      // pilot_freq_hz minus the matched channel's pilot
  float pilot_snr_db = 0.0f;        // 99.0 when the floor is too small to measure
  float channel_power_dbfs = 0.0f;  // 10 log10 of the mean power per spectrum bin

  bool operator==(const DtvPilot&) const = default;
};

// Looks for an ATSC pilot in a capture of interleaved unsigned 8-bit I/Q
// bytes taken at `tuned_hz`. No result means no pilot was found.
std::optional<DtvPilot> detect_atsc_pilot(std::span<const std::uint8_t> samples,
                                          std::uint32_t sample_rate, std::uint64_t tuned_hz);

namespace dtv_detail {

// Nominal pilot frequency of channels 14..36.
double atsc_pilot_hz(int channel);

// Transform size for n samples: the smallest power of two not below n, halved.
std::size_t transform_size(std::size_t n);

// The strongest narrow line of a centred power spectrum: over positions
// 3 .. M-4, the largest q[j] / floor(j) as a float (ties keep the lower
// position), the floor being the mean of q[j+o] for 3 < |o| <= 50 inside
// the spectrum; positions without terms or with a floor of at most 1e-20
// are passed over. A ratio of 0 means no position qualified.
struct Line {
  float ratio = 0.0f;
  std::size_t position = 0;
  bool operator==(const Line&) const = default;
};
Line strongest_line(std::span<const float> q);

// Steps after the transform, on the centred power spectrum q (q[M/2] is the
// tuned frequency).
std::optional<DtvPilot> search_spectrum(std::span<const float> q, std::uint32_t sample_rate,
                                        std::uint64_t tuned_hz);

}  // namespace dtv_detail

}  // namespace zilvane::sdr
