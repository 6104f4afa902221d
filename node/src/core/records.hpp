// The records the commands exchange: arguments from the front end, replies
// of the backend service and payloads the application builds itself.
//
// Records from outside are read strictly (json_reader.hpp): keys matched
// exactly, unknown keys skipped, a key given twice, a value of the wrong
// kind or a missing required key fails the whole read; any record may also
// come as an array of its values in field order. Records are written as
// compact JSON with every key in field order (absent values as null) unless
// a writer says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounds.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace zilvane::node {

// ---- command arguments ------------------------------------------------------

// What the setup wizard sends at its end (argument `setup`).
struct SetupConfig {
  std::string api_key;
  std::string api_url;
  std::string node_name;
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude_m = 0.0;
  std::uint32_t sdr_device_index = 0;
  std::string gain_mode;
  double gain_value = 0.0;
};

// Changes to one node at the backend (argument `updates`); every field may
// be left out.
struct NodeUpdate {
  std::optional<std::string> status;
  std::optional<std::string> label;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> altitude_m;
  std::optional<JsonValue> metadata;
};

// The NTRIP caster settings kept in the credential store.
struct RtkConfig {
  std::string caster_url;
  std::uint16_t port = 2101;
  std::string mountpoint;
  std::string username;
  std::string password;
  bool operator==(const RtkConfig&) const = default;
};

// Only the given fields, in field order; {} when none is given.
std::string node_update_to_json(const NodeUpdate& update);
// All five keys.
std::string rtk_config_to_json(const RtkConfig& config);

// ---- backend replies --------------------------------------------------------

struct RegisterResponse {
  std::string user_id;
  std::string api_key;
};

struct GoogleExchangeResponse {
  std::string user_id;
  std::string api_key;
  std::string email;
};

struct RotateKeyResponse {
  std::string api_key;
};

struct NodeInfo {
  std::string id;
  std::string hardware_type;
  std::optional<std::string> label;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> altitude_m;
  std::string status;
  std::string registered_at;
  std::optional<std::string> last_seen_at;
  std::optional<JsonValue> metadata;
};

struct ListNodesResponse {
  std::vector<NodeInfo> nodes;
};

struct PointsResponse {
  double balance = 0.0;
  std::vector<JsonValue> history;
};

struct NetworkStats {
  std::uint64_t total_users = 0;
  std::uint64_t total_nodes = 0;
  std::uint64_t active_nodes = 0;
  std::uint64_t total_observations = 0;
  std::uint64_t observations_24h = 0;
  std::string total_rewards_distributed;
};

struct ObservationInfo {
  std::string id;
  std::string node_id;
  std::string signal_type;
  std::string observed_at;
  // Arrives as a text holding the number (or null, or empty: absent).
  std::optional<double> frequency_hz;
  std::optional<std::int64_t> timestamp_ns;
  std::optional<double> tdoa_offset_ns;
  std::optional<double> signal_strength_dbm;
  std::optional<double> snr_db;
  std::optional<std::string> source_id;
  std::optional<JsonValue> raw_data;
  std::string created_at;
};

struct ListObservationsResponse {
  std::vector<ObservationInfo> observations;
  std::uint64_t total = 0;
};

struct RewardInfo {
  std::string id;
  std::optional<std::string> node_id;
  std::uint64_t epoch = 0;
  std::string amount;  // the service's decimal text
  std::string reason;
  std::string status;
  std::optional<std::string> tx_hash;
  std::string created_at;
};

struct RewardBreakdown {
  double amount = 0.0;
  std::string reason;
  std::optional<std::string> created_at;
  std::optional<JsonValue> breakdown;
};

struct ListRewardsResponse {
  std::vector<RewardInfo> rewards;
  std::string total_earned;
  std::optional<double> multiplier;
  std::vector<RewardBreakdown> recent_breakdowns;
};

// Replies larger than bounds::kReplyBodyBytes, the HTTP client's own cap,
// are refused before they are read; a long-lived account's reward and
// points lists come whole within it.

// Each reads one whole reply body. The error text is the reader's message
// with " at line {} column {}" where it stopped.
using ReplyError = std::string;
template <class T>
using ReplyResult = json::ReadResult<T>;

ReplyResult<RegisterResponse> register_response_from_json(std::string_view body);
ReplyResult<GoogleExchangeResponse> google_exchange_response_from_json(std::string_view body);
ReplyResult<RotateKeyResponse> rotate_key_response_from_json(std::string_view body);
ReplyResult<ListNodesResponse> list_nodes_response_from_json(std::string_view body);
ReplyResult<PointsResponse> points_response_from_json(std::string_view body);
ReplyResult<NetworkStats> network_stats_from_json(std::string_view body);
ReplyResult<ListObservationsResponse> list_observations_response_from_json(std::string_view body);
ReplyResult<ListRewardsResponse> list_rewards_response_from_json(std::string_view body);

// The value of `frequency_hz`: a JSON null or empty text is absent; any
// other text must hold a whole float literal ("invalid float literal").
void optional_float_from_text(json::Reader& r, std::optional<double>& out);

std::string register_response_to_json(const RegisterResponse& r);
std::string google_exchange_response_to_json(const GoogleExchangeResponse& r);
std::string node_info_to_json(const NodeInfo& n);
std::string list_nodes_response_to_json(const ListNodesResponse& r);
std::string points_response_to_json(const PointsResponse& r);
std::string network_stats_to_json(const NetworkStats& r);
std::string observation_info_to_json(const ObservationInfo& o);
std::string list_observations_response_to_json(const ListObservationsResponse& r);
std::string reward_info_to_json(const RewardInfo& r);
std::string reward_breakdown_to_json(const RewardBreakdown& r);
std::string list_rewards_response_to_json(const ListRewardsResponse& r);

// The same text as list_rewards_response_to_json(list_rewards_response_from_json(body)),
// and the same errors, in one pass: each reward is written as soon as it is
// read and not kept, so a long-lived account's list of tens of megabytes
// takes the reply's text alone, not a record of every reward beside it.
ReplyResult<std::string> list_rewards_response_rewritten(std::string_view body);

// ---- payloads to the front end ----------------------------------------------

struct SdrDeviceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> serial;
};

struct SdrDeviceList {
  std::vector<SdrDeviceInfo> devices;
};

struct DeviceTestResult {
  bool ok = false;
  std::string message;
};

struct OlostepInstallProgress {
  std::string status;  // "downloading", "installing", "complete" or "error"
  std::uint64_t bytes_downloaded = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
};

std::string sdr_device_list_to_json(const SdrDeviceList& list);
std::string device_test_result_to_json(const DeviceTestResult& result);
std::string install_progress_to_json(const OlostepInstallProgress& progress);

// Record tables for the strict reader.
const json::Record<SetupConfig>& json_record(json::Tag<SetupConfig>);
const json::Record<NodeUpdate>& json_record(json::Tag<NodeUpdate>);
const json::Record<RtkConfig>& json_record(json::Tag<RtkConfig>);
const json::Record<RegisterResponse>& json_record(json::Tag<RegisterResponse>);
const json::Record<GoogleExchangeResponse>& json_record(json::Tag<GoogleExchangeResponse>);
const json::Record<RotateKeyResponse>& json_record(json::Tag<RotateKeyResponse>);
const json::Record<NodeInfo>& json_record(json::Tag<NodeInfo>);
const json::Record<ListNodesResponse>& json_record(json::Tag<ListNodesResponse>);
const json::Record<PointsResponse>& json_record(json::Tag<PointsResponse>);
const json::Record<NetworkStats>& json_record(json::Tag<NetworkStats>);
const json::Record<ObservationInfo>& json_record(json::Tag<ObservationInfo>);
const json::Record<ListObservationsResponse>& json_record(json::Tag<ListObservationsResponse>);
const json::Record<RewardInfo>& json_record(json::Tag<RewardInfo>);
const json::Record<RewardBreakdown>& json_record(json::Tag<RewardBreakdown>);
const json::Record<ListRewardsResponse>& json_record(json::Tag<ListRewardsResponse>);

}  // namespace zilvane::node
