// The daemon's client of the backend service: node registration, observation
// batches and heartbeats, each a POST with a JSON body and the owner's API key
// as a bearer token.
//
// Every request has a total time limit (connect, send, receive), verifies the
// server's certificate chain and host name (TLS 1.2 or newer), speaks only
// http/https, never follows a redirect (it would carry the key elsewhere) and
// caps the reply body. Nothing is retried; the caller decides what a failure
// means. The key, the Authorization header and request bodies are never
// logged.
//
// The trusted certificates are the system store; when CURL_CA_BUNDLE names a
// file, that bundle is used instead (the usual way to trust a private CA).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace zilvane {

// The API key, shared between the client and whoever may replace it (the
// local interface's configuration write). Every request reads it anew.
// The key held here is masked in every log line.
class ApiKeyCell {
 public:
  ApiKeyCell() = default;
  explicit ApiKeyCell(std::string key);

  // The key, and the number of the change that put it in the cell.
  struct Held {
    std::string key;
    std::uint64_t generation = 0;
  };

  std::string get() const {
    std::shared_lock lock(mutex_);
    return key_;
  }
  Held held() const {
    std::shared_lock lock(mutex_);
    return {key_, generation_.load()};
  }
  // Whether the key of `generation` is still the key in the cell. Takes no
  // lock, so it may be asked while another lock is held.
  bool is_current(std::uint64_t generation) const { return generation_.load() == generation; }
  // A key other than the one held starts a new generation.
  void set(std::string key);

 private:
  mutable std::shared_mutex mutex_;
  std::string key_;
  std::atomic<std::uint64_t> generation_{0};
};

using SharedApiKey = std::shared_ptr<ApiKeyCell>;

struct RegisterNodeRequest {
  std::string hardware_type;
  std::string label;
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude_m = 0.0;
  std::optional<std::string> machine_fingerprint;
  // A stored node id offered for reclaim.
  std::optional<std::string> node_id;
};

// A batch of observations, each already in its JSON form (one compact JSON
// object per element, in batch order).
struct SubmitObservationsRequest {
  std::string node_id;
  std::vector<std::string> observations_json;
};

struct HeartbeatRequest {
  std::uint64_t device_count = 0;
  std::vector<std::string> device_serials;
  bool network_support_enabled = false;
  bool rtk_enabled = false;
  std::optional<std::string> rtk_provider;
};

// Compact JSON request bodies, keys in the order the service documents.
std::string to_json(const RegisterNodeRequest& r);
std::string to_json(const SubmitObservationsRequest& r);
std::string to_json(const HeartbeatRequest& r);

// Strict reply decoding: exactly one JSON object followed by nothing but
// JSON white space; the required member present once with the right type.
// Other members are ignored. An empty node id is refused.
Result<std::string> decode_register_reply(std::string_view body);
Result<std::uint32_t> decode_submit_reply(std::string_view body);

// Percent-encodes one path segment: everything but letters, digits and
// "-._~" becomes %XX.
std::string encode_path_segment(std::string_view s);

class ApiClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

  // Every trailing "/" is removed from `base_url`; the URL is not checked
  // here (a bad one fails each call). `timeout` is the total limit per
  // request.
  ApiClient(std::string base_url, SharedApiKey api_key,
            std::chrono::milliseconds timeout = kDefaultTimeout);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const std::string& base_url() const { return base_url_; }

  // "Bearer " followed by the current key.
  std::string bearer_header() const;

  // Every request reads the key anew. Where a call takes `key_generation`,
  // that receives the generation of the key the request went out with, so
  // that a 401 can be told apart from one for a key replaced meanwhile
  // (key_is_current).

  // The node id the service assigned. A non-2xx reply is an HTTP status
  // error with the body "Node registration failed: <reply text>".
  Result<std::string> register_node(const RegisterNodeRequest& request,
                                    std::stop_token stop = {});

  // The number of observations the service accepted. A non-2xx reply is an
  // HTTP status error with the body "Observation submit failed: <reply text>".
  Result<std::uint32_t> submit_observations(const SubmitObservationsRequest& request,
                                            std::stop_token stop = {},
                                            std::uint64_t* key_generation = nullptr);

  // A non-2xx reply is an HTTP status error with the body "Heartbeat failed".
  Status send_heartbeat(std::string_view node_id, const HeartbeatRequest& request,
                        std::stop_token stop = {}, std::uint64_t* key_generation = nullptr);

  // Whether the key of `generation` is still the client's key.
  bool key_is_current(std::uint64_t generation) const { return api_key_->is_current(generation); }

  // The shared connection pool; public only so the implementation's helpers
  // can reach it.
  struct Pool;

 private:
  struct Reply {
    long status = 0;
    std::string body;
    std::string content_type;
    // The status arrived but the body could not be read in full.
    bool body_unreadable = false;
    std::string body_error;
  };
  Result<Reply> post(std::string_view path, const std::string& body, bool keep_body,
                     std::stop_token stop, std::uint64_t* key_generation = nullptr);

  std::string base_url_;
  SharedApiKey api_key_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace zilvane
