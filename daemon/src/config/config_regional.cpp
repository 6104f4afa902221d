/*
 * Turns a region name and the tuner limit into sweep ranges inside an already loaded Config. The
 * database text is parsed first and then resolved for the region, and the scanning section is not
 * touched until both steps have succeeded. The one-argument form hands the built-in database to
 * the two-argument form, which does the work.
 */
#include "config/config_regional.hpp"

#include "logging.hpp"
#include "config/regions.hpp"

namespace zilvane {

void apply_regional_plan(Config& config) { apply_regional_plan(config, REGION_DATABASE_JSON); }

void apply_regional_plan(Config& config, std::string_view database_text) {
  auto& lg = log::get("zilvane_daemon::config");
  const std::string region = config.region.value_or("AUTO");
  // An empty region is not explicit, yet `region` above still holds "" in that case and not
  // "AUTO"; resolve_region receives it like that.
  const bool explicit_region = config.region && !config.region->empty() && *config.region != "AUTO";
  if (!config.scanning) return;

  const auto db = parse_region_database(database_text);
  if (!db.ok()) {
    log::warn(lg, "embedded region database failed to load — keeping configured sweep plans",
              {{"error", db.error().display()}});
    return;
  }
  const auto resolved = resolve_region(db.value(), region, config.sdr.max_tuner_mhz);
  if (!resolved.ok()) {
    log::warn(lg, "region resolution failed — keeping configured sweep plans",
              {{"error", resolved.error().full()}, {"region", region}});
    return;
  }
  const ResolvedRegion& plan = resolved.value();
  ScanningConfig& scan = *config.scanning;

  // clear() matters for an explicit region: without it the plan's bands would be appended to the
  // configured ones.
  if (explicit_region || scan.lte.sweep_bands.empty()) {
    scan.lte.sweep_bands.clear();
    for (const auto& b : plan.lte_bands) scan.lte.sweep_bands.push_back({b.start, b.end, b.step});
  }
  if (explicit_region) {
    scan.fm.sweep_start = plan.fm_sweep_start;
    scan.fm.sweep_end = plan.fm_sweep_end;
    scan.fm.sweep_step = plan.fm_sweep_step;
    scan.dtv.sweep_start = plan.dtv_sweep_start;
    scan.dtv.sweep_end = plan.dtv_sweep_end;
    scan.dtv.sweep_step = plan.dtv_sweep_step;
  }
  log::info(lg, "regional frequency plan applied",
            {{"region", plan.region},
             {"lte_bands", scan.lte.sweep_bands.size()},
             {"skipped_bands", plan.skipped_bands.size()}});
}

}  // namespace zilvane
