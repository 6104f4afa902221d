/*
 * Takes one power reading per call from the first device in the manager. The path runs straight
 * through: tune, read a block, average its power, convert that to dB and apply the offset. Every
 * early exit returns an empty vector, so the caller sees no error, just nothing to submit.
 */
#include "sdr/iq.hpp"
#include "runtime/legacy_capture.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "logging.hpp"

namespace zilvane {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon"); }

Status tune(sdr::SdrDevice& d, std::uint64_t f) {
  // The device call takes 32 bits, so without this check the cast would wrap: 4294967396 Hz would
  // tune to 100 Hz.
  if (f > std::numeric_limits<std::uint32_t>::max()) {
    return Error(fmt::format("Frequency {} Hz exceeds u32::MAX — RTL-SDR max is ~1.766 GHz", f));
  }
  if (auto s = d.handle->set_center_freq(static_cast<std::uint32_t>(f)); !s) {
    return s.error().context(fmt::format("set_center_freq({} Hz)", f));
  }
  return {};
}

}  // namespace

std::vector<Observation> capture_iq_batch(sdr::SdrManager& devices, std::uint64_t f, float dbm_offset) {
  if (devices.devices.empty()) return {};
  sdr::SdrDevice& d = devices.devices.front();
  if (!d.handle) return {};
  if (auto tuned = tune(d, f); !tuned) {
    log::warn(lg(), "Failed to set center frequency", {{"error", tuned.error().message()}});
    return {};
  }
  auto got = sdr::read_samples(d, kLegacyCaptureBytes);
  if (!got) {
    log::error(lg(), "SDR read failed", {{"error", got.error().message()}});
    return {};
  }
  const std::vector<std::uint8_t>& bytes = *got;
  if (bytes.size() < 2) return {};
  const std::size_t n = bytes.size() / 2;
  const double mean = sdr::iq_mean_power(bytes);
  double db_fs = -999.0;
  double dbm = -999.0;
  // The logarithm of zero is minus infinity, so silence keeps -999 in both values. Otherwise a
  // mean of 0.01 gives -20 dB, and an offset of -30 makes that -50 dBm.
  if (mean > 1e-20) {
    db_fs = 10.0 * std::log10(mean);
    dbm = static_cast<double>(dbm_offset) + db_fs;
  }
  log::info(lg(), "IQ batch captured (legacy)",
            {{"samples", n}, {"db_fs", fmt::format("{:.1f}", db_fs)}, {"signal_dbm", fmt::format("{:.1f}", dbm)},
             {"freq_hz", f}});
  Observation o;
  o.signal_type = "fm_rds";
  o.observed_at = std::chrono::system_clock::now();
  o.frequency_hz = f;
  o.signal_strength_dbm = dbm;
  return {std::move(o)};
}

}  // namespace zilvane
