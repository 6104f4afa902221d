// The compiled-in region database (country -> LTE bands, FM band, digital-TV
// standard) and its resolution into sweep plans for one country.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "result.hpp"

namespace zilvane {

// One LTE band's downlink, edges in MHz.
struct LteBandSpec {
  double dl_low = 0.0;
  double dl_high = 0.0;
  std::string type;  // "FDD", "TDD" or "SDL"; descriptive only
  std::string name;  // descriptive only
  bool operator==(const LteBandSpec&) const = default;
};

struct BandDatabase {
  std::map<std::uint32_t, LteBandSpec> lte;  // by LTE band number
  bool operator==(const BandDatabase&) const = default;
};

// A digital-TV standard's range and channel width, in whole MHz.
struct DtvStandard {
  std::uint64_t low_mhz = 0;
  std::uint64_t high_mhz = 0;
  std::uint64_t channel_mhz = 0;
  std::string name;
  bool operator==(const DtvStandard&) const = default;
};

struct RegionConfig {
  std::string name;
  std::vector<std::uint32_t> lte_bands;  // in plan order
  double fm_low_mhz = 0.0;
  double fm_high_mhz = 0.0;
  std::string dtv_standard;  // a key of dtv_standards
  std::optional<std::string> note;  // the `_note` key
  bool operator==(const RegionConfig&) const = default;
};

struct RegionDatabase {
  BandDatabase bands;
  std::map<std::string, DtvStandard> dtv_standards;
  std::map<std::string, RegionConfig> regions;  // upper-case country code or "_DEFAULT"
  bool operator==(const RegionDatabase&) const = default;
};

// The document text, built from daemon/data/regions.json.
extern const std::string_view REGION_DATABASE_JSON;

// Reads the document (object or positional-array records, unknown keys
// skipped, only whitespace after it).
json::ReadResult<RegionDatabase> parse_region_database(std::string_view text);

struct RegionBand {
  std::uint64_t start = 0;  // Hz
  std::uint64_t end = 0;    // Hz
  std::uint64_t step = 0;   // Hz
  std::uint32_t band = 0;   // LTE band number
  bool operator==(const RegionBand&) const = default;
};

struct ResolvedRegion {
  std::string region;  // the regions key used
  std::vector<RegionBand> lte_bands;
  std::vector<std::string> skipped_bands;  // one text per band above the tuner
  std::uint64_t fm_sweep_start = 0;
  std::uint64_t fm_sweep_end = 0;
  std::uint64_t fm_sweep_step = 0;
  std::uint64_t dtv_sweep_start = 0;
  std::uint64_t dtv_sweep_end = 0;
  std::uint64_t dtv_sweep_step = 0;
};

// Looks the code up (empty or "AUTO": the fallback entry; otherwise the code
// upper-cased, falling back with a warning when unknown) and turns the entry
// into sweep plans in Hz under the tuner ceiling. Fails only when the
// fallback entry is needed and missing.
Result<ResolvedRegion> resolve_region(const RegionDatabase& db, std::string_view code,
                                      std::uint64_t max_tuner_mhz);

// MHz to whole Hz, saturating instead of wrapping: a float is truncated
// toward zero (negative or NaN gives 0), an integer multiplied.
std::uint64_t mhz_to_hz(double mhz);
std::uint64_t mhz_to_hz(std::uint64_t mhz);

}  // namespace zilvane
