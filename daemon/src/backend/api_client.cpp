/*
 * Registers the node, submits observations and sends heartbeats as JSON POST requests, leaving the
 * transfer itself to http::perform. Each public call serialises its request, passes it to post and
 * checks the status before it looks at a reply body. post takes the API key and its generation
 * from the shared cell in one step and can hand the generation back, so a caller can tell whether
 * a refused key has been replaced since. Failures are returned to the caller, not retried.
 */
#include "backend/api_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "bounds.hpp"
#include "http_transfer.hpp"
#include "backend/identity.hpp"
#include "json_reader.hpp"
#include "logging.hpp"
#include "numfmt.hpp"
#include "unicode_text.hpp"
#include "zilvane_common.hpp"

namespace zilvane {
namespace {

spdlog::logger& logger() { return log::get("zilvane_daemon::api_client"); }

// JSON string literal; invalid UTF-8 in our own texts becomes U+FFFD rather
// than aborting the request.
std::string json_string(std::string_view s) {
  // Compact output that keeps non-ASCII characters as UTF-8; nlohmann's default handler would
  // throw on invalid input instead of replacing it.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `first` must be true at the start of an object and be shared by its members. The key is escaped
// here, but json_value goes in as it is and must already be JSON.
void append_member(std::string& out, bool& first, std::string_view key, std::string_view json_value) {
  if (!first) out += ',';
  first = false;
  out += json_string(key);
  out += ':';
  out += json_value;
}

Error decode_error(std::string_view detail) {
  return Error(fmt::format("error decoding response body: {}", detail));
}

// A line break in the key would end the Authorization line early, so control characters other than
// tab are refused.
bool header_safe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

}  // namespace

// One connection cache, DNS cache and TLS session cache shared by every call
// of one client, whatever thread it runs on.
struct ApiClient::Pool : http::ConnectionPool {};

// ---- replies --------------------------------------------------------------

namespace {

// The replies' records: one required member each, everything else skipped.
struct RegisterNodeReply {
  std::string node_id;
};
struct SubmitObservationsReply {
  std::uint32_t accepted = 0;
};

const json::Record<RegisterNodeReply>& json_record(json::Tag<RegisterNodeReply>) {
  // Initialised once, on first use, and shared by later reads.
  static const json::Record<RegisterNodeReply> r{"RegisterNodeResponse",
                                                 {json::required<&RegisterNodeReply::node_id>("node_id")}};
  return r;
}
const json::Record<SubmitObservationsReply>& json_record(json::Tag<SubmitObservationsReply>) {
  static const json::Record<SubmitObservationsReply> r{
      "SubmitObservationsResponse", {json::required<&SubmitObservationsReply::accepted>("accepted")}};
  return r;
}

}  // namespace

ApiKeyCell::ApiKeyCell(std::string key) : key_(std::move(key)) { log::set_secret("api_key", key_); }

void ApiKeyCell::set(std::string key) {
  // Done before the key is stored, so requests cannot read it from the cell before the log has
  // been told to mask it.
  log::set_secret("api_key", key);
  std::unique_lock lock(mutex_);
  // Storing the same key again keeps the generation, so a refusal of that key still counts as
  // current. From an empty cell, set("a") moves it from 0 to 1, a second set("a") leaves 1, and
  // set("b") gives 2.
  if (key == key_) return;
  key_ = std::move(key);
  // Raised under the exclusive lock, so held() cannot pair the new key with the old number.
  generation_.fetch_add(1);
}

// ---- request bodies -------------------------------------------------------

std::string to_json(const RegisterNodeRequest& r) {
  std::string out = "{";
  bool first = true;
  append_member(out, first, "hardware_type", json_string(r.hardware_type));
  append_member(out, first, "label", json_string(r.label));
  append_member(out, first, "latitude", numfmt::json(r.latitude));
  append_member(out, first, "longitude", numfmt::json(r.longitude));
  append_member(out, first, "altitude_m", numfmt::json(r.altitude_m));
  if (r.machine_fingerprint) append_member(out, first, "machine_fingerprint", json_string(*r.machine_fingerprint));
  if (r.node_id) append_member(out, first, "node_id", json_string(*r.node_id));
  out += '}';
  return out;
}

// Elements are joined unchecked; a malformed one would spoil the whole body. No observations give
// an empty array.
std::string to_json(const SubmitObservationsRequest& r) {
  std::string out = "{\"node_id\":";
  out += json_string(r.node_id);
  out += ",\"observations\":[";
  for (std::size_t i = 0; i < r.observations_json.size(); ++i) {
    if (i > 0) out += ',';
    out += r.observations_json[i];
  }
  out += "]}";
  return out;
}

std::string to_json(const HeartbeatRequest& r) {
  std::string out = "{";
  bool first = true;
  append_member(out, first, "device_count", std::to_string(r.device_count));
  std::string serials = "[";
  for (std::size_t i = 0; i < r.device_serials.size(); ++i) {
    if (i > 0) serials += ',';
    serials += json_string(r.device_serials[i]);
  }
  serials += ']';
  append_member(out, first, "device_serials", serials);
  // False flags and an unset provider are omitted, while device_count, device_serials and metadata
  // are always written.
  if (r.network_support_enabled) append_member(out, first, "network_support_enabled", "true");
  if (r.rtk_enabled) append_member(out, first, "rtk_enabled", "true");
  if (r.rtk_provider) append_member(out, first, "rtk_provider", json_string(*r.rtk_provider));
  append_member(out, first, "metadata",
                fmt::format("{{\"daemon_version\":{}}}", json_string(common::kVersion)));
  out += '}';
  return out;
}

// ---- reply decoding -------------------------------------------------------

Result<std::string> decode_register_reply(std::string_view body) {
  auto reply = json::read<RegisterNodeReply>(body);
  if (!reply) return decode_error(reply.error().display());
  // Tested ahead of check_node_id so that an empty id is reported as a decoding error with its own
  // message.
  if (reply->node_id.empty()) return decode_error("node_id is empty");
  // An id the daemon would carry everywhere (both files, every /status
  // reply, the service's URLs) is refused like any other bad reply: the
  // registration failed and is tried again as a failure is.
  if (auto usable = check_node_id(reply->node_id); !usable) {
    return Error("the service's registration reply names a node id that is refused: " + usable.error().message());
  }
  return std::move(reply->node_id);
}

Result<std::uint32_t> decode_submit_reply(std::string_view body) {
  auto reply = json::read<SubmitObservationsReply>(body);
  if (!reply) return decode_error(reply.error().display());
  return reply->accepted;
}

std::string encode_path_segment(std::string_view s) { return http::encode_path_segment(s); }

// ---- client ---------------------------------------------------------------

ApiClient::ApiClient(std::string base_url, SharedApiKey api_key, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      api_key_(api_key ? std::move(api_key) : std::make_shared<ApiKeyCell>()),
      timeout_(timeout),
      pool_(std::make_unique<Pool>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Placed after the definition of Pool, which the unique_ptr needs in full to delete it.
ApiClient::~ApiClient() = default;

std::string ApiClient::bearer_header() const { return "Bearer " + api_key_->get(); }

// Returns a Reply for non-2xx statuses too; judging them is left to the callers. Errors from
// http::perform are passed on unchanged.
Result<ApiClient::Reply> ApiClient::post(std::string_view path, const std::string& body,
                                         bool keep_body, std::stop_token stop, std::uint64_t* key_generation) {
  const std::string url = base_url_ + std::string(path);
  // Key and generation are read under one lock. Two separate reads could fall on either side of a
  // set() and label the old key with the new number.
  const ApiKeyCell::Held key = api_key_->held();
  // Written before the checks that can fail, so the caller has the generation even when nothing is
  // sent.
  if (key_generation != nullptr) *key_generation = key.generation;
  const std::string bearer = "Bearer " + key.key;
  if (!header_safe(bearer)) {
    return Error(fmt::format("error building request for url ({}): the API key holds a character "
                             "that cannot stand in a header",
                             url));
  }

  http::Request req;
  req.method = "POST";
  req.url = url;
  // The empty "Expect:" follows curl's convention for leaving that header out, so that a larger
  // body is sent without waiting for an interim answer.
  req.headers = {"Authorization: " + bearer, "Content-Type: application/json", "Expect:"};
  req.body = body;
  req.timeout = timeout_;
  req.max_body = bounds::kDaemonServiceReplyBytes;
  req.keep_body = keep_body;
  req.stop = stop;
  req.pool = pool_.get();
  auto done = http::perform(req);
  if (!done) return done.error();
  Reply reply;
  reply.status = done->status;
  reply.content_type = std::move(done->content_type);
  reply.body = std::move(done->body);
  reply.body_unreadable = done->body_unreadable;
  reply.body_error = std::move(done->body_error);
  return reply;
}

Result<std::string> ApiClient::register_node(const RegisterNodeRequest& request, std::stop_token stop) {
  auto reply = post("/api/nodes/register", to_json(request), true, stop);
  if (!reply) return reply.error();
  // Checked before body_unreadable: an error status whose body was cut off stays an HTTP error,
  // only without the quoted text.
  if (reply->status < 200 || reply->status > 299) {
    std::string text = reply->body_unreadable ? std::string() : http::quoted_reply_text(reply->body, reply->content_type);
    return Error::http(static_cast<std::uint16_t>(reply->status), "Node registration failed: " + text);
  }
  // A 2xx status alone does not register the node, because the id is in the body; an incomplete
  // body is therefore a failure.
  if (reply->body_unreadable) return decode_error(reply->body_error);
  auto id = decode_register_reply(reply->body);
  if (!id) return id.error();
  log::info(logger(), "Node registered", {{"node_id", *id}});
  return id;
}

// Returns the service's count without comparing it to the batch, so a caller that needs full
// acceptance must check for it.
Result<std::uint32_t> ApiClient::submit_observations(const SubmitObservationsRequest& request,
                                                     std::stop_token stop, std::uint64_t* key_generation) {
  auto reply = post("/api/observations", to_json(request), true, stop, key_generation);
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299) {
    std::string text = reply->body_unreadable ? std::string() : http::quoted_reply_text(reply->body, reply->content_type);
    return Error::http(static_cast<std::uint16_t>(reply->status), "Observation submit failed: " + text);
  }
  if (reply->body_unreadable) return decode_error(reply->body_error);
  auto accepted = decode_submit_reply(reply->body);
  if (!accepted) return accepted.error();
  log::debug(logger(), "Observations submitted", {{"accepted", *accepted}});
  return accepted;
}

Status ApiClient::send_heartbeat(std::string_view node_id, const HeartbeatRequest& request,
                                 std::stop_token stop, std::uint64_t* key_generation) {
  // The id is encoded so that a "/" or "?" in it cannot change the path.
  const std::string path = "/api/nodes/" + encode_path_segment(node_id) + "/heartbeat";
  // keep_body is false because the status alone decides the result; an unreadable body after a 2xx
  // status is not a failure.
  auto reply = post(path, to_json(request), false, stop, key_generation);
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299) {
    log::error(logger(), "Heartbeat failed", {{"status", reply->status}});
    return Error::http(static_cast<std::uint16_t>(reply->status), "Heartbeat failed");
  }
  log::debug(logger(), "Heartbeat sent");
  return {};
}

}  // namespace zilvane
