// One HTTP(S) exchange with libcurl, as both programs make them.
//
// Every transfer has a total time limit (connect, send, receive), verifies
// the server's certificate chain and host name (TLS 1.2 or newer), speaks
// only http/https, goes to loopback addresses without a proxy and caps the
// reply body it keeps. A body it keeps may come compressed with gzip or
// deflate, whose decoders keep a window of 32 KiB; the cap counts its
// decoded bytes, and it is taken only when each stream in it comes whole,
// to its end and checksum, with nothing after. The trusted certificates
// are the system store; when CURL_CA_BUNDLE names a file, that bundle is
// used instead (the usual way to trust a private CA).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bounds.hpp"
#include "result.hpp"

namespace zilvane::http {

// A connection, DNS and TLS session cache that several transfers share,
// whatever thread each runs on.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// The two ends of a connection, as numeric addresses ("127.0.0.1", "::1").
struct ConnectionEnds {
  std::string local_ip;
  int local_port = 0;
  std::string peer_ip;
  int peer_port = 0;
};

// Memory that the replies of several transfers in flight may take
// together, whatever thread each runs on. A transfer that keeps its body
// asks before the reply takes more: for the body as it grows (the old
// buffer and the new one while it is copied over), and for each decoder of
// a compressed reply. What the body holds stays taken when the transfer
// returns: the body goes on to its caller.
class MemoryCharge {
 public:
  virtual ~MemoryCharge() = default;
  // `bytes` more; false when they are not to be had, and the transfer then
  // stops (the reply reads as body_unreadable).
  virtual bool take(std::size_t bytes) = 0;
  // `bytes` taken earlier are no longer used.
  virtual void give_back(std::size_t bytes) = 0;
  // Whether the last refusal was the call's own ceiling (a call may hold
  // so much, alone or not) rather than the room the calls share: the same
  // call made again is refused again, whatever else is in flight.
  virtual bool refused_past_ceiling() const { return false; }
};

// What a call refused past its own ceiling says.
inline constexpr std::string_view kTooLargeForOneCall =
    "the reply is too large for one call, and making it again cannot help";
// The words for a refusal of `charge` (which may be null): kTooLargeForOneCall
// when it was the call's own ceiling, else `no_room`.
std::string refusal_text(const MemoryCharge* charge, std::string_view no_room);

// Makes `charge` what the transfers made on this thread ask, until it goes;
// scopes nest. Outside any, a transfer asks nothing.
class ChargeScope {
 public:
  explicit ChargeScope(std::shared_ptr<MemoryCharge> charge);
  ~ChargeScope();
  ChargeScope(const ChargeScope&) = delete;
  ChargeScope& operator=(const ChargeScope&) = delete;

 private:
  std::shared_ptr<MemoryCharge> outer_;
};

// The charge of the innermost ChargeScope of this thread; nothing outside
// any. What else a call builds from its replies asks it too (json::Reader).
std::shared_ptr<MemoryCharge> charge_in_scope();

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is, with its length
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_body = std::size_t{1} << 20;
  // False: the body is read and dropped, and asked for uncompressed.
  bool keep_body = true;
  // Redirects are followed (at most ten, http/https only; libcurl sends a
  // custom Authorization header only to the first host). Off by default: a
  // redirect would carry a bearer key elsewhere.
  bool follow_redirects = false;
  // Only https, for the request and any redirect it follows.
  bool https_only = false;
  // A transfer that receives nothing for this long fails; zero: no such
  // limit. (A zero `timeout` means no total limit.)
  std::chrono::seconds stall_limit{0};
  // When set, the body goes to this function piece by piece as it arrives,
  // with the length the reply announced (if any), instead of into
  // Response::body, and max_body does not apply. Returning false stops the
  // transfer (the reply then reads as body_unreadable). Such a body is a
  // file taken as the server stores it: no compression is asked for, so
  // its bytes are the ones a signature covers and the announced length is
  // theirs.
  std::function<bool(std::string_view piece, std::optional<std::uint64_t> announced)> on_piece;
  // A stop request ends the transfer at once, whatever it is waiting for;
  // perform() then fails with "... request cancelled".
  std::stop_token stop;
  const ConnectionPool* pool = nullptr;
  // Called once the connection stands (a reused one too), before anything
  // is sent on it. A text returned ends the transfer with nothing sent, and
  // perform() fails with that text as it stands. Checking the same
  // connection that then carries the request leaves no moment in which
  // another program could take the peer's place.
  std::function<std::optional<std::string>(const ConnectionEnds&)> vet_connection;
};

struct Response {
  long status = 0;
  std::string content_type;
  std::string body;
  // The status arrived but the body could not be read in full (too large,
  // cut off or past the time limit); body_error says why.
  bool body_unreadable = false;
  std::string body_error;
  // The body length the reply announced (Content-Length), if it did: for
  // a compressed reply, its length as sent.
  std::optional<std::uint64_t> content_length;
};

// Fails only when no reply arrived (a redirect that cannot be followed
// counts as none); the texts read
// "error sending request for url (<url>): <reason>".
Result<Response> perform(const Request& request);

// Percent-encodes one path segment or query value: everything but letters,
// digits and "-._~" becomes %XX, and so do the dots of "." and "..", which
// a client folds with the segment before them.
std::string encode_path_segment(std::string_view s);

// A reply body as text: decoded with the charset named in `content_type`
// (UTF-8 when none is named); undecodable bytes become U+FFFD.
std::string reply_text(std::string_view body, std::string_view content_type);
// The length of reply_text(body, content_type), found without making it.
std::size_t reply_text_size(std::string_view body, std::string_view content_type);
// The start of a body as text, for an error that quotes it: at most
// bounds::kQuotedBodyBytes of text, cut where a character starts. A failure
// page of a megabyte says no more than its first kilobyte does.
std::string quoted_reply_text(std::string_view body, std::string_view content_type);

// Asks the charge of this thread's ChargeScope for `bytes` of a text about
// to be made from a reply (none is made when they are refused); true
// outside any scope. They stay taken: the text goes on to the caller.
bool charge_text(std::size_t bytes);
// The words for a refusal of charge_text().
std::string text_refusal();

}  // namespace zilvane::http
