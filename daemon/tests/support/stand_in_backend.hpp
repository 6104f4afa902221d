// A stand-in for the backend service: a real HTTPS server on 127.0.0.1 with
// a certificate from a test CA that is created with openssl when first
// needed (or plain HTTP, standing in for the daemon). Replies are scripted
// per path; every request is recorded.
//
// Trusting the test CA: the daemon's client takes the CA bundle from
// CURL_CA_BUNDLE. Call StandInBackend::trust_test_ca() in a test process, or
// pass ca_bundle_env() in the environment of a daemon started as a child.
//
//   zilvane::test::StandInBackend backend;
//   backend.reply("/api/nodes/register", {201, R"({"node_id":"n-1"})"});
//   ApiClient client(backend.url(), key);
//   ...
//   EXPECT_EQ(backend.requests_to("/api/nodes/register").size(), 1u);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zilvane::test {

// `body` in the gzip format, as a reply with Content-Encoding gzip carries it.
std::string gzipped(const std::string& body);
// `body` as a deflate stream in the wrapper that zlib's `window_bits` name:
// 15 zlib's, as HTTP's "deflate" means it, -15 none (raw, as some servers
// send it), 15 + 16 gzip's.
std::string deflated(const std::string& body, int window_bits);

class StandInBackend {
 public:
  struct Reply {
    Reply(int status_ = 200, std::string body_ = {}, std::string content_type_ = "application/json",
          std::vector<std::pair<std::string, std::string>> headers_ = {},
          std::chrono::milliseconds delay_ = std::chrono::milliseconds(0))
        : status(status_),
          body(std::move(body_)),
          content_type(std::move(content_type_)),
          headers(std::move(headers_)),
          delay(delay_) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // When not empty, held back until release() is called with this name
    // (or the server stops), after the delay.
    std::string held_until;
    // When not empty, the body is sent as these pieces instead, each after
    // its pause (cut short when the server stops); with the total length
    // announced, or chunked without it.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
    bool announce_length = true;
    // The status line and headers go out at once, the body this much later.
    std::chrono::milliseconds body_delay{0};
    // Sent gzip-compressed (Content-Encoding: gzip, the compressed length
    // announced) to a request whose Accept-Encoding names gzip; as it is to
    // any other.
    bool gzip = false;
  };

  struct Request {
    std::string method;
    std::string path;   // as sent, percent-encoding kept, without the query
    std::string query;  // what followed "?", as sent; empty without one
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When the request was whole, by this process's steady clock.
    std::chrono::steady_clock::time_point received_at;
    // The value of a header (name compared case-insensitively).
    std::optional<std::string> header(std::string_view name) const;
  };

  enum class Certificate {
    trusted,    // issued by the test CA for 127.0.0.1 and localhost
    untrusted,  // self-signed, not known to any client
    none,       // plain HTTP (a stand-in for the daemon's local interface)
  };

  explicit StandInBackend(Certificate cert = Certificate::trusted);
  ~StandInBackend();
  StandInBackend(const StandInBackend&) = delete;
  StandInBackend& operator=(const StandInBackend&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" ("http://" without a certificate)
  std::string url() const;

  // The reply for every later request to `path` (any method). Unscripted
  // paths answer 404 with an empty body.
  void reply(const std::string& path, Reply r);
  // Replies used one per request in order; the last one then stays.
  void reply_sequence(const std::string& path, std::vector<Reply> replies);

  // Lets every reply held until `name` go, now and later.
  void release(const std::string& name);

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  // The bytes of the reply bodies sent for `path` so far, as they went on
  // the wire (compressed, where they were).
  std::size_t body_bytes_sent(const std::string& path) const;
  // Waits until `n` requests to `path` arrived; false after `timeout`.
  bool wait_for_requests(const std::string& path, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The test CA's certificate file.
  static std::filesystem::path ca_file();
  // "CURL_CA_BUNDLE=<ca_file>", for the environment of a child process.
  static std::string ca_bundle_env();
  // Makes this process's backend clients trust the test CA.
  static void trust_test_ca();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace zilvane::test
