/*
 * Creates the shared application state and supplies the helpers that fill or expose its status
 * record. The GPS and NTRIP modules receive closures that lock the record and pass on just their
 * base-class part, so they need not know the full type. The batch tally takes no lock itself and
 * relies on the caller holding the write lock. The remaining helpers generate ids and judge or
 * describe the configuration.
 */
#include "runtime/status.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zilvane_common.hpp"

namespace zilvane {

DaemonStatus new_daemon_status(std::string node_id, std::string hardware_type) {
  DaemonStatus s;
  s.node_id = std::move(node_id);
  s.hardware_type = std::move(hardware_type);
  s.started_at = std::chrono::steady_clock::now();
  return s;
}

gps::GpsWriter gps_writer(const SharedStatus& status) {
  // The closure holds its own copy of the shared pointer, so the record lives as long as the
  // writer does. The change runs under the exclusive lock and must not access the record through
  // that lock again, or it would deadlock.
  return [status](const std::function<void(gps::GpsStatus&)>& change) {
    status->write([&](DaemonStatus& s) { change(s); });
  };
}

ntrip::StatusAccess rtk_access(const SharedStatus& status) {
  ntrip::StatusAccess access;
  access.read = [status](const std::function<void(const ntrip::RtkStatus&, const gps::GpsStatus&)>& look) {
    // One record is passed twice and binds to two different bases, so the RTK and GPS fields are
    // seen at the same moment under one lock.
    status->read([&](const DaemonStatus& s) { look(s, s); });
  };
  access.write = [status](const std::function<void(ntrip::RtkStatus&)>& change) {
    status->write([&](DaemonStatus& s) { change(s); });
  };
  return access;
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system generator as a fallback; an id only has to be unique.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // The high four bits of byte 6 hold the version and the top two of byte 8 the variant: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping, 32 digits and 4 hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

void count_observation_kinds(DaemonStatus& status, const std::vector<Observation>& observations) {
  status.signals_found += observations.size();
  for (const auto& o : observations) {
    const std::string& t = o.signal_type;
    // A type with none of these prefixes still counts in signals_found, so the breakdown can add
    // up to less than the total.
    if (t.starts_with("lte_")) {
      ++status.signal_breakdown.lte;
    } else if (t.starts_with("fm_")) {
      ++status.signal_breakdown.fm;
    } else if (t.starts_with("dtv_")) {
      ++status.signal_breakdown.dtv;
    }
  }
  std::vector<RecentSignal> recent;
  const std::size_t keep = std::min(observations.size(), RECENT_SIGNALS_MAX);
  recent.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    // Walks back from the end: of 25 observations it takes indexes 24 down to 5. Since keep never
    // exceeds the size, the subtraction cannot wrap.
    const Observation& o = observations[observations.size() - 1 - i];
    RecentSignal r;
    r.id = new_uuid_v4();
    r.type = o.signal_type;
    r.frequency_hz = o.frequency_hz.value_or(0);
    r.source_id = o.source_id;
    r.snr_db = o.snr_db;
    recent.push_back(std::move(r));
  }
  // The list is replaced, not extended, so a batch of 3 leaves 3 entries even if 20 were there
  // before.
  status.recent_signals = std::move(recent);
}

std::shared_ptr<AppState> make_app_state(std::filesystem::path config_path, std::string node_id,
                                         std::string hardware_type, std::string api_key) {
  auto state = std::make_shared<AppState>();
  state->config_path = std::move(config_path);
  state->api_key = std::make_shared<ApiKeyCell>(std::move(api_key));
  state->status = std::make_shared<Guarded<DaemonStatus>>(
      new_daemon_status(std::move(node_id), std::move(hardware_type)));
  state->scanning_enabled = std::make_shared<std::atomic<bool>>(true);
  state->scanner_active = std::make_shared<std::atomic<bool>>(false);
  return state;
}

bool api_key_configured(const std::string& key) {
  return !key.empty() && key != "YOUR_API_KEY_HERE";
}

std::optional<std::string> config_error_text(std::vector<std::string> entries,
                                             const std::vector<std::string>& validation_problems,
                                             const std::string& key) {
  // All problems share one entry: with entry "A", problems "p" and "q" and a configured key, the
  // result is "A | Validation failed: p; q".
  if (!validation_problems.empty()) {
    entries.push_back(fmt::format("Validation failed: {}", fmt::join(validation_problems, "; ")));
  }
  if (!api_key_configured(key)) entries.emplace_back(kKeyNotConfigured);
  if (entries.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(entries, " | "));
}

bool is_placeholder_node_id(const std::string& node_id) {
  return node_id.starts_with(common::kPlaceholderPrefix);
}

}  // namespace zilvane
