#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "backend/deferred_registration.hpp"
#include "backend/identity.hpp"
#include "support/log_lines.hpp"
#include "support/owner_keys.hpp"
#include "support/stand_in_backend.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

using namespace std::chrono_literals;
using test::StandInBackend;
using Reply = StandInBackend::Reply;

const char* const kRegister = "/api/nodes/register";
const char* const kPlaceholder = "placeholder-0b6c1c1e-7d1a-4c39-9a4e-1f2d3c4b5a69";

class DeferredRegistrationTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object exists. The client is a fixture member, built before
  // SetUp is entered, so process-wide settings belong here.
  static void SetUpTestSuite() {
    StandInBackend::trust_test_ca();
    ::unsetenv("ProgramData");  // identity file beside config.toml
  }

  void SetUp() override {
    Config c = default_daemon_config();
    c.api.url = backend.url();
    c.api.key = "k-1";
    c.node.id = kPlaceholder;
    c.node.hardware_type = "tier1_rtlsdr";
    c.node.label = "Roof";
    c.node.location = {52.5, 13.25, 34.0};
    // A fatal failure here makes gtest skip the test body, so no test runs without its config
    // file.
    ASSERT_TRUE(save_config(c, config_path));
    node = c.node;
  }

  // Blocks until the loop ends. The default stop token can never be triggered, so only a success
  // or the last attempt brings it back. The timing holds the wait before each attempt and the
  // number of attempts.
  void run(DeferredRegistrationTiming timing) {
    run_deferred_registration(client, config_path, node, "fp-1234", state, std::stop_token{}, timing);
  }

  // Gives an empty string when the file has no node_id key; text that is not JSON throws, which
  // gtest reports as a failure.
  std::string stored_identity_id() const {
    const auto text = test::read_file(dir / "node-identity.json");
    return nlohmann::json::parse(text).value("node_id", "");
  }

  // Members are built in this order, and later ones use earlier ones: the path needs the
  // directory, and the client needs the backend's URL and the key held in the state.
  test::TempDir dir;
  std::filesystem::path config_path = dir / "config.toml";
  StandInBackend backend;
  std::shared_ptr<AppState> state = make_app_state(config_path, kPlaceholder, "tier1_rtlsdr", "k-1");
  std::shared_ptr<ApiClient> client = std::make_shared<ApiClient>(backend.url(), state->api_key);
  NodeConfig node;
  test::LogLines logs;
};

TEST_F(DeferredRegistrationTest, SuccessOnAttemptKStoresTheIdEverywhereAndEnds) {
  backend.reply_sequence(kRegister, {Reply{500, "down"}, Reply{401, "no"}, Reply{201, R"({"node_id":"n-new","x":1})"}});
  // A setting written to the file meanwhile must survive the id update, and
  // so must the keys the daemon does not read.
  Config changed = *load_config(config_path);
  changed.daemon.heartbeat_interval_secs = 99;
  ASSERT_TRUE(save_config(changed, config_path));
  test::add_owner_keys(config_path);

  const auto t0 = std::chrono::steady_clock::now();
  run({60ms, 288});
  // Three attempts with 60 ms before each give at least 180 ms; a loop that skipped the first wait
  // could finish in about 120 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 180ms);  // every attempt waits first

  const auto requests = backend.requests_to(kRegister);
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    // Compared as text, so key order and number format (34.0, not 34) count too. There is no
    // node_id in it: the placeholder is not offered to the service.
    EXPECT_EQ(r.body,
              R"({"hardware_type":"tier1_rtlsdr","label":"Roof","latitude":52.5,"longitude":13.25,)"
              R"("altitude_m":34.0,"machine_fingerprint":"fp-1234"})");
    EXPECT_EQ(r.header("Authorization"), "Bearer k-1");
  }
  EXPECT_EQ(logs.count("Retrying node registration"), 3u);
  EXPECT_EQ(logs.count("Deferred registration failed; will retry error=HTTP 500: Node registration failed: down attempt=1"), 1u);
  EXPECT_EQ(logs.count("Deferred registration failed; will retry error=HTTP 401: Node registration failed: no attempt=2"), 1u);
  EXPECT_EQ(logs.count("Deferred registration succeeded node_id=n-new"), 1u);

  EXPECT_EQ(state->status->snapshot().node_id, "n-new");
  const Config saved = *load_config(config_path);
  EXPECT_EQ(saved.node.id, "n-new");
  EXPECT_EQ(saved.daemon.heartbeat_interval_secs, 99u);
  test::expect_owner_keys(config_path);
  EXPECT_EQ(stored_identity_id(), "n-new");
}

TEST_F(DeferredRegistrationTest, GivesUpAfterTheLastAttempt) {
  backend.reply(kRegister, {401, "no"});
  run({1ms, 5});
  // The one reply set above answers all five requests.
  EXPECT_EQ(backend.requests_to(kRegister).size(), 5u);
  EXPECT_EQ(logs.count("Deferred registration failed; will retry"), 5u);
  EXPECT_EQ(logs.count("attempt=5"), 2u);  // the retry line and the warning
  EXPECT_EQ(logs.count("attempt=6"), 0u);
  // The wording is fixed: it says 24h even for this run of five 1 ms waits.
  EXPECT_EQ(logs.count("Deferred registration exhausted after 24h; restart the daemon to retry"), 1u);
  EXPECT_EQ(state->status->snapshot().node_id, kPlaceholder);
  EXPECT_EQ(load_config(config_path)->node.id, kPlaceholder);
  EXPECT_EQ(state->status->snapshot().auth_error, std::nullopt);  // a 401 here is just a failed attempt
}

TEST_F(DeferredRegistrationTest, AnIdNoServiceHandsOutIsAFailedAttempt) {
  // A 300 KiB id, then one with a line feed: neither reaches the files or
  // the status record, and each attempt is retried as a failure is.
  const std::string huge = std::string(300 * 1024, 'n');
  // In the second reply the raw string keeps \n as a JSON escape, so the body is valid JSON and
  // the line feed appears only once it is parsed, right after the two bytes "n-".
  backend.reply_sequence(kRegister, {Reply{201, R"({"node_id":")" + huge + R"("})"},
                                     Reply{201, R"({"node_id":"n-\n2"})"}, Reply{201, R"({"node_id":"n-3"})"}});
  run({1ms, 5});
  EXPECT_EQ(backend.requests_to(kRegister).size(), 3u);
  const std::string failed = "Deferred registration failed; will retry error=the service's registration reply names "
                             "a node id that is refused: ";
  EXPECT_EQ(logs.count(failed + "the node id is 307200 bytes long; at most 128 are taken attempt=1"), 1u);
  EXPECT_EQ(logs.count(failed + "the node id holds a control character (byte 0x0a at offset 2) attempt=2"), 1u);
  for (const auto& line : logs.lines()) {
    // The refusal may give the length of the id but must not echo it, so no line is long or holds
    // a run of eight n's.
    EXPECT_LT(line.size(), 1000u);
    EXPECT_EQ(line.find("nnnnnnnn"), std::string::npos);
  }
  EXPECT_EQ(state->status->snapshot().node_id, "n-3");
  EXPECT_EQ(load_config(config_path)->node.id, "n-3");
  EXPECT_EQ(stored_identity_id(), "n-3");
}

TEST_F(DeferredRegistrationTest, AnUnreadableConfigIsLeftAloneButIdentityAndStatusAreUpdated) {
  backend.reply(kRegister, {200, R"({"node_id":"n-9"})"});
  // SetUp has already copied the node settings, so the loop can still register with the file
  // broken.
  test::write_file(config_path, "this is [not toml");
  run({1ms, 3});
  EXPECT_EQ(test::read_file(config_path), "this is [not toml");
  EXPECT_EQ(logs.count("Failed to save node_id after deferred registration"), 0u);
  EXPECT_EQ(stored_identity_id(), "n-9");
  EXPECT_EQ(state->status->snapshot().node_id, "n-9");
}

TEST_F(DeferredRegistrationTest, AnIdentityStoredDuringTheRetriesIsOfferedNext) {
  backend.reply_sequence(kRegister, {Reply{503, ""}, Reply{201, R"({"node_id":"n-old"})"}});
  std::jthread t([&] { run({150ms, 5}); });
  // The first request has been built by the time it arrives, so an identity saved now can only
  // show in the second, which is sent at least 150 ms later.
  ASSERT_TRUE(backend.wait_for_requests(kRegister, 1, 30s));
  save_identity(config_path, "n-old");
  t.join();
  const auto requests = backend.requests_to(kRegister);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(nlohmann::json::parse(requests[0].body).contains("node_id"));
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["node_id"], "n-old");
  EXPECT_EQ(state->status->snapshot().node_id, "n-old");
}

TEST_F(DeferredRegistrationTest, StopEndsTheWaitAtOnce) {
  backend.reply(kRegister, {200, R"({"node_id":"n-9"})"});
  std::stop_source stop;
  std::jthread t([&] { run_deferred_registration(client, config_path, node, "fp", state, stop.get_token(), {}); });
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The stop came during the first wait, before anything was sent.
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace zilvane
