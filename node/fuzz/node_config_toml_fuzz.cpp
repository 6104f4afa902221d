// The desktop application's reading of config.toml (its configuration
// mirror) on arbitrary text: no crash, no sanitizer report, however deep the
// text nests. What it reads it can hand to the front end and write back,
// whole or with a few keys changed in place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config_mirror.hpp"
#include "toml_text.hpp"
#include "unicode_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // read_config refuses text that is not UTF-8 before it is parsed.
  if (!zilvane::text::is_valid_utf8(text)) return 0;
  const auto config = zilvane::node::config_from_toml(text);
  if (!config) {
    if (config.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (zilvane::toml_text::nesting_fault(text)) __builtin_trap();
  (void)zilvane::node::config_to_json(*config);
  // The writer refuses only unsigned values beyond the range of a TOML
  // integer, which no text can hold; and what it writes reads back.
  const auto written = zilvane::node::config_to_toml(*config);
  if (!written || !zilvane::node::config_from_toml(*written)) __builtin_trap();
  // A screen's change made in the text itself: what comes out reads back as
  // the record with the change, or the change is refused with a reason.
  zilvane::node::ConfigChanges changes;
  changes.api_key = "zv_\"fuzz\"\n";
  changes.latitude = 12.5;
  changes.region.emplace(config->region ? std::nullopt : std::optional<std::string>("FR"));
  const auto edited = zilvane::node::edit_config_text(text, *config, changes);
  if (edited) {
    const auto back = zilvane::node::config_from_toml(*edited);
    if (!back || *back != zilvane::node::with_changes(*config, changes)) __builtin_trap();
  } else if (edited.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
