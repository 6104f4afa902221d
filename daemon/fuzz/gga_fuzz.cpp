// GGA parsing and the line checks of the receiver reader on arbitrary text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gnss/gps.hpp"
#include "unicode_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto trimmed = zilvane::text::trim(text);
  (void)zilvane::gps::is_nmea_sentence(text);
  if (const auto fix = zilvane::gps::parse_gga(trimmed)) {
    if (fix->fix_quality == 0) __builtin_trap();
    // Whatever the receiver sends, a fix is a place on the globe.
    if (!(std::fabs(fix->latitude) <= 90.0) || !(std::fabs(fix->longitude) <= 180.0) ||
        !std::isfinite(fix->altitude_m)) {
      __builtin_trap();
    }
  }
  return 0;
}
