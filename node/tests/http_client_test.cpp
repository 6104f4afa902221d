// The commands' HTTP client against a real HTTPS server on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "http_client.hpp"
#include "stop_scope.hpp"
#include "support/local_http.hpp"
#include "support/stand_in_backend.hpp"

namespace zilvane::node {
namespace {

using namespace std::chrono_literals;
using test::StandInBackend;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StandInBackend::trust_test_ca(); }
  StandInBackend backend;
};

TEST_F(HttpClientTest, EachMethodWithItsHeadersAndBody) {
  backend.reply("/api/nodes/n1", {200, R"({"ok":true})"});
  auto client = http_client();
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->total_limit(), 10s);
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    const bool with_body = std::string(method) != "GET" && std::string(method) != "DELETE";
    auto r = client->send(method, backend.url() + "/api/nodes/n1", {"Authorization: Bearer key-1"},
                          with_body ? std::optional<std::string>(R"({"label":"x"})") : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->text().value(), R"({"ok":true})");
    const auto seen = backend.requests_to("/api/nodes/n1");
    ASSERT_FALSE(seen.empty());
    const auto& req = seen.back();
    EXPECT_EQ(req.method, method);
    EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer key-1");
    if (with_body) {
      EXPECT_EQ(req.body, R"({"label":"x"})");
      EXPECT_EQ(req.header("Content-Type").value_or(""), "application/json");
    } else {
      EXPECT_EQ(req.body, "");
    }
  }
  // A POST without a body (the scanner switches).
  auto empty = client->send("POST", backend.url() + "/api/nodes/n1");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(backend.requests_to("/api/nodes/n1").back().method, "POST");
}

TEST_F(HttpClientTest, StatusesOutsideSuccessAreRepliesNotErrors) {
  backend.reply("/gone", {404, "nothing here", "text/plain; charset=iso-8859-1"});
  auto r = http_client()->send("GET", backend.url() + "/gone");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->text().value(), "nothing here");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
  EXPECT_EQ(status_with_reason(599), "599");
}

TEST_F(HttpClientTest, TheLimitCoversTheWholeExchange) {
  // The connection is made at once; the reply is what takes too long.
  backend.reply("/slow", StandInBackend::Reply(200, "{}", "application/json", {}, 6s));
  const HttpClient client(1s);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.send("GET", backend.url() + "/slow");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("error sending request for url (" + backend.url() + "/slow)"),
            std::string::npos)
      << r.error().message();
  EXPECT_LT(took, 5s);
}

// The stop of the command a request runs for ends it at once, whatever it
// waits for, long before any time limit; a request asked to stop before it
// starts sends nothing.
TEST_F(HttpClientTest, AStopEndsTheRequestAtOnce) {
  // A listener that takes the connection and never answers (not even the
  // TLS handshake).
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string quiet = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

  backend.reply("/status-late", StandInBackend::Reply(200, "{}", "application/json", {}, 60s));
  StandInBackend::Reply body_late(200, "{}");
  body_late.body_delay = 60s;
  backend.reply("/body-late", body_late);
  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds stop_after;
  } cases[] = {
      {"no handshake", quiet, 1500ms},
      {"no status", backend.url() + "/status-late", 1500ms},
      {"no body", backend.url() + "/body-late", 1500ms},
      {"stopped before", backend.url() + "/never", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stop_after == 0ms) stop.request_stop();
    auto sent = std::async(std::launch::async, [&] {
      StopScope scope(stop.get_token());
      return HttpClient(60s).send("GET", c.url);
    });
    // Past the connection's own early timers (libcurl's, within the first
    // 200 ms), which would end the wait as well: after them only the stop's
    // wake-up does, well before the next deadline (the limit, a minute).
    std::this_thread::sleep_for(c.stop_after);
    stop.request_stop();
    // Long before the request's limit and the server's delays (a minute).
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    auto r = sent.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "error sending request for url (" + c.url + "): request cancelled");
  }
  EXPECT_TRUE(backend.requests_to("/never").empty());
  ::close(silent);
}

TEST_F(HttpClientTest, TransportFailuresAndOversizedBodies) {
  auto refused = http_client()->send("GET", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("error sending request for url (http://127.0.0.1:", 0), 0u);

  auto not_a_url = http_client()->send("GET", "127.0.0.1/x");
  ASSERT_FALSE(not_a_url.ok());

  backend.reply("/big", {200, std::string(bounds::kReplyBodyBytes + 1, 'x')});
  auto big = http_client()->send("GET", backend.url() + "/big");
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->body_unreadable);
  EXPECT_TRUE(big->body.empty());
}

// A reply compressed in an encoding that was not offered is not decoded:
// zstd's decoder alone may take 128 MiB for a body of a few bytes.
TEST_F(HttpClientTest, OnlyEncodingsWithASmallWindowAreOfferedAndTaken) {
  // {"ok":true}, zstd-compressed.
  const std::string zstd_body{"\x28\xb5\x2f\xfd\x04\x58\x59\x00\x00\x7b\x22\x6f\x6b\x22\x3a\x74\x72\x75\x65\x7d"
                              "\x6a\xbe\x13\xc7",
                              24};
  const StandInBackend::Reply gzip = [] {
    StandInBackend::Reply r{200, R"({"ok":true})"};
    r.gzip = true;
    return r;
  }();
  const struct {
    const char* what;
    StandInBackend::Reply reply;
    bool readable;
  } cases[] = {
      {"gzip", gzip, true},
      {"zstd", {200, zstd_body, "application/json", {{"Content-Encoding", "zstd"}}}, false},
      {"brotli", {200, "x", "application/json", {{"Content-Encoding", "br"}}}, false},
      {"a layer of zstd under identity", {200, zstd_body, "application/json", {{"Content-Encoding", "identity, ZSTD"}}}, false},
      {"identity", {200, R"({"ok":true})", "application/json", {{"Content-Encoding", " identity "}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend.reply("/enc", c.reply);
    auto r = http_client()->send("GET", backend.url() + "/enc");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body_unreadable, !c.readable);
    if (c.readable) {
      EXPECT_EQ(r->body, R"({"ok":true})");
    } else {
      EXPECT_EQ(r->body_error, "reply body compressed in an encoding that was not offered");
      EXPECT_TRUE(r->body.empty());
    }
    EXPECT_EQ(backend.requests_to("/enc").back().header("Accept-Encoding").value_or(""), "gzip, deflate");
  }
}

// A compressed body is taken only whole: a stream cut short, one that runs
// on past its end and one that does not decode each fail, saying which;
// the cap counts decoded bytes.
TEST_F(HttpClientTest, ACompressedBodyIsTakenOnlyWhole) {
  std::string json = "[";
  for (int i = 0; i < 4000; ++i) json += std::to_string(i * 7919 % 10007) + ",";
  json += "0]";
  const std::string gz = test::gzipped(json);
  const std::string zlib = test::deflated(json, 15);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0x5a;
  const std::string huge = test::gzipped(std::string(bounds::kReplyBodyBytes + 1, ' '));
  std::string five_layers = json;
  for (int i = 0; i < 5; ++i) five_layers = test::gzipped(five_layers);
  const auto coded = [](const char* coding, std::string body) {
    return StandInBackend::Reply{200, std::move(body), "application/json", {{"Content-Encoding", coding}}};
  };
  StandInBackend::Reply chunked = coded("gzip", "");
  chunked.announce_length = false;
  const std::size_t third = gz.size() / 3 + 1;
  for (std::size_t at = 0; at < gz.size(); at += third) chunked.pieces.emplace_back(0ms, gz.substr(at, third));
  constexpr const char* kCut = "the compressed reply body ends before its stream does";
  const struct {
    const char* what;
    StandInBackend::Reply reply;
    std::string error;  // none: the body reads as `json`
  } cases[] = {
      {"gzip", coded("gzip", gz), ""},
      {"x-gzip", coded("x-gzip", gz), ""},
      {"gzip in chunks", chunked, ""},
      {"deflate, zlib-wrapped", coded("deflate", zlib), ""},
      {"deflate, raw", coded("deflate", test::deflated(json, -15)), ""},
      {"two layers", coded("gzip, gzip", test::gzipped(gz)), ""},
      {"gzip cut mid-stream", coded("gzip", gz.substr(0, gz.size() / 2)), kCut},
      {"gzip cut in its trailer", coded("gzip", gz.substr(0, gz.size() - 3)), kCut},
      {"gzip cut to its header", coded("gzip", gz.substr(0, 5)), kCut},
      {"deflate cut in its checksum", coded("deflate", zlib.substr(0, zlib.size() - 2)), kCut},
      {"deflate cut to one byte", coded("deflate", zlib.substr(0, 1)), kCut},
      {"inner layer cut in its trailer", coded("gzip, gzip", test::gzipped(gz.substr(0, gz.size() - 1))), kCut},
      {"data after the end", coded("gzip", gz + "garbage"), "the compressed reply body has data after its end"},
      {"a second stream after the end", coded("gzip", gz + gz), "the compressed reply body has data after its end"},
      {"not gzip", coded("gzip", "plain text, not compressed"),
       "the compressed reply body does not decode: incorrect header check"},
      {"checksum wrong", coded("gzip", bad_crc), "the compressed reply body does not decode: incorrect data check"},
      {"larger than the cap once decoded", coded("gzip", huge),
       "reply body larger than " + std::to_string(bounds::kReplyBodyBytes) + " bytes"},
      {"five layers", coded("gzip, gzip, gzip, gzip, gzip", five_layers),
       "reply body compressed in more than 4 layers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend.reply("/z", c.reply);
    auto r = http_client()->send("GET", backend.url() + "/z");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    if (c.error.empty()) {
      EXPECT_FALSE(r->body_unreadable) << r->body_error;
      EXPECT_EQ(r->body, json);
      // The length announced is the body's as sent.
      if (c.reply.announce_length) {
        EXPECT_EQ(r->content_length, c.reply.body.size());
      }
    } else {
      EXPECT_TRUE(r->body_unreadable);
      EXPECT_EQ(r->body_error, c.error);
      EXPECT_TRUE(r->body.empty());
    }
  }
  // A reply with no body has no stream to end.
  backend.reply("/z", coded("gzip", ""));
  auto empty = http_client()->send("GET", backend.url() + "/z");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->body_unreadable) << empty->body_error;
  EXPECT_EQ(empty->body, "");
  // A redirect followed: only the last reply's layers are undone, not its
  // own under them.
  backend.reply("/moved", {302, gz, "application/json", {{"Content-Encoding", "gzip"}, {"Location", "/z"}}});
  backend.reply("/z", coded("deflate", zlib));
  http::Request req;
  req.url = backend.url() + "/moved";
  req.follow_redirects = true;
  auto moved = http::perform(req);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(moved->status, 200);
  EXPECT_FALSE(moved->body_unreadable) << moved->body_error;
  EXPECT_EQ(moved->body, json);
}

// Counts what transfers take and give back, with room for `room` bytes.
class CountingCharge final : public http::MemoryCharge {
 public:
  explicit CountingCharge(std::size_t room) : room_(room) {}
  bool take(std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    if (held_ + bytes > room_) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void give_back(std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    ASSERT_LE(bytes, held_) << "gave back more than was taken";
    held_ -= bytes;
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::size_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t room_, held_ = 0, peak_ = 0;
};

// A kept body is charged as it arrives, its growth included, before it
// takes the memory: it is refused at the room it was given, and what stays
// taken when the transfer returns is the body its caller holds.
TEST_F(HttpClientTest, AKeptBodyIsChargedAsItArrives) {
  constexpr std::size_t kBody = 3 << 20;
  const std::string body(kBody, 'r');
  StandInBackend::Reply announced{200, body};
  StandInBackend::Reply gzip = announced;
  gzip.gzip = true;
  StandInBackend::Reply chunked = announced;
  chunked.announce_length = false;
  for (std::size_t at = 0; at < kBody; at += kBody / 8) chunked.pieces.emplace_back(0ms, body.substr(at, kBody / 8));
  const struct {
    const char* what;
    StandInBackend::Reply reply;
  } cases[] = {{"length announced", announced}, {"gzip-compressed", gzip}, {"chunked", chunked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend.reply("/list", c.reply);
    {
      auto charge = std::make_shared<CountingCharge>(4 * kBody);
      http::ChargeScope scope(charge);
      auto r = http_client()->send("GET", backend.url() + "/list");
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_FALSE(r->body_unreadable) << r->body_error;
      EXPECT_EQ(r->body.size(), kBody);
      // The body's room stays taken, and nothing else.
      EXPECT_EQ(charge->held(), r->body.capacity());
      EXPECT_LE(charge->held(), 2 * kBody);
      // While it grew, the old room and the new one were both taken.
      EXPECT_GE(charge->peak(), kBody);
      EXPECT_LE(charge->peak(), 3 * kBody);
    }
    {
      // Room for a third of it: refused before it takes more, all given back.
      auto charge = std::make_shared<CountingCharge>(kBody / 3);
      http::ChargeScope scope(charge);
      auto r = http_client()->send("GET", backend.url() + "/list");
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(r->body_unreadable);
      EXPECT_EQ(r->body_error, "no room for the reply among the replies in flight");
      EXPECT_TRUE(r->body.empty());
      EXPECT_LE(charge->peak(), kBody / 3);
      EXPECT_EQ(charge->held(), 0U);
    }
  }
  // Outside a scope nothing is asked.
  auto r = http_client()->send("GET", backend.url() + "/list");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body.size(), kBody);
}

}  // namespace
}  // namespace zilvane::node
