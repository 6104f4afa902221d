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

// Steps after the transform, on the centred power spectrum q (q[M/2] is the
// tuned frequency).
std::optional<DtvPilot> search_spectrum(std::span<const float> q, std::uint32_t sample_rate,
                                        std::uint64_t tuned_hz);

}  // namespace dtv_detail

}  // namespace zilvane::sdr
