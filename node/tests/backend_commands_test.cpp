// The commands that call the backend service, against a stand-in service
// over real HTTPS with a test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_runner.hpp"
#include "bounds.hpp"
#include "http_client.hpp"
#include "json_write.hpp"
#include "support/local_http.hpp"
#include "support/stand_in_backend.hpp"

namespace zilvane::node {
namespace {

using namespace std::chrono_literals;
using zilvane::test::StandInBackend;
using Reply = StandInBackend::Reply;

const std::string kKey = "zv_key_1";

std::string q(const std::string& s) { return json_string(s); }

class BackendCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StandInBackend::trust_test_ca(); }

  // The arguments of a command that takes the origin and the key.
  std::string keyed(const std::string& more = "") const {
    return "{\"apiUrl\":" + q(backend.url()) + ",\"apiKey\":" + q(kKey) + more + "}";
  }

  StandInBackend backend;
  CommandRunner run;
};

const std::string kNode = R"({"id":"n1","hardware_type":"tier1_rtlsdr","status":"active","registered_at":"t0"})";
const std::string kNodeWritten =
    R"({"id":"n1","hardware_type":"tier1_rtlsdr","label":null,"latitude":null,"longitude":null,"altitude_m":null,)"
    R"("status":"active","registered_at":"t0","last_seen_at":null,"metadata":null})";
const std::string kStats =
    R"({"total_rewards_distributed":"6.5","observations_24h":5,"total_observations":4,"active_nodes":3,)"
    R"("total_nodes":2,"total_users":1,"extra":true})";

// A proxy's error page, about as long as the one seen in front of the service.
const std::string kErrorPage = [] {
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>503 Service Unavailable</title></head>\n<body><h1>Service Unavailable</h1>"
      "<p>The upstream 10.20.30.40:8443 did not answer.</p>";
  while (page.size() < 1100) page += "<p>Please try again later.</p>\n";
  return page + "</body></html>\n";
}();

// What each command sends, and what the front end gets from a 2xx reply
// whose keys come in another order and with keys the records do not know.
TEST_F(BackendCommandsTest, EachCommandsRequestAndReply) {
  struct Case {
    std::string command;
    std::string args;  // without apiUrl (and apiKey, when `bearer`)
    bool bearer;
    std::string method;
    std::string path;
    std::string query;
    std::string sent_body;  // empty: none sent
    Reply reply;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"register_user",
       R"("email":"a@b.c","password":"pw \"1\"")",
       false,
       "POST",
       "/api/auth/register",
       "",
       R"({"email":"a@b.c","password":"pw \"1\""})",
       {201, R"({"api_key":"k1","plan":"x","user_id":"u1"})"},
       R"({"user_id":"u1","api_key":"k1"})"},
      {"login_user",
       R"("email":"a@b.c","password":"pw")",
       false,
       "POST",
       "/api/auth/login",
       "",
       R"({"email":"a@b.c","password":"pw"})",
       {200, R"({"api_key":"k2","user_id":"u2"})"},
       R"({"user_id":"u2","api_key":"k2"})"},
      {"exchange_google_code",
       R"("code":"abc.D-9_")",
       false,
       "POST",
       "/api/auth/exchange",
       "",
       R"({"code":"abc.D-9_"})",
       {200, R"({"email":"e@x","api_key":"k3","user_id":"u3","new":true})"},
       R"({"user_id":"u3","api_key":"k3","email":"e@x"})"},
      {"check_auth", "", true, "GET", "/api/nodes/mine", "", "", {200, "not even JSON"}, "true"},
      {"rotate_api_key",
       "",
       true,
       "POST",
       "/api/auth/rotate-key",
       "",
       "",
       {200, R"({"x":1,"api_key":"k4"})"},
       R"("k4")"},
      {"fetch_nodes",
       "",
       true,
       "GET",
       "/api/nodes/mine",
       "",
       "",
       {200, R"({"count":1,"nodes":[)" + kNode + "]}"},
       R"({"nodes":[)" + kNodeWritten + "]}"},
      {"update_node",
       R"(,"nodeId":"n1","updates":{"altitude_m":3,"latitude":1.5,"longitude":-2.25})",
       true,
       "PATCH",
       "/api/nodes/n1",
       "",
       R"({"latitude":1.5,"longitude":-2.25,"altitude_m":3.0})",
       {200, "whatever"},
       "null"},
      {"update_node",
       R"(,"nodeId":"n1","updates":{"label":null,"status":"off"})",
       true,
       "PATCH",
       "/api/nodes/n1",
       "",
       R"({"status":"off"})",
       {204, ""},
       "null"},
      {"fetch_node_split",
       R"(,"nodeId":"n1")",
       true,
       "GET",
       "/api/nodes/n1/split",
       "",
       "",
       {200, R"({"split":{"split_pct":5,"label":"x"},"node_id":"n1"})"},
       R"({"node_id":"n1","split":{"label":"x","split_pct":5}})"},
      {"update_node_split",
       R"(,"nodeId":"n1","splitPct":100,"recipientEmail":" \n\u00a0r@x.org\t ","label":"  Mum  ")",
       true,
       "PUT",
       "/api/nodes/n1/split",
       "",
       R"({"label":"  Mum  ","recipient_email":"r@x.org","split_pct":100})",
       {200, R"({"split":null})"},
       R"({"split":null})"},
      {"delete_node_split", R"(,"nodeId":"n1")", true, "DELETE", "/api/nodes/n1/split", "", "", {204, ""}, "null"},
      {"fetch_observations",
       R"(,"limit":25,"offset":0)",
       true,
       "GET",
       "/api/observations/mine",
       "limit=25&offset=0",
       "",
       {200, R"({"total":0,"observations":[]})"},
       R"({"observations":[],"total":0})"},
      {"fetch_rewards",
       "",
       true,
       "GET",
       "/api/rewards/mine",
       "",
       "",
       {200, R"({"total_earned":"1.5","rewards":[]})"},
       R"({"rewards":[],"total_earned":"1.5","multiplier":null,"recent_breakdowns":[]})"},
      {"fetch_points",
       "",
       true,
       "GET",
       "/api/points/mine",
       "",
       "",
       {200, R"({"balance":7})"},
       R"({"balance":7.0,"history":[]})"},
      {"fetch_network_stats",
       "",
       false,
       "GET",
       "/api/stats",
       "",
       "",
       {200, kStats},
       R"({"total_users":1,"total_nodes":2,"active_nodes":3,"total_observations":4,"observations_24h":5,)"
       R"("total_rewards_distributed":"6.5"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    backend.reply(c.path, c.reply);
    const std::size_t before = backend.requests().size();
    std::string args = "{\"apiUrl\":" + q(backend.url());
    if (c.bearer) args += ",\"apiKey\":" + q(kKey);
    if (!c.args.empty()) args += (c.args.front() == ',' ? "" : ",") + c.args;
    args += "}";

    const Outcome out = run(c.command, args);
    EXPECT_TRUE(out.ok) << out.value;
    EXPECT_EQ(out.value, c.result);

    const auto seen = backend.requests();
    ASSERT_EQ(seen.size(), before + 1) << "exactly one request";
    const auto& req = seen.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.header("Authorization"), c.bearer ? std::optional<std::string>("Bearer " + kKey) : std::nullopt);
    EXPECT_EQ(req.body, c.sent_body);
    EXPECT_EQ(req.header("Content-Type"),
              c.sent_body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  }
}

TEST_F(BackendCommandsTest, TheOriginLosesItsTrailingSlashesAndKeepsItsPath) {
  backend.reply("/api/points/mine", {200, R"({"balance":1})"});
  backend.reply("/v2/api/points/mine", {200, R"({"balance":2})"});
  const std::string base = backend.url();
  const struct {
    std::string origin;
    std::string path;
  } cases[] = {
      {base, "/api/points/mine"},
      {base + "/", "/api/points/mine"},
      {base + "///", "/api/points/mine"},
      {base + "/v2", "/v2/api/points/mine"},
      {base + "/v2//", "/v2/api/points/mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const Outcome out = run("fetch_points", "{\"apiUrl\":" + q(c.origin) + ",\"apiKey\":\"k\"}");
    EXPECT_TRUE(out.ok) << out.value;
    EXPECT_EQ(backend.requests().back().path, c.path);
  }
}

// Every rejected call reads "<words> failed (<status>): <body>", with the
// bare status and the body exactly as it came.
TEST_F(BackendCommandsTest, RejectedCallsNameTheirOperation) {
  const struct {
    std::string command;
    std::string args;
    std::string path;
    std::string words;
  } cases[] = {
      {"register_user", R"({"email":"e","password":"p")", "/api/auth/register", "Registration failed"},
      {"login_user", R"({"email":"e","password":"p")", "/api/auth/login", "Login failed"},
      {"exchange_google_code", R"({"code":"c")", "/api/auth/exchange", "Code exchange failed"},
      {"rotate_api_key", R"({"apiKey":"k")", "/api/auth/rotate-key", "Key rotation failed"},
      {"fetch_nodes", R"({"apiKey":"k")", "/api/nodes/mine", "Fetch nodes failed"},
      {"update_node", R"({"apiKey":"k","nodeId":"n","updates":{})", "/api/nodes/n", "Update node failed"},
      {"fetch_node_split", R"({"apiKey":"k","nodeId":"n")", "/api/nodes/n/split", "Fetch node split failed"},
      {"update_node_split", R"({"apiKey":"k","nodeId":"n","splitPct":5,"recipientEmail":"r","label":"l")",
       "/api/nodes/n/split", "Update node split failed"},
      {"delete_node_split", R"({"apiKey":"k","nodeId":"n")", "/api/nodes/n/split", "Delete node split failed"},
      {"fetch_observations", R"({"apiKey":"k","limit":1,"offset":2)", "/api/observations/mine",
       "Fetch observations failed"},
      {"fetch_rewards", R"({"apiKey":"k")", "/api/rewards/mine", "Fetch rewards failed"},
      {"fetch_points", R"({"apiKey":"k")", "/api/points/mine", "Fetch points failed"},
      {"fetch_network_stats", "{", "/api/stats", "Fetch stats failed"},
  };
  const struct {
    Reply reply;
    std::string tail;
  } statuses[] = {
      {{401, R"({"error":"Invalid or expired API key"})"}, "(401): Invalid or expired API key"},
      {{403, "  forbidden\n", "text/plain"}, "(403): forbidden"},
      {{500, ""}, "(500)"},
      {{429, "caf\xE9", "text/plain; charset=ISO-8859-1"}, "(429): caf\u00e9"},
      // A redirect is the reply; its target is never asked.
      {{302, "", "text/plain", {{"Location", "/elsewhere"}}}, "(302)"},
      // A proxy's error page in front of the service: its markup is not a message.
      {{503, kErrorPage, "text/html; charset=utf-8"}, "(503)"},
  };
  backend.reply("/elsewhere", {200, "{}"});
  for (const auto& c : cases) {
    for (const auto& s : statuses) {
      SCOPED_TRACE(c.command + " " + s.tail);
      backend.reply(c.path, s.reply);
      const std::string sep = c.args.size() > 1 ? "," : "";
      const Outcome out = run(c.command, c.args + sep + "\"apiUrl\":" + q(backend.url()) + "}");
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.value, c.words + " " + s.tail);
    }
  }
  EXPECT_TRUE(backend.requests_to("/elsewhere").empty());
}

// What a rejection's text keeps of the body: the service's message, said
// on one short line; never markup, whatever the body claims to be.
TEST_F(BackendCommandsTest, ARejectionSaysTheMessageNotThePage) {
  const std::string long_text(600, 'w');
  const struct {
    std::string name;
    Reply reply;
    std::string text;
  } cases[] = {
      {"JSON message", {400, R"({"message":"label too long","code":7})"}, "(400): label too long"},
      {"JSON detail", {422, R"({"detail":"split_pct must be 1..99"})"}, "(422): split_pct must be 1..99"},
      {"JSON error object", {409, R"({"error":{"message":"split exists","code":"dup"}})"}, "(409): split exists"},
      {"JSON text", {500, R"("database down")"}, "(500): database down"},
      {"short JSON without a message", {500, R"({"ok":false})"}, R"((500): {"ok":false})"},
      {"a message over lines", {500, "{\"message\":\"first\\n\\tsecond\"}"}, "(500): first second"},
      {"control characters", {500, "bad\x01\x1b[31m news", "text/plain"}, "(500): bad[31m news"},
      {"long text is cut", {500, long_text, "text/plain"}, "(500): " + std::string(200, 'w') + "\u2026"},
      {"a page sent as text", {502, "<html><body>Bad gateway</body></html>", "text/plain"}, "(502)"},
      {"a page without a type", {502, "\n  <!doctype html><p>down</p>", ""}, "(502)"},
      {"XML", {503, "<?xml version=\"1.0\"?><error>busy</error>", "application/xml"}, "(503)"},
      {"a JSON message with markup", {500, R"({"message":"<b>boom</b>"})"}, "(500)"},
      {"only white space", {500, " \r\n ", "text/plain"}, "(500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.reply("/api/nodes/n", c.reply);
    const Outcome out = run("update_node", keyed(R"(,"nodeId":"n","updates":{})"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "Update node failed " + c.text);
  }
}

TEST_F(BackendCommandsTest, CheckAuthIsFalseForEveryRejection) {
  for (int status : {200, 204, 302, 401, 403, 404, 500}) {
    SCOPED_TRACE(status);
    backend.reply("/api/nodes/mine", {status, "{}"});
    const Outcome out = run("check_auth", keyed());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.value, status < 300 ? "true" : "false");
  }
}

// Failures before any reply: nothing reaches the service, and the text
// carries the phrase the front end reads as a network failure where one
// was tried.
TEST_F(BackendCommandsTest, FailuresBeforeAReply) {
  StandInBackend impostor(StandInBackend::Certificate::untrusted);
  const std::string closed = "https://127.0.0.1:" + std::to_string(zilvane::test::free_loopback_port());
  const struct {
    std::string origin;
    std::string phrase;
  } cases[] = {
      {"", "builder error"},
      {"///", "builder error"},
      {"127.0.0.1/api", "builder error"},
      {"ftp://127.0.0.1", "builder error"},
      {" " + backend.url(), "builder error"},
      {closed, "error sending request"},
      {impostor.url(), "error sending request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    for (const char* command : {"check_auth", "fetch_nodes", "fetch_network_stats"}) {
      const Outcome out = run(command, "{\"apiUrl\":" + q(c.origin) + ",\"apiKey\":\"k\"}");
      EXPECT_FALSE(out.ok);
      EXPECT_NE(out.value.find(c.phrase), std::string::npos) << out.value;
    }
  }
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(impostor.requests().empty());
}

// A key that would break the header (a line break would start a header of
// its own) is refused before anything is sent, and never shown.
TEST_F(BackendCommandsTest, AKeyWithControlCharactersIsNeverSent) {
  backend.reply("/api/nodes/mine", {200, R"({"nodes":[]})"});
  for (const std::string& key :
       std::vector<std::string>{"k\r\nX-Injected: 1", "k\n", "k\tz", std::string("k\x7f", 2), std::string("k\0z", 3)}) {
    SCOPED_TRACE(key);
    for (const char* command : {"check_auth", "fetch_nodes"}) {
      const Outcome out = run(command, "{\"apiUrl\":" + q(backend.url()) + ",\"apiKey\":" + q(key) + "}");
      EXPECT_FALSE(out.ok);
      EXPECT_NE(out.value.find("API key"), std::string::npos) << out.value;
      EXPECT_EQ(out.value.find(key), std::string::npos);
    }
  }
  EXPECT_TRUE(backend.requests().empty());
  // Everything else printable goes as it is.
  const Outcome fine = run("fetch_nodes", "{\"apiUrl\":" + q(backend.url()) + ",\"apiKey\":\"k y\\u00e9\"}");
  EXPECT_TRUE(fine.ok) << fine.value;
}

// A command whose record is a few fields reads no long reply: built into
// values, 60 MiB sent to a split cost the window half a gigabyte. The
// short compressed reply that decodes past the cap stops there too.
TEST_F(BackendCommandsTest, SmallRecordsAreNotReadPastTheirCap) {
  const std::string over = "[" + std::string(bounds::kSmallRecordBytes, ' ') + "]";
  const std::string error =
      "error decoding response body: reply body larger than " + std::to_string(bounds::kSmallRecordBytes) + " bytes";
  const struct {
    const char* command;
    std::string path;
    std::string args;
  } cases[] = {
      {"fetch_node_split", "/api/nodes/n/split", keyed(R"(,"nodeId":"n")")},
      {"delete_node_split", "/api/nodes/n/split", keyed(R"(,"nodeId":"n")")},
      {"fetch_network_stats", "/api/stats", "{\"apiUrl\":" + q(backend.url()) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    for (bool gzip : {false, true}) {
      Reply reply(200, over);
      reply.gzip = gzip;
      backend.reply(c.path, reply);
      const Outcome out = run(c.command, c.args);
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.value, error);
    }
    // Under the cap, the record reads as before.
    backend.reply(c.path, {200, c.path == "/api/stats" ? kStats : "{\"split_pct\":5}"});
    const Outcome out = run(c.command, c.args);
    EXPECT_TRUE(out.ok) << out.value;
  }
}

TEST_F(BackendCommandsTest, SuccessBodiesThatAreNotTheRecord) {
  const std::string big(bounds::kReplyBodyBytes + 1, ' ');
  const std::string shape = "error decoding response body: the reply's shape is not the one expected";
  const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {{200, "not json"}, "error decoding response body"},
      {{200, R"({"user_id":"u"})"}, shape},
      {{204, ""}, "error decoding response body"},
      {{200, R"({"user_id":"u","api_key":"k"} trailing)"}, "error decoding response body"},
      {{200, big}, "error decoding response body: reply body larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body.substr(0, 40));
    backend.reply("/api/auth/login", c.reply);
    const Outcome out = run("login_user", R"({"email":"e","password":"p","apiUrl":)" + q(backend.url()) + "}");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, c.error);
  }
  // Sound JSON in another shape than the record: node records as arrays,
  // the list itself as one.
  for (const std::string body : {R"({"count":1,"nodes":[["n1","h","active","t0"]]})", R"([{"id":"n1"}])",
                                 R"({"count":1,"nodes":{"id":"n1"}})"}) {
    SCOPED_TRACE(body);
    backend.reply("/api/nodes/mine", {200, body});
    const Outcome out = run("fetch_nodes", keyed());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, shape);
  }
  // A rejection too large to keep is reported without its body.
  backend.reply("/api/auth/login", {500, big});
  EXPECT_EQ(run("login_user", R"({"email":"e","password":"p","apiUrl":)" + q(backend.url()) + "}").value,
            "Login failed (500)");
}

// A long-lived account's reward list of at least `bytes`, and how many
// rewards it holds.
std::pair<std::string, std::size_t> long_reward_list(std::size_t bytes) {
  std::string rewards = R"({"total_earned":"1","rewards":[)";
  std::size_t count = 0;
  while (rewards.size() < bytes) {
    if (count > 0) rewards += ',';
    rewards += R"({"id":"rw-)" + std::to_string(count) + R"(","node_id":"n1","epoch":)" + std::to_string(count) +
               R"(,"amount":"12.5","reason":"observation","status":"paid","tx_hash":null,)"
               R"("created_at":"2026-01-01T00:00:00Z"})";
    ++count;
  }
  rewards += "]}";
  return {std::move(rewards), count};
}

// A long-lived account's lists come whole, unpaginated: several MiB of
// rewards or points history reach the front end in full.
TEST_F(BackendCommandsTest, LongListsOfAnOldAccountReadWhole) {
  constexpr std::size_t kFiveMiB = std::size_t{5} << 20;
  const auto [rewards, count] = long_reward_list(kFiveMiB);
  std::string points = R"({"balance":1,"history":[)";
  std::size_t entries = 0;
  while (points.size() < kFiveMiB) {
    points += (entries++ > 0 ? "," : "") + std::string(R"({"delta":2,"reason":"observation upload bonus"})");
  }
  points += "]}";
  const struct {
    const char* command;
    const char* path;
    const std::string& body;
    const char* list;
    std::size_t items;
  } cases[] = {
      {"fetch_rewards", "/api/rewards/mine", rewards, "rewards", count},
      {"fetch_points", "/api/points/mine", points, "history", entries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    backend.reply(c.path, {200, c.body});
    const Outcome out = run(c.command, keyed());
    ASSERT_TRUE(out.ok) << out.value.substr(0, 200);
    const auto reply = nlohmann::json::parse(out.value);
    ASSERT_EQ(reply[c.list].size(), c.items);
    EXPECT_EQ(reply[c.list].back(), nlohmann::json::parse(c.body)[c.list].back());
  }
}

// A list whose values would take more than the window builds from one
// reply says so, as an observation page does, rather than calling the
// reply unreadable.
TEST_F(BackendCommandsTest, ListsPastTheValueBoundSaySo) {
  std::string empties;
  for (std::size_t i = 0; i < bounds::kValueTreeBytes / 32; ++i) empties += i == 0 ? "{}" : ",{}";
  const std::string values = "[" + empties + "]";
  ASSERT_LT(values.size(), bounds::kReplyBodyBytes);
  const struct {
    const char* command;
    const char* path;
    std::string body;
  } cases[] = {
      {"fetch_rewards", "/api/rewards/mine",
       R"({"total_earned":"1","rewards":[],"recent_breakdowns":[{"amount":1,"reason":"r","breakdown":)" + values +
           "}]}"},
      {"fetch_nodes", "/api/nodes/mine",
       R"({"nodes":[{"id":"n1","hardware_type":"h","status":"active","registered_at":"t0","metadata":)" + values +
           "}]}"},
      {"fetch_points", "/api/points/mine", R"({"balance":1,"history":)" + values + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    backend.reply(c.path, {200, c.body});
    const Outcome out = run(c.command, keyed());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "error decoding response body: the values read would take more than 64 MiB");
  }
}

// The list comes gzip-compressed from a service that offers it: decoded
// whole, with a small part of its bytes on the wire. The 64 MiB cap counts
// decoded bytes, so a small reply that inflates past it is refused as a
// large one is.
TEST_F(BackendCommandsTest, ACompressedListDecodesWholeAndTheCapCountsItsDecodedBytes) {
  const std::string path = "/api/rewards/mine";
  const auto [rewards, count] = long_reward_list(std::size_t{6} << 20);
  Reply compressed(200, rewards);
  compressed.gzip = true;
  backend.reply(path, compressed);
  const Outcome out = run("fetch_rewards", keyed());
  ASSERT_TRUE(out.ok) << out.value.substr(0, 200);
  const auto reply = nlohmann::json::parse(out.value);
  ASSERT_EQ(reply["rewards"].size(), count);
  EXPECT_EQ(reply["rewards"].back(), nlohmann::json::parse(rewards)["rewards"].back());
  const std::size_t wire = backend.body_bytes_sent(path);
  EXPECT_GT(wire, 0u);
  EXPECT_LT(wire, rewards.size() / 10);

  Reply bomb(200, std::string(bounds::kReplyBodyBytes + 1, ' '));
  bomb.gzip = true;
  backend.reply(path, bomb);
  EXPECT_EQ(run("fetch_rewards", keyed()).value, "error decoding response body: reply body larger than 67108864 bytes");
  EXPECT_LT(backend.body_bytes_sent(path) - wire, std::size_t{1} << 20);
}

// A list that comes as the window writes it is, once that is known, passed
// on as it came while it stays the same, so each poll in turn must still
// answer what its own body says: lists in the window's form and in
// another, changed by one byte, a broken one in between, and the first
// ones again.
TEST_F(BackendCommandsTest, EachRewardsPollAnswersItsOwnList) {
  const std::string a = R"({"total_earned":"1","rewards":[{"id":"rw-1","node_id":"n1","epoch":7,"amount":"0.5",)"
                        R"("reason":"observation","status":"paid","tx_hash":null,"created_at":"t1"}]})";
  std::string b = a;
  b[b.find("0.5")] = '1';
  const std::string a_text =
      R"({"rewards":[{"id":"rw-1","node_id":"n1","epoch":7,"amount":"0.5","reason":"observation","status":"paid",)"
      R"("tx_hash":null,"created_at":"t1"}],"total_earned":"1","multiplier":null,"recent_breakdowns":[]})";
  std::string b_text = a_text;
  b_text[b_text.find("0.5")] = '1';
  const struct {
    std::string body;
    bool ok;
    std::string result;  // the text, or the start of the error
  } polls[] = {
      {a, true, a_text},
      {a, true, a_text},
      {a_text, true, a_text},
      {a_text, true, a_text},
      {b_text, true, b_text},
      {b_text, true, b_text},
      {a_text, true, a_text},
      {b, true, b_text},
      {a_text.substr(0, a_text.size() - 1), false, "error decoding response body"},
      {a, true, a_text},
      {a_text, true, a_text},
      {a_text + " ", true, a_text},
      {R"({"rewards":[]})", false, "error decoding response body"},
      {b, true, b_text},
      {b_text, true, b_text},
  };
  int n = 0;
  for (const auto& p : polls) {
    SCOPED_TRACE("poll " + std::to_string(++n));
    backend.reply("/api/rewards/mine", {200, p.body});
    const Outcome out = run("fetch_rewards", keyed());
    EXPECT_EQ(out.ok, p.ok);
    if (p.ok) {
      EXPECT_EQ(out.value, p.result);
    } else {
      EXPECT_EQ(out.value.substr(0, p.result.size()), p.result);
    }
  }
}

TEST_F(BackendCommandsTest, NodeIdsStayOneSegmentOfTheirOwnRoute) {
  backend.reply("/api/nodes/mine", {200, R"({"nodes":[]})"});
  const struct {
    std::string id;
    std::string path;
  } routed[] = {
      {"a/b", "/api/nodes/a%2Fb/split"},
      {"x?y=1#z", "/api/nodes/x%3Fy%3D1%23z/split"},
      {"with space", "/api/nodes/with%20space/split"},
      {"mine", "/api/nodes/mine/split"},
      {"...", "/api/nodes/.../split"},
      {"%2e%2E", "/api/nodes/%252e%252E/split"},
      {"n\u00e9-1~._", "/api/nodes/n%C3%A9-1~._/split"},
  };
  for (const auto& c : routed) {
    SCOPED_TRACE(c.id);
    backend.reply(c.path, {200, R"({"split":null})"});
    const Outcome out = run("fetch_node_split", keyed(",\"nodeId\":" + q(c.id)));
    EXPECT_TRUE(out.ok) << out.value;
    EXPECT_EQ(backend.requests().back().path, c.path);
  }
  // Dot segments and the empty id would reach another route: refused.
  const std::size_t before = backend.requests().size();
  for (const char* id : {"", ".", ".."}) {
    for (const char* command : {"update_node", "fetch_node_split", "update_node_split", "delete_node_split"}) {
      SCOPED_TRACE(std::string(command) + " '" + id + "'");
      const Outcome out = run(
          command, keyed(",\"nodeId\":" + q(id) + R"(,"updates":{},"splitPct":1,"recipientEmail":"r","label":"l")"));
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.value.rfind("invalid args `nodeId` for command `" + std::string(command) + "`", 0), 0u)
          << out.value;
    }
  }
  EXPECT_EQ(backend.requests().size(), before);
}

TEST_F(BackendCommandsTest, SplitRepliesAreAnyJson) {
  const struct {
    Reply reply;
    bool ok;
    std::string value;
  } cases[] = {
      {{204, ""}, true, "null"},
      {{200, ""}, true, "null"},
      {{200, " \n"}, true, "null"},
      {{200, R"([3,{"b":{"d":1,"c":2},"a":"x"}])"}, true, R"([3,{"a":"x","b":{"c":2,"d":1}}])"},
      {{200, R"("removed")"}, true, R"("removed")"},
      {{200, "<html>"}, false, "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    backend.reply("/api/nodes/n7/split", c.reply);
    for (const char* command : {"fetch_node_split", "delete_node_split"}) {
      const Outcome out = run(command, keyed(R"(,"nodeId":"n7")"));
      EXPECT_EQ(out.ok, c.ok);
      EXPECT_EQ(out.value, c.value);
    }
  }
}

TEST_F(BackendCommandsTest, ObservationPagesAndTheirDecodeErrors) {
  // The node filter: absent or null asks for every node; any text, empty
  // included, is one query value that cannot add or cut parameters.
  backend.reply("/api/observations/mine", {200, R"({"observations":[],"total":0})"});
  const struct {
    std::string more;
    std::string query;
  } queries[] = {
      {R"(,"limit":25,"offset":0)", "limit=25&offset=0"},
      {R"(,"limit":25,"offset":0,"nodeId":null)", "limit=25&offset=0"},
      {R"(,"limit":4294967295,"offset":50,"nodeId":"n1")", "limit=4294967295&offset=50&node_id=n1"},
      {R"(,"limit":0,"offset":0,"nodeId":"")", "limit=0&offset=0&node_id="},
      {R"(,"limit":1,"offset":2,"nodeId":"a&offset=9#x")", "limit=1&offset=2&node_id=a%26offset%3D9%23x"},
  };
  for (const auto& c : queries) {
    SCOPED_TRACE(c.more);
    const Outcome out = run("fetch_observations", keyed(c.more));
    EXPECT_TRUE(out.ok) << out.value;
    EXPECT_EQ(backend.requests().back().query, c.query);
  }

  // A 2xx body that is not a page: the reader's words and how it began.
  const std::string obs =
      R"({"id":"o","node_id":"n","signal_type":"fm_rds","observed_at":"t","frequency_hz":100,"created_at":"t"})";
  const std::string long_text(5000, 'x');
  // Byte 500 falls inside the two-byte "é": the preview stops before it.
  const std::string straddling = std::string(499, 'y') + "\u00e9" + std::string(100, 'z');
  const struct {
    std::string body;
    std::string error;
  } bad[] = {
      {R"({"observations":[)" + obs + R"(],"total":1})",
       "Decode error (status 200): invalid type: integer `100`, expected a string at line 1 column 100. "
       "Body preview: "
       R"({"observations":[)" +
           obs + R"(],"total":1})"},
      {long_text,
       "Decode error (status 200): expected value at line 1 column 1. Body preview: " + long_text.substr(0, 500)},
      {straddling,
       "Decode error (status 200): expected value at line 1 column 1. Body preview: " + std::string(499, 'y')},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body.substr(0, 60));
    backend.reply("/api/observations/mine", {200, c.body});
    const Outcome out = run("fetch_observations", keyed(R"(,"limit":1,"offset":0)"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, c.error);
  }
}

// One limit of 10 s covers the whole exchange, the body included. The
// slow replies run side by side so the test takes the limit once.
TEST_F(BackendCommandsTest, TheTenSecondLimitCoversTheBody) {
  // Far past the limit; the stand-in cuts its waits short when it stops.
  backend.reply("/api/nodes/mine", Reply(200, R"({"nodes":[]})", "application/json", {}, 30s));
  backend.reply("/api/points/mine", [] {
    Reply r(200, R"({"balance":1})");
    r.body_delay = 30s;
    return r;
  }());
  backend.reply("/api/auth/login", [] {
    Reply r(401, "late words");
    r.body_delay = 30s;
    return r;
  }());
  const auto start = std::chrono::steady_clock::now();
  auto slow_status = std::async(std::launch::async, [&] { return run("fetch_nodes", keyed()); });
  auto slow_check = std::async(std::launch::async, [&] { return run("check_auth", keyed()); });
  auto slow_body = std::async(std::launch::async, [&] { return run("fetch_points", keyed()); });
  auto slow_rejection = std::async(std::launch::async, [&] {
    return run("login_user", R"({"email":"e","password":"p","apiUrl":)" + q(backend.url()) + "}");
  });
  const Outcome status = slow_status.get(), check = slow_check.get(), body = slow_body.get(),
                rejection = slow_rejection.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);

  EXPECT_FALSE(status.ok);
  EXPECT_NE(status.value.find("error sending request"), std::string::npos) << status.value;
  EXPECT_NE(status.value.find("timed out"), std::string::npos) << status.value;
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.value.find("error sending request"), std::string::npos) << check.value;
  // The status came in time; the body did not.
  EXPECT_FALSE(body.ok);
  EXPECT_EQ(body.value.rfind("error decoding response body: ", 0), 0u) << body.value;
  EXPECT_NE(body.value.find("timed out"), std::string::npos) << body.value;
  EXPECT_EQ(rejection.value, "Login failed (401)");
}

}  // namespace
}  // namespace zilvane::node
