#include "config/config_rewrite.hpp"

#include <optional>
#include <string>
#include <vector>

#include "config/config_json.hpp"

namespace zilvane {
namespace {

std::string band_table(std::size_t i) { return "scanning.lte.sweep_bands." + std::to_string(i); }

// The regional plan may have replaced the sweep bands read from the file.
// The keys kept for a band go with the band of the same range, wherever it
// now stands; those of a band the plan dropped go with it.
OtherKeys follow_bands(OtherKeys other, const std::vector<BandRange>& read, const std::vector<BandRange>& written) {
  if (read == written) return other;
  OtherKeys moved;
  std::vector<bool> taken(written.size(), false);
  for (std::size_t i = 0; i < read.size(); ++i) {
    auto keys = other.extract(band_table(i));
    std::optional<std::size_t> to;
    for (std::size_t j = 0; j < written.size() && !to; ++j) {
      if (!taken[j] && written[j] == read[i]) to = j;
    }
    if (!to) continue;
    taken[*to] = true;
    if (!keys.empty()) moved.emplace(band_table(*to), std::move(keys.mapped()));
  }
  other.merge(moved);
  return other;
}

std::vector<BandRange> bands_of(const Config& c) {
  return c.scanning ? c.scanning->lte.sweep_bands : std::vector<BandRange>{};
}

}  // namespace

Status save_config_keeping(const Config& config, const std::filesystem::path& path, std::string_view file_text) {
  Result<OtherKeys> other = other_config_keys_of_toml(file_text);
  if (!other) return other.error();
  return save_config(config, path, *other);
}

Status save_config_at_start(const Config& config, const std::filesystem::path& path, std::string_view loaded_text) {
  Result<std::string> now = read_config_text(path);
  if (!now) return now.error();
  if (*now != loaded_text) {
    Result<Config> current = config_from_toml(*now);
    if (!current) return current.error();
    current->node.id = config.node.id;
    return save_config_keeping(*current, path, *now);
  }
  Result<Config> read = config_from_toml(loaded_text);
  if (!read) return read.error();
  Result<OtherKeys> other = other_config_keys_of_toml(loaded_text);
  if (!other) return other.error();
  return save_config(config, path, follow_bands(std::move(*other), bands_of(*read), bands_of(config)));
}

}  // namespace zilvane
