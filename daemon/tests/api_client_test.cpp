#include "backend/api_client.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <variant>

#include "bounds.hpp"
#include "logging.hpp"
#include "support/log_events.hpp"
#include "support/stand_in_backend.hpp"

namespace zilvane {
namespace {

using test::StandInBackend;
using Reply = StandInBackend::Reply;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so replies and recorded requests do not carry
// over. The test CA is set up once, before the first test, because the clients check the backend's
// certificate.
class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StandInBackend::trust_test_ca(); }

  SharedApiKey key = std::make_shared<ApiKeyCell>("secret-key-123");
  StandInBackend backend;
};

// The quotes in the label make the JSON escaping visible in the expected bodies.
// machine_fingerprint and node_id stay unset, so a test that wants them in the body has to fill
// them in.
RegisterNodeRequest sample_registration() {
  RegisterNodeRequest r;
  r.hardware_type = "tier1_rtlsdr";
  r.label = "Roof \"north\"";
  r.latitude = 52.52;
  r.longitude = 13.4;
  r.altitude_m = 34.0;
  return r;
}

// What a call came back with, reduced to one comparable form.
struct Outcome {
  // http is a failure that carries a status from the server; other is a failure without one, such
  // as a reply that does not decode.
  enum Kind { ok, http, other } kind;
  std::string text;  // the value on success, the display text otherwise
};

Outcome outcome_of(const Result<std::string>& r) {
  if (r) return {Outcome::ok, *r};
  return {r.error().http_status() ? Outcome::http : Outcome::other, r.error().message()};
}
Outcome outcome_of(const Result<std::uint32_t>& r) {
  if (r) return {Outcome::ok, std::to_string(*r)};
  return {r.error().http_status() ? Outcome::http : Outcome::other, r.error().message()};
}
// A Status has no value to show, so success gives an empty text, and the heartbeat rows expect
// just that.
Outcome outcome_of(const Status& r) {
  if (r) return {Outcome::ok, ""};
  return {r.error().http_status() ? Outcome::http : Outcome::other, r.error().message()};
}

enum class Call { reg, submit, heartbeat };

// `r`, sent gzip-compressed to a client that accepts it.
Reply gzipped(Reply r) {
  r.gzip = true;
  return r;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One row of the table below: the reply served for the call's path and the outcome it must lead
// to. For other, text is left empty because only the kind is compared.
struct Scenario {
  const char* name;
  Call call;
  Reply reply;
  Outcome::Kind kind;
  std::string text;  // checked for ok and http outcomes
};

TEST_F(ApiClientTest, RepliesAreDecodedStrictly) {
  // Longer than the cap on its own. Spaces are legal after a JSON value, so a good object followed
  // by this padding can fail only because of its size.
  const std::string big(bounds::kDaemonServiceReplyBytes + 10, ' ');
  // Successful replies must hold one complete JSON value with no repeated member, while unknown
  // members are ignored. 4294967295 is the largest 32-bit count, so 4294967296 must fail rather
  // than wrap to 0. An oversized error body still yields its status, with nothing quoted. Each
  // Latin-1 byte E9 becomes the two bytes C3 A9, so a quote capped at kQuotedBodyBytes holds half
  // as many of them. The oversized gzip row is small on the wire, so the cap has to count decoded
  // bytes.
  const std::vector<Scenario> scenarios = {
      {"201 with extra members", Call::reg, {201, R"({"id":7,"node_id":"n-1","more":{"a":[1,{}]}})"}, Outcome::ok, "n-1"},
      {"line feed after object", Call::reg, {200, "{\"node_id\":\"n-2\"}\r\n\t \n"}, Outcome::ok, "n-2"},
      {"empty body", Call::reg, {200, ""}, Outcome::other, ""},
      {"empty object", Call::reg, {200, "{}"}, Outcome::other, ""},
      {"trailing garbage", Call::reg, {200, R"({"node_id":"n"} x)"}, Outcome::other, ""},
      {"second value", Call::reg, {200, R"({"node_id":"n"}{})"}, Outcome::other, ""},
      {"duplicate member", Call::reg, {200, R"({"node_id":"a","node_id":"b"})"}, Outcome::other, ""},
      {"empty node id", Call::reg, {200, R"({"node_id":""})"}, Outcome::other, ""},
      {"dot segment node id", Call::reg, {200, R"({"node_id":".."})"}, Outcome::other, ""},
      {"node id not a string", Call::reg, {200, R"({"node_id":5})"}, Outcome::other, ""},
      {"fields as an array", Call::reg, {200, R"(["n-3"])"}, Outcome::ok, "n-3"},
      {"string instead of object", Call::reg, {200, R"("n")"}, Outcome::other, ""},
      {"deeply nested extra member", Call::reg, {200, R"({"x":)" + std::string(100000, '[')}, Outcome::other, ""},
      {"comment", Call::reg, {200, R"({"node_id":"n"} // hi)"}, Outcome::other, ""},
      {"oversized body", Call::reg, {200, "{\"node_id\":\"n\"}" + big}, Outcome::other, ""},
      {"401", Call::reg, {401, "nope", "text/plain"}, Outcome::http, "HTTP 401: Node registration failed: nope"},
      {"oversized error body", Call::reg, {502, big, "text/plain"}, Outcome::http, "HTTP 502: Node registration failed: "},
      // A failure quotes the start of its body, whatever its length under the cap.
      {"long error body", Call::reg, {500, std::string(100'000, 'x'), "text/plain"}, Outcome::http,
       "HTTP 500: Node registration failed: " + std::string(bounds::kQuotedBodyBytes, 'x')},
      {"long latin-1 error body", Call::submit, {500, std::string(100'000, '\xe9'), "text/plain; charset=latin1"},
       Outcome::http, "HTTP 500: Observation submit failed: " + repeated("\xc3\xa9", bounds::kQuotedBodyBytes / 2)},
      {"gzip-compressed", Call::reg, gzipped({201, R"({"node_id":"n-4"})"}), Outcome::ok, "n-4"},
      {"gzip-compressed, oversized once decoded", Call::reg, gzipped({200, "{\"node_id\":\"n\"}" + big}),
       Outcome::other, ""},
      {"gzip-compressed error body", Call::reg, gzipped({401, "nope", "text/plain"}), Outcome::http,
       "HTTP 401: Node registration failed: nope"},
      {"accepted max", Call::submit, {200, R"({"accepted":4294967295,"x":null})"}, Outcome::ok, "4294967295"},
      {"accepted zero", Call::submit, {202, R"({"accepted":0})"}, Outcome::ok, "0"},
      {"accepted too large", Call::submit, {200, R"({"accepted":4294967296})"}, Outcome::other, ""},
      {"accepted negative", Call::submit, {200, R"({"accepted":-1})"}, Outcome::other, ""},
      {"accepted fractional", Call::submit, {200, R"({"accepted":1.5})"}, Outcome::other, ""},
      {"accepted as text", Call::submit, {200, R"({"accepted":"3"})"}, Outcome::other, ""},
      {"accepted twice", Call::submit, {200, R"({"accepted":1,"accepted":1})"}, Outcome::other, ""},
      {"submit 401", Call::submit, {401, "invalid key", "text/plain"}, Outcome::http,
       "HTTP 401: Observation submit failed: invalid key"},
      {"latin-1 error body", Call::submit, {500, "caf\xe9", "text/plain; charset=ISO-8859-1"}, Outcome::http,
       "HTTP 500: Observation submit failed: caf\xc3\xa9"},
      {"bad UTF-8 error body", Call::submit, {500, "a\xff" "b", "text/plain"}, Outcome::http,
       "HTTP 500: Observation submit failed: a\xef\xbf\xbd" "b"},
      {"heartbeat 204", Call::heartbeat, {204, "", ""}, Outcome::ok, ""},
      {"heartbeat 200 with any body", Call::heartbeat, {200, "not json"}, Outcome::ok, ""},
      {"heartbeat 500", Call::heartbeat, {500, R"({"error":"x"})"}, Outcome::http, "HTTP 500: Heartbeat failed"},
      {"heartbeat 401", Call::heartbeat, {401, "bad key"}, Outcome::http, "HTTP 401: Heartbeat failed"},
  };

  // One client serves all rows, so a refused or oversized reply must not spoil the call after it.
  ApiClient client(backend.url(), key);
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Outcome got{Outcome::other, ""};
    switch (s.call) {
      case Call::reg:
        // Set anew for each row, before the call, since the rows share their paths.
        backend.reply("/api/nodes/register", s.reply);
        got = outcome_of(client.register_node(sample_registration()));
        break;
      case Call::submit:
        backend.reply("/api/observations", s.reply);
        got = outcome_of(client.submit_observations({"n-1", {R"({"a":1})"}}));
        break;
      case Call::heartbeat:
        // The node id in this path must match the one passed to send_heartbeat, or the row's reply
        // is not the one served.
        backend.reply("/api/nodes/n-1/heartbeat", s.reply);
        got = outcome_of(client.send_heartbeat("n-1", {}));
        break;
    }
    EXPECT_EQ(got.kind, s.kind) << got.text;
    // The wording of failures without a status is not fixed here; got.text is printed above only
    // to explain a wrong kind.
    if (s.kind != Outcome::other) {
      EXPECT_EQ(got.text, s.text);
    }
  }
}

// A compressed reply that runs on past its end, stops short of it or does
// not decode is told as such, not as a failed write or a body taken whole.
TEST_F(ApiClientTest, ABrokenCompressedReplySaysWhatIsWrongWithIt) {
  // A sound gzip stream from which the first two cases are made. The spaces after the object are
  // legal JSON, so the stream's ending is the only thing wrong in those cases. A gzip trailer is 8
  // bytes long; cutting 4 leaves the compressed data whole, so the object could be decoded in full
  // and the call must still fail.
  const std::string whole = test::gzipped(R"({"node_id":"n-5"})" + std::string(4000, ' '));
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"followed by garbage", whole + "garbage",
       "error decoding response body: the compressed reply body has data after its end"},
      {"cut in its trailer", whole.substr(0, whole.size() - 4),
       "error decoding response body: the compressed reply body ends before its stream does"},
      {"not gzip", "plain text, not compressed",
       "error decoding response body: the compressed reply body does not decode: incorrect header check"},
  };
  ApiClient client(backend.url(), key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header is written by hand and the body goes out as given, because gzipped() would
    // compress it properly and hide the damage.
    backend.reply("/api/nodes/register", {200, c.body, "application/json", {{"Content-Encoding", "gzip"}}});
    const auto r = client.register_node(sample_registration());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The error's body already includes the description of the call. message() puts "HTTP 401: " in
// front of it, as the table of replies shows.
TEST_F(ApiClientTest, HttpStatusErrorCarriesStatusAndBody) {
  backend.reply("/api/observations", {401, "invalid key", "text/plain"});
  ApiClient client(backend.url(), key);
  auto r = client.submit_observations({"n", {}});
  ASSERT_FALSE(r);
  const HttpStatusError* http = r.error().http_status();
  // Must stop the test when null, as the next lines dereference it.
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status, 401);
  EXPECT_EQ(http->body, "Observation submit failed: invalid key");
}

// The bodies are compared as whole strings, so member order, missing spaces and left-out members
// all count.
TEST_F(ApiClientTest, RequestsCarryKeyAndCompactBodiesInFieldOrder) {
  backend.reply("/api/nodes/register", {200, R"({"node_id":"n-9"})"});
  backend.reply("/api/observations", {200, R"({"accepted":2})"});
  backend.reply("/api/nodes/n-9/heartbeat", {204, "", ""});
  // The trailing slashes must be dropped; otherwise the recorded paths would not start with a
  // single slash.
  ApiClient client(backend.url() + "///", key);

  auto reg = sample_registration();
  reg.machine_fingerprint = "fp";
  reg.node_id = "old-id";
  ASSERT_TRUE(client.register_node(reg));
  ASSERT_TRUE(client.submit_observations({"n-9", {R"({"a":1})", R"({"b":[2]})"}}));
  ASSERT_TRUE(client.send_heartbeat("n-9", {}));
  // Filled by position, so the order of the struct's members matters: 2 devices, their serials,
  // network support, RTK enabled, RTK provider. The empty request before it leaves the last three
  // out of the body but still sends a count of 0 and an empty list.
  HeartbeatRequest full{2, {"0001", "0002"}, true, true, "rtk2go"};
  ASSERT_TRUE(client.send_heartbeat("n-9", full));

  auto all = backend.requests();
  // The calls run one after another, so the requests are recorded in call order and can be matched
  // by index. The count is asserted first because the loop indexes into all.
  ASSERT_EQ(all.size(), 4u);
  // Observations are handed over as ready JSON text and appear unchanged inside the array. The
  // heartbeat bodies contain the daemon version, so these strings must change along with it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/api/nodes/register",
       R"({"hardware_type":"tier1_rtlsdr","label":"Roof \"north\"","latitude":52.52,"longitude":13.4,)"
       R"("altitude_m":34.0,"machine_fingerprint":"fp","node_id":"old-id"})"},
      {"/api/observations", R"({"node_id":"n-9","observations":[{"a":1},{"b":[2]}]})"},
      {"/api/nodes/n-9/heartbeat", R"({"device_count":0,"device_serials":[],"metadata":{"daemon_version":"0.3.3"}})"},
      {"/api/nodes/n-9/heartbeat",
       R"({"device_count":2,"device_serials":["0001","0002"],"network_support_enabled":true,)"
       R"("rtk_enabled":true,"rtk_provider":"rtk2go","metadata":{"daemon_version":"0.3.3"}})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].method, "POST");
    EXPECT_EQ(all[i].path, expected[i].first);
    EXPECT_EQ(all[i].body, expected[i].second);
    EXPECT_EQ(all[i].header("Authorization"), "Bearer secret-key-123");
    EXPECT_EQ(all[i].header("Content-Type"), "application/json");
    EXPECT_EQ(all[i].header("User-Agent"), std::nullopt);
    // Replies may come compressed, but for the heartbeat's, which is
    // dropped unread: nothing would count the bytes it inflates to.
    if (all[i].path.ends_with("/heartbeat")) {
      EXPECT_EQ(all[i].header("Accept-Encoding"), std::nullopt);
    } else {
      // A missing header becomes an empty string, in which find fails, so it is reported as a
      // failure too.
      EXPECT_NE(all[i].header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
    }
  }
}

TEST_F(ApiClientTest, OptionalRegistrationMembersAreLeftOutAndNonFiniteIsNull) {
  backend.reply("/api/nodes/register", {200, R"({"node_id":"n"})"});
  ApiClient client(backend.url(), key);
  auto reg = sample_registration();
  // JSON has no NaN. The altitude is set, so its member stays and holds null, unlike the two unset
  // members, which vanish from the body.
  reg.altitude_m = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(client.register_node(reg));
  EXPECT_EQ(backend.requests().at(0).body,
            R"({"hardware_type":"tier1_rtlsdr","label":"Roof \"north\"","latitude":52.52,)"
            R"("longitude":13.4,"altitude_m":null})");
}

TEST_F(ApiClientTest, BaseUrlPathPrefixAndHeartbeatNodeIdEncoding) {
  // Just the trailing slashes go; the path /v2 stays and comes before every API path.
  ApiClient client(backend.url() + "/v2//", key);
  EXPECT_EQ(client.base_url(), backend.url() + "/v2");
  (void)client.send_heartbeat("a b/c?d%é", {});
  (void)client.send_heartbeat("placeholder-3f2a-Z_9.~", {});
  // A dot segment is not folded away with the segment before it.
  (void)client.send_heartbeat("..", {});
  (void)client.send_heartbeat(".", {});
  (void)client.send_heartbeat("...", {});
  // No reply was set and the results were dropped, since only the recorded paths matter. Each
  // UTF-8 byte outside letters, digits and - _ . ~ is escaped, so é becomes %C3%A9. Dots are
  // escaped only when the whole id is "." or "..", which URL handling would otherwise resolve as
  // path steps; "..." is an ordinary name.
  auto all = backend.requests();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].path, "/v2/api/nodes/a%20b%2Fc%3Fd%25%C3%A9/heartbeat");
  EXPECT_EQ(all[1].path, "/v2/api/nodes/placeholder-3f2a-Z_9.~/heartbeat");
  EXPECT_EQ(all[2].path, "/v2/api/nodes/%2E%2E/heartbeat");
  EXPECT_EQ(all[3].path, "/v2/api/nodes/%2E/heartbeat");
  EXPECT_EQ(all[4].path, "/v2/api/nodes/.../heartbeat");
}

TEST_F(ApiClientTest, KeyIsReadAnewForEveryCallAndMayBeEmpty) {
  backend.reply("/api/nodes/n/heartbeat", {204, "", ""});
  ApiClient client(backend.url(), key);
  ASSERT_TRUE(client.send_heartbeat("n", {}));
  // Changes the cell the client already holds. A client that had kept a copy of the key would go
  // on sending the old one.
  key->set("rotated");
  ASSERT_TRUE(client.send_heartbeat("n", {}));
  key->set("");
  EXPECT_EQ(client.bearer_header(), "Bearer ");
  ASSERT_TRUE(client.send_heartbeat("n", {}));
  auto all = backend.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].header("Authorization"), "Bearer secret-key-123");
  EXPECT_EQ(all[1].header("Authorization"), "Bearer rotated");
  // The server may trim the trailing space of "Bearer "; the header is sent.
  ASSERT_TRUE(all[2].header("Authorization").has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(all[2].header("Authorization")->rfind("Bearer", 0), 0u);
}

TEST_F(ApiClientTest, CallsThatFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string url;
    std::string key;
  };
  // The ftp row uses the backend's real port, so the scheme has to be the reason for the failure,
  // not a dead port. The line feed would end the Authorization header and start a second one, so
  // the call must fail instead of sending it.
  const std::vector<Case> cases = {
      {"empty url", "", "k"},
      {"not a url", "api.example", "k"},
      {"other scheme", "ftp://127.0.0.1:" + std::to_string(backend.port()), "k"},
      {"line feed in key", backend.url(), "k\nX-Injected: 1"},
      {"DEL in key", backend.url(), "k\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiClient client(c.url, std::make_shared<ApiKeyCell>(c.key));
    auto r = client.register_node(sample_registration());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_status(), nullptr) << r.error().message();
  }
  // Covers all the rows at once: no request reached the backend, not even from the two whose URL
  // is good.
  EXPECT_TRUE(backend.requests().empty());
  // A tab is allowed in a header value.
  backend.reply("/api/nodes/register", {200, R"({"node_id":"n"})"});
  ApiClient tab(backend.url(), std::make_shared<ApiKeyCell>("a\tb"));
  EXPECT_TRUE(tab.register_node(sample_registration()));
}

// The backend has a good reply ready, so only its certificate can make the call fail. The empty
// request list shows that the key was not sent to it.
TEST_F(ApiClientTest, UntrustedCertificateIsRefused) {
  StandInBackend rogue(StandInBackend::Certificate::untrusted);
  rogue.reply("/api/nodes/register", {200, R"({"node_id":"n"})"});
  ApiClient client(rogue.url(), key);
  auto r = client.register_node(sample_registration());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status(), nullptr);
  EXPECT_TRUE(rogue.requests().empty());
}

// A 307 asks for the same POST again at the new place. That place would answer with a valid node
// id, so a client that followed would succeed and fail this test.
TEST_F(ApiClientTest, RedirectIsNotFollowed) {
  backend.reply("/api/nodes/register",
                {307, "", "text/plain", {{"Location", backend.url() + "/elsewhere"}}});
  backend.reply("/elsewhere", {200, R"({"node_id":"stolen"})"});
  ApiClient client(backend.url(), key);
  auto r = client.register_node(sample_registration());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().http_status(), nullptr);
  EXPECT_EQ(r.error().http_status()->status, 307);
  EXPECT_TRUE(backend.requests_to("/elsewhere").empty());
}

// The reply takes 10 s against a limit of 300 ms. The bound of 5 s leaves room for a slow machine
// and still lies well below the reply's delay.
TEST_F(ApiClientTest, TimeLimitCoversTheWholeExchange) {
  backend.reply("/api/nodes/register", {200, R"({"node_id":"n"})", "application/json", {}, 10s});
  ApiClient client(backend.url(), key, 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.register_node(sample_registration());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status(), nullptr);
  EXPECT_LT(took, 5s);
}

TEST_F(ApiClientTest, StopRequestCancelsAWaitingCall) {
  backend.reply("/api/nodes/n/heartbeat", {204, "", "", {}, 10s});
  ApiClient client(backend.url(), key);
  std::stop_source stop;
  // Waits until the backend has the request, so the stop reaches a call that is waiting for its
  // reply and not one that has yet to start. Declared after stop, the thread is joined before stop
  // is destroyed.
  std::jthread canceller([&] {
    backend.wait_for_requests("/api/nodes/n/heartbeat", 1);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client.send_heartbeat("n", {}, stop.get_token());
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ApiClientTest, ConcurrentCallsShareOneClient) {
  backend.reply("/api/nodes/n/heartbeat", {204, "", ""});
  backend.reply("/api/observations", {200, R"({"accepted":1})"});
  ApiClient client(backend.url(), key);
  std::atomic<int> ok{0};
  {
    // The inner block ends by joining the threads, so the counter and the request list are read
    // only after all calls are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          // Even threads send heartbeats and odd ones submit observations, so both kinds overlap:
          // 4 threads with 5 calls each give 20.
          bool good = t % 2 == 0 ? bool(client.send_heartbeat("n", {}))
                                 : bool(client.submit_observations({"n", {"{}"}}));
          ok += good ? 1 : 0;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(backend.requests().size(), 20u);
}

TEST_F(ApiClientTest, LogsEventsButNeverTheKey) {
  // Created before the client so that it captures everything the calls log.
  test::LogEvents logs({"zilvane_daemon::api_client"});
  backend.reply("/api/nodes/register", {201, R"({"node_id":"n-5"})"});
  backend.reply("/api/observations", {200, R"({"accepted":3})"});
  // The error body repeats the key, so a client that logged the body of a failed heartbeat would
  // be caught by the last check.
  backend.reply("/api/nodes/n-5/heartbeat", {500, "secret-key-123"});
  ApiClient client(backend.url(), key);
  ASSERT_TRUE(client.register_node(sample_registration()));
  ASSERT_TRUE(client.submit_observations({"n-5", {}}));
  ASSERT_FALSE(client.send_heartbeat("n-5", {}));
  const char* target = "zilvane_daemon::api_client";
  EXPECT_EQ(logs.find(spdlog::level::info, target, "Node registered node_id=n-5").size(), 1u) << logs.dump();
  EXPECT_EQ(logs.find(spdlog::level::debug, target, "Observations submitted accepted=3").size(), 1u) << logs.dump();
  EXPECT_EQ(logs.find(spdlog::level::err, target, "Heartbeat failed status=500").size(), 1u) << logs.dump();
  EXPECT_EQ(logs.dump().find("secret-key-123"), std::string::npos) << logs.dump();
}

}  // namespace
}  // namespace zilvane
