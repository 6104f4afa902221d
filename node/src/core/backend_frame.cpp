#include "backend_frame.hpp"

#include <vector>

#include "json_write.hpp"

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

}  // namespace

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
  out += "): ";
  out += reply.quoted_body();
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
