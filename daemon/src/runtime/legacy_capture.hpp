// The legacy loop's capture: one short block of samples at the configured
// centre frequency, reported as a single power observation.
#pragma once

#include <cstdint>
#include <vector>

#include "backend/observation.hpp"
#include "sdr/sdr.hpp"

namespace zilvane {

inline constexpr std::size_t kLegacyCaptureBytes = 4096;

// Tunes the first open device to `center_frequency_hz`, reads 4096 bytes and
// returns one "fm_rds" observation of their power; empty when no device is
// open or anything fails (logged, nothing retried).
std::vector<Observation> capture_iq_batch(sdr::SdrManager& devices, std::uint64_t center_frequency_hz,
                                          float dbm_offset);

}  // namespace zilvane
