/*
 * Turns one call from a command into one HTTP transfer. send() builds a fresh request from its
 * arguments and the client's limits, hands it to http::perform() and wraps what comes back.
 * Sending changes nothing in the client, so one client can send several requests in turn. The body
 * stays as raw bytes until text() is asked to decode it, and status_with_reason() words a status
 * for display.
 */
#include "http_client.hpp"

#include "peer_owner.hpp"
#include "stop_scope.hpp"

namespace zilvane::node {

Result<std::string> HttpResponse::text() const {
  // The charge is for the decoded text, not the raw body: ten bad bytes that each become a
  // three-byte U+FFFD need 30.
  const std::size_t size = http::reply_text_size(body, content_type);
  if (!http::charge_text(size)) return Error("error decoding response body: " + http::text_refusal());
  return http::reply_text(body, content_type);
}

Result<HttpResponse> HttpClient::send(std::string_view method, const std::string& url,
                                      const std::vector<std::string>& headers,
                                      const std::optional<std::string>& json_body) const {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers = headers;
  // What counts is whether a body was given, not whether it has text: an empty string still goes
  // out as JSON.
  if (json_body) {
    req.headers.emplace_back("Content-Type: application/json");
    req.body = json_body;
  } else if (req.method == "POST") {
    // An empty POST names no content type (libcurl would add a form one).
    req.headers.emplace_back("Content-Type:");
  }
  // A header without a value makes libcurl drop its own "Expect: 100-continue", which could hold a
  // larger body back while waiting for an interim reply.
  req.headers.emplace_back("Expect:");
  req.timeout = limit_;
  req.max_body = max_body_;
  req.stop = current_stop_token();
  // A redirect is never followed: the reply is the redirect itself, so a
  // bearer key cannot travel on to wherever the Location points.
  req.follow_redirects = false;
  if (own_peer_use_) {
    // The use is copied into the check, which therefore keeps no reference to this client.
    req.vet_connection = [use = *own_peer_use_](const http::ConnectionEnds& ends) {
      return refuse_unless_own_peer(ends, use);
    };
  }
  auto done = http::perform(req);
  if (!done) return done.error();
  // A 404 or 500 is a value here, not an error, so callers must still look at success() and
  // body_unreadable.
  return HttpResponse{std::move(*done)};
}

Result<HttpClient> http_client() { return HttpClient(HttpClient::kStandardLimit); }

std::string status_with_reason(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  std::string out = std::to_string(status);
  // 404 gives "404 Not Found"; a status missing from the table, such as 299, gives just "299".
  if (reason != nullptr) {
    out += ' ';
    out += reason;
  }
  return out;
}

}  // namespace zilvane::node
