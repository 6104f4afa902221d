// How every command reaches the backend service: one new client per call,
// the service origin with its trailing "/" removed and the route appended,
// the bearer header for commands that take the API key, and one error text
// for a rejected call: "<Words> failed (<status>): <message>" (the bare
// status number and what the body says, reply_message(); without ": " when
// it says nothing readable).
//
// The client's own texts keep the phrases the front end sorts failures by:
// "error sending request" when no reply came (connection, TLS, time limit)
// and "error decoding response body" when a 2xx body is not the record the
// command expects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatcher.hpp"
#include "http_client.hpp"
#include "json_value.hpp"
#include "result.hpp"

namespace zilvane::node {

// The service origin with every trailing "/" removed; nothing else changes.
std::string trim_origin(std::string_view api_url);

struct BackendCall {
  std::string_view method = "GET";
  std::string url;
  // Sent as "Authorization: Bearer <key>" when set.
  const std::string* api_key = nullptr;
  std::optional<std::string> json_body;
  // The operation's words in a rejected call's error: "Login failed".
  std::string_view words;
  // Sent only to a program of this user (HttpClient::only_to_own_peer):
  // for the daemon's local port, which any local user can listen on.
  bool own_peer_only = false;
  // The reply body's cap once decoded: bounds::kSmallRecordBytes for a
  // command whose record is small.
  std::size_t max_body = bounds::kReplyBodyBytes;
};

// The reply, whatever its status. The error is the client's text when no
// status arrived or the request could not be built (an API key with a
// control character is refused here, before anything is sent).
Result<HttpResponse> send_backend(const BackendCall& call);

// send_backend(), with a status outside 200 to 299 turned into the
// rejection text.
Result<HttpResponse> call_backend(const BackendCall& call);

// What a refusal's body says, as a failure's text quotes it: a JSON body's
// message ("message", "error", "detail", or the JSON text itself) or else
// the body's text, on one line of at most 200 bytes (cut with an ellipsis).
// Empty for a page of markup (HTML, XML, or text holding tags), whose
// length and addresses are no message, and for a body that is blank or
// could not be read.
std::string reply_message(const HttpResponse& reply);

// "<words> (<status>): <message>" (reply_message()), or "<words> (<status>)"
// when the message is empty.
std::string rejection_text(std::string_view words, const HttpResponse& reply);

// "error decoding response body", with the reason when the body could not
// be read in full.
Error decoding_error(const HttpResponse& reply);
// The same for a body that was read but is not the record: bare when it
// is not JSON at all; sound JSON of another shape than the record (an
// array for an object, a member missing or of another type) says so; and
// values not built for their size (no room among the replies in flight,
// or more than any one reply may build) say that, as an observation
// page's error does. The reader's own words are not passed on.
Error decoding_error(const HttpResponse& reply, const json::ReadError& why);

// A 2xx body read by a record reader and written anew by its writer, which
// is handed the record.
template <class ReadFn, class WriteFn>
CommandResult decoded_reply(const HttpResponse& reply, ReadFn read, WriteFn write) {
  if (reply.body_unreadable) return decoding_error(reply);
  auto record = read(reply.body);
  if (!record) return decoding_error(reply, record.error());
  return write(std::move(*record));
}

// A 2xx body as any JSON value, written anew with object keys in byte
// order. With `empty_is_null`, a body with nothing in it reads as null.
CommandResult generic_reply(const HttpResponse& reply, bool empty_is_null = false);

}  // namespace zilvane::node
