/*
 * Turns JSON text into plain record structs and writes such structs back as compact JSON. Reading
 * is driven by tables that pair a key with a struct member; writing is done by separate functions
 * that spell the keys out again through Obj, so a field added on one side only is lost on the way
 * through. Backend replies enter by read_reply, which checks their size before json::read builds
 * values from them. The reward list has a second path that writes each reward as soon as it is
 * read and has to give the same text as reading the whole list and then writing it. No state
 * changes between calls: the tables are built once and are constant from then on.
 */
#include "records.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "json_write.hpp"
#include "numfmt.hpp"

namespace zilvane::node {

// ---- record tables ----------------------------------------------------------

const json::Record<SetupConfig>& json_record(json::Tag<SetupConfig>) {
  // The language runs this initialiser once, on the first call, even when several threads arrive
  // together; later calls get a reference to the same table, which stays valid while the program
  // runs. The other tables here work the same way.
  static const json::Record<SetupConfig> r{"SetupConfig",
                                           {json::required<&SetupConfig::api_key>("api_key"),
                                            json::required<&SetupConfig::api_url>("api_url"),
                                            json::required<&SetupConfig::node_name>("node_name"),
                                            json::required<&SetupConfig::latitude>("latitude"),
                                            json::required<&SetupConfig::longitude>("longitude"),
                                            json::required<&SetupConfig::altitude_m>("altitude_m"),
                                            json::required<&SetupConfig::sdr_device_index>("sdr_device_index"),
                                            json::required<&SetupConfig::gain_mode>("gain_mode"),
                                            json::required<&SetupConfig::gain_value>("gain_value")}};
  return r;
}

// No field is required, because an update names just what is to change. node_update_to_json keeps
// to the same idea when writing and leaves out the fields without a value.
const json::Record<NodeUpdate>& json_record(json::Tag<NodeUpdate>) {
  static const json::Record<NodeUpdate> r{"NodeUpdate",
                                          {json::optional_field<&NodeUpdate::status>("status"),
                                           json::optional_field<&NodeUpdate::label>("label"),
                                           json::optional_field<&NodeUpdate::latitude>("latitude"),
                                           json::optional_field<&NodeUpdate::longitude>("longitude"),
                                           json::optional_field<&NodeUpdate::altitude_m>("altitude_m"),
                                           json::optional_field<&NodeUpdate::metadata>("metadata")}};
  return r;
}

const json::Record<RtkConfig>& json_record(json::Tag<RtkConfig>) {
  static const json::Record<RtkConfig> r{"RtkConfig",
                                         {json::required<&RtkConfig::caster_url>("caster_url"),
                                          json::required<&RtkConfig::port>("port"),
                                          json::required<&RtkConfig::mountpoint>("mountpoint"),
                                          json::required<&RtkConfig::username>("username"),
                                          json::required<&RtkConfig::password>("password")}};
  return r;
}

const json::Record<RegisterResponse>& json_record(json::Tag<RegisterResponse>) {
  static const json::Record<RegisterResponse> r{"RegisterResponse",
                                                {json::required<&RegisterResponse::user_id>("user_id"),
                                                 json::required<&RegisterResponse::api_key>("api_key")}};
  return r;
}

const json::Record<GoogleExchangeResponse>& json_record(json::Tag<GoogleExchangeResponse>) {
  static const json::Record<GoogleExchangeResponse> r{
      "GoogleExchangeResponse",
      {json::required<&GoogleExchangeResponse::user_id>("user_id"),
       json::required<&GoogleExchangeResponse::api_key>("api_key"),
       json::required<&GoogleExchangeResponse::email>("email")}};
  return r;
}

const json::Record<RotateKeyResponse>& json_record(json::Tag<RotateKeyResponse>) {
  static const json::Record<RotateKeyResponse> r{"RotateKeyResponse",
                                                 {json::required<&RotateKeyResponse::api_key>("api_key")}};
  return r;
}

// The optional fields here are the ones node_info_to_json writes as null when they hold nothing,
// so the front end finds the same ten keys for a node that has never reported a position as for
// one that has.
const json::Record<NodeInfo>& json_record(json::Tag<NodeInfo>) {
  static const json::Record<NodeInfo> r{"NodeInfo",
                                        {json::required<&NodeInfo::id>("id"),
                                         json::required<&NodeInfo::hardware_type>("hardware_type"),
                                         json::optional_field<&NodeInfo::label>("label"),
                                         json::optional_field<&NodeInfo::latitude>("latitude"),
                                         json::optional_field<&NodeInfo::longitude>("longitude"),
                                         json::optional_field<&NodeInfo::altitude_m>("altitude_m"),
                                         json::required<&NodeInfo::status>("status"),
                                         json::required<&NodeInfo::registered_at>("registered_at"),
                                         json::optional_field<&NodeInfo::last_seen_at>("last_seen_at"),
                                         json::optional_field<&NodeInfo::metadata>("metadata")}};
  return r;
}

const json::Record<ListNodesResponse>& json_record(json::Tag<ListNodesResponse>) {
  static const json::Record<ListNodesResponse> r{"ListNodesResponse",
                                                 {json::required<&ListNodesResponse::nodes>("nodes")}};
  return r;
}

// The history entries are generic JSON values: the table fixes that there is a list, not what its
// elements look like, and the writer passes them on in whatever shape they came.
const json::Record<PointsResponse>& json_record(json::Tag<PointsResponse>) {
  static const json::Record<PointsResponse> r{"PointsResponse",
                                              {json::required<&PointsResponse::balance>("balance"),
                                               json::defaulted<&PointsResponse::history>("history")}};
  return r;
}

const json::Record<NetworkStats>& json_record(json::Tag<NetworkStats>) {
  static const json::Record<NetworkStats> r{
      "NetworkStats",
      {json::required<&NetworkStats::total_users>("total_users"),
       json::required<&NetworkStats::total_nodes>("total_nodes"),
       json::required<&NetworkStats::active_nodes>("active_nodes"),
       json::required<&NetworkStats::total_observations>("total_observations"),
       json::required<&NetworkStats::observations_24h>("observations_24h"),
       json::required<&NetworkStats::total_rewards_distributed>("total_rewards_distributed")}};
  return r;
}

// The frequency arrives as text and so needs a reader of its own instead of the one json::required
// would pick by type. On the way out it is a plain optional number, so a quoted "162.5" from the
// service reaches the front end without quotes.
const json::Record<ObservationInfo>& json_record(json::Tag<ObservationInfo>) {
  static const json::Record<ObservationInfo> r{
      "ObservationInfo",
      {json::required<&ObservationInfo::id>("id"),
       json::required<&ObservationInfo::node_id>("node_id"),
       json::required<&ObservationInfo::signal_type>("signal_type"),
       json::required<&ObservationInfo::observed_at>("observed_at"),
       // The key must be there; its value may be null.
       json::Field<ObservationInfo>{"frequency_hz", true,
                                    [](json::Reader& rd, ObservationInfo& o) {
                                      optional_float_from_text(rd, o.frequency_hz);
                                    }},
       json::optional_field<&ObservationInfo::timestamp_ns>("timestamp_ns"),
       json::optional_field<&ObservationInfo::tdoa_offset_ns>("tdoa_offset_ns"),
       json::optional_field<&ObservationInfo::signal_strength_dbm>("signal_strength_dbm"),
       json::optional_field<&ObservationInfo::snr_db>("snr_db"),
       json::optional_field<&ObservationInfo::source_id>("source_id"),
       json::optional_field<&ObservationInfo::raw_data>("raw_data"),
       json::required<&ObservationInfo::created_at>("created_at")}};
  return r;
}

const json::Record<ListObservationsResponse>& json_record(json::Tag<ListObservationsResponse>) {
  static const json::Record<ListObservationsResponse> r{
      "ListObservationsResponse",
      {json::required<&ListObservationsResponse::observations>("observations"),
       json::required<&ListObservationsResponse::total>("total")}};
  return r;
}

const json::Record<RewardInfo>& json_record(json::Tag<RewardInfo>) {
  static const json::Record<RewardInfo> r{"RewardInfo",
                                          {json::required<&RewardInfo::id>("id"),
                                           json::optional_field<&RewardInfo::node_id>("node_id"),
                                           json::required<&RewardInfo::epoch>("epoch"),
                                           json::required<&RewardInfo::amount>("amount"),
                                           json::required<&RewardInfo::reason>("reason"),
                                           json::required<&RewardInfo::status>("status"),
                                           json::optional_field<&RewardInfo::tx_hash>("tx_hash"),
                                           json::required<&RewardInfo::created_at>("created_at")}};
  return r;
}

const json::Record<RewardBreakdown>& json_record(json::Tag<RewardBreakdown>) {
  static const json::Record<RewardBreakdown> r{"RewardBreakdown",
                                               {json::required<&RewardBreakdown::amount>("amount"),
                                                json::required<&RewardBreakdown::reason>("reason"),
                                                json::defaulted<&RewardBreakdown::created_at>("created_at"),
                                                json::defaulted<&RewardBreakdown::breakdown>("breakdown")}};
  return r;
}

// The table for RewardListWritten further down repeats this record name, these four keys, their
// order and which of them may be missing. Change both together, or the two ways of reading a
// reward list will accept different replies.
const json::Record<ListRewardsResponse>& json_record(json::Tag<ListRewardsResponse>) {
  static const json::Record<ListRewardsResponse> r{
      "ListRewardsResponse",
      {json::required<&ListRewardsResponse::rewards>("rewards"),
       json::required<&ListRewardsResponse::total_earned>("total_earned"),
       json::defaulted<&ListRewardsResponse::multiplier>("multiplier"),
       json::defaulted<&ListRewardsResponse::recent_breakdowns>("recent_breakdowns")}};
  return r;
}

// ---- reading replies --------------------------------------------------------

namespace {

// Comparing the sizes first matters: std::equal is given no end for b and would read past a
// shorter one. The casts are needed because std::tolower is undefined for negative char values,
// which bytes above 127 can be.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A whole float literal: sign, digits with an optional point (a digit on at
// least one side) and exponent, or inf, infinity, nan in any case.
std::optional<double> parse_float_literal(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because std::from_chars refuses a leading plus. It is put back
  // on the result at the end, so "-0" still gives negative zero. A second sign, as in "--5", finds
  // no digit in the scan below and is refused.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The words are matched before the digit scan, which would turn them down for having no digit.
  if (ascii_iequal(s, "inf") || ascii_iequal(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequal(s, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                               : std::numeric_limits<double>::quiet_NaN();
  // The scan checks the whole form before std::from_chars sees it, since that function also takes
  // forms not wanted here, such as "nan(1)", and stops quietly at the first character it cannot
  // use. For "12.5e-3" the index goes to 2 after "12", to 4 after ".5", to 6 after "e-" and to 7,
  // the full length, after the last digit.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // The count covers both sides of the point, so "5." and ".5" pass while "." and an empty text do
  // not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused here, where
    // std::from_chars would read the 1 and leave the rest.
    if (i == exp_start) return std::nullopt;
  }
  // Anything left over makes the text invalid as a whole, so a trailing space or a unit, as in
  // "100MHz", is an error and not a number with its tail ignored.
  if (i != s.size()) return std::nullopt;
  double v = 0.0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Past the float range: the nearest value is infinity or zero.
    const std::size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && s.find('-', e) != std::string_view::npos;
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

template <class T>
ReplyResult<T> read_reply(std::string_view body) {
  // Tested before parsing, so an oversized body costs no more than this comparison. A body of
  // exactly the limit is still read. The error has the type json::read returns, so callers handle
  // both alike.
  if (body.size() > bounds::kReplyBodyBytes) {
    json::ReadError e;
    e.message = "reply body larger than " + std::to_string(bounds::kReplyBodyBytes) + " bytes";
    return e;
  }
  return json::read<T>(body);
}

}  // namespace

// Null and the empty string both mean no value, and out is reset for them so that an earlier value
// cannot linger. Any other text has to be a complete float literal: "1e3" gives 1000, while "1e3
// Hz" fails the read.
void optional_float_from_text(json::Reader& r, std::optional<double>& out) {
  if (r.read_null()) {
    out.reset();
    return;
  }
  const std::string s = r.read_string();
  if (s.empty()) {
    out.reset();
    return;
  }
  const std::optional<double> v = parse_float_literal(s);
  // The next line dereferences v without another test, so this relies on fail leaving the function
  // instead of returning.
  if (!v) r.fail("invalid float literal");
  out = *v;
}

// These functions differ just in the record type; they give the template in this file an ordinary
// function for each reply, which callers can also pass around by name, as decoded_reply is given
// them.
ReplyResult<RegisterResponse> register_response_from_json(std::string_view b) { return read_reply<RegisterResponse>(b); }
ReplyResult<GoogleExchangeResponse> google_exchange_response_from_json(std::string_view b) {
  return read_reply<GoogleExchangeResponse>(b);
}
ReplyResult<RotateKeyResponse> rotate_key_response_from_json(std::string_view b) { return read_reply<RotateKeyResponse>(b); }
ReplyResult<ListNodesResponse> list_nodes_response_from_json(std::string_view b) { return read_reply<ListNodesResponse>(b); }
ReplyResult<PointsResponse> points_response_from_json(std::string_view b) { return read_reply<PointsResponse>(b); }
ReplyResult<NetworkStats> network_stats_from_json(std::string_view b) { return read_reply<NetworkStats>(b); }
ReplyResult<ListObservationsResponse> list_observations_response_from_json(std::string_view b) {
  return read_reply<ListObservationsResponse>(b);
}
ReplyResult<ListRewardsResponse> list_rewards_response_from_json(std::string_view b) {
  return read_reply<ListRewardsResponse>(b);
}

namespace {

// The rewards of a list read by list_rewards_response_rewritten: the reply's
// text up to and with them, each reward written as it is read. The list is
// the first thing the reply holds, so this text is the start of the reply.
struct RewardsWritten {
  // Starts with the opening of the reply object and its list and ends after the last reward,
  // without the closing bracket. It is therefore not valid JSON until
  // list_rewards_response_rewritten adds the rest.
  std::string text;
};

// A ListRewardsResponse whose rewards are written rather than kept.
struct RewardListWritten {
  RewardsWritten rewards;
  std::string total_earned;
  std::optional<double> multiplier;
  std::vector<RewardBreakdown> recent_breakdowns;
};

// Being an overload for RewardsWritten, this is what the record table reaches for the "rewards"
// field, in place of building a vector. One RewardInfo exists at a time, so the memory needed
// grows with the text written and not with parsed rewards.
void read_value(json::Reader& r, RewardsWritten& rewards) {
  r.begin_array("a sequence");
  std::string& out = rewards.text;
  // A second read into the same value starts over and does not add to the first.
  out.clear();
  // Written compactly, the list is about as long as the service's text;
  // the array form, without keys, is written three times as long. Each
  // room is charged before it is taken, as the reader charges its values.
  const std::size_t first = r.text().size() + 64;
  r.charge_built(json::heap::block(first));
  out.reserve(first);
  out += "{\"rewards\":[";
  for (std::size_t i = 0; r.next_element(); ++i) {
    auto seg = r.enter_index(i);
    // The mark is taken anew for each reward, after any room charged in the previous round.
    // Releasing back to it gives up what this reward cost and leaves the charges for the output
    // text standing.
    const std::size_t mark = r.built();
    RewardInfo reward;
    read_value(r, reward);
    const std::string written = reward_info_to_json(reward);
    r.release_built(mark);  // the reward goes once it is written
    // The extra byte is for the comma. Growing here, ahead of the two appends, means they never
    // make the string reallocate on its own, which would take memory that was not charged. The
    // release above has to come before this charge, or it would cancel it.
    if (out.size() + written.size() + 1 > out.capacity()) {
      // Doubling keeps the number of copies small, and the exact need covers a reward longer than
      // that. With a capacity of 1000, 990 bytes used and a reward of 200, the need is 1191 and
      // the room becomes 2000; a reward of 1500 needs 2491 and gets just that. The charge for the
      // old block is kept, as both blocks exist while the text is copied.
      const std::size_t room = std::max(2 * out.capacity(), out.size() + written.size() + 1);
      r.charge_built(json::heap::block(room));
      out.reserve(room);
    }
    if (i > 0) out += ',';
    out += written;
  }
  r.end_array();
}

const json::Record<RewardListWritten>& json_record(json::Tag<RewardListWritten>) {
  // Named and laid out as ListRewardsResponse, so errors read the same.
  static const json::Record<RewardListWritten> r{
      "ListRewardsResponse",
      {json::required<&RewardListWritten::rewards>("rewards"),
       json::required<&RewardListWritten::total_earned>("total_earned"),
       json::defaulted<&RewardListWritten::multiplier>("multiplier"),
       json::defaulted<&RewardListWritten::recent_breakdowns>("recent_breakdowns")}};
  return r;
}

}  // namespace

// Gives the text that list_rewards_response_to_json would give for the same reply, because both
// use reward_info_to_json for the rewards and the same writer for the rest. LastRewardList
// compares this result with the body byte for byte, so any difference in spacing or key order
// stops it from recognising a list it could pass on unchanged. A failed read returns the reader's
// error and none of the text written so far.
ReplyResult<std::string> list_rewards_response_rewritten(std::string_view b) {
  ReplyResult<RewardListWritten> read = read_reply<RewardListWritten>(b);
  if (!read) return read.error();
  RewardListWritten& list = *read;
  // What follows the rewards, written by the record's own writer: the
  // record without rewards, from its list's closing bracket on.
  ListRewardsResponse rest;
  rest.total_earned = std::move(list.total_earned);
  rest.multiplier = list.multiplier;
  rest.recent_breakdowns = std::move(list.recent_breakdowns);
  // For a total of "7" this begins {"rewards":[],"total_earned":"7" and carries on with the
  // multiplier and the breakdowns.
  const std::string tail = list_rewards_response_to_json(rest);
  // Has to equal both the text the reward reader starts with and the first 12 bytes the record
  // writer produces. If the writer's first key or its spacing changes, the cut below falls in the
  // wrong place.
  constexpr std::string_view kEmptyList = "{\"rewards\":[";
  std::string out = std::move(list.rewards.text);
  // Appends from byte 12 on, so the tail starts with the bracket that closes the list. An empty
  // list needs no special case: the opening and the tail then join into "rewards":[] by
  // themselves.
  out.append(tail, kEmptyList.size());
  return out;
}

// ---- writing ----------------------------------------------------------------

namespace {

// Writes one JSON object into a string owned by the caller: the opening brace on construction, the
// closing one on destruction. The string is complete only after the Obj is gone, which is why the
// writers below hold it in an inner block. With the return inside that block, the result could be
// moved out before the closing brace was added.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  ~Obj() { out_ += '}'; }
  // A copy would write a second closing brace when destroyed.
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  // Writes the separator and the key, then hands back the buffer for the value. The caller must
  // append exactly one JSON value before the next key, since nothing here checks it. Keys are not
  // escaped, so one with a quote or backslash would break the output.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;  // our own keys: plain ASCII
    out_ += "\":";
    return out_;
  }
  void put(std::string_view k, const std::string& v) { key(k) += json_string(v); }
  // Narrower integers convert equally well to several of these overloads and do not compile;
  // callers widen them first, as with the port and the device index below.
  void put(std::string_view k, std::uint64_t v) { key(k) += std::to_string(v); }
  void put(std::string_view k, std::int64_t v) { key(k) += std::to_string(v); }
  void put(std::string_view k, double v) { key(k) += numfmt::json(v); }
  // A string literal passed as a value would land here and be written as true, because a pointer
  // converts to bool before it converts to std::string. Pass a std::string for text.
  void put(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void put(std::string_view k, const JsonValue& v) { append_json_value(key(k), v); }
  // The key is written either way, with null for a missing value. A writer that wants the key left
  // out has to test the optional itself, as node_update_to_json does.
  template <class T>
  void put(std::string_view k, const std::optional<T>& v) {
    if (v) {
      put(k, *v);
    } else {
      key(k) += "null";
    }
  }
  // The element writer gets the same buffer and may only append to it. An empty vector gives [],
  // never null.
  template <class T, class W>
  void list(std::string_view k, const std::vector<T>& items, W write) {
    std::string& out = key(k);
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      write(out, items[i]);
    }
    out += ']';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// An absent field is left out and not written as null, so the service can tell "leave it alone"
// from a value. An update with just a label gives {"label":"Roof"}, and one with nothing set gives
// {}.
std::string node_update_to_json(const NodeUpdate& u) {
  std::string out;
  {
    Obj o(out);
    if (u.status) o.put("status", *u.status);
    if (u.label) o.put("label", *u.label);
    if (u.latitude) o.put("latitude", *u.latitude);
    if (u.longitude) o.put("longitude", *u.longitude);
    if (u.altitude_m) o.put("altitude_m", *u.altitude_m);
    if (u.metadata) o.put("metadata", *u.metadata);
  }
  return out;
}

std::string rtk_config_to_json(const RtkConfig& c) {
  std::string out;
  {
    Obj o(out);
    o.put("caster_url", c.caster_url);
    o.put("port", std::uint64_t{c.port});
    o.put("mountpoint", c.mountpoint);
    o.put("username", c.username);
    // The password stands in the result as plain text, so the returned string needs the same care
    // as the password itself.
    o.put("password", c.password);
  }
  return out;
}

std::string register_response_to_json(const RegisterResponse& r) {
  std::string out;
  {
    Obj o(out);
    o.put("user_id", r.user_id);
    o.put("api_key", r.api_key);
  }
  return out;
}

std::string google_exchange_response_to_json(const GoogleExchangeResponse& r) {
  std::string out;
  {
    Obj o(out);
    o.put("user_id", r.user_id);
    o.put("api_key", r.api_key);
    o.put("email", r.email);
  }
  return out;
}

// Unlike node_update_to_json, this writes each key even when the value is absent, in a fixed
// order.
std::string node_info_to_json(const NodeInfo& n) {
  std::string out;
  {
    Obj o(out);
    o.put("id", n.id);
    o.put("hardware_type", n.hardware_type);
    o.put("label", n.label);
    o.put("latitude", n.latitude);
    o.put("longitude", n.longitude);
    o.put("altitude_m", n.altitude_m);
    o.put("status", n.status);
    o.put("registered_at", n.registered_at);
    o.put("last_seen_at", n.last_seen_at);
    o.put("metadata", n.metadata);
  }
  return out;
}

std::string list_nodes_response_to_json(const ListNodesResponse& r) {
  std::string out;
  {
    Obj o(out);
    o.list("nodes", r.nodes, [](std::string& s, const NodeInfo& n) { s += node_info_to_json(n); });
  }
  return out;
}

std::string points_response_to_json(const PointsResponse& r) {
  std::string out;
  {
    Obj o(out);
    o.put("balance", r.balance);
    o.list("history", r.history, [](std::string& s, const JsonValue& v) { append_json_value(s, v); });
  }
  return out;
}

std::string network_stats_to_json(const NetworkStats& r) {
  std::string out;
  {
    Obj o(out);
    o.put("total_users", r.total_users);
    o.put("total_nodes", r.total_nodes);
    o.put("active_nodes", r.active_nodes);
    o.put("total_observations", r.total_observations);
    o.put("observations_24h", r.observations_24h);
    o.put("total_rewards_distributed", r.total_rewards_distributed);
  }
  return out;
}

std::string observation_info_to_json(const ObservationInfo& ob) {
  std::string out;
  {
    Obj o(out);
    o.put("id", ob.id);
    o.put("node_id", ob.node_id);
    o.put("signal_type", ob.signal_type);
    o.put("observed_at", ob.observed_at);
    o.put("frequency_hz", ob.frequency_hz);
    o.put("timestamp_ns", ob.timestamp_ns);
    o.put("tdoa_offset_ns", ob.tdoa_offset_ns);
    o.put("signal_strength_dbm", ob.signal_strength_dbm);
    o.put("snr_db", ob.snr_db);
    o.put("source_id", ob.source_id);
    o.put("raw_data", ob.raw_data);
    o.put("created_at", ob.created_at);
  }
  return out;
}

std::string list_observations_response_to_json(const ListObservationsResponse& r) {
  std::string out;
  {
    Obj o(out);
    o.list("observations", r.observations,
           [](std::string& s, const ObservationInfo& v) { s += observation_info_to_json(v); });
    o.put("total", r.total);
  }
  return out;
}

// Used both by the plain list writer and by the reader that writes rewards as they come. Keeping
// it the single place where a reward is written is what makes the two paths agree.
std::string reward_info_to_json(const RewardInfo& r) {
  std::string out;
  {
    Obj o(out);
    o.put("id", r.id);
    o.put("node_id", r.node_id);
    o.put("epoch", r.epoch);
    o.put("amount", r.amount);
    o.put("reason", r.reason);
    o.put("status", r.status);
    o.put("tx_hash", r.tx_hash);
    o.put("created_at", r.created_at);
  }
  return out;
}

std::string reward_breakdown_to_json(const RewardBreakdown& r) {
  std::string out;
  {
    Obj o(out);
    o.put("amount", r.amount);
    o.put("reason", r.reason);
    o.put("created_at", r.created_at);
    o.put("breakdown", r.breakdown);
  }
  return out;
}

// The rewards must stay the first key: list_rewards_response_rewritten cuts this text right after
// the opening of that list and would otherwise join two halves that do not fit.
std::string list_rewards_response_to_json(const ListRewardsResponse& r) {
  std::string out;
  {
    Obj o(out);
    o.list("rewards", r.rewards, [](std::string& s, const RewardInfo& v) { s += reward_info_to_json(v); });
    o.put("total_earned", r.total_earned);
    o.put("multiplier", r.multiplier);
    o.list("recent_breakdowns", r.recent_breakdowns,
           [](std::string& s, const RewardBreakdown& v) { s += reward_breakdown_to_json(v); });
  }
  return out;
}

std::string sdr_device_list_to_json(const SdrDeviceList& list) {
  std::string out;
  {
    Obj o(out);
    o.list("devices", list.devices, [](std::string& s, const SdrDeviceInfo& d) {
      // A nested object on the same buffer. It closes when the lambda returns, which is before the
      // list adds the next comma or its closing bracket.
      Obj e(s);
      e.put("index", std::uint64_t{d.index});
      e.put("name", d.name);
      e.put("serial", d.serial);
    });
  }
  return out;
}

std::string device_test_result_to_json(const DeviceTestResult& r) {
  std::string out;
  {
    Obj o(out);
    o.put("ok", r.ok);
    o.put("message", r.message);
  }
  return out;
}

std::string install_progress_to_json(const OlostepInstallProgress& p) {
  std::string out;
  {
    Obj o(out);
    o.put("status", p.status);
    o.put("bytes_downloaded", p.bytes_downloaded);
    // Null as long as the server has not announced a length, so whoever shows the progress cannot
    // count on a percentage.
    o.put("total_bytes", p.total_bytes);
    // Null in each event except the one for a failed installation, where the installer passes the
    // message along.
    o.put("error", p.error);
  }
  return out;
}

}  // namespace zilvane::node
