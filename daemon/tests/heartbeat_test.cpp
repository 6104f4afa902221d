#include <gtest/gtest.h>

#include <thread>

#include "backend/heartbeat.hpp"
#include "support/test_env.hpp"
#include "support/log_lines.hpp"
#include "support/stand_in_backend.hpp"

namespace zilvane {
namespace {

using namespace std::chrono_literals;
using test::StandInBackend;
using Reply = StandInBackend::Reply;

using test::eventually;

// Member order matters here. The client is built from the backend's URL and the state's key
// holder, so it follows both. The thread comes last and is therefore destroyed first: its
// destructor requests stop and joins while the objects used by the loop still exist.
class HeartbeatTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so it takes effect before any
  // client is built.
  static void SetUpTestSuite() { StandInBackend::trust_test_ca(); }

  std::shared_ptr<AppState> state = make_app_state("config.toml", "n-1", "tier1_rtlsdr", "k-1");
  StandInBackend backend;
  std::shared_ptr<ApiClient> client = std::make_shared<ApiClient>(backend.url(), state->api_key);
  std::jthread loop;

  // Call this after the replies and the initial status are set, because the first tick comes at
  // once. The timing holds the regular period first and the pause after a 401 second.
  void start(HeartbeatTiming timing) {
    loop = std::jthread([this, timing](std::stop_token st) { run_heartbeat_loop(state, client, timing, st); });
  }
  std::size_t sent(const std::string& node = "n-1") const {
    return backend.requests_to("/api/nodes/" + node + "/heartbeat").size();
  }
};

TEST_F(HeartbeatTest, FirstTickIsImmediateWithTheExactBody) {
  // With everything off, the optional keys are left out of the body rather than sent as false or
  // null. The device count follows the labels: none gives 0, two give 2.
  const struct {
    const char* name;
    bool network_support;
    bool rtk;
    std::optional<std::string> provider;
    std::vector<std::string> labels;
    const char* body;
  } cases[] = {
      {"all off", false, false, std::nullopt, {}, R"({"device_count":0,"device_serials":[],"metadata":{"daemon_version":"0.3.3"}})"},
      {"all on", true, true, "rtk2go", {"RTL-SDR 00000001", "b"},
       R"({"device_count":2,"device_serials":["RTL-SDR 00000001","b"],"network_support_enabled":true,"rtk_enabled":true,"rtk_provider":"rtk2go","metadata":{"daemon_version":"0.3.3"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInBackend be;
    be.reply("/api/nodes/n-1/heartbeat", {200, ""});
    auto st = make_app_state("config.toml", "n-1", "tier1_rtlsdr", "k-1");
    st->status->write([&](DaemonStatus& s) {
      s.network_support_enabled = c.network_support;
      s.rtk_enabled = c.rtk;
      s.rtk_provider = c.provider;
      s.sdr_serials = c.labels;
    });
    auto cl = std::make_shared<ApiClient>(be.url(), st->api_key);
    // Declared after the locals it captures by reference, so it is stopped and joined before they
    // go, also when a failed assertion returns early.
    std::jthread t([&](std::stop_token stop) { run_heartbeat_loop(st, cl, HeartbeatTiming{60s, 60s}, stop); });
    // A period of a minute: only an immediate first tick arrives in time.
    ASSERT_TRUE(be.wait_for_requests("/api/nodes/n-1/heartbeat", 1, 30s));
    const auto req = be.requests_to("/api/nodes/n-1/heartbeat").at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Authorization"), "Bearer k-1");
    // Polled because the backend has the request before the loop has handled the answer.
    EXPECT_TRUE(eventually([&] { return st->status->snapshot().last_heartbeat.has_value(); }));
  }
}

TEST_F(HeartbeatTest, ReportsTheDonglesOpenAtEachTick) {
  backend.reply("/api/nodes/n-1/heartbeat", {200, ""});
  state->status->write([](DaemonStatus& s) { s.sdr_serials = {"SDR-01234567-0000", "SDR-01234567-0001"}; });
  start({50ms, 50ms});
  // The first request must be in before the serials change, or its body could already show a
  // single dongle.
  ASSERT_TRUE(backend.wait_for_requests("/api/nodes/n-1/heartbeat", 1, 30s));
  EXPECT_EQ(backend.requests_to("/api/nodes/n-1/heartbeat")[0].body,
            R"({"device_count":2,"device_serials":["SDR-01234567-0000","SDR-01234567-0001"],"metadata":{"daemon_version":"0.3.3"}})");
  // A dongle lost to a failed recovery is no longer reported.
  state->status->write([](DaemonStatus& s) { s.sdr_serials = {"SDR-01234567-0000"}; });
  const std::string one = R"({"device_count":1,"device_serials":["SDR-01234567-0000"],"metadata":{"daemon_version":"0.3.3"}})";
  // Looks at the newest request, since a tick already under way during the change may still carry
  // both serials.
  EXPECT_TRUE(eventually([&] { return backend.requests_to("/api/nodes/n-1/heartbeat").back().body == one; }));
}

TEST_F(HeartbeatTest, PlaceholderIdSendsNothingUntilARealIdArrives) {
  test::LogLines captured;
  log::get("zilvane_daemon").set_level(spdlog::level::debug);
  state->status->write([](DaemonStatus& s) { s.node_id = "placeholder-0b6c1c1e-7d1a-4c39-9a4e-1f2d3c4b5a69"; });
  backend.reply("/api/nodes/n-2/heartbeat", {204, ""});
  start({50ms, 50ms});
  // Three skips prove that the loop keeps ticking without a real id, and give it several chances
  // to send something wrongly before the check for no requests.
  ASSERT_TRUE(eventually([&] { return captured.count("Skipping heartbeat — node not yet registered") >= 3; }));
  EXPECT_TRUE(backend.requests().empty());
  state->status->write([](DaemonStatus& s) { s.node_id = "n-2"; });
  EXPECT_TRUE(backend.wait_for_requests("/api/nodes/n-2/heartbeat", 1, 30s));
}

TEST_F(HeartbeatTest, UnauthorizedSetsAuthErrorPausesThenRecoversWithoutABurst) {
  test::LogLines captured;
  const std::string path = "/api/nodes/n-1/heartbeat";
  backend.reply_sequence(path, {Reply{401, "no"}, Reply{200, ""}});
  start({50ms, 800ms});
  ASSERT_TRUE(eventually([&] { return state->status->snapshot().auth_error.has_value(); }));
  EXPECT_EQ(*state->status->snapshot().auth_error, AUTH_ERROR_TEXT);
  EXPECT_EQ(captured.count("Heartbeat 401 — API key rejected; slowing to 5-minute probes until the key changes"), 1u);

  // The probe after the pause is accepted and clears the error.
  ASSERT_TRUE(backend.wait_for_requests(path, 2, 30s));
  ASSERT_TRUE(eventually([&] { return !state->status->snapshot().auth_error.has_value(); }));
  EXPECT_TRUE(state->status->snapshot().last_heartbeat.has_value());
  EXPECT_EQ(captured.count("Heartbeat succeeded — clearing auth error"), 1u);

  // Told apart by when the backend had each heartbeat, which a busy machine
  // only delays: during the pause nothing is sent although many 50-ms ticks
  // fall due, and the ~16 ticks missed are not sent back to back after it.
  // A tick is due one period after the one before, or at once when that
  // one ended later: two may come close together, never three.
  ASSERT_TRUE(backend.wait_for_requests(path, 8, 30s));
  const auto beats = backend.requests_to(path);
  // The pause can begin only when the 401 is back, which is after the first arrival, so the gap
  // between arrivals cannot be shorter than the pause.
  EXPECT_GE(beats[1].received_at - beats[0].received_at, 800ms);
  // Starts at the accepted probe. With 8 arrivals, i runs from 1 to 5 and compares 1 with 3 up to
  // 5 with 7. Adding 2 to i avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 2 < beats.size(); ++i) {
    EXPECT_GE(beats[i + 2].received_at - beats[i].received_at, 50ms) << "heartbeats " << i << " to " << i + 2;
  }
}

TEST_F(HeartbeatTest, A401CountsOnlyForTheKeyInForce) {
  // The key is saved again while a heartbeat sent with k-1 is out; the
  // backend then answers that heartbeat 401.
  const struct {
    const char* name;
    const char* saved;
    bool paused;
  } cases[] = {
      {"a new key: the old one's rejection changes nothing", "k-2", false},
      {"the same key: its rejection stands", "k-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogLines captured;
    StandInBackend be;
    Reply revoked{401, "revoked"};
    // Keeps the 401 back until the release below, so the key can be saved while the request is
    // out.
    revoked.held_until = "rotation";
    be.reply_sequence("/api/nodes/n-1/heartbeat", {revoked, Reply{200, ""}});
    auto st = make_app_state("config.toml", "n-1", "tier1_rtlsdr", "k-1");
    auto cl = std::make_shared<ApiClient>(be.url(), st->api_key);
    std::jthread t([&](std::stop_token stop) { run_heartbeat_loop(st, cl, HeartbeatTiming{50ms, 30s}, stop); });
    ASSERT_TRUE(be.wait_for_requests("/api/nodes/n-1/heartbeat", 1, 30s));
    // The order is essential: the request has arrived, so it carries k-1; the key is saved; only
    // then is the 401 let go. Saving k-1 again shows that the value of the key decides, not the
    // act of saving.
    st->api_key->set(c.saved);
    be.release("rotation");
    if (c.paused) {
      ASSERT_TRUE(eventually([&] { return st->status->snapshot().auth_error.has_value(); }));
      // Six 50-ms periods pass here, so a loop that did not pause would have sent again.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(be.requests_to("/api/nodes/n-1/heartbeat").size(), 1u);
      EXPECT_EQ(captured.count("Heartbeat 401 — API key rejected"), 1u);
    } else {
      // No pause: the next tick goes out at once, with the new key.
      ASSERT_TRUE(be.wait_for_requests("/api/nodes/n-1/heartbeat", 2, 10s));
      EXPECT_EQ(be.requests_to("/api/nodes/n-1/heartbeat")[1].header("Authorization"), "Bearer k-2");
      EXPECT_TRUE(eventually([&] { return st->status->snapshot().last_heartbeat.has_value(); }));
      EXPECT_FALSE(st->status->snapshot().auth_error.has_value());
      EXPECT_EQ(captured.count("Heartbeat 401 — API key rejected"), 0u);
      EXPECT_EQ(captured.count("Heartbeat 401 for an API key replaced since it was sent — ignored"), 1u);
    }
  }
}

TEST_F(HeartbeatTest, OtherFailuresLeaveTheRecordAlone) {
  test::LogLines captured;
  // An error text from elsewhere must survive: a 500 neither clears nor replaces it.
  state->status->write([](DaemonStatus& s) { s.auth_error = "set by the observation loop"; });
  backend.reply("/api/nodes/n-1/heartbeat", {500, "boom"});
  start({50ms, 10s});
  ASSERT_TRUE(backend.wait_for_requests("/api/nodes/n-1/heartbeat", 3, 30s));
  const DaemonStatus s = state->status->snapshot();
  EXPECT_EQ(s.auth_error, "set by the observation loop");
  EXPECT_FALSE(s.last_heartbeat.has_value());
  // Two rather than three, because the third request may have arrived without its failure being
  // logged yet.
  EXPECT_GE(captured.count("Heartbeat failed error=HTTP 500: Heartbeat failed"), 2u);
}

TEST_F(HeartbeatTest, A401WhileTheErrorIsAlreadySetIsNotLoggedAgainButStillPauses) {
  test::LogLines captured;
  state->status->write([](DaemonStatus& s) { s.auth_error = AUTH_ERROR_TEXT; });
  backend.reply("/api/nodes/n-1/heartbeat", {401, ""});
  start({20ms, 10s});
  ASSERT_TRUE(backend.wait_for_requests("/api/nodes/n-1/heartbeat", 1, 30s));
  // Ten 20-ms periods: enough for further heartbeats to show up if the repeated 401 did not pause
  // the loop.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(captured.count("Heartbeat 401"), 0u);
}

TEST(HeartbeatSchedule, NextTickIsOnePeriodLaterOrAtOnceAfterAnOverrun) {
  using clock = std::chrono::steady_clock;
  const clock::time_point t0{};
  const struct {
    clock::duration now;
    clock::duration next;
  } cases[] = {
      {2s, 15s},      // quick iteration: regular schedule
      {15s, 15s},     // exactly on time
      {301s, 301s},   // after a 300-s pause: one tick at once, no catch-up
      {29s, 29s},
  };
  for (const auto& c : cases) {
    // The arguments are the previous due time, the period and the current time; the result is the
    // later of now and one period after the previous due time. At 2 s that is 15 s. At 29 s it is
    // 29 s, not the 30 s of a fixed grid, so an overrun shifts the schedule.
    EXPECT_EQ(next_heartbeat_due(t0, 15s, t0 + c.now) - t0, c.next);
  }
}

}  // namespace
}  // namespace zilvane
