// The caster status line parser on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gnss/ntrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto s = zilvane::ntrip::parse_status_line(text)) {
    // The whole line comes back unchanged.
    if (s->status_line != text) __builtin_trap();
  }
  return 0;
}
