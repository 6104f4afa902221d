// Backend replies read strictly and written on whole, and the payloads the
// application builds for the front end.
#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bounds.hpp"
#include "http_transfer.hpp"
#include "json_value.hpp"
#include "records.hpp"

namespace zilvane::node {
namespace {

// "OK <written JSON>" or "ERR <reader's error text>".
template <class T, class R, class W>
std::string through(R read, W write, std::string_view body) {
  // The error is returned before the result is dereferenced, so the writer runs only on a value
  // that was read in full. T has to be named by the caller, since it appears in neither parameter
  // type; R and W are deduced from the functions passed.
  json::ReadResult<T> r = read(body);
  if (!r) return "ERR " + r.error().located_message();
  return "OK " + write(*r);
}

using Run = std::function<std::string(std::string_view)>;

// Each Run pairs a reader with its writer behind one signature, so a table row can hold any reply
// type. The check is on the text that comes back out, which shows key order, nulls and number
// forms as well as whether the read succeeded.
const Run kRegister = [](std::string_view b) {
  return through<RegisterResponse>(register_response_from_json, register_response_to_json, b);
};
const Run kGoogle = [](std::string_view b) {
  return through<GoogleExchangeResponse>(google_exchange_response_from_json, google_exchange_response_to_json, b);
};
const Run kRotate = [](std::string_view b) {
  // The record is shown by its bare key rather than as JSON, which is why the expected text of the
  // rotation case is `OK new`, with no quotes or braces.
  return through<RotateKeyResponse>(rotate_key_response_from_json,
                                    [](const RotateKeyResponse& r) { return r.api_key; }, b);
};
const Run kNodes = [](std::string_view b) {
  return through<ListNodesResponse>(list_nodes_response_from_json, list_nodes_response_to_json, b);
};
const Run kPoints = [](std::string_view b) {
  return through<PointsResponse>(points_response_from_json, points_response_to_json, b);
};
const Run kStats = [](std::string_view b) {
  return through<NetworkStats>(network_stats_from_json, network_stats_to_json, b);
};
const Run kObservations = [](std::string_view b) {
  return through<ListObservationsResponse>(list_observations_response_from_json,
                                           list_observations_response_to_json, b);
};
// Each reward list is also read as fetch_rewards reads it, in one pass,
// which must give the same text or the same error.
const Run kRewards = [](std::string_view b) {
  // The two-step result is the reference: the whole record is built first and then written.
  const std::string whole =
      through<ListRewardsResponse>(list_rewards_response_from_json, list_rewards_response_to_json, b);
  // The one-pass function already yields the finished text, so the writer here hands it back
  // unchanged and both sides get the same OK or ERR prefix. The expectation doesn't stop the case,
  // so a difference is reported and the two-step text is still compared with the row's expected
  // text.
  EXPECT_EQ(through<std::string>(list_rewards_response_rewritten, [](const std::string& t) { return t; }, b), whole)
      << "read and written in one pass";
  return whole;
};

// The first three characters of `expected` choose the comparison made in check(): a success is
// matched to the last character, a failure only as far as the row spells it out. A row may
// therefore leave off the position, or the rest of a long message.
struct Case {
  std::string name;
  Run run;
  std::string body;
  std::string expected;  // the whole "OK ..." text, or the start of "ERR ..."
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Puts the row's name into failure messages, since every row fails at the same two source
    // lines.
    SCOPED_TRACE(c.name);
    const std::string got = c.run(c.body);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; an "ERR" further along in an OK text doesn't count.
    if (c.expected.rfind("ERR", 0) == 0) {
      // Only the first expected.size() characters are compared. A shorter result is taken as it is
      // and fails the comparison, and the full text is streamed so that the part left out can
      // still be seen.
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Holds just the four keys a node can't do without. kNodeOut is the same node written back: ten
// keys in field order, with null for the six that were absent, so the front end sees the same set
// of keys for each node.
const std::string kNode = R"({"id":"n1","hardware_type":"tier1_rtlsdr","status":"active","registered_at":"t0"})";
const std::string kNodeOut =
    R"({"id":"n1","hardware_type":"tier1_rtlsdr","label":null,"latitude":null,"longitude":null,"altitude_m":null,)"
    R"("status":"active","registered_at":"t0","last_seen_at":null,"metadata":null})";

// Goes through the smaller replies, mixing the general reading rules (unknown, repeated and
// missing keys, array form, trailing text) with the number and null rules of particular fields.
TEST(ReplyRecords, AccountNodesPointsAndStatistics) {
  // An error names the first problem by a fixed rule. A missing key is found at the closing brace,
  // so `{"api_key":"k"}` reports column 15, its last character, and of several missing keys the
  // first in field order is named, not the first in the text. In array form a node needs its ten
  // values even where null would do, so eight give `invalid length 8`, while points may leave off
  // the history. Whole numbers are accepted for float fields and written with a point (52 becomes
  // 52.0), but counters refuse 3.0.
  check({
      {"unknown key dropped", kRegister, R"({"user_id":"u","api_key":"k","plan":{"x":[1]}})",
       R"(OK {"user_id":"u","api_key":"k"})"},
      {"blanks around the value", kRegister, " \n{\"user_id\":\"u\",\"api_key\":\"k\"}\r\n\t",
       R"(OK {"user_id":"u","api_key":"k"})"},
      {"missing first required key", kRegister, R"({"api_key":"k"})", "ERR missing field `user_id` at line 1 column 15"},
      {"repeated key, even with the same value", kRegister, R"({"user_id":"u","api_key":"k","api_key":"k"})",
       "ERR duplicate field `api_key`"},
      {"repeated key after null", kNodes, R"({"nodes":[{"id":"n","label":null,"label":"x"}]})",
       "ERR duplicate field `label`"},
      {"number for a text", kGoogle, R"({"user_id":"u","api_key":"k","email":5})",
       "ERR invalid type: integer `5`, expected a string"},
      {"malformed value under an unknown key", kRegister, R"({"user_id":"u","api_key":"k","x":[1,}})",
       "ERR expected value"},
      {"array form", kRegister, R"(["u","k"])", R"(OK {"user_id":"u","api_key":"k"})"},
      {"array form too short", kRegister, R"(["u"])",
       "ERR invalid length 1, expected struct RegisterResponse with 2 elements"},
      {"array form too long", kRegister, R"(["u","k","x"])", "ERR trailing characters"},
      {"neither object nor array", kRegister, "12", "ERR invalid type: integer `12`, expected struct RegisterResponse"},
      {"empty body", kRegister, "", "ERR EOF while parsing a value"},
      {"something after the value", kRegister, R"({"user_id":"u","api_key":"k"} x)", "ERR trailing characters"},
      {"rotated key alone", kRotate, R"({"api_key":"new"})", "OK new"},
      {"node with only required keys", kNodes, "{\"nodes\":[" + kNode + "]}", "OK {\"nodes\":[" + kNodeOut + "]}"},
      {"node position: null absent, integer a float", kNodes,
       R"({"nodes":[{"id":"n1","hardware_type":"h","latitude":null,"longitude":52,"status":"s","registered_at":"t"}]})",
       R"(OK {"nodes":[{"id":"n1","hardware_type":"h","label":null,"latitude":null,"longitude":52.0,)"
       R"("altitude_m":null,"status":"s","registered_at":"t","last_seen_at":null,"metadata":null}]})"},
      {"metadata members sorted, last repeat wins, numbers keep their kind", kNodes,
       R"({"nodes":[{"id":"n1","hardware_type":"h","status":"s","registered_at":"t",)"
       R"("metadata":{"b":1,"a":{"z":2.50,"y":[3,1e2]},"b":-7}}]})",
       R"(OK {"nodes":[{"id":"n1","hardware_type":"h","label":null,"latitude":null,"longitude":null,)"
       R"("altitude_m":null,"status":"s","registered_at":"t","last_seen_at":null,)"
       R"("metadata":{"a":{"y":[3,100.0],"z":2.5},"b":-7}}]})"},
      {"one bad node fails the list", kNodes,
       R"({"nodes":[)" + kNode + R"(,{"id":"n2","hardware_type":"h","status":"s"}]})",
       "ERR missing field `registered_at`"},
      {"empty node list", kNodes, R"({"nodes":[]})", R"(OK {"nodes":[]})"},
      {"nodes missing", kNodes, "{}", "ERR missing field `nodes`"},
      {"nodes null", kNodes, R"({"nodes":null})", "ERR invalid type: null, expected a sequence"},
      {"node as a string", kNodes, R"({"nodes":["n"]})", "ERR invalid type: string \"n\", expected struct NodeInfo"},
      {"node in array form", kNodes, R"({"nodes":[["n1","h",null,null,null,null,"s","t",null,null]]})",
       R"(OK {"nodes":[{"id":"n1","hardware_type":"h","label":null,"latitude":null,"longitude":null,)"
       R"("altitude_m":null,"status":"s","registered_at":"t","last_seen_at":null,"metadata":null}]})"},
      {"node array form needs every value", kNodes, R"({"nodes":[["n1","h",null,null,null,null,"s","t"]]})",
       "ERR invalid length 8, expected struct NodeInfo with 10 elements"},
      {"points: whole balance, no history", kPoints, R"({"balance":12})", R"(OK {"balance":12.0,"history":[]})"},
      {"points history held as it came", kPoints, R"({"balance":1.5,"history":[{"b":1,"a":null},"x",3]})",
       R"(OK {"balance":1.5,"history":[{"a":null,"b":1},"x",3]})"},
      {"points without balance", kPoints, R"({"history":[]})", "ERR missing field `balance`"},
      {"balance as text", kPoints, R"({"balance":"12"})", "ERR invalid type: string \"12\", expected f64"},
      {"history null", kPoints, R"({"balance":1,"history":null})", "ERR invalid type: null"},
      {"points array form without history", kPoints, "[12.5]", R"(OK {"balance":12.5,"history":[]})"},
      {"statistics", kStats,
       R"({"total_users":1,"total_nodes":2,"active_nodes":3,"total_observations":4,"observations_24h":5,)"
       R"("total_rewards_distributed":"6.5"})",
       R"(OK {"total_users":1,"total_nodes":2,"active_nodes":3,"total_observations":4,"observations_24h":5,)"
       R"("total_rewards_distributed":"6.5"})"},
      {"negative counter", kStats, R"({"total_users":-1})", "ERR invalid value: integer `-1`, expected u64"},
      {"counter with a fraction", kStats, R"({"total_users":3.0})",
       "ERR invalid type: floating point `3.0`, expected u64"},
      {"total as a number", kStats,
       R"({"total_users":1,"total_nodes":2,"active_nodes":3,"total_observations":4,"observations_24h":5,)"
       R"("total_rewards_distributed":6.5})",
       "ERR invalid type: floating point `6.5`, expected a string"},
      {"statistics: first missing in field order", kStats, R"({"observations_24h":5,"total_nodes":2})",
       "ERR missing field `total_users`"},
  });
}

// The frequency is a JSON string here because the reader takes it only as text, although it is
// written back as a number. The helpers below edit this text by position and by exact match, so a
// change to its value or its closing brace must be carried over to them.
const std::string kObservation =
    R"({"id":"o1","node_id":"n1","signal_type":"fm_rds","observed_at":"t1","frequency_hz":"100000000",)"
    R"("created_at":"t2"})";

std::string observation_with(std::string_view key_and_value) {
  std::string o = kObservation;
  // Inserting at size() - 1 puts the new member just before the closing brace, after `created_at`.
  // The comma is added here, so the argument is a bare `"key":value`, or several joined by commas.
  o.insert(o.size() - 1, "," + std::string(key_and_value));
  return R"({"observations":[)" + o + R"(],"total":1})";
}

std::string observation_without_frequency(std::string_view frequency) {
  std::string o = kObservation;
  // The key stays and only its value is swapped. The 11 characters are the nine digits and both
  // quotes, so the replacement brings its own quotes if it is to be text: `null` goes in bare,
  // while `"7."` is passed with quotes.
  o.replace(o.find(R"("100000000")"), 11, frequency);
  return R"({"observations":[)" + o + R"(],"total":1})";
}

// Covers the two replies with nested rows. The reward rows run through kRewards, so each of them,
// including the failing ones, also holds the one-pass reader to the same text or the same error.
TEST(ReplyRecords, ObservationsAndRewards) {
  // kObservation as it is written back: twelve keys, null for the absent ones, and the frequency
  // turned from text into a float with a point.
  const std::string written =
      R"({"id":"o1","node_id":"n1","signal_type":"fm_rds","observed_at":"t1","frequency_hz":100000000.0,)"
      R"("timestamp_ns":null,"tdoa_offset_ns":null,"signal_strength_dbm":null,"snr_db":null,"source_id":null,)"
      R"("raw_data":null,"created_at":"t2"})";
  // Works on a copy, so `written` stays the same for the rows that follow. The 11 characters
  // replaced are `100000000.0`, point and last zero included; the new value must be in its written
  // form, such as `1500.0` for an input of `+1.5e3`.
  auto frequency_out = [&](std::string_view v) {
    std::string w = written;
    w.replace(w.find("100000000.0"), 11, v);
    return R"(OK {"observations":[)" + w + R"(],"total":1})";
  };
  // Frequency text has three outcomes. Null, an empty string and NaN are written as null; a number
  // is parsed with sign, exponent and trailing point allowed; a leading blank or an unfinished
  // exponent like `1e` fails the read. The key itself must still be there. Timestamps are the
  // opposite: a JSON integer, negative allowed, with text and 1.0 refused. In array form rewards
  // and breakdowns may each drop their last two values, whereas an observation needs its twelve.
  check({
      {"empty page", kObservations, R"({"observations":[],"total":0})", R"(OK {"observations":[],"total":0})"},
      {"frequency as text", kObservations, R"({"observations":[)" + kObservation + R"(],"total":1})",
       R"(OK {"observations":[)" + written + R"(],"total":1})"},
      {"frequency null", kObservations, observation_without_frequency("null"), frequency_out("null")},
      {"frequency empty text", kObservations, observation_without_frequency(R"("")"), frequency_out("null")},
      {"frequency nan", kObservations, observation_without_frequency(R"("NaN")"), frequency_out("null")},
      {"frequency with sign, point and exponent", kObservations, observation_without_frequency(R"("+1.5e3")"),
       frequency_out("1500.0")},
      {"frequency with a trailing point", kObservations, observation_without_frequency(R"("7.")"),
       frequency_out("7.0")},
      {"frequency as a number", kObservations, observation_without_frequency("100000000"),
       "ERR invalid type: integer `100000000`, expected a string"},
      {"frequency with a leading blank", kObservations, observation_without_frequency(R"(" 1")"),
       "ERR invalid float literal"},
      {"frequency not a number", kObservations, observation_without_frequency(R"("1e")"), "ERR invalid float literal"},
      {"frequency missing", kObservations,
       R"({"observations":[{"id":"o1","node_id":"n1","signal_type":"s","observed_at":"t","created_at":"c"}],"total":1})",
       "ERR missing field `frequency_hz`"},
      {"timestamp with a fraction", kObservations, observation_with(R"("timestamp_ns":1.0)"),
       "ERR invalid type: floating point `1.0`, expected i64"},
      {"timestamp as text", kObservations, observation_with(R"("timestamp_ns":"1")"), "ERR invalid type: string"},
      {"negative timestamp, empty source id, raw data sorted", kObservations,
       observation_with(R"("timestamp_ns":-5,"source_id":"","raw_data":{"pi":"C201","b":[true]},"extra":{})"),
       [&] {
         // Built by a lambda called on the spot, because the row changes three fields at once. The
         // lengths 19, 16 and 15 are those of the exact `"key":null` texts being replaced, so each
         // must change along with its key.
         std::string w = written;
         w.replace(w.find(R"("timestamp_ns":null)"), 19, R"("timestamp_ns":-5)");
         // An empty source id comes back as an empty string, not as null, unlike an empty
         // frequency. The unknown `extra` member of the input leaves no trace in the output.
         w.replace(w.find(R"("source_id":null)"), 16, R"("source_id":"")");
         w.replace(w.find(R"("raw_data":null)"), 15, R"("raw_data":{"b":[true],"pi":"C201"})");
         return R"(OK {"observations":[)" + w + R"(],"total":1})";
       }()},
      {"negative total", kObservations, R"({"observations":[],"total":-1})", "ERR invalid value: integer `-1`"},
      {"total with a point", kObservations, R"({"observations":[],"total":1.0})", "ERR invalid type: floating point"},
      {"observation: first missing in field order", kObservations,
       R"({"observations":[{"frequency_hz":null,"signal_type":"s"}],"total":1})", "ERR missing field `id`"},
      {"observation array form too short", kObservations, R"({"observations":[["o1"]],"total":1})",
       "ERR invalid length 1, expected struct ObservationInfo with 12 elements"},
      {"rewards without breakdowns or multiplier", kRewards,
       R"({"rewards":[{"id":"r","epoch":3,"amount":"1.5","reason":"scan","status":"paid","created_at":"c"}],)"
       R"("total_earned":"1.5"})",
       R"(OK {"rewards":[{"id":"r","node_id":null,"epoch":3,"amount":"1.5","reason":"scan","status":"paid",)"
       R"("tx_hash":null,"created_at":"c"}],"total_earned":"1.5","multiplier":null,"recent_breakdowns":[]})"},
      {"breakdown details sorted", kRewards,
       R"({"rewards":[],"total_earned":"0","multiplier":1.5,"recent_breakdowns":[{"amount":2,"reason":"r",)"
       R"("breakdown":{"sdr_multiplier":1.25,"base":1}}]})",
       R"(OK {"rewards":[],"total_earned":"0","multiplier":1.5,"recent_breakdowns":[{"amount":2.0,"reason":"r",)"
       R"("created_at":null,"breakdown":{"base":1,"sdr_multiplier":1.25}}]})"},
      {"breakdowns null", kRewards, R"({"rewards":[],"total_earned":"0","recent_breakdowns":null})",
       "ERR invalid type: null"},
      {"reward amount as a number", kRewards,
       R"({"rewards":[{"id":"r","epoch":3,"amount":1.5,"reason":"s","status":"p","created_at":"c"}],"total_earned":"0"})",
       "ERR invalid type: floating point `1.5`, expected a string"},
      {"breakdown amount as text", kRewards,
       R"({"rewards":[],"total_earned":"0","recent_breakdowns":[{"amount":"2","reason":"r"}]})",
       "ERR invalid type: string \"2\", expected f64"},
      {"negative epoch", kRewards,
       R"({"rewards":[{"id":"r","epoch":-1}],"total_earned":"0"})", "ERR invalid value: integer `-1`, expected u64"},
      {"reward: first missing in field order", kRewards, R"({"rewards":[{"status":"p"}],"total_earned":"0"})",
       "ERR missing field `id`"},
      {"rewards array form may leave off its last two", kRewards, R"([[],"0"])",
       R"(OK {"rewards":[],"total_earned":"0","multiplier":null,"recent_breakdowns":[]})"},
      {"rewards array form too short", kRewards, R"([[]])",
       "ERR invalid length 1, expected struct ListRewardsResponse with 4 elements"},
      {"breakdown array form may leave off its last two", kRewards,
       R"({"rewards":[],"total_earned":"0","recent_breakdowns":[[1,"r"]]})",
       R"(OK {"rewards":[],"total_earned":"0","multiplier":null,"recent_breakdowns":[{"amount":1.0,"reason":"r",)"
       R"("created_at":null,"breakdown":null}]})"},
  });
}

TEST(ReplyRecords, LongRewardListsReadInOnePass) {
  // Already in written form, with its keys in field order, so the same text serves as input and as
  // expected output.
  const std::string row = R"({"id":"r1","node_id":"n","epoch":7,"amount":"0.25","reason":"scan","status":"paid",)"
                          R"("tx_hash":"0xab","created_at":"c"})";
  // These rows depend on where the list stands in the reply and on what surrounds it. The output
  // begins with the rewards even when the input has them last, after `total_earned` and
  // `multiplier`, and a `rewards` key nested under an unknown one is not taken for the list. When
  // a later reward is bad the whole read fails, and no text is returned for the good ones before
  // it; `{"id":"r3"}` is reported for `epoch`, as `node_id` may be absent.
  check({
      {"rewards last, other keys between", kRewards,
       R"({"multiplier":2,"x":[{"rewards":1}],"total_earned":"0.50","rewards":[)" + row + "," + row + "]}",
       "OK {\"rewards\":[" + row + "," + row + R"(],"total_earned":"0.50","multiplier":2.0,"recent_breakdowns":[]})"},
      {"a reward in array form, among others", kRewards,
       R"({"rewards":[)" + row + R"(,["r2",null,8,"1","scan","paid",null,"d"]],"total_earned":"1"})",
       "OK {\"rewards\":[" + row +
           R"(,{"id":"r2","node_id":null,"epoch":8,"amount":"1","reason":"scan","status":"paid","tx_hash":null,)"
           R"("created_at":"d"}],"total_earned":"1","multiplier":null,"recent_breakdowns":[]})"},
      {"rewards given twice", kRewards, R"({"rewards":[],"total_earned":"0","rewards":[)" + row + "]}",
       "ERR duplicate field `rewards`"},
      {"a bad reward after good ones", kRewards,
       R"({"rewards":[)" + row + "," + row + R"(,{"id":"r3"}],"total_earned":"0"})", "ERR missing field `epoch`"},
      {"rewards not a list", kRewards, R"({"rewards":{},"total_earned":"0"})", "ERR invalid type: map"},
      {"no rewards", kRewards, R"({"total_earned":"0"})", "ERR missing field `rewards`"},
      {"cut off in the list", kRewards, R"({"rewards":[)" + row + ",", "ERR EOF while parsing"},
      {"something after the reply", kRewards, R"({"rewards":[],"total_earned":"0"} x)", "ERR trailing characters"},
  });
  // One byte over the limit, and blanks only. Had the text been parsed, the error would have been
  // the end-of-input one, so this also shows that the size is checked first, by both ways of
  // reading.
  EXPECT_EQ(kRewards(std::string(bounds::kReplyBodyBytes + 1, ' ')).substr(0, 25), "ERR reply body larger tha");
}

TEST(ReplyRecords, LimitsOfWhatIsRead) {
  // 127 levels inside the reply are read; one more is refused, as is a
  // body over 64 MiB, each with the decoding error rather than a crash.
  auto nested = [](int levels) {
    // The reply's own object is one level more than the brackets made here. With 126 brackets the
    // depth is 127 and the read succeeds; with 127 it is 128 and fails. Opening and closing
    // brackets match, so depth is the only thing wrong with the text.
    std::string v = std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
    return R"({"balance":1,"history":)" + v + "}";
  };
  EXPECT_EQ(kPoints(nested(126)).substr(0, 2), "OK");
  EXPECT_EQ(kPoints(nested(127)).substr(0, 28), "ERR recursion limit exceeded");
  EXPECT_EQ(kPoints(std::string(bounds::kReplyBodyBytes + 1, ' ')).substr(0, 25), "ERR reply body larger tha");
  // The 200000 brackets are never closed. Getting the recursion error instead of the end-of-input
  // one shows that reading stopped at the limit and didn't follow the text down to its end.
  const std::string deep = R"({"rewards":[],"total_earned":"0","recent_breakdowns":[{"amount":1,"reason":"r",)"
                           R"("breakdown":)" + std::string(200000, '[');
  EXPECT_EQ(kRewards(deep).substr(0, 28), "ERR recursion limit exceeded");
}

// An update carries only the fields that were set, so leaving one out is different from sending a
// value for it. The RTK configuration has no such choice and is written with its five keys each
// time.
TEST(ArgumentRecords, WrittenForms) {
  NodeUpdate u;
  EXPECT_EQ(node_update_to_json(u), "{}");
  u.latitude = 1;
  u.longitude = 2;
  // Zero is a value that was set, so it must appear as 0.0; a writer that tested the number
  // itself, and not whether it is present, would drop it.
  u.altitude_m = 0;
  EXPECT_EQ(node_update_to_json(u), R"({"latitude":1.0,"longitude":2.0,"altitude_m":0.0})");
  NodeUpdate s;
  s.status = "retired";
  // Keys are given out of order to show that the metadata is written sorted, as in the replies.
  s.metadata = nlohmann::json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(node_update_to_json(s), R"({"status":"retired","metadata":{"a":2,"b":1}})");
  // Empty credentials are written as empty strings and are not left out.
  EXPECT_EQ(rtk_config_to_json(RtkConfig{"caster", 2101, "MP", "", ""}),
            R"({"caster_url":"caster","port":2101,"mountpoint":"MP","username":"","password":""})");
}

// Unlike a node update, these payloads write null for an absent value, so the front end can rely
// on the key being there.
TEST(Payloads, EveryKeyAlwaysWritten) {
  EXPECT_EQ(sdr_device_list_to_json({}), R"({"devices":[]})");
  EXPECT_EQ(sdr_device_list_to_json({{{0, "RTL-SDR 0BDA:2838", "0001"}, {1, "RTL-SDR 0BDA:2832", std::nullopt}}}),
            R"({"devices":[{"index":0,"name":"RTL-SDR 0BDA:2838","serial":"0001"},)"
            R"({"index":1,"name":"RTL-SDR 0BDA:2832","serial":null}]})");
  EXPECT_EQ(device_test_result_to_json({true, "Device opened successfully"}),
            R"({"ok":true,"message":"Device opened successfully"})");
  EXPECT_EQ(install_progress_to_json({"downloading", 524288, std::nullopt, std::nullopt}),
            R"({"status":"downloading","bytes_downloaded":524288,"total_bytes":null,"error":null})");
  // The long dash in the message has to come through as the same UTF-8 bytes, not as an escape.
  EXPECT_EQ(install_progress_to_json({"error", 10, 20, "Install timed out — Update.exe not found after 120s"}),
            R"({"status":"error","bytes_downloaded":10,"total_bytes":20,)"
            R"("error":"Install timed out — Update.exe not found after 120s"})");
}

}  // namespace
}  // namespace zilvane::node

// ---- values built from a reply ----------------------------------------------------------

namespace zilvane::node {
namespace {

// A charge that grants `room` bytes in all and counts what it granted.
struct CountedCharge final : http::MemoryCharge {
  explicit CountedCharge(std::size_t r) : room(r) {}
  bool take(std::size_t bytes) override {
    // A grant is whole or not made at all: a refusal leaves `taken` as it was. Reaching `room`
    // exactly is allowed; with room for two steps the second is granted and the third refused.
    if (taken + bytes > room) return false;
    taken += bytes;
    return true;
  }
  // Unsigned arithmetic, so no more may be given back than is held, or the count wraps round.
  void give_back(std::size_t bytes) override { taken -= bytes; }
  std::size_t room;
  std::size_t taken = 0;
};

// `count` copies of `item` in an array.
std::string repeated(std::string_view item, std::size_t count) {
  std::string out = "[";
  // Room for each item with its comma, plus both brackets, so the large texts are built without
  // growing in between. A count of zero gives `[]`.
  out.reserve(count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + "]";
}

// A short text may build a tree a hundred times its size (63 KiB of gzip
// once built 2 GiB of `[{},{},...]`): the values are charged as they are
// built, whatever the text's length, and a read that would take more fails.
TEST(ValuesBuilt, ATreeOverItsBoundFailsBeforeItIsBuiltWhateverItsShape) {
  constexpr std::size_t kSlot = sizeof(JsonValue);  // an item's place in its array
  const struct {
    const char* shape;
    std::string item;
    std::size_t each;  // the least one item takes: its own block and its place
  } shapes[] = {
      {"objects", "{}", json::heap::block(sizeof(JsonValue::object_t)) + kSlot},
      {"arrays", "[]", json::heap::block(sizeof(JsonValue::array_t)) + kSlot},
      {"numbers", "0", kSlot},
      {"strings", R"("abcdefgh")", json::heap::block(sizeof(std::string)) + kSlot},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.shape);
    // The array's room doubles, so what fits is charged up to four times
    // its places; what does not would take more than the bound when built.
    const std::size_t fits = bounds::kValueTreeBytes / (8 * s.each);
    const std::string under = repeated(s.item, fits);
    // The division rounds down, so one more item takes the total past the bound even at the
    // smallest size an item can have.
    const std::string over = repeated(s.item, bounds::kValueTreeBytes / s.each + 1);
    EXPECT_LT(over.size(), bounds::kValueTreeBytes / 4) << "a text far shorter than the tree it makes";
    auto ok = parse_json(under);
    // ASSERT leaves the test here, which keeps the next line from reading a value that isn't
    // there; the check before refused.error() does the same for the error.
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->size(), fits);
    auto refused = parse_json(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the values read would take more than 64 MiB");
  }
  // Within a record: a points history of generic values.
  const std::string history = R"({"balance":1,"history":)" + repeated("{}", bounds::kValueTreeBytes / 100) + "}";
  // 47 characters are the whole message without the position that may follow it.
  EXPECT_EQ(kPoints(history).substr(0, 47), "ERR the values read would take more than 64 MiB");
}

// Bytes in use on the heap: the allocator's blocks and those mapped alone.
std::size_t heap_in_use() {
  // Both figures are needed. glibc gives large blocks, such as the storage of a long array, a
  // mapping of their own, and those are not part of uordblks.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The two sides of one measurement: what the reader says it charged and what the allocator says
// was used.
struct ChargedAndTaken {
  std::size_t charged = 0;
  std::size_t taken = 0;  // the heap's growth while the value is held
};

// Reads `text` as a T and measures the heap while the value is alive. The text was built by the
// caller before the first measurement and outlives the second, so it cancels out and only the
// value is counted.
template <class T>
ChargedAndTaken charged_and_taken(const std::string& text) {
  ChargedAndTaken out;
  const std::size_t before = heap_in_use();
  auto read = json::parse(text, [&](json::Reader& r) {
    T v{};
    json::read_value(r, v);
    // Taken inside the callback, after the value is complete, because the reader is at hand only
    // there.
    out.charged = r.built();
    return v;
  });
  // `read` still owns the value at this point. Measuring after it was gone would give next to no
  // growth, and the comparison would prove nothing.
  out.taken = heap_in_use() - before;
  EXPECT_TRUE(read) << read.error().display();
  return out;
}

// `count` distinct keys of 16 characters in one object, each with `value`.
[[maybe_unused]] std::string object_of_keys(std::size_t count, std::string_view value) {
  std::string out = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    // The letter and 15 zero-padded digits make 16 characters: 42 gives `k000000000000042`. That
    // is one more than libstdc++ keeps inside the string itself, so each key needs a heap block of
    // its own. Distinct numbers also keep the keys from counting as repeats.
    out += fmt::format(R"("k{:015}":)", i);
    out += value;
  }
  return out + "}";
}

// Whatever the values are built into, the charge is what they take: the
// smallest item each reader takes, repeated, is charged at least the
// heap's growth, and not so far above it that a list of its size would be
// refused for nothing.
TEST(ValuesBuilt, AreChargedAtLeastWhatTheyTakeOnTheHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator lays blocks out its own way";
#else
  constexpr std::size_t kItems = 100'000;
  constexpr std::size_t kRows = 20'000;  // of records that each take hundreds of bytes
  // Empty strings and nulls make the text of a row as short as it can be while the record still
  // takes its full size, which is where a charge based on the text's length would fall furthest
  // short.
  const std::string observation = R"({"id":"","node_id":"","signal_type":"","observed_at":"","frequency_hz":null,)"
                                  R"("created_at":""})";
  const std::string node = R"({"id":"","hardware_type":"","status":"","registered_at":""})";
  const std::string reward = R"(["",null,0,"0","","",null,""])";
  // Too long for the string's inner buffer, so each copy takes a heap block, unlike the
  // eight-letter strings of the generic rows.
  const std::string twenty = R"("abcdefghijklmnopqrst")";
  using Measure = std::function<ChargedAndTaken()>;
  // The readings are stored as functions and run one at a time in the loop below, so each value is
  // released before the next starts and failures are reported under the row's name. They capture
  // by reference, which holds because the constants and texts above outlive the loop.
  const struct {
    const char* values;
    Measure measure;
  } rows[] = {
      {"generic: objects", [&] { return charged_and_taken<JsonValue>(repeated("{}", kItems)); }},
      {"generic: arrays", [&] { return charged_and_taken<JsonValue>(repeated("[]", kItems)); }},
      {"generic: numbers", [&] { return charged_and_taken<JsonValue>(repeated("0", kItems)); }},
      {"generic: short strings", [&] { return charged_and_taken<JsonValue>(repeated(R"("abcdefgh")", kItems)); }},
      {"generic: long strings", [&] { return charged_and_taken<JsonValue>(repeated(twenty, kItems)); }},
      {"generic: members of 16-character keys",
       [&] { return charged_and_taken<JsonValue>(repeated(R"({"abcdefghijklmnop":0})", kItems)); }},
      {"generic: one object of 16-character keys",
       [&] { return charged_and_taken<JsonValue>(object_of_keys(kItems, "0")); }},
      {"reward breakdowns [0,\"\"]",
       [&] {
         return charged_and_taken<ListRewardsResponse>(R"({"rewards":[],"total_earned":"0","recent_breakdowns":)" +
                                                       repeated(R"([0,""])", kItems) + "}");
       }},
      {"reward breakdowns as objects",
       [&] {
         return charged_and_taken<ListRewardsResponse>(R"({"rewards":[],"total_earned":"0","recent_breakdowns":)" +
                                                       repeated(R"({"amount":0,"reason":""})", kItems) + "}");
       }},
      {"rewards in array form",
       [&] {
         return charged_and_taken<ListRewardsResponse>(R"({"rewards":)" + repeated(reward, kRows) +
                                                       R"(,"total_earned":"0"})");
       }},
      {"observations, minimal rows",
       [&] {
         return charged_and_taken<ListObservationsResponse>(R"({"observations":)" + repeated(observation, kRows) +
                                                            R"(,"total":0})");
       }},
      {"observations in array form",
       [&] {
         return charged_and_taken<ListObservationsResponse>(
             R"({"observations":)" + repeated(R"(["","","","",null,null,null,null,null,null,null,""])", kRows) +
             R"(,"total":0})");
       }},
      {"nodes, minimal rows",
       [&] { return charged_and_taken<ListNodesResponse>(R"({"nodes":)" + repeated(node, kRows) + "}"); }},
      {"a list of long strings",
       [&] { return charged_and_taken<std::vector<std::string>>(repeated(twenty, kItems)); }},
      {"a list of absent texts",
       [&] { return charged_and_taken<std::vector<std::optional<std::string>>>(repeated("null", kItems)); }},
      {"a map of 16-character keys",
       [&] { return charged_and_taken<std::map<std::string, std::uint32_t>>(object_of_keys(kItems, "0")); }},
      {"a map of long strings",
       [&] { return charged_and_taken<std::map<std::string, std::string>>(object_of_keys(kItems, twenty)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.values);
    const ChargedAndTaken m = row.measure();
    // The lower limit is the rule that matters: a charge below the real use would let a reply take
    // more memory than its bound. The upper one keeps the estimate useful; for 10 MiB of growth,
    // anything from 10 to 30 MiB passes.
    EXPECT_GE(m.charged, m.taken);
    EXPECT_LE(m.charged, 3 * m.taken);
  }
#endif
}

// The reward list is written as it is read: each reward is held only until
// it is written, so the read is charged the text and one reward, not every
// reward it went through. A long-lived account's 40 MiB list is read whole.
TEST(ValuesBuilt, AListWrittenAsItIsReadIsChargedItsTextNotEveryRewardItHeld) {
  const std::string reason(200, 'r');
  // Written with its keys in output order and its nulls spelled out, so what is read and what is
  // written have the same length for each reward.
  const std::string reward = R"({"id":"00000000-0000-0000-0000-000000000000","node_id":null,"epoch":1,"amount":"1.5",)"
                             R"("reason":")" + reason + R"(","status":"paid","tx_hash":null,)"
                             R"("created_at":"2026-01-01T00:00:00.000000Z"})";
  // Dividing by the length of one reward gives just under 40 MiB of rewards, and the commas
  // between them bring the list over it.
  const std::string body = R"({"rewards":)" + repeated(reward, (std::size_t{40} << 20) / reward.size()) +
                           R"(,"total_earned":"1"})";
  // Called directly and not through kRewards, which would also build the complete list of records
  // first and be charged for it.
  auto written = list_rewards_response_rewritten(body);
  ASSERT_TRUE(written) << written.error().display();
  // The output repeats the list and adds the keys the input left out, so a text longer than 40 MiB
  // shows that no rewards were lost on the way.
  EXPECT_GT(written->size(), std::size_t{40} << 20);
}

TEST(ValuesBuilt, AreAskedOfTheCallsChargeAndARefusalFailsTheRead) {
  // Enough objects that their own blocks come to about three steps; the places in the array are
  // charged on top and take the total past that. The first part needs several steps to be asked
  // for, and the second needs more than two.
  const std::string tree = repeated("{}", 3 * (bounds::kValueChargeStep / json::heap::block(sizeof(JsonValue::object_t))));
  {
    auto charge = std::make_shared<CountedCharge>(std::size_t{64} << 20);
    // The charge applies to reads made while this scope lives. Each part has a block of its own,
    // so the generous charge is out of the way before the small one is set.
    http::ChargeScope scope(charge);
    std::size_t built = 0;
    auto read = json::parse(tree, [&](json::Reader& r) {
      JsonValue v;
      json::read_value(r, v);
      built = r.built();
      return v;
    });
    ASSERT_TRUE(read);
    // Taken a step at a time, and kept: the values go on to the caller.
    EXPECT_GE(built, 3 * bounds::kValueChargeStep);
    // Together these three lines say that the amount taken is `built` rounded up to a whole step:
    // a read of 3.2 steps has taken 4, neither less than it built nor a full step more than it
    // needed.
    EXPECT_GE(charge->taken, built);
    EXPECT_LT(charge->taken, built + bounds::kValueChargeStep);
    EXPECT_EQ(charge->taken % bounds::kValueChargeStep, 0U);
  }
  {
    // Room for two steps where the tree needs at least three, so the read fails partway through,
    // at a step that is refused.
    auto charge = std::make_shared<CountedCharge>(2 * bounds::kValueChargeStep);
    http::ChargeScope scope(charge);
    auto refused = parse_json(tree);
    ASSERT_FALSE(refused);
    // This message differs from the one for the fixed bound on a single tree, which tells a caller
    // short of shared room apart from one whose reply is too large in itself.
    EXPECT_EQ(refused.error().message, "no room for the values read among the replies in flight");
  }
}

}  // namespace
}  // namespace zilvane::node
