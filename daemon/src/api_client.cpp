/*
 * Sends node registrations, observation batches and heartbeats to a backend service as JSON POST
 * requests through libcurl. Each call builds its body with to_json, hands it to post, checks the
 * status for 200 to 299 and, except for heartbeats, decodes the reply body. post returns an Error
 * when no HTTP status arrived or the call was cancelled, and a Reply otherwise, so a 404 is judged
 * by the calling method. Calls of one client share the caches in its Pool, and the API key is read
 * from a cell at the start of each request.
 */
#include "api_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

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
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The caller starts an object with first = true and passes the same flag for each member, which
// puts the commas between members only. json_value is pasted in unescaped, so it must already be
// valid JSON: strings go through json_string first.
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

// ---- reply text -----------------------------------------------------------

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parameter's value in lower case, or empty when there is none. `text/html;
// charset="ISO-8859-1"; x=1` is cut at the semicolon after the value and then loses its quotes,
// which leaves iso-8859-1.
std::string charset_of(std::string_view content_type) {
  std::string ct = lower(content_type);
  auto pos = ct.find("charset=");
  if (pos == std::string::npos) return {};
  std::string cs = ct.substr(pos + 8);
  auto end = cs.find_first_of("; \t");
  if (end != std::string::npos) cs.resize(end);
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

// ---- curl plumbing --------------------------------------------------------

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Refuses control characters other than tab, since a line break in the value would end the header
// line early. Bytes of 128 and above pass.
bool header_safe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

// State of one transfer. limit starts at 0, so post has to set it before a body is kept; overflow
// lets post tell a body that was too large from other failures.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool keep = true;
  bool overflow = false;
};

// libcurl treats a return value other than n as a write error. With keep off, bytes are reported
// as taken and dropped, and the limit does not apply. Otherwise a piece that would pass the limit
// is refused whole: with limit 10 and 8 bytes held, 2 more are stored but 3 more end the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (!sink->keep) return n;
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which post reports
// as a cancelled request.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stop = static_cast<std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

// One connection cache, DNS cache and TLS session cache shared by every call
// of one client, whatever thread it runs on.
struct ApiClient::Pool {
  // Stays null when libcurl cannot create it; post then runs without shared caches.
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so work on the DNS cache does not block work on TLS
  // sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // The share keeps this address for its callbacks, so a Pool must not move while the share
    // exists.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // Runs in the destructor body, while the mutexes used by the lock callbacks still exist.
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access mode is ignored, so readers exclude each other too. unlock must compute the same
  // index as lock.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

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
  // Built once, on the first call; the Tag argument serves only to select the overload.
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
  // Registered before the key is stored, so a request cannot pick up a key that the log has not
  // been told to mask.
  log::set_secret("api_key", key);
  std::unique_lock lock(mutex_);
  key_ = std::move(key);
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
  // Unset optional members are left out rather than sent as null.
  if (r.machine_fingerprint) append_member(out, first, "machine_fingerprint", json_string(*r.machine_fingerprint));
  if (r.node_id) append_member(out, first, "node_id", json_string(*r.node_id));
  out += '}';
  return out;
}

// The observations are joined as they stand, so each element must already be a complete JSON
// value. An empty batch gives "observations":[].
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

// The two flags are sent only when true, so a missing member stands for false. The doubled braces
// in the metadata format are fmt's escape for literal ones.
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
  // An empty id would turn the heartbeat path into "/api/nodes//heartbeat", so it counts as a bad
  // reply even when the JSON is valid.
  if (reply->node_id.empty()) return decode_error("node_id is empty");
  return std::move(reply->node_id);
}

Result<std::uint32_t> decode_submit_reply(std::string_view body) {
  auto reply = json::read<SubmitObservationsReply>(body);
  if (!reply) return decode_error(reply.error().display());
  return reply->accepted;
}

// Works on bytes, not characters: "/" is 0x2F, whose halves 2 and 15 give "%2F", so "a/b" stays
// one segment as "a%2Fb".
std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Makes a reply body printable as UTF-8 for error messages. Latin-1 bytes equal their code points,
// so 0xE9 becomes U+00E9, written as C3 A9. A missing or different charset is read as UTF-8.
std::string reply_text(std::string_view body, std::string_view content_type) {
  std::string cs = charset_of(content_type);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "l1" || cs == "iso8859-1") {
    std::string out;
    for (char ch : body) text::append_utf8(out, static_cast<unsigned char>(ch));
    return out;
  }
  return text::utf8_lossy(body);
}

// ---- client ---------------------------------------------------------------

ApiClient::ApiClient(std::string base_url, SharedApiKey api_key, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      api_key_(api_key ? std::move(api_key) : std::make_shared<ApiKeyCell>()),
      timeout_(timeout),
      pool_(std::make_unique<Pool>()) {
  global_init();
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Defaulted here because the unique_ptr can delete a Pool only where that type is complete.
ApiClient::~ApiClient() = default;

std::string ApiClient::bearer_header() const { return "Bearer " + api_key_->get(); }

// Makes one attempt and returns a Reply for any HTTP status, errors included. `body` and `stop`
// are handed to libcurl by address and must live until the transfer ends.
Result<ApiClient::Reply> ApiClient::post(std::string_view path, const std::string& body,
                                         bool keep_body, std::stop_token stop) {
  const std::string url = base_url_ + std::string(path);
  const std::string bearer = bearer_header();
  if (!header_safe(bearer)) {
    return Error(fmt::format("error building request for url ({}): the API key holds a character "
                             "that cannot stand in a header",
                             url));
  }

  // Only absolute http/https URLs; never let curl guess a scheme.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // With no flags set, curl_url_set refuses text without a scheme; an empty base URL, for
  // instance, leaves just "/api/observations" and fails here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Error(fmt::format("builder error: relative URL without a base or invalid URL ({})", url));
  }

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Error("error sending request: could not create a transfer handle");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // The empty "Expect:" stops libcurl from adding "Expect: 100-continue" and waiting for an
  // interim answer before it sends a larger body.
  for (const std::string& line :
       {"Authorization: " + bearer, std::string("Content-Type: application/json"), std::string("Expect:")}) {
    // On failure the old list is untouched and still owned by `headers`. On success the head
    // usually stays the same, so it is released before reset, which would otherwise free the list
    // just extended.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error("error sending request: out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  Sink sink;
  sink.limit = kMaxReplyBytes;
  sink.keep = keep_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  if (pool_->share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, pool_->share);
  // Keeps libcurl from using signals for timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its own 3xx status, which the callers treat as a failure.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Covers the whole transfer, from connecting to the last body byte; libcurl reads 0 as no limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes. The explicit size below spares it from looking for a
  // terminating zero.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &stop);
  // The progress callback runs only with this set to 0; without it a stop request would go
  // unnoticed.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  const char* ct = nullptr;
  curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct);

  Reply reply;
  reply.status = status;
  // The string belongs to the handle, so it is copied before the handle is freed.
  reply.content_type = ct != nullptr ? ct : "";
  if (rc == CURLE_OK) {
    reply.body = std::move(sink.body);
    return reply;
  }
  // Tested before the status, so a cancelled call is an error even when the status line had
  // already arrived.
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return Error(fmt::format("error sending request for url ({}): request cancelled", url));
  }
  if (status >= 100) {
    // The status line arrived but the body could not be read in full (too
    // large, cut off or past the time limit).
    reply.body_unreadable = true;
    reply.body_error = sink.overflow ? fmt::format("reply body larger than {} bytes", kMaxReplyBytes)
                                     : std::string(*errbuf ? errbuf : curl_easy_strerror(rc));
    return reply;
  }
  return Error(fmt::format("error sending request for url ({}): {}", url,
                           *errbuf ? errbuf : curl_easy_strerror(rc)));
}

Result<std::string> ApiClient::register_node(const RegisterNodeRequest& request, std::stop_token stop) {
  auto reply = post("/api/nodes/register", to_json(request), true, stop);
  if (!reply) return reply.error();
  // The status comes first, so a 500 whose body broke off is still reported as an HTTP error, with
  // no text after the prefix.
  if (reply->status < 200 || reply->status > 299) {
    std::string text = reply->body_unreadable ? std::string() : reply_text(reply->body, reply->content_type);
    return Error::http(static_cast<std::uint16_t>(reply->status), "Node registration failed: " + text);
  }
  if (reply->body_unreadable) return decode_error(reply->body_error);
  auto id = decode_register_reply(reply->body);
  if (!id) return id.error();
  log::info(logger(), "Node registered", {{"node_id", *id}});
  return id;
}

// The count is the service's own and is not compared with the size of the batch.
Result<std::uint32_t> ApiClient::submit_observations(const SubmitObservationsRequest& request,
                                                     std::stop_token stop) {
  auto reply = post("/api/observations", to_json(request), true, stop);
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299) {
    std::string text = reply->body_unreadable ? std::string() : reply_text(reply->body, reply->content_type);
    return Error::http(static_cast<std::uint16_t>(reply->status), "Observation submit failed: " + text);
  }
  if (reply->body_unreadable) return decode_error(reply->body_error);
  auto accepted = decode_submit_reply(reply->body);
  if (!accepted) return accepted.error();
  log::debug(logger(), "Observations submitted", {{"accepted", *accepted}});
  return accepted;
}

Status ApiClient::send_heartbeat(std::string_view node_id, const HeartbeatRequest& request,
                                 std::stop_token stop) {
  const std::string path = "/api/nodes/" + encode_path_segment(node_id) + "/heartbeat";
  // The reply body is dropped, so a 2xx status counts as success even when the body broke off.
  auto reply = post(path, to_json(request), false, stop);
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299) {
    log::error(logger(), "Heartbeat failed", {{"status", reply->status}});
    return Error::http(static_cast<std::uint16_t>(reply->status), "Heartbeat failed");
  }
  log::debug(logger(), "Heartbeat sent");
  return {};
}

}  // namespace zilvane
