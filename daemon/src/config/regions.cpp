/*
 * Describes to the JSON reader how the region document maps onto the structs, and turns a country
 * code into sweep plans in Hz. The parsed database goes into resolve_region, which picks one
 * entry, looks up its LTE bands and DTV standard by key, and converts their edges with mhz_to_hz.
 * LTE and DTV ranges are cut at the tuner ceiling, the FM range is not. An unknown code or
 * standard leads to a fallback and a warning; the one error is a needed _DEFAULT entry that is
 * absent.
 */
#include "config/regions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "logging.hpp"
#include "region_database_json.hpp"
#include "config/text_case.hpp"

namespace zilvane {

// constinit makes the compiler prove this is set up at compile time, so initializers of other
// globals can read it whatever order they run in.
constinit const std::string_view REGION_DATABASE_JSON = REGION_DATABASE_TEXT;

using json::Record;
using json::required;
using json::Tag;

// The empty Tag argument selects the overload for a type. Each table is a function-local static,
// built on the first call and kept until exit, so the returned reference stays valid.
const Record<LteBandSpec>& json_record(Tag<LteBandSpec>) {
  static const Record<LteBandSpec> r{"LteBandSpec",
                                     {required<&LteBandSpec::dl_low>("dl_low"),
                                      required<&LteBandSpec::dl_high>("dl_high"),
                                      required<&LteBandSpec::type>("type"), required<&LteBandSpec::name>("name")}};
  return r;
}

const Record<BandDatabase>& json_record(Tag<BandDatabase>) {
  static const Record<BandDatabase> r{"BandDatabase", {required<&BandDatabase::lte>("lte")}};
  return r;
}

const Record<DtvStandard>& json_record(Tag<DtvStandard>) {
  static const Record<DtvStandard> r{"DtvStandard",
                                     {required<&DtvStandard::low_mhz>("low_mhz"),
                                      required<&DtvStandard::high_mhz>("high_mhz"),
                                      required<&DtvStandard::channel_mhz>("channel_mhz"),
                                      required<&DtvStandard::name>("name")}};
  return r;
}

// The note is the one field in these tables not marked required, and its JSON key differs from the
// member's name.
const Record<RegionConfig>& json_record(Tag<RegionConfig>) {
  static const Record<RegionConfig> r{"RegionConfig",
                                      {required<&RegionConfig::name>("name"),
                                       required<&RegionConfig::lte_bands>("lte_bands"),
                                       required<&RegionConfig::fm_low_mhz>("fm_low_mhz"),
                                       required<&RegionConfig::fm_high_mhz>("fm_high_mhz"),
                                       required<&RegionConfig::dtv_standard>("dtv_standard"),
                                       json::defaulted<&RegionConfig::note>("_note")}};
  return r;
}

const Record<RegionDatabase>& json_record(Tag<RegionDatabase>) {
  static const Record<RegionDatabase> r{"RegionDatabase",
                                        {required<&RegionDatabase::bands>("bands"),
                                         required<&RegionDatabase::dtv_standards>("dtv_standards"),
                                         required<&RegionDatabase::regions>("regions")}};
  return r;
}

json::ReadResult<RegionDatabase> parse_region_database(std::string_view text) {
  return json::read<RegionDatabase>(text, json::Trailing::reject);
}

// Casting a double that does not fit the integer type is undefined behaviour, so both ends are
// dealt with before the cast. 87.5 MHz becomes 87500000 Hz.
std::uint64_t mhz_to_hz(double mhz) {
  const double hz = mhz * 1'000'000.0;
  // Written as a negated comparison because NaN compares false with everything and so lands here
  // too.
  if (!(hz > 0.0)) return 0;  // negative, zero or NaN
  // 2^64 as a double: anything at or above it does not fit.
  if (hz >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(hz);
}

std::uint64_t mhz_to_hz(std::uint64_t mhz) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return mhz > kMax / 1'000'000 ? kMax : mhz * 1'000'000;
}

namespace {
// Used when neither the entry's standard nor DVB-T2 is in the database.
const DtvStandard kBuiltinDtv{470, 700, 6, "built-in"};
}  // namespace

Result<ResolvedRegion> resolve_region(const RegionDatabase& db, std::string_view code,
                                      std::uint64_t max_tuner_mhz) {
  auto& lg = log::get("zilvane_daemon::regions");
  const bool automatic = code.empty() || code == "AUTO";
  const std::string key = automatic ? std::string("_DEFAULT") : unicode_upper(code);

  ResolvedRegion out;
  // Points into db, as dtv does further down unless the built-in standard is used; nothing is
  // copied, so db must stay unchanged during the call.
  const RegionConfig* entry = nullptr;
  if (auto it = db.regions.find(key); it != db.regions.end()) {
    entry = &it->second;
    out.region = key;
  } else {
    // Only a code that was really given earns the warning. In the automatic case the key was
    // already _DEFAULT, so the lookup below fails again and ends in the error.
    if (!automatic) log::warn(lg, "unknown region code, falling back to _DEFAULT", {{"region", std::string(code)}});
    auto fallback = db.regions.find("_DEFAULT");
    if (fallback == db.regions.end()) return Error("region database has no _DEFAULT entry");
    entry = &fallback->second;
    out.region = "_DEFAULT";
  }

  // Saturates for a huge ceiling, which then cuts nothing off.
  const std::uint64_t tuner_hz = mhz_to_hz(max_tuner_mhz);
  for (const std::uint32_t band : entry->lte_bands) {
    auto band_spec = db.bands.lte.find(band);
    // A band number without a spec is dropped silently and does not appear in skipped_bands.
    if (band_spec == db.bands.lte.end()) continue;
    const std::uint64_t start = mhz_to_hz(band_spec->second.dl_low);
    // Only the lower edge decides whether a band is skipped. With a ceiling of 1850 MHz, a band of
    // 1805-1880 is kept and ends at 1850000000 Hz, while one starting at 1930 is skipped.
    if (start > tuner_hz) {
      out.skipped_bands.push_back(fmt::format("Band {} ({:.0f}-{:.0f} MHz) exceeds tuner range ({} MHz) — skipped",
                                              band, band_spec->second.dl_low, band_spec->second.dl_high, max_tuner_mhz));
      continue;
    }
    const std::uint64_t end = std::min(mhz_to_hz(band_spec->second.dl_high), tuner_hz);
    out.lte_bands.push_back({start, end, 5'000'000, band});
  }

  const DtvStandard* dtv = nullptr;
  if (auto it = db.dtv_standards.find(entry->dtv_standard); it != db.dtv_standards.end()) {
    dtv = &it->second;
  } else {
    log::warn(lg, "unknown DTV standard, falling back to DVB-T2", {{"standard", entry->dtv_standard}});
    auto t2 = db.dtv_standards.find("DVB-T2");
    // The built-in standard has static lifetime, so dtv is never null from here on.
    dtv = t2 != db.dtv_standards.end() ? &t2->second : &kBuiltinDtv;
  }
  out.dtv_sweep_start = mhz_to_hz(dtv->low_mhz);
  // With the built-in 470-700 MHz and a ceiling of 600 MHz, the sweep runs from 470000000 to
  // 600000000 Hz in steps of 6000000.
  out.dtv_sweep_end = std::min(mhz_to_hz(dtv->high_mhz), tuner_hz);
  out.dtv_sweep_step = mhz_to_hz(dtv->channel_mhz);

  for (const auto& text : out.skipped_bands) log::warn(lg, text);

  // The FM edges are fractional MHz and take the floating-point overload; the step is a fixed 200
  // kHz.
  out.fm_sweep_start = mhz_to_hz(entry->fm_low_mhz);
  out.fm_sweep_end = mhz_to_hz(entry->fm_high_mhz);
  out.fm_sweep_step = 200'000;
  return out;
}

}  // namespace zilvane
