#include "backend_frame.hpp"

#include <cctype>
#include <optional>
#include <vector>

#include "json_write.hpp"
#include "unicode_text.hpp"

namespace zilvane::node {
namespace {

// A header value cannot carry a line break (it would end the header and
// start another one) or any other control character.
bool usable_in_header(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// How long a failure's message may be before it is cut: a sentence, not a page.
constexpr std::size_t kMessageBytes = 200;
// A body up to this size is read as JSON for the message it carries; the
// services answer a refusal with a small object.
constexpr std::size_t kJsonMessageBody = 16 * 1024;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A tag's start ("<p", "</", "<!doctype", "<?xml"): the body is a page to
// be drawn, and its markup (with whatever addresses it names) says nothing
// to the owner.
bool holds_markup(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '<') continue;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (std::isalpha(next) || next == '/' || next == '!' || next == '?') return true;
  }
  return false;
}

// What a JSON refusal says: the text itself, or its "message", "error"
// (text, or an object with a "message") or "detail".
std::optional<std::string> json_message(const JsonValue& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"message", "error", "detail"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
      auto inner = it->find("message");
      if (inner != it->end() && inner->is_string()) return inner->get<std::string>();
    }
  }
  return std::nullopt;
}

// `text` on one line: each run of white space one space, other control
// characters dropped, cut after kMessageBytes with an ellipsis.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      space = !out.empty();
      continue;
    }
    if (c < 0x20 || c == 0x7F) continue;
    if (space) out += ' ';
    space = false;
    out += ch;
    if (out.size() > kMessageBytes + 4) break;
  }
  if (out.size() > kMessageBytes) out = std::string(text::utf8_prefix(out, kMessageBytes)) + "\u2026";
  return out;
}

}  // namespace

std::string reply_message(const HttpResponse& reply) {
  if (reply.body_unreadable) return {};
  const std::string type = lowered(reply.content_type);
  if (has(type, "html") || has(type, "xml")) return {};
  if (reply.body.size() <= kJsonMessageBody) {
    if (auto value = parse_json(reply.body)) {
      if (auto message = json_message(*value)) return holds_markup(*message) ? std::string() : one_line(*message);
    }
  }
  const std::string start = http::quoted_reply_text(reply.body, reply.content_type);
  return holds_markup(start) ? std::string() : one_line(start);
}

std::string trim_origin(std::string_view api_url) {
  while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
  return std::string(api_url);
}

Result<HttpResponse> send_backend(const BackendCall& call) {
  auto client = http_client();
  if (!client) return client.error();
  if (call.own_peer_only) client->only_to_own_peer(PeerUse::settings);
  client->max_body(call.max_body);
  std::vector<std::string> headers;
  if (call.api_key != nullptr) {
    // The key itself never goes into the text: it is a secret.
    if (!usable_in_header(*call.api_key)) {
      return Error("builder error: the API key holds a control character and cannot be sent in a header");
    }
    headers.push_back("Authorization: Bearer " + *call.api_key);
  }
  return client->send(call.method, call.url, headers, call.json_body);
}

Result<HttpResponse> call_backend(const BackendCall& call) {
  auto reply = send_backend(call);
  if (reply && !reply->success()) return Error(rejection_text(call.words, *reply));
  return reply;
}

std::string rejection_text(std::string_view words, const HttpResponse& reply) {
  std::string out(words);
  out += " (";
  out += std::to_string(reply.status);
  out += ')';
  const std::string message = reply_message(reply);
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

Error decoding_error(const HttpResponse& reply) {
  if (reply.body_unreadable) return Error("error decoding response body: " + reply.body_error);
  return Error("error decoding response body");
}

Error decoding_error(const HttpResponse& reply, const json::ReadError& why) {
  if (why.too_large_to_build()) return Error("error decoding response body: " + why.message);
  if (!reply.body_unreadable && !why.malformed()) {
    return Error("error decoding response body: the reply's shape is not the one expected");
  }
  return decoding_error(reply);
}

CommandResult generic_reply(const HttpResponse& reply, bool empty_is_null) {
  if (reply.body_unreadable) return decoding_error(reply);
  if (empty_is_null && reply.body.find_first_not_of(" \t\r\n") == std::string::npos) return std::string("null");
  auto value = parse_json(reply.body);
  if (!value) return decoding_error(reply, value.error());
  return to_json_text(*value);
}

}  // namespace zilvane::node
