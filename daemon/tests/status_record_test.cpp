/*
 * Checks the daemon's status record: its initial values, how a batch of observations is counted
 * into it, when an API key counts as configured, and the lock around shared values. The counting
 * tests work on a plain record without a lock, passing batches to count_observation_kinds and
 * looking at the totals and the recent list. Totals grow from batch to batch, while the recent
 * list is replaced by each one. The lock test uses real threads and a bounded wait, so a starved
 * writer shows up as a failure and not as a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "runtime/status.hpp"

namespace zilvane {
namespace {

// Everything but the type may be left out, and then stays absent in the observation rather than
// zero. The tests need that difference.
Observation obs(std::string type, std::optional<std::uint64_t> freq = {},
                std::optional<std::string> source = {}, std::optional<double> snr = {}) {
  Observation o;
  o.signal_type = std::move(type);
  o.frequency_hz = freq;
  o.source_id = std::move(source);
  o.snr_db = snr;
  return o;
}

TEST(DaemonStatus, FreshRecordHasInitialValues) {
  const auto state = make_app_state("cfg/config.toml", "pending", "tier1_rtlsdr", "k");
  const DaemonStatus s = state->status->snapshot();
  EXPECT_EQ(s.node_id, "pending");
  EXPECT_EQ(s.hardware_type, "tier1_rtlsdr");
  EXPECT_EQ(s.sdr_name, "No device");
  EXPECT_EQ(s.driver_status, "not_applicable");
  EXPECT_EQ(s.sdr_multiplier, 1.0);
  EXPECT_FALSE(s.sdr_connected || s.network_support_enabled || s.rtk_enabled || s.rtk_connected || s.gps_detected);
  // The counters are unsigned, so a sum of zero shows in one line that each of these small
  // counters is zero.
  EXPECT_EQ(s.device_count + s.observations_submitted + s.signals_found + s.rtk_messages_received, 0u);
  EXPECT_EQ(s.signal_breakdown, SignalBreakdown{});
  EXPECT_TRUE(s.recent_signals.empty());
  EXPECT_FALSE(s.config_error || s.auth_error || s.last_heartbeat || s.rtk_provider || s.ntrip_config ||
               s.gps_hdop);
  EXPECT_TRUE(state->scanning_enabled->load());
  EXPECT_FALSE(state->scanner_active->load());
  EXPECT_EQ(state->api_key->get(), "k");
  EXPECT_EQ(state->config_path, "cfg/config.toml");
}

TEST(CountObservationKinds, KindsAreMatchedByExactPrefix) {
  DaemonStatus s = new_daemon_status("n", "h");
  // The underscore belongs to the prefix and case matters. Of these nine, "lte_pss" counts as LTE,
  // "fm_rds" and "fm_" as FM, and "dtv_atsc" as DTV. The other five only raise the total, so the
  // breakdown need not add up to it.
  count_observation_kinds(s, {obs("lte_pss"), obs("fm_rds"), obs("dtv_atsc"), obs("fm_"), obs("lte"),
                              obs("dtv"), obs(""), obs("LTE_PSS"), obs("fm")});
  EXPECT_EQ(s.signals_found, 9u);
  EXPECT_EQ(s.signal_breakdown, (SignalBreakdown{1, 2, 1}));
}

TEST(CountObservationKinds, RecentListHoldsLastTwentyOfLatestBatchNewestFirst) {
  DaemonStatus s = new_daemon_status("n", "h");
  std::vector<Observation> batch;
  for (std::uint64_t i = 1; i <= 25; ++i) batch.push_back(obs("fm_rds", i));
  count_observation_kinds(s, batch);
  // Of the 25 entries the first five fall out, and the rest is reversed: the front holds number 25
  // and the back number 6. The total still counts all 25.
  ASSERT_EQ(s.recent_signals.size(), 20u);
  EXPECT_EQ(s.recent_signals.front().frequency_hz, 25u);
  EXPECT_EQ(s.recent_signals.back().frequency_hz, 6u);
  EXPECT_EQ(s.signals_found, 25u);

  // A second, smaller batch shows that the list is not topped up from the previous one: it shrinks
  // to three entries, while the total goes on to 25 + 3 = 28. Counting leaves the submitted
  // counter alone.
  count_observation_kinds(s, {obs("lte_pss", 1), obs("lte_pss", 2), obs("lte_pss", 3)});
  ASSERT_EQ(s.recent_signals.size(), 3u);
  EXPECT_EQ(s.recent_signals[0].frequency_hz, 3u);
  EXPECT_EQ(s.recent_signals[2].frequency_hz, 1u);
  EXPECT_EQ(s.signals_found, 28u);
  EXPECT_EQ(s.observations_submitted, 0u);
}

TEST(CountObservationKinds, EntriesCopyFieldsAndGetFreshIds) {
  DaemonStatus s = new_daemon_status("n", "h");
  const Observation full = obs("fm_rds", 101100000, "pi_54A8", 18.25);
  count_observation_kinds(s, {obs("lte_pss"), full});
  const RecentSignal& first = s.recent_signals[0];
  EXPECT_EQ(first.type, "fm_rds");
  EXPECT_EQ(first.frequency_hz, 101100000u);
  EXPECT_EQ(first.source_id, "pi_54A8");
  EXPECT_EQ(first.snr_db, 18.25);
  EXPECT_EQ(first.status, "Detected");
  // An observation without a frequency is listed with 0, whereas a missing source or signal level
  // stays absent.
  const RecentSignal& bare = s.recent_signals[1];
  EXPECT_EQ(bare.frequency_hz, 0u);
  EXPECT_FALSE(bare.source_id || bare.snr_db);

  // The id is copied because the next call replaces the list, and the reference to its first entry
  // must not be used after that.
  const std::string id_before = first.id;
  count_observation_kinds(s, {full});
  EXPECT_NE(s.recent_signals[0].id, id_before);
  // The pattern is that of a random UUID: the third group starts with the version digit 4 and the
  // fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(s.recent_signals[0].id, uuid)) << s.recent_signals[0].id;
  EXPECT_TRUE(std::regex_match(id_before, uuid)) << id_before;
}

TEST(ApiKeyCheck, OnlyEmptyAndTemplateKeysAreUnconfigured) {
  EXPECT_FALSE(api_key_configured(""));
  EXPECT_FALSE(api_key_configured("YOUR_API_KEY_HERE"));
  EXPECT_TRUE(api_key_configured("YOUR_API_KEY_HERE "));
  EXPECT_TRUE(api_key_configured("zk_live_1"));
}

// A writer must get in while readers keep arriving: with a reader-preferring
// lock the overlapping readers below would hold it off until they stop.
TEST(StatusLock, WriterIsNotStarvedByContinuousReaders) {
  Guarded<int> g(0);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        g.read([](const int&) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
      }
    });
  }
  // The readers get time to start and drift apart, so that their two-millisecond holds overlap
  // before the first write is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) g.write([](int& v) { ++v; });
  });
  // Generous: each write needs only the current readers to finish.
  const bool done = writes.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The readers are stopped before the writer is waited for. If it was starved, it can now finish,
  // and the test reports a failure instead of hanging. Joining the readers next keeps them from
  // using the lock after this function has ended.
  stop = true;
  writes.wait();
  readers.clear();
  EXPECT_TRUE(done) << "writer starved by readers";
  EXPECT_EQ(g.snapshot(), 20);
}

}  // namespace
}  // namespace zilvane
