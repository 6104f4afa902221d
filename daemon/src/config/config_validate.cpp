/*
 * Checks a loaded Config and gathers each problem it finds as one line of text, so the owner can
 * mend several settings in one pass. An empty result means no check objected. The api, node and
 * sdr sections are checked on each call; the scanning checks run last, and only when that optional
 * section is present. The frequency checks there compare whole Hz, with the LTE one depending on
 * the tuner ceiling from the sdr section.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/config.hpp"
#include "numfmt.hpp"

namespace zilvane {
namespace {

constexpr const char* kPlaceholderKey = "YOUR_API_KEY_HERE";

// Hz for a tuner ceiling in MHz; a ceiling beyond the 64-bit range means no
// ceiling rather than a wrapped, small one.
std::uint64_t tuner_limit_hz(std::uint64_t mhz) {
  constexpr std::uint64_t kHzPerMhz = 1000000;
  // The division tests for overflow before the product exists: 18446744073709 MHz still fits in 64
  // bits, 18446744073710 would wrap.
  if (mhz > std::numeric_limits<std::uint64_t>::max() / kHzPerMhz) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return mhz * kHzPerMhz;
}

// A NaN or infinite coordinate is as unusable as one beyond the range.
bool beyond(double v, double limit) { return !std::isfinite(v) || std::fabs(v) > limit; }

}  // namespace

std::vector<std::string> validate_config(const Config& config) {
  std::vector<std::string> errors;

  const std::string& url = config.api.url;
  if (url.empty()) {
    errors.push_back("api.url: cannot be empty");
  } else if (url.size() < 4 || url.compare(0, 4, "http") != 0) {
    errors.push_back(fmt::format("api.url: '{}' is not a valid URL (must start with http/https)", url));
  }

  // A key still holding the placeholder text counts as unset, just like an empty one.
  if (config.api.key.empty() || config.api.key == kPlaceholderKey) {
    errors.push_back("api.key: not configured — run 'zilvane-daemon --setup' to configure");
  }

  const LocationConfig& loc = config.node.location;
  if (beyond(loc.latitude, 90.0)) {
    errors.push_back(
        fmt::format("node.location.latitude: {} is out of range (-90 to 90)", numfmt::plain(loc.latitude)));
  }
  if (beyond(loc.longitude, 180.0)) {
    errors.push_back(
        fmt::format("node.location.longitude: {} is out of range (-180 to 180)", numfmt::plain(loc.longitude)));
  }
  // Both must be zero to count as unset, so a real spot on the equator such as (0, 12.5) passes.
  if (loc.latitude == 0.0 && loc.longitude == 0.0) {
    errors.push_back("node.location: still at default (0,0) — set your actual location");
  }

  if (config.sdr.sample_rate == 0) errors.push_back("sdr.sample_rate: cannot be zero");
  if (config.sdr.gain >= 51) {
    errors.push_back(fmt::format("sdr.gain: {} is unreasonably high (max ~50 dB)", config.sdr.gain));
  }

  if (!config.scanning) return errors;
  const ScanningConfig& s = *config.scanning;
  if (s.interval_seconds == 0) errors.push_back("scanning.interval_seconds: cannot be zero");
  if (s.weight_lte == 0 && s.weight_dtv == 0 && s.weight_fm == 0) {
    errors.push_back("scanning: all weights are zero — at least one signal type must have weight > 0");
  }
  for (std::uint64_t f : s.fm.frequencies) {
    // Unsigned subtraction checks both ends at once: a value below 65000000 wraps to a huge number
    // and fails, while 108000000 leaves exactly 43000000 and passes.
    if (f - 65000000u > 43000000u) {
      errors.push_back(fmt::format("scanning.fm.frequencies: {} Hz is outside FM band (65-108 MHz)", f));
    }
  }
  const std::uint64_t lte_limit = tuner_limit_hz(config.sdr.max_tuner_mhz);
  for (std::uint64_t f : s.lte.frequencies) {
    if (f > lte_limit) {
      errors.push_back(fmt::format("scanning.lte.frequencies: {} Hz exceeds tuner max ({} MHz)", f,
                                   config.sdr.max_tuner_mhz));
    }
  }
  for (std::uint64_t f : s.dtv.frequencies) {
    // Same wrap-around range test as for FM: 470000000 + 392000000 gives the inclusive upper edge
    // of 862000000 Hz.
    if (f - 470000000u > 392000000u) {
      errors.push_back(fmt::format("scanning.dtv.frequencies: {} Hz is outside UHF TV range (470-862 MHz)", f));
    }
  }
  return errors;
}

}  // namespace zilvane
