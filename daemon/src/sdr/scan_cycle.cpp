/*
 * Runs the planned scans and the discovery sweep that extends the plan's frequency lists. A cycle
 * picks signal kinds by slot, tunes and captures each planned frequency of those kinds, passes the
 * bytes to the matching detector and turns the results into observations, capped at the end. The
 * sweep steps through each band on the first device and merges the points where a detector
 * responds into the lists the cycle reads. Both share the plan's recovery state and the manager's
 * device list, which recovery may change, so positions are checked again before use.
 */
#include "sdr/iq.hpp"
#include "sdr/scan_cycle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "logging.hpp"
#include "sdr/dtv.hpp"
#include "sdr/fm_demod.hpp"
#include "sdr/lte.hpp"
#include "sdr/rds.hpp"

namespace zilvane::sdr {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon::sdr::scanner"); }

constexpr std::uint64_t kUhfBottomHz = 470000000;
constexpr std::uint64_t kUhfChannelWidthHz = 6000000;
constexpr std::uint64_t kFirstUhfChannel = 14;

// What one thread's scans keep between captures, so that a steady scan
// allocates no capture-sized storage.
struct CaptureScratch {
  // Moved out into each capture and moved back once the results are built; a failed capture gives
  // nothing back, so the next one starts from an empty vector.
  std::vector<std::uint8_t> bytes;
  FmDemod fm;
};

// One instance per thread, so its users need no lock.
CaptureScratch& scratch() {
  thread_local CaptureScratch s;
  return s;
}

// A 32-bit figure as a JSON number; one that is not finite as null.
nlohmann::json f32(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

// Gives one result per detected cell, or a single bare one when there is none, so that the
// strength at this frequency is still reported.
std::vector<ScanResult> lte_results(std::span<const std::uint8_t> bytes, std::uint32_t rate, std::uint64_t f,
                                    float strength) {
  std::vector<ScanResult> out;
  for (const LteCell& c : detect_lte_cells(bytes, rate)) {
    ScanResult r;
    r.signal_type = "lte_pss";
    // A scaled correlation rather than a measured ratio: a correlation of 0.5 is reported as 15.
    r.snr_db = c.correlation * 30.0f;
    r.source_id = "pci_" + std::to_string(c.pci);
    r.raw_data = nlohmann::json{{"nid1", c.nid1},
                                {"nid2", c.nid2},
                                {"timing_offset", c.timing_offset},
                                {"correlation", f32(c.correlation)},
                                {"freq_offset_hz", f32(c.freq_offset_hz)}};
    r.frequency_hz = f;
    r.signal_strength_dbm = strength;
    out.push_back(std::move(r));
  }
  if (out.empty()) out.push_back(ScanResult{"lte_pss", {}, {}, {}, f, strength});
  return out;
}

// Fills the result in stages: strength alone if demodulation fails, SNR and power once it works,
// and a source id only when RDS decodes as well.
std::vector<ScanResult> fm_results(std::span<const std::uint8_t> bytes, std::uint32_t rate, std::uint64_t f,
                                   float strength) {
  ScanResult r{"fm_rds", {}, {}, {}, f, strength};
  if (FmDemod* d = &scratch().fm; demodulate_fm_into(bytes, *d)) {
    r.snr_db = d->snr_db;
    nlohmann::json details = nlohmann::json::object();
    details["snr_db"] = f32(d->snr_db);
    details["signal_power_dbfs"] = f32(d->signal_power_dbfs);
    // The decoder is given a tenth of the capture rate: a capture at 2400000 samples per second is
    // passed on as 240000.
    if (auto rds = decode_rds(d->samples, rate / 10)) {
      r.source_id = fmt::format("pi_{:04X}", rds->pi_code);
      details["pi_code"] = rds->pi_code;
      if (rds->callsign) details["callsign"] = *rds->callsign;
      if (rds->program_type) details["program_type"] = *rds->program_type;
      if (rds->program_service) details["program_service"] = *rds->program_service;
    }
    r.raw_data = std::move(details);
  }
  return {std::move(r)};
}

// Needs both frequencies: the detector works from the tuned one, while f, the channel's lower
// edge, names the channel and goes into the result.
std::vector<ScanResult> dtv_results(std::span<const std::uint8_t> bytes, std::uint32_t rate, std::uint64_t tuned,
                                    std::uint64_t f, float strength) {
  ScanResult r{"dtv_atsc", {}, {}, {}, f, strength};
  if (auto p = detect_atsc_pilot(bytes, rate, tuned)) {
    r.snr_db = p->pilot_snr_db;
    r.source_id = dtv_source_id(f);
    r.raw_data = nlohmann::json{{"pilot_freq_hz", p->pilot_freq_hz},
                                {"pilot_snr_db", f32(p->pilot_snr_db)},
                                {"freq_offset_hz", f32(p->freq_offset_hz)},
                                {"channel_power_dbfs", f32(p->channel_power_dbfs)}};
  }
  return {std::move(r)};
}

const std::vector<std::uint64_t>& frequencies_of(const ScanPlan& plan, SignalKind kind) {
  switch (kind) {
    case SignalKind::Fm: return plan.fm_frequencies;
    case SignalKind::Lte: return plan.lte_frequencies;
    case SignalKind::Dtv: return plan.dtv_frequencies;
  }
  return plan.fm_frequencies;
}

// Capture level in dBFS, 64-bit throughout; -999 for no measurable power.
double capture_level_dbfs(std::span<const std::uint8_t> bytes) {
  const std::size_t pairs = bytes.size() / 2;
  if (pairs == 0) return -999.0;
  const double mean = iq_mean_power(bytes);
  if (mean <= 1e-20) return -999.0;
  return 10.0 * std::log10(mean);
}

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }
double mhz(std::uint64_t f) { return static_cast<double>(f) / 1e6; }

// One capture of the first device, tuned to `tuned`; nothing on failure.
std::optional<std::vector<std::uint8_t>> sweep_capture(ScanPlan& plan, SdrManager& manager, std::uint64_t tuned) {
  // Tuning may climb the recovery ladder, but the read below is a single attempt: a sweep point
  // whose capture fails is skipped, not retried.
  if (!tune_with_recovery(plan, manager, 0, tuned)) return std::nullopt;
  if (manager.devices.empty()) return std::nullopt;
  auto got = read_samples(manager.devices[0], kCaptureBytes);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Searches the list as it grows, so a frequency repeated in found is added once; duplicates the
// plan already held stay.
void merge_into(std::vector<std::uint64_t>& plan_list, const std::vector<std::uint64_t>& found) {
  for (std::uint64_t f : found) {
    if (std::find(plan_list.begin(), plan_list.end(), f) == plan_list.end()) plan_list.push_back(f);
  }
  std::sort(plan_list.begin(), plan_list.end());
}

}  // namespace

std::optional<std::uint64_t> dtv_tune_frequency(std::uint64_t channel_hz, std::uint32_t sample_rate) {
  if (channel_hz > std::numeric_limits<std::uint64_t>::max() - kDtvPilotOffsetHz) return std::nullopt;
  const std::uint64_t pilot = channel_hz + kDtvPilotOffsetHz;
  // At 2000000 samples per second the quarter is 500000, so channel 470000000 has its pilot at
  // 470309441 and is tuned to 469809441.
  const std::uint64_t below = sample_rate / 4;
  if (pilot < below) return std::nullopt;
  return pilot - below;
}

std::optional<std::string> dtv_source_id(std::uint64_t channel_hz) {
  if (channel_hz < kUhfBottomHz) return std::nullopt;
  // Whole-number division maps any frequency within a channel to its number: 470 and 473 MHz give
  // 14, 476 MHz gives 15.
  return "atsc_ch" + std::to_string((channel_hz - kUhfBottomHz) / kUhfChannelWidthHz + kFirstUhfChannel);
}

std::vector<ScanResult> scan_frequency(ScanPlan& plan, SdrManager& manager, std::size_t device, SignalKind kind,
                                       std::uint64_t f) {
  if (device >= manager.devices.size()) return {};
  std::uint64_t tuned = f;
  if (kind == SignalKind::Dtv) {
    const auto t = dtv_tune_frequency(f, manager.devices[device].sample_rate);
    if (!t) {
      log::warn(lg(), "Failed to tune device",
                {{"device", device}, {"freq", f}, {"error", "DTV tuning frequency out of range"}});
      return {};
    }
    tuned = *t;
  }
  if (!tune_with_recovery(plan, manager, device, tuned)) return {};
  // Recovery during the tune may have changed the device list, so the position is checked again
  // before it is indexed.
  if (device >= manager.devices.size()) return {};
  const std::uint32_t rate = manager.devices[device].sample_rate;
  // f serves only the log lines in this call; the dongle is already on tuned, which differs from f
  // for DTV.
  auto bytes = capture_with_recovery(plan, manager, device, f, std::move(scratch().bytes));
  if (!bytes) return {};
  const float strength = capture_power_dbm(*bytes, plan.dbm_offset);

  std::vector<ScanResult> results;
  switch (kind) {
    case SignalKind::Lte: results = lte_results(*bytes, rate, f, strength); break;
    case SignalKind::Fm: results = fm_results(*bytes, rate, f, strength); break;
    case SignalKind::Dtv: results = dtv_results(*bytes, rate, tuned, f, strength); break;
  }
  // Must follow the detectors, which read these bytes through a span; the next scan on this thread
  // then reuses the storage.
  scratch().bytes = std::move(*bytes);
  log::debug(lg(), "Scan complete",
             {{"scan_type", to_string(kind)}, {"freq_mhz", mhz(f)}, {"results", results.size()}});
  return results;
}

Observation to_observation(const ScanResult& r) {
  Observation o;
  o.signal_type = r.signal_type;
  o.observed_at = std::chrono::system_clock::now();
  o.frequency_hz = r.frequency_hz;
  o.signal_strength_dbm = static_cast<double>(r.signal_strength_dbm);
  if (r.snr_db) o.snr_db = static_cast<double>(*r.snr_db);
  o.source_id = r.source_id;
  o.raw_data = raw_data_from(r.raw_data);
  return o;
}

// Sorts only when something has to go, so a list within the cap keeps its scan order.
bool cap_observations(std::vector<Observation>& list, std::uint32_t cap) {
  if (cap == 0 || list.size() <= cap) return false;
  // (not a number, strength): NaN sorts after every number, the rest by
  // value with an absent strength as the lowest double.
  auto key = [](const Observation& o) {
    const double v = o.signal_strength_dbm.value_or(std::numeric_limits<double>::lowest());
    return std::pair<bool, double>(std::isnan(v), std::isnan(v) ? 0.0 : v);
  };
  std::stable_sort(list.begin(), list.end(), [&](const Observation& a, const Observation& b) {
    const auto ka = key(a);
    const auto kb = key(b);
    // Puts NaN last. Comparing NaN strengths directly would break the strict weak ordering that
    // stable_sort requires.
    if (ka.first != kb.first) return !ka.first;
    return ka.second > kb.second;
  });
  log::info(lg(), "Capping observations", {{"collected", list.size()}, {"cap", cap}});
  list.resize(cap);
  return true;
}

std::vector<Observation> run_scan_cycle(ScanPlan& plan, SdrManager& manager) {
  // Stays fixed for the whole cycle even if recovery shrinks the list; scan_frequency returns
  // nothing for a position past its end.
  const std::size_t n = manager.devices.size();
  if (n == 0) return {};

  for (std::size_t p = 0; p < n && p < manager.devices.size(); ++p) {
    // The bytes are dropped and a failure is only logged; the device still gets its turn.
    if (auto primed = read_samples(manager.devices[p], kPipePrimeBytes); !primed) {
      log::warn(lg(), "USB pipe prime failed", {{"device", p}, {"error", primed.error().message()}});
    }
  }

  const std::uint64_t s = plan.slots.size();
  std::vector<SignalKind> taken;
  // With fewer devices than slots, the cursor carries on from cycle to cycle. Weights of FM 2, LTE
  // 1 and DTV 1 make four slots; three devices starting at cursor 0 take slots 0, 1, 2 in one
  // cycle and 3, 0, 1 in the next. The size is at least 1, so the remainder never divides by zero.
  if (n < s) {
    for (std::size_t k = 0; k < n; ++k) {
      taken.push_back(plan.slots.at(plan.slot_cursor % s));
      ++plan.slot_cursor;
    }
  } else {
    // Each slot runs in every cycle, on the device at the same position; surplus devices get no
    // slot and the cursor does not move.
    for (std::uint64_t k = 0; k < s; ++k) taken.push_back(plan.slots.at(k));
  }

  std::vector<Observation> out;
  for (std::size_t k = 0; k < taken.size(); ++k) {
    const std::vector<std::uint64_t> freqs = frequencies_of(plan, taken[k]);
    for (std::uint64_t f : freqs) {
      for (const ScanResult& r : scan_frequency(plan, manager, k % n, taken[k], f)) {
        out.push_back(to_observation(r));
      }
    }
  }
  cap_observations(out, plan.max_observations_per_cycle);
  return out;
}

std::vector<Observation> scan_cycle_blocking(ScanPlan& plan, SdrManager& manager) {
  return run_scan_cycle(plan, manager);
}

void for_each_sweep_point(std::uint64_t start, std::uint64_t end, std::uint64_t step, const char* band,
                          const std::function<void(std::uint64_t)>& visit) {
  if (start > end) return;
  if (step == 0) {
    log::warn(lg(), "Sweep step is 0 — scanning the start frequency only", {{"band", band}, {"freq", start}});
    visit(start);
    return;
  }
  // f never exceeds end, so end - f cannot wrap. From 10 to 25 in steps of 10 this visits 10 and
  // 20, then stops because 5 is less than 10; the end is visited only when a step lands on it.
  for (std::uint64_t f = start;;) {
    visit(f);
    if (end - f < step) break;  // the next step would pass the end (or wrap)
    f += step;
  }
}

DiscoveryResult run_discovery_sweep(ScanPlan& plan, SdrManager& manager) {
  log::info(lg(), "Starting auto-discovery sweep");
  DiscoveryResult found;
  if (manager.devices.empty()) {
    log::warn(lg(), "No SDR device available for discovery sweep");
    // Leaves before discovery_done is set, so the plan does not count as swept.
    return found;
  }

  const FmSweep fm = plan.fm_sweep;
  log::info(lg(), fmt::format("Sweeping FM band {}-{} MHz", fm.sweep_start / 1000000, fm.sweep_end / 1000000));
  for_each_sweep_point(fm.sweep_start, fm.sweep_end, fm.sweep_step, "FM", [&](std::uint64_t f) {
    auto bytes = sweep_capture(plan, manager, f);
    if (!bytes) return;
    const double level = capture_level_dbfs(*bytes);
    // The negated form also skips a NaN level, and a level equal to the threshold does not pass.
    // Quiet points are thus spared the demodulation.
    if (!(level > static_cast<double>(fm.sweep_threshold))) return;
    auto d = demodulate_fm(*bytes);
    if (!d) return;
    if (d->snr_db >= fm.sweep_min_snr_db) {
      log::info(lg(), "FM station found",
                {{"freq_mhz", mhz(f)}, {"dbfs", one_decimal(level)}, {"snr", one_decimal(d->snr_db)}});
      found.fm.push_back(f);
    } else {
      log::debug(lg(), "Power OK but SNR too low", {{"freq_mhz", mhz(f)}, {"snr", one_decimal(d->snr_db)}});
    }
  });

  const std::vector<BandRange> bands = plan.lte_sweep_bands;
  for (const BandRange& b : bands) {
    log::info(lg(), fmt::format("Sweeping LTE band {}-{} MHz", b.start / 1000000, b.end / 1000000));
    for_each_sweep_point(b.start, b.end, b.step, "LTE", [&](std::uint64_t f) {
      auto bytes = sweep_capture(plan, manager, f);
      // The sample rate is read from the first device next, and recovery inside sweep_capture may
      // have emptied the list.
      if (!bytes || manager.devices.empty()) return;
      const auto cells = detect_lte_cells(*bytes, manager.devices[0].sample_rate);
      if (cells.empty()) return;
      log::info(lg(), "LTE cells detected", {{"freq_mhz", mhz(f)}, {"cells", cells.size()}});
      found.lte.push_back(f);
    });
  }

  const DtvSweep dtv = plan.dtv_sweep;
  log::info(lg(), fmt::format("Sweeping DTV band {}-{} MHz", dtv.sweep_start / 1000000, dtv.sweep_end / 1000000));
  for_each_sweep_point(dtv.sweep_start, dtv.sweep_end, dtv.sweep_step, "DTV", [&](std::uint64_t f) {
    if (manager.devices.empty()) return;
    // The sweep steps through lower channel edges and tunes below each pilot, but records f, the
    // form in which dtv_frequencies are scanned later.
    const auto tuned = dtv_tune_frequency(f, manager.devices[0].sample_rate);
    if (!tuned) return;
    auto bytes = sweep_capture(plan, manager, *tuned);
    if (!bytes || manager.devices.empty()) return;
    if (!detect_atsc_pilot(*bytes, manager.devices[0].sample_rate, *tuned)) return;
    log::info(lg(), "DTV channel found", {{"freq_mhz", mhz(f)}});
    found.dtv.push_back(f);
  });

  // The lists change only after all three bands are done. The flag below is set even when nothing
  // was found or the device went away midway.
  merge_into(plan.fm_frequencies, found.fm);
  merge_into(plan.lte_frequencies, found.lte);
  merge_into(plan.dtv_frequencies, found.dtv);
  plan.discovery_done = true;
  log::info(lg(), "Discovery complete",
            {{"fm", plan.fm_frequencies.size()},
             {"lte", plan.lte_frequencies.size()},
             {"dtv", plan.dtv_frequencies.size()}});
  return found;
}

DiscoveryResult discovery_sweep_blocking(ScanPlan& plan, SdrManager& manager) {
  return run_discovery_sweep(plan, manager);
}

}  // namespace zilvane::sdr
