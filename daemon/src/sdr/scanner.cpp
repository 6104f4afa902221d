/*
 * Builds the scan plan from the configuration and carries out its device steps, tuning and
 * capture, with recovery of a failing dongle. Both steps classify an error by the USB code at its
 * root; a qualifying fault asks the plan's recovery state for an action, runs it and tries again,
 * moving on until a try succeeds or no level is left. Captures also make plain retries with
 * growing pauses, both before the ladder starts and after each successful action. Callers tune
 * first and capture afterwards.
 */
#include "sdr/iq.hpp"
#include "sdr/scanner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "logging.hpp"
#include "sdr/platform.hpp"

namespace zilvane::sdr {
namespace {

using namespace std::chrono_literals;

spdlog::logger& lg() { return log::get("zilvane_daemon::sdr::scanner"); }

constexpr std::uint64_t kJumpThresholdHz = 100000000;
constexpr std::chrono::milliseconds kLongSettle{250};
constexpr std::size_t kMinCaptureBytes = 4;

Status set_frequency(SdrDevice& d, std::uint64_t f) {
  // Refused before the narrowing cast, which would turn 4294967296 into 0. This error carries no
  // USB code, so it does not start recovery.
  if (f > std::numeric_limits<std::uint32_t>::max()) {
    return Error(fmt::format("Frequency {} Hz exceeds u32::MAX — RTL-SDR max is ~1.766 GHz", f));
  }
  if (auto s = d.handle->set_center_freq(static_cast<std::uint32_t>(f)); !s) {
    return s.error().context(fmt::format("set_center_freq({} Hz)", f));
  }
  // Set only on success, so the next jump is measured from the last frequency the driver accepted.
  d.last_tuned_hz = f;
  return {};
}

// The pause type is signed, so the value is clamped before the cast; the saturated result of
// retry_delay_ms would otherwise turn negative.
std::chrono::milliseconds to_pause(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMax)));
}

}  // namespace

std::string_view to_string(SignalKind k) {
  switch (k) {
    case SignalKind::Fm: return "Fm";
    case SignalKind::Lte: return "Lte";
    case SignalKind::Dtv: return "Dtv";
  }
  return "Fm";
}

// All-zero weights still count as one slot, which lets run_scan_cycle take a remainder by this
// size. Widening the first term makes the whole sum 64-bit.
std::uint64_t ScanSlots::size() const {
  const std::uint64_t n = std::uint64_t{fm} + lte + dtv;
  return n == 0 ? 1 : n;
}

// Lays the kinds end to end, each as wide as its weight: with FM 2, LTE 1 and DTV 1, slots 0 and 1
// are FM, 2 is LTE and 3 is DTV.
SignalKind ScanSlots::at(std::uint64_t k) const {
  if (k < fm) return SignalKind::Fm;
  if (k < std::uint64_t{fm} + lte) return SignalKind::Lte;
  if (k < std::uint64_t{fm} + lte + dtv) return SignalKind::Dtv;
  return SignalKind::Fm;  // the single slot of all-zero weights
}

ScanMode parse_scan_mode(std::string_view text) {
  // No character outside ASCII lower-cases to a letter of "config" or
  // "sweep", so ASCII lower-casing decides these two exactly as full
  // Unicode lower-casing would.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c); });
  if (lower == "config") return ScanMode::ConfigOnly;
  if (lower == "sweep") return ScanMode::Sweep;
  return ScanMode::Both;
}

// Copies the configured values and starts the running state afresh (recovery, slot cursor,
// discovery flag), so a rebuilt plan holds no frequencies found by an earlier sweep unless the
// configuration lists them.
ScanPlan build_scan_plan(const ScanningConfig& s, float dbm_offset) {
  ScanPlan p;
  p.mode = parse_scan_mode(s.mode);
  p.slots = ScanSlots{s.weight_fm, s.weight_lte, s.weight_dtv};
  p.fm_frequencies = s.fm.frequencies;
  p.lte_frequencies = s.lte.frequencies;
  p.dtv_frequencies = s.dtv.frequencies;
  // Ascending order keeps the jumps between neighbouring tunes short, which affects the pause
  // tune_with_recovery picks. Duplicates are kept.
  std::sort(p.fm_frequencies.begin(), p.fm_frequencies.end());
  std::sort(p.lte_frequencies.begin(), p.lte_frequencies.end());
  std::sort(p.dtv_frequencies.begin(), p.dtv_frequencies.end());
  p.fm_sweep = FmSweep{s.fm.sweep_start, s.fm.sweep_end, s.fm.sweep_step, s.fm.sweep_threshold,
                       s.fm.sweep_min_snr_db};
  p.lte_sweep_bands = s.lte.sweep_bands;
  p.dtv_sweep = DtvSweep{s.dtv.sweep_start, s.dtv.sweep_end, s.dtv.sweep_step, s.dtv.sweep_threshold};
  p.recovery_state = RecoveryState{};
  p.slot_cursor = 0;
  p.discovery_done = false;
  p.interval_seconds = s.interval_seconds;
  p.retune_delay_ms = s.retune_delay_ms;
  p.capture_retries = s.capture_retries;
  p.max_observations_per_cycle = s.max_observations_per_cycle;
  p.dbm_offset = dbm_offset;
  return p;
}

std::uint64_t retry_delay_ms(std::uint32_t attempt) {
  constexpr std::uint64_t kBase = 200;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Attempts 0, 1 and 2 give 200, 400 and 800 ms. The test against 64 comes first because shifting
  // a 64-bit value that far is undefined; the second test catches overflow. Attempt 56 still fits,
  // as 200 is not above 255, while attempt 57 saturates, as 200 is above 127.
  if (attempt >= 64 || kBase > (kMax >> attempt)) return kMax;
  return kBase << attempt;
}

// Decides whether a failed tune enters the recovery ladder. An error with no USB code at its root,
// such as a tuner rejecting the frequency, does not.
bool is_pipe_error(const Error& error) {
  const auto code = usb_error_code(error);
  return code && (*code == kUsbErrorIo || *code == kUsbErrorPipe);
}

// Captures also count time-outs, which do not start recovery for a tune.
bool is_capture_fault(const Error& error) {
  return is_pipe_error(error) || usb_error_code(error) == kUsbErrorTimeout;
}

bool tune_with_recovery(ScanPlan& plan, SdrManager& manager, std::size_t device, std::uint64_t f) {
  if (device >= manager.devices.size()) return false;
  {
    const auto& last = manager.devices[device].last_tuned_hz;
    // The values are unsigned, so the smaller is taken from the larger. Going from 100 MHz to 700
    // MHz is a 600 MHz jump and waits 250 ms; a first tune has no jump and waits the plan's delay.
    const std::uint64_t jump = last ? (f > *last ? f - *last : *last - f) : 0;
    if (last && jump > kJumpThresholdHz) {
      pause_for(kLongSettle);
    } else {
      pause_for(std::chrono::milliseconds(plan.retune_delay_ms));
    }
  }
  if (device >= manager.devices.size()) return false;
  Status tuned = set_frequency(manager.devices[device], f);
  if (tuned) return true;
  if (!is_pipe_error(tuned.error())) {
    log::warn(lg(), "Failed to tune device", {{"device", device}, {"freq", f}, {"error", tuned.error().message()}});
    return false;
  }
  auto level = record_pipe_error(plan.recovery_state);
  if (!level) return false;
  // The ladder acts on the dongle that failed: its driver index, taken now,
  // stays the target while positions shift under recovery.
  const std::uint32_t index = manager.devices[device].index;
  log::warn(lg(), "Pipe error during tune; executing recovery action",
            {{"device", device}, {"freq", f}, {"action", to_string(*level)}});
  while (level) {
    if (auto s = execute_recovery(manager, index, *level); !s) {
      log::warn(lg(), "Recovery action failed",
                {{"device", device}, {"freq", f}, {"error", s.error().message()}, {"action", to_string(*level)}});
      // After a failed action there is no new tuning attempt; the next level is asked for at once.
      level = record_recovery_failure(plan.recovery_state, *level);
      continue;
    }
    const auto pos = position_of(manager, index);
    if (!pos) return false;
    Status again = set_frequency(manager.devices[*pos], f);
    if (again) {
      record_recovery_success(plan.recovery_state);
      log::info(lg(), "Tune succeeded after recovery", {{"device", device}, {"freq", f}});
      return true;
    }
    if (!is_pipe_error(again.error())) {
      log::warn(lg(), "Tune failed after recovery", {{"device", device}, {"freq", f}, {"error", again.error().message()}});
      return false;
    }
    log::warn(lg(), "Tune still failing with pipe error after recovery; escalating",
              {{"device", device}, {"freq", f}, {"error", again.error().message()}});
    level = record_recovery_failure(plan.recovery_state, *level);
  }
  return false;
}

// Makes up to r + 1 attempts, whatever the kind of error, and returns the last error. With r = 2
// the pauses are 200 and 400 ms; the final failure returns without waiting.
Result<std::vector<std::uint8_t>> capture_with_retries(SdrDevice& device, std::uint32_t r,
                                                       std::vector<std::uint8_t> buffer) {
  for (std::uint32_t i = 0;; ++i) {
    auto got = read_samples(device, kCaptureBytes, std::move(buffer));
    if (got) return got;
    if (i >= r) return got.error();
    const std::uint64_t delay = retry_delay_ms(i);
    log::warn(lg(), "Capture failed, retrying",
              {{"attempt", std::uint64_t{i} + 1}, {"max", std::uint64_t{r} + 1}, {"delay_ms", delay},
               {"error", got.error().message()}});
    pause_for(to_pause(delay));
  }
}

std::optional<std::vector<std::uint8_t>> capture_with_recovery(ScanPlan& plan, SdrManager& manager,
                                                               std::size_t device, std::uint64_t f,
                                                               std::vector<std::uint8_t> buffer) {
  if (device >= manager.devices.size()) return std::nullopt;
  // The caller's buffer goes into this first round; captures after recovery start without it.
  auto got = capture_with_retries(manager.devices[device], plan.capture_retries, std::move(buffer));
  if (!got) {
    if (!is_capture_fault(got.error())) {
      log::warn(lg(), "Capture failed after retries", {{"device", device}, {"freq", f}, {"error", got.error().message()}});
      return std::nullopt;
    }
    auto level = record_pipe_error(plan.recovery_state);
    if (!level) return std::nullopt;
    const std::uint32_t index = manager.devices[device].index;
    log::warn(lg(), "Pipe error during capture; executing recovery action",
              {{"device", device}, {"freq", f}, {"action", to_string(*level)}});
    bool recovered = false;
    while (level && !recovered) {
      if (auto s = execute_recovery(manager, index, *level); !s) {
        log::warn(lg(), "Recovery action failed",
                  {{"device", device}, {"freq", f}, {"error", s.error().message()}, {"action", to_string(*level)}});
        level = record_recovery_failure(plan.recovery_state, *level);
        continue;
      }
      const auto pos = position_of(manager, index);
      if (!pos) return std::nullopt;
      // Each successful action is followed by a full round of retries, so with capture_retries at
      // 2 a level can cost three more attempts plus their pauses.
      got = capture_with_retries(manager.devices[*pos], plan.capture_retries);
      if (got) {
        record_recovery_success(plan.recovery_state);
        // The transfer itself worked, so recovery is recorded as successful even when the data is
        // too short to use.
        if (got->size() < kMinCaptureBytes) return std::nullopt;
        log::info(lg(), "Capture succeeded after recovery", {{"device", device}, {"freq", f}});
        recovered = true;
        break;
      }
      if (!is_capture_fault(got.error())) {
        log::warn(lg(), "Capture failed after recovery", {{"device", device}, {"freq", f}, {"error", got.error().message()}});
        return std::nullopt;
      }
      log::warn(lg(), "Capture still failing with pipe error after recovery; escalating",
                {{"device", device}, {"freq", f}, {"error", got.error().message()}});
      level = record_recovery_failure(plan.recovery_state, *level);
    }
    if (!recovered) return std::nullopt;
  }
  // Covers captures that needed no recovery as well: the caller gets at least two I/Q pairs or
  // nothing.
  if (got->size() < kMinCaptureBytes) return std::nullopt;
  return std::move(*got);
}

float capture_power_dbm(const std::vector<std::uint8_t>& bytes, float dbm_offset) {
  const std::size_t pairs = bytes.size() / 2;
  if (pairs == 0) return kSilenceDbm;
  const double mean = iq_mean_power(bytes);
  // Zero power would make log10 minus infinity, so means up to 1e-20 (-200 dB) count as silence.
  // With an offset of -30, a mean of 0.01 gives -50 dBm.
  if (mean <= 1e-20) return kSilenceDbm;
  return static_cast<float>(static_cast<double>(dbm_offset) + 10.0 * std::log10(mean));
}

}  // namespace zilvane::sdr
