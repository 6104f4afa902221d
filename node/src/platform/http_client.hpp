// The HTTP client every command that calls the backend or the daemon uses:
// a new one per command, one total time limit per request (connection,
// sending, waiting and reading the body all count), http and https only,
// redirects not followed (a 3xx is an ordinary reply) and reply bodies
// capped at 64 MiB once decoded (they may come compressed; a long-lived
// account's unpaginated reward list runs to several). A request ends at
// once when the command that sends it is asked to stop (the StopScope it
// runs in, stop_scope.hpp). No libcurl type shows through this interface.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounds.hpp"
#include "http_transfer.hpp"
#include "peer_owner.hpp"
#include "result.hpp"

namespace zilvane::node {

// status, content_type, body; body_unreadable (with body_error) when the
// status arrived but the body could not be read in full (too large, cut off,
// past the time limit).
struct HttpResponse : http::Response {
  bool success() const { return status >= 200 && status <= 299; }
  // The body as text (its charset decoded; bad bytes become U+FFFD), its
  // length charged to the call (http::charge_text) before it is made: it
  // may be three times the body. Fails when there is no room for it.
  Result<std::string> text() const;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kStandardLimit{10'000};

  explicit HttpClient(std::chrono::milliseconds total_limit = kStandardLimit) : limit_(total_limit) {}

  std::chrono::milliseconds total_limit() const { return limit_; }

  // Reply bodies larger than `bytes` once decoded are cut off there (the
  // reply reads as body_unreadable): for a command whose record is small
  // (bounds::kSmallRecordBytes).
  HttpClient& max_body(std::size_t bytes) {
    max_body_ = bytes;
    return *this;
  }

  // Requests go only over a connection whose far end is a socket of this
  // user (or of root) on this machine; any other fails with the text of
  // refuse_unless_own_peer() before a byte of the request is sent. For
  // whatever carries the owner's secrets to the daemon's local port, or
  // reads what the screens show as the node's.
  HttpClient& only_to_own_peer(PeerUse use) {
    own_peer_use_ = use;
    return *this;
  }

  // One request. `headers` are "Name: value" lines; a `json_body` is sent
  // with "Content-Type: application/json", a POST without one carries no
  // Content-Type. Fails only when no reply status arrived ("error sending
  // request for url (<url>): <reason>", or "builder error: ..." for a URL
  // that is not absolute http/https).
  Result<HttpResponse> send(std::string_view method, const std::string& url,
                            const std::vector<std::string>& headers = {},
                            const std::optional<std::string>& json_body = std::nullopt) const;

 private:
  std::chrono::milliseconds limit_;
  std::size_t max_body_ = bounds::kReplyBodyBytes;
  std::optional<PeerUse> own_peer_use_;
};

// A client with the standard 10-second limit; the error is the display text
// of a client that cannot be built.
Result<HttpClient> http_client();

// "404 Not Found": the status with its standard reason phrase (the number
// alone for a status without one).
std::string status_with_reason(long status);

}  // namespace zilvane::node
