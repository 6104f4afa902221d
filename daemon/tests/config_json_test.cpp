/*
 * Tests that check how config_json_reader turns JSON text into a Config record, and how it reports
 * text it can't turn into one. Successful reads are compared with a whole expected record, built
 * from required_only() plus small edits, so a stray change in an unrelated field also fails.
 * Failed reads are compared on their display text, which joins path, message, line and column, and
 * on their category. kRequired and required_only() describe the same settings, once as text and
 * once as a record, and have to be changed together. The tables also build on kRequired's exact
 * bytes, since column numbers are computed from its length.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config_json.hpp"

namespace zilvane {
namespace {

using json::ErrorCategory;

// The sections every body must carry, in compact object form.
const std::string kRequired =
    R"("api":{"url":"https://example.test","key":"k"},)"
    R"("node":{"id":"","hardware_type":"tier1_rtlsdr","label":"roof","location":{"latitude":52.5,"longitude":13.4,"altitude_m":34}},)"
    R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"127.0.0.1:8420"},)"
    R"("sdr":{"sample_rate":2048000,"gain":0})";

// Adds only the outer braces, so a non-empty `extra` has to start with its own comma, as in
// `,"gps":{}`. An empty `extra` gives the smallest body that reads successfully.
std::string body(const std::string& extra) { return "{" + kRequired + extra + "}"; }

// The record expected from body(""). Only the sdr members present in kRequired are set, leaving
// the others at the struct's own defaults. Scanning is filled in because leaving that key out
// yields the default section, whereas region, ntrip and gps stay absent.
Config required_only() {
  Config c;
  c.api = {"https://example.test", "k"};
  c.node = {"", "tier1_rtlsdr", "roof", {52.5, 13.4, 34.0}};
  c.daemon = {15, 30, "127.0.0.1:8420"};
  c.sdr.sample_rate = 2048000;
  c.sdr.gain = 0;
  c.scanning = default_scanning_config();
  return c;
}

TEST(ConfigJson, SetupBodyFillsEveryOmittedKeyWithItsDefault) {
  const std::string setup =
      "{\n"
      R"(  "api": {"url": "https://example.test", "key": "secret"},)" "\n"
      R"(  "node": {"id": "", "hardware_type": "tier1_rtlsdr", "label": "Roof",)"
      R"( "location": {"latitude": 52.52, "longitude": 13.405, "altitude_m": 34.0}},)" "\n"
      R"(  "daemon": {"heartbeat_interval_secs": 15, "submit_interval_secs": 30, "status_bind": "127.0.0.1:8420"},)" "\n"
      R"(  "sdr": {"device_index": 0, "sample_rate": 2048000, "center_frequency": 100000000, "gain": 0, "dbm_offset": -30.0},)" "\n"
      R"(  "scanning": {"mode": "sweep", "interval_seconds": 60, "weight_lte": 3, "weight_dtv": 2, "weight_fm": 1,)"
      R"( "retune_delay_ms": 100, "capture_retries": 3, "max_observations_per_cycle": 20})" "\n"
      "}\n";
  const auto r = config_json_reader(setup);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const Config& c = r.value();
  EXPECT_EQ(c.node.id, "");
  EXPECT_EQ(c.node.location.longitude, 13.405);
  EXPECT_EQ(c.sdr.device_index, 0u);
  // The body has no max_tuner_mhz key, so 1766 can only come from the default.
  EXPECT_EQ(c.sdr.max_tuner_mhz, 1766u);
  EXPECT_FALSE(c.region.has_value());
  EXPECT_FALSE(c.ntrip.has_value());
  EXPECT_FALSE(c.gps.has_value());
  // Only mode and interval_seconds are changed, so the weights 3, 2 and 1, the delay 100, the
  // retries 3 and the limit 20 in the body must equal the defaults. Changing one of those defaults
  // makes the comparison below fail.
  ScanningConfig want = default_scanning_config();
  want.mode = "sweep";
  want.interval_seconds = 60;
  // Has to be an ASSERT: the lines below dereference the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(c.scanning.has_value());
  EXPECT_EQ(*c.scanning, want);
  EXPECT_EQ(c.scanning->lte.frequencies, (std::vector<std::uint64_t>{631000000, 637000000, 737000000, 881000000}));
  EXPECT_EQ(c.scanning->dtv.sweep_end, 608000000u);
  EXPECT_EQ(c.scanning->fm.sweep_threshold, -20.0f);
}

TEST(ConfigJson, OptionalSectionsAndDefaults) {
  struct Case {
    const char* name;
    std::string text;
    // Changes the required_only() record into the one expected for `text`. It is a plain function
    // pointer, so the lambdas in the table can't capture anything.
    void (*edit)(Config&);
  };
  const Case cases[] = {
      {"required keys only", body(""), [](Config&) {}},
      {"scanning null removes the section", body(R"(,"scanning":null)"), [](Config& c) { c.scanning.reset(); }},
      {"empty scanning object", body(R"(,"scanning":{})"), [](Config&) {}},
      {"empty scanning array", body(R"(,"scanning":[])"), [](Config&) {}},
      {"empty lte object keeps the four frequencies", body(R"(,"scanning":{"lte":{}})"), [](Config&) {}},
      {"empty frequency list stays empty", body(R"(,"scanning":{"lte":{"frequencies":[]}})"),
       [](Config& c) { c.scanning->lte.frequencies.clear(); }},
      {"region empty text is present", body(R"(,"region":"")"), [](Config& c) { c.region = ""; }},
      {"region null is absent", body(R"(,"region":null)"), [](Config&) {}},
      {"empty gps array", body(R"(,"gps":[])"), [](Config& c) { c.gps = GpsConfig{}; }},
      {"empty gps object", body(R"(,"gps":{})"), [](Config& c) { c.gps = GpsConfig{}; }},
      {"ntrip with its two required keys", body(R"(,"ntrip":{"mountpoint":"M","caster_url":"c.example"})"),
       [](Config& c) { c.ntrip = NtripConfig{"c.example", 2101, "M", {}, {}, 10, {}, 115200}; }},
      {"ntrip in array form", body(R"(,"ntrip":["h",2102,"M",null,"pw"])"),
       [](Config& c) { c.ntrip = NtripConfig{"h", 2102, "M", {}, "pw", 10, {}, 115200}; }},
      {"dtv skips a key it does not define", body(R"(,"scanning":{"dtv":{"sweep_min_snr_db":3,"sweep_step":8000000}})"),
       [](Config& c) { c.scanning->dtv.sweep_step = 8000000; }},
      {"sweep band in both forms and u64 extremes",
       body(R"(,"scanning":{"lte":{"sweep_bands":[{"start":1,"end":18446744073709551615,"step":3},[4,5,6]]}})"),
       [](Config& c) { c.scanning->lte.sweep_bands = {{1, UINT64_MAX, 3}, {4, 5, 6}}; }},
      {"no range rules of its own",
       "{" + std::string(R"("api":["u","k"],"node":["i","h","l",[500,-200,-1e3]],"daemon":[0,0,""],)") +
           R"("sdr":[4294967295,0,0,-2147483648,1e30,0]})",
       [](Config& c) {
         c.api = {"u", "k"};
         // Latitude 500 and longitude -200 are kept as given, and the exponent form -1e3 reads as
         // -1000.
         c.node = {"i", "h", "l", {500, -200, -1000}};
         c.daemon = {0, 0, ""};
         // The array form fills members by position, so this list and the JSON array must both
         // follow the declaration order of the struct.
         c.sdr = {4294967295u, 0, 0, INT32_MIN, 1e30f, 0};
       }},
      {"escaped keys and unknown deep values",
       R"({"x":{"a":[[{"b":null}],{"c":[1,2,{"d":[]}]}]},"\u0061pi":{"url":"https://example.test","key":"k"},)" +
           kRequired.substr(kRequired.find("\"node\"")) + R"(,"x":[null],"Api":5})",
       [](Config&) {}},
  };
  for (const auto& c : cases) {
    const auto r = config_json_reader(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    // Built anew for each case, so one row's edit can't leak into the next.
    Config want = required_only();
    c.edit(want);
    EXPECT_EQ(r.value(), want) << c.name;
  }
}

// Key order must not matter at the top level or inside nested objects. The partial scanning object
// also shows that defaults apply per key: the empty dtv changes nothing, and fm changes only its
// sweep_step.
TEST(ConfigJson, ShuffledKeysReadTheSameRecord) {
  const std::string shuffled =
      R"({"scanning":{"dtv":{},"enabled":false,"fm":{"sweep_step":100000}},)"
      R"("sdr":{"gain":0,"sample_rate":2048000},)"
      R"("daemon":{"status_bind":"127.0.0.1:8420","submit_interval_secs":30,"heartbeat_interval_secs":15},)"
      R"("node":{"location":{"altitude_m":34,"longitude":13.4,"latitude":52.5},"label":"roof","hardware_type":"tier1_rtlsdr","id":""},)"
      R"("api":{"key":"k","url":"https://example.test"}})";
  const auto r = config_json_reader(shuffled);
  ASSERT_TRUE(r.ok()) << r.error().display();
  Config want = required_only();
  want.scanning->enabled = false;
  want.scanning->fm.sweep_step = 100000;
  EXPECT_EQ(r.value(), want);
}

struct FailCase {
  std::string text;
  std::string display;
  // Defaults to data, so only the rows expecting a syntax or eof error name a category.
  ErrorCategory category = ErrorCategory::data;
};

TEST(ConfigJson, FailuresReadWithPathMessageAndPosition) {
  const std::string pre = "{" + kRequired;  // then more keys and "}"
  const std::size_t col = pre.size();         // column of the last byte of `pre`
  auto at = [&](std::size_t extra) { return " at line 1 column " + std::to_string(col + extra); };
  // The column depends on the kind of failure. A wrong type points at the last byte of the value,
  // a missing field at the closing brace, and a duplicate at the closing quote of the second key.
  // An array that is too long points at the first extra element. For `"sdr":[null,2048000]` the
  // reported length is 3, not 2: the absent third position has a default, and the fourth, gain, is
  // the first that can't be filled. 18446744073709551616 is one above the u64 maximum, so it is
  // reported as a floating point value.
  const FailCase cases[] = {
      {"{}", "missing field `api` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Config with 8 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0", ErrorCategory::eof},
      {"\"cfg\"", "invalid type: string \"cfg\", expected struct Config at line 1 column 5"},
      {R"({"sdr":{"gain":true}})", "sdr.gain: invalid type: boolean `true`, expected i32 at line 1 column 19"},
      {R"({"sdr":5})", "sdr: invalid type: integer `5`, expected struct SdrConfig at line 1 column 8"},
      {R"({"sdr":{"device_index":null} })", "sdr: missing field `sample_rate` at line 1 column 28"},
      {R"({"sdr":{"sample_rate":1,"gain":0,"gain":0}})", "sdr: duplicate field `gain` at line 1 column 39"},
      {R"({"sdr":[null,2048000]})",
       "sdr: invalid length 3, expected struct SdrConfig with 6 elements at line 1 column 21"},
      {R"({"api":["u"]})", "api: invalid length 1, expected struct ApiConfig with 2 elements at line 1 column 12"},
      {R"({"api":["u","k","x"]})", "api: trailing characters at line 1 column 17", ErrorCategory::syntax},
      {R"({"Api":{"url":"u","key":"k"}})", "missing field `api` at line 1 column 29"},
      {R"({"api":{"url":"u","key":"k"},"api":{}})", "duplicate field `api` at line 1 column 34"},
      {R"({"api":{"url":"u","key":"k"},"node":{"id":"","hardware_type":"h","label":"l","location":[1,2]}})",
       "node.location: invalid length 2, expected struct LocationConfig with 3 elements at line 1 column 93"},
      {pre + R"(,"scanning":{"interval_seconds":30.0}})",
       "scanning.interval_seconds: invalid type: floating point `30.0`, expected u32" + at(36)},
      {pre + R"(,"scanning":{"weight_fm":-0}})",
       "scanning.weight_fm: invalid type: floating point `-0.0`, expected u32" + at(27)},
      {pre + R"(,"ntrip":{"caster_url":"c","mountpoint":"m","port":70000}})",
       "ntrip.port: invalid value: integer `70000`, expected u16" + at(56)},
      {pre + R"(,"ntrip":{"caster_url":"c","mountpoint":"m","port":-1}})",
       "ntrip.port: invalid value: integer `-1`, expected u16" + at(53)},
      {pre + R"(,"ntrip":{"caster_url":"c"}})", "ntrip: missing field `mountpoint`" + at(27)},
      {pre + R"(,"scanning":{"lte":{"sweep_bands":[{"start":1,"end":2}]}})",
       "scanning.lte.sweep_bands[0]: missing field `step`" + at(54)},
      {pre + R"(,"scanning":{"fm":{"frequencies":[88000000,90000000,true]}})",
       "scanning.fm.frequencies[2]: invalid type: boolean `true`, expected u64" + at(56)},
      {pre + R"(,"scanning":{"fm":{"frequencies":5}})",
       "scanning.fm.frequencies: invalid type: integer `5`, expected a sequence" + at(34)},
      {pre + R"(,"scanning":{"mode":null}})", "scanning.mode: invalid type: null, expected a string" + at(24)},
      {pre + R"(,"scanning":{"fm":{"sweep_end":18446744073709551616}})",
       "scanning.fm.sweep_end: invalid type: floating point `1.8446744073709552e19`, expected u64" + at(51)},
      {pre + R"(,"gps":{"baud_rate":"9600"}})", "gps.baud_rate: invalid type: string \"9600\", expected u32" + at(26)},
      {pre + R"(,"gps":true})", "gps: invalid type: boolean `true`, expected struct GpsConfig" + at(11)},
      {pre + R"(,"scanning":[true,"m",1,2,3,4,5,6,7,{},{},{},8]})", "scanning: trailing characters" + at(46),
       ErrorCategory::syntax},
      {pre + R"(,"region":"x",})", "trailing comma" + at(15), ErrorCategory::syntax},
      {pre + R"(,"x":{"y":[1,2,{"z":}]}})", "x: expected value" + at(21), ErrorCategory::syntax},
      {pre + R"(,"region":"unterminated)", "region: EOF while parsing a string" + at(23), ErrorCategory::eof},
      {pre, "EOF while parsing an object" + at(0), ErrorCategory::eof},
  };
  for (const auto& c : cases) {
    const auto r = config_json_reader(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
    EXPECT_EQ(r.error().category, c.category) << c.text;
  }
}

TEST(ConfigJson, PositionsCountLinesAndBytesOfTheLine) {
  // The bad value sits on the third line to show that the column restarts after each line break.
  // Four spaces, `"gain"`, the colon and a space take 12 bytes, and the quoted two-byte letter
  // takes 4 more, giving column 16.
  const std::string text = "{\n  \"sdr\": {\n    \"gain\": \"\xc3\xa9\"\n  }\n}";
  const auto r = config_json_reader(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, "sdr.gain");
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 16u);  // "é" is two bytes
  EXPECT_EQ(r.error().message, "invalid type: string \"\xc3\xa9\", expected i32");

  const auto missing = config_json_reader("{\"api\": {\n\"url\": \"u\"\n}\n}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "api: missing field `key` at line 3 column 1");
}

TEST(ConfigJson, ReadingStopsAtTheEndOfTheValue) {
  // The tail begins with an opening brace that never closes, so the default read succeeds only if
  // it doesn't try to parse past the first value.
  const std::string text = body("") + " {trailing";
  EXPECT_TRUE(config_json_reader(text).ok());
  const auto r = config_json_reader(text, json::Trailing::reject);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "trailing characters");
  // One byte past the body is the space, which is skipped; the second is the brace that gets
  // reported.
  EXPECT_EQ(r.error().column, body("").size() + 2);
  EXPECT_EQ(r.error().category, ErrorCategory::syntax);
  // Whitespace after the value is still accepted in reject mode, including line breaks and tabs.
  EXPECT_TRUE(config_json_reader(body("") + " \r\n\t", json::Trailing::reject).ok());
}

}  // namespace
}  // namespace zilvane
