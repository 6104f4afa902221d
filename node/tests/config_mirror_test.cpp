// The configuration mirror: its three forms, the errors an owner sees, and
// the files the daemon itself writes and reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"       // the daemon's configuration
#include "config/config_json.hpp"  // the daemon's reader of "/config/write" bodies
#include "config_mirror.hpp"
#include "fsutil.hpp"
#include "service_origin.hpp"
#include "support/test_env.hpp"

namespace zilvane::node {
namespace {

// Turns a failure into text that starts with "ERR " so that a table-driven test can compare one
// string whichever way the call went. A successful result is a JSON object and starts with "{", so
// checking the first three characters is enough to tell the two apart.
std::string json_of_toml(std::string_view toml) {
  Result<Config> c = config_from_toml(toml);
  if (!c) return "ERR " + c.error().message();
  return config_to_json(*c);
}

// Runs the opposite direction in three stages: JSON syntax, JSON tree to record, record to TOML. A
// syntax failure is marked "ERR json ", while the two later stages share plain "ERR ", so an
// expected error must carry wording that tells a refused value from one that cannot be written.
std::string toml_of_json(std::string_view json_text) {
  auto tree = parse_json(json_text);
  if (!tree) return "ERR json " + tree.error().message;
  Result<Config> c = config_from_json(*tree);
  if (!c) return "ERR " + c.error().message();
  Result<std::string> t = config_to_toml(*c);
  return t ? *t : "ERR " + t.error().message();
}

// A file with all four required sections, followed by `more`.
std::string with_sections(std::string_view sdr_extra = "", std::string_view more = "") {
  // `sdr_extra` lands directly after `gain` and so belongs to [sdr]; `more` follows it and needs
  // its own table header, or its keys would join [sdr] too. A top-level key has to be put in front
  // of the result by the caller. The error tests rely on this layout: `sample_rate` is on the 22nd
  // line of the text and `gain` on the 24th, and other cases search for these exact spellings in
  // order to replace them.
  return fmt::format(R"([api]
url = "https://svc"
key = "k"

[node]
id = "n-1"
hardware_type = "tier1_rtlsdr"
label = "Roof"

[node.location]
latitude = 52.5
longitude = 13.25
altitude_m = 34.0

[daemon]
heartbeat_interval_secs = 15
submit_interval_secs = 30
status_bind = "127.0.0.1:8420"

[sdr]
device_index = 0
sample_rate = 2048000
center_frequency = 100000000
gain = 40
{}
{})",
                     sdr_extra, more);
}

// Compares whole texts instead of picking out values, so key order, spacing and the form of
// numbers are all fixed here. A new default or a new modelled key changes both expected strings.
TEST(ConfigMirror, DefaultConfigInBothForms) {
  const Config c = default_config();
  // `region` and `scanning` are unset in the defaults and leave no key at all, unlike an unset
  // `device_index`, which the JSON form shows as null. The origin is spliced in from
  // service_origin(), so the test follows that function's value.
  EXPECT_EQ(config_to_json(c),
            R"({"api":{"url":")" + service_origin() +
                R"(","key":""},"node":{"id":"","hardware_type":"tier1_rtlsdr","label":"My Node",)"
                R"("location":{"latitude":0.0,"longitude":0.0,"altitude_m":0.0}},)"
                R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"127.0.0.1:8420"},)"
                R"("sdr":{"device_index":0,"sample_rate":2048000,"center_frequency":100000000,"gain":40,"max_tuner_mhz":1766}})");
  // Zero coordinates are written as 0.0, which keeps them floats when the file is read again.
  // [node.location] comes after the plain keys of [node], because a key below that header would
  // belong to the location.
  EXPECT_EQ(*config_to_toml(c), "[api]\nurl = \"" + service_origin() +
                                    "\"\nkey = \"\"\n\n"
                                    "[node]\nid = \"\"\nhardware_type = \"tier1_rtlsdr\"\nlabel = \"My Node\"\n\n"
                                    "[node.location]\nlatitude = 0.0\nlongitude = 0.0\naltitude_m = 0.0\n\n"
                                    "[daemon]\nheartbeat_interval_secs = 15\nsubmit_interval_secs = 30\n"
                                    "status_bind = \"127.0.0.1:8420\"\n\n"
                                    "[sdr]\ndevice_index = 0\nsample_rate = 2048000\ncenter_frequency = 100000000\n"
                                    "gain = 40\nmax_tuner_mhz = 1766\n");
}

// One file that exercises the layout rules at once: modelled keys in their
// order, unmodelled keys after them in key order, tables inside TOML values
// in three runs, a region line first, date-times, whole floats, nan, long
// arrays spread over lines, arrays of tables and an empty table.
TEST(ConfigMirror, GoldenFileThroughBothForms) {
  // The input is deliberately untidy. `max_tuner_mhz` occurs twice with different meanings: the
  // top-level 5 is an unmodelled key that is merely kept, the 1766 under [sdr] is the modelled
  // one. `latitude = 52` is an integer where a float is modelled, `device_index` is left out, and
  // 0x3 and 4_0 are other spellings of 3 and 40.
  const std::string in = R"(max_tuner_mhz = 5
region = "DE"

[api]
url = "https://x"
key = "k"

[node]
id = "n"
hardware_type = "tier1_rtlsdr"
label = "L"
seen = 1979-05-27T07:32:00.5+01:00

[node.location]
latitude = 52
longitude = 13.5
altitude_m = nan

[daemon]
heartbeat_interval_secs = 15
submit_interval_secs = 30
status_bind = "127.0.0.1:8420"

[sdr]
max_tuner_mhz = 1766
zeta = "z"
dbm_offset = -30.0
gain = -1
sample_rate = 2048000
center_frequency = 100000000

[scanning]
mode = "both"
enabled = true
[scanning.lte]
frequencies = [1, 2, 0x3, 4_0]
[[scanning.lte.sweep_bands]]
start = 1
end = 2
step = 1
[scanning.fm]
sweep_threshold = -20.0

[ntrip]
port = 2101
caster_url = "c"
[gps]
enabled = true

[empty]
)";
  Result<Config> c = config_from_toml(in);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // A missing `device_index` stays empty and is not filled with 0, which would name a real device.
  // It then shows as null in the JSON form and as no line in the TOML form.
  EXPECT_FALSE(c->sdr.device_index.has_value());
  // If the reader mixed up the two keys of this name, the value here would be 5.
  EXPECT_EQ(c->sdr.max_tuner_mhz, 1766u);
  // Modelled keys come first, so `location` precedes the kept `seen`, and `dbm_offset` and `zeta`
  // follow the modelled [sdr] keys. In `scanning`, plain values go ahead of tables: `mode`
  // precedes `fm` although it sorts after it. A date-time is wrapped in an object with one special
  // key, which keeps it distinct from an ordinary string on the way back.
  EXPECT_EQ(config_to_json(*c),
            R"({"api":{"url":"https://x","key":"k"},)"
            R"("node":{"id":"n","hardware_type":"tier1_rtlsdr","label":"L",)"
            R"("location":{"latitude":52.0,"longitude":13.5,"altitude_m":null},)"
            R"("seen":{"$__toml_private_datetime":"1979-05-27T07:32:00.5+01:00"}},)"
            R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"127.0.0.1:8420"},)"
            R"("sdr":{"device_index":null,"sample_rate":2048000,"center_frequency":100000000,"gain":-1,)"
            R"("max_tuner_mhz":1766,"dbm_offset":-30.0,"zeta":"z"},"region":"DE",)"
            R"("scanning":{"enabled":true,"mode":"both","fm":{"sweep_threshold":-20.0},)"
            R"("lte":{"frequencies":[1,2,3,40],"sweep_bands":[{"end":2,"start":1,"step":1}]}},)"
            R"("empty":{},"gps":{"enabled":true},"max_tuner_mhz":5,"ntrip":{"caster_url":"c","port":2101}})");
  // TOML forces a different order from the JSON form in two places. `seen` moves ahead of
  // [node.location], and the top-level `max_tuner_mhz` moves ahead of [api], because a plain key
  // written after a header is read as part of that table. Number spellings are not kept: 0x3 comes
  // out as 3 and 4_0 as 40.
  const std::string out = R"(region = "DE"
max_tuner_mhz = 5

[api]
url = "https://x"
key = "k"

[node]
id = "n"
hardware_type = "tier1_rtlsdr"
label = "L"
seen = 1979-05-27T07:32:00.5+01:00

[node.location]
latitude = 52.0
longitude = 13.5
altitude_m = nan

[daemon]
heartbeat_interval_secs = 15
submit_interval_secs = 30
status_bind = "127.0.0.1:8420"

[sdr]
sample_rate = 2048000
center_frequency = 100000000
gain = -1
max_tuner_mhz = 1766
dbm_offset = -30.0
zeta = "z"

[scanning]
enabled = true
mode = "both"

[scanning.fm]
sweep_threshold = -20.0

[scanning.lte]
frequencies = [
    1,
    2,
    3,
    40,
]

[[scanning.lte.sweep_bands]]
end = 2
start = 1
step = 1

[empty]

[gps]
enabled = true

[ntrip]
caster_url = "c"
port = 2101
)";
  EXPECT_EQ(*config_to_toml(*c), out);

  // The cycle file, JSON form, file changes nothing more (the date-time,
  // the whole floats and the tables of arrays included); only the nan,
  // which the JSON form carries as null, cannot go back.
  Config back = *c;
  // The change is made on a copy, so `c` still holds the nan that the checks above were made with.
  back.node.location.altitude_m = 0.0;
  const std::string cycled = toml_of_json(config_to_json(back));
  // Equal text shows that the trip through JSON lost nothing the TOML writer puts out. The next
  // check reads that text again and compares records, which also covers the TOML reader.
  EXPECT_EQ(cycled, *config_to_toml(back));
  EXPECT_EQ(*config_from_toml(cycled), back);
}

// Each case reads a TOML text, converts it to the JSON form and looks at one value there, so a
// case covers the reader and the JSON writer together.
TEST(ConfigMirror, ReadingFromToml) {
  struct Case {
    std::string name;
    std::string toml;
    std::string json_path;  // a JSON pointer into the JSON form
    std::string expected;   // that value's JSON text, or "absent"
  };
  // The edits call with_sections() once for the text and again to find the offset; this works
  // because equal arguments give equal text. The counts are the lengths of the replaced pieces,
  // for example 17 for "device_index = 0" with its newline and 14 for `label = "Roof"`. A change
  // to those lines in the helper needs the counts changed too. Text put in front is read at the
  // top level, before the first header.
  const std::vector<Case> cases = {
      {"byte order mark", "\xEF\xBB\xBF" + with_sections(), "/api/key", R"("k")"},
      {"max_tuner_mhz absent", with_sections(), "/sdr/max_tuner_mhz", "1766"},
      {"max_tuner_mhz zero", with_sections("max_tuner_mhz = 0"), "/sdr/max_tuner_mhz", "0"},
      {"max_tuner_mhz at the top", "max_tuner_mhz = 9\n" + with_sections(), "/max_tuner_mhz", "9"},
      {"device_index left out by the daemon",
       with_sections().replace(with_sections().find("device_index = 0\n"), 17, ""), "/sdr/device_index", "null"},
      {"gain minus one", with_sections().replace(with_sections().find("gain = 40"), 9, "gain = -1"), "/sdr/gain",
       "-1"},
      {"integer latitude", with_sections().replace(with_sections().find("52.5"), 4, "52"),
       "/node/location/latitude", "52.0"},
      {"empty region is a region", "region = \"\"\n" + with_sections(), "/region", R"("")"},
      {"no region", with_sections(), "/region", "absent"},
      {"scanning as a boolean", "scanning = false\n" + with_sections(), "/scanning", "false"},
      {"offset date-time in node",
       with_sections().replace(with_sections().find("label = \"Roof\""), 14,
                               "label = \"Roof\"\nat = 2024-01-02T03:04:05Z"),
       "/node/at", R"({"$__toml_private_datetime":"2024-01-02T03:04:05Z"})"},
      {"local date and time survive",
       with_sections("", "[x]\nd = 2024-01-02\nt = 03:04:05.25\nl = 2024-01-02 03:04:05\n"
                         "o = 1979-05-27T00:32:00.999999-07:00\n"),
       "/x",
       R"({"d":{"$__toml_private_datetime":"2024-01-02"},"l":{"$__toml_private_datetime":"2024-01-02T03:04:05"},)"
       R"("o":{"$__toml_private_datetime":"1979-05-27T00:32:00.999999-07:00"},)"
       R"("t":{"$__toml_private_datetime":"03:04:05.25"}})"},
      {"sections in another order",
       with_sections().substr(with_sections().find("[sdr]")) + "\n" +
           with_sections().substr(0, with_sections().find("[sdr]")),
       "/node/location/longitude", "13.25"},
      {"quoted key counts as the bare one", with_sections().replace(0, 5, "[\"api\"]"), "/api/url",
       R"("https://svc")"},
      {"numbers keep their value, not their form",
       with_sections("", "[x]\nh = 0xff\nb = 0b101\nu = 1_000\nf = 1e3\n"), "/x",
       R"({"b":5,"f":1000.0,"h":255,"u":1000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json_text = json_of_toml(c.toml);
    // rfind with position 0 matches at the start of the text and nowhere else, so it is a prefix
    // test. It has to stop the test here, because nlohmann's parse below throws on text that is
    // not JSON.
    ASSERT_EQ(json_text.rfind("ERR", 0), std::string::npos) << json_text;
    const auto tree = nlohmann::json::parse(json_text);
    const nlohmann::json::json_pointer ptr(c.json_path);
    // "absent" is a marker and not JSON, so it is handled before anything tries to parse
    // `expected`. It tells a key that was left out from one that is present with null, as
    // `device_index` is.
    if (c.expected == "absent") {
      EXPECT_FALSE(tree.contains(ptr));
    } else {
      // Looking up a missing path with at() throws, so the presence check comes first and gives a
      // readable failure.
      ASSERT_TRUE(tree.contains(ptr));
      auto v = parse_json(c.expected);
      ASSERT_TRUE(v.ok());
      // Both sides go through the same writer, so spacing in `expected` does not matter while 52
      // and 52.0 stay different. Comparing the JSON values directly would miss that, since
      // nlohmann treats an integer and a float of the same value as equal.
      EXPECT_EQ(to_json_text(tree.at(ptr)), to_json_text(*v)) << json_text;
      // Integers stay integers, floats floats.
      EXPECT_EQ(tree.at(ptr).type(), v->type());
    }
  }
}

// The expected texts hold the whole message: the place, the quoted source line, the carets under
// the faulty span and the reason.
TEST(ConfigMirror, TomlErrorsShowThePlace) {
  const std::string sections_without_daemon = R"([api]
url = "u"
key = "k"
[node]
id = ""
hardware_type = "h"
label = "l"
location = { latitude = 0, longitude = 0, altitude_m = 0 }
)";
  struct Case {
    std::string name;
    std::string toml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty text", "",
       "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `api`\n"},
      {"section name in capitals", "[API]\nurl = \"x\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [API]\n  | ^\nmissing field `api`\n"},
      {"missing key under the header", "[api]\nurl = \"u\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [api]\n  | ^^^^^\nmissing field `key`\n"},
      {"missing key of an inline table",
       "api = { url = \"u\" }\n",
       "TOML parse error at line 1, column 7\n  |\n1 | api = { url = \"u\" }\n  |       ^^^^^^^^^^^^^\n"
       "missing field `key`\n"},
      {"float for an interval", sections_without_daemon + "[daemon]\nheartbeat_interval_secs = 15.0\n",
       "TOML parse error at line 10, column 27\n   |\n10 | heartbeat_interval_secs = 15.0\n"
       "   |                           ^^^^\ninvalid type: floating point `15.0`, expected u64\n"},
      {"negative interval", sections_without_daemon + "[daemon]\nheartbeat_interval_secs = -1\n",
       "TOML parse error at line 10, column 27\n   |\n10 | heartbeat_interval_secs = -1\n"
       "   |                           ^^\ninvalid value: integer `-1`, expected u64\n"},
      {"daemon as a date", "daemon = 1979-05-27\n" + sections_without_daemon,
       "TOML parse error at line 1, column 10\n  |\n1 | daemon = 1979-05-27\n  |          ^^^^^^^^^^\n"
       "missing field `heartbeat_interval_secs`\n"},
      {"api as an integer", "api = 5\n",
       "TOML parse error at line 1, column 7\n  |\n1 | api = 5\n  |       ^\n"
       "invalid type: integer `5`, expected struct ApiConfig\n"},
      {"api as an array of tables", "[[api]]\nx = 1\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [[api]]\n  | ^^^^^^^\n"
       "invalid type: sequence, expected struct ApiConfig\n"},
      {"region as an integer", "region = 5\n",
       "TOML parse error at line 1, column 10\n  |\n1 | region = 5\n  |          ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"gain beyond i32", with_sections().replace(with_sections().find("gain = 40"), 9, "gain = 2147483648"),
       "TOML parse error at line 24, column 8\n   |\n24 | gain = 2147483648\n   |        ^^^^^^^^^^\n"
       "invalid value: integer `2147483648`, expected i32\n"},
      {"sample rate of 2^32",
       with_sections().replace(with_sections().find("sample_rate = 2048000"), 21, "sample_rate = 4294967296"),
       "TOML parse error at line 22, column 15\n   |\n22 | sample_rate = 4294967296\n"
       "   |               ^^^^^^^^^^\ninvalid value: integer `4294967296`, expected u32\n"},
      {"key given twice", "[daemon]\na = 1\na = 2\n",
       "TOML parse error at line 3, column 1\n  |\n3 | a = 2\n  | ^\nduplicate key `a` in table `daemon`\n"},
      {"dotted key over a value", "a = 1\na.b = 2\n",
       "TOML parse error at line 2, column 1\n  |\n2 | a.b = 2\n  | ^\n"
       "dotted key `a` attempted to extend non-table type (integer)\n"},
      {"dotted key over an inline table", "a = { x = 1 }\na.b = 2\n",
       "TOML parse error at line 2, column 1\n  |\n2 | a.b = 2\n  | ^\n"
       "dotted key `a` attempted to extend non-table type (inline table)\n"},
      {"dotted key reopening a header table", "[a.b]\nx = 1\n[a]\nb.y = 2\n",
       "TOML parse error at line 4, column 1\n  |\n4 | b.y = 2\n  | ^\nduplicate key `b`\n"},
      {"section only from dotted keys", "daemon.heartbeat_interval_secs = 15\n" + sections_without_daemon,
       "TOML parse error at line 1, column 1\n  |\n1 | daemon.heartbeat_interval_secs = 15\n  | ^\n"
       "missing field `submit_interval_secs`\n"},
      // The first fault in document order wins: a table's missing keys are
      // checked after all of its entries.
      {"missing key above a bad value", "[api]\nurl = \"u\"\n[daemon]\nheartbeat_interval_secs = -1\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [api]\n  | ^^^^^\nmissing field `key`\n"},
      {"bad value above a missing key", "[daemon]\nheartbeat_interval_secs = -1\n[api]\nurl = \"u\"\n",
       "TOML parse error at line 2, column 27\n  |\n2 | heartbeat_interval_secs = -1\n"
       "  |                           ^^\ninvalid value: integer `-1`, expected u64\n"},
      {"columns count characters", "x = \"é\" = 2\n",
       "TOML parse error at line 1, column 9\n  |\n1 | x = \"é\" = 2\n  |         ^\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> r = config_from_toml(c.toml);
    ASSERT_FALSE(r.ok());
    // For this syntax error the comparison ends after the caret line, so the parser's own wording
    // of the reason is left open. The choice hangs on the case's name: renaming the case without
    // changing this line would demand the full message.
    if (c.name == "columns count characters") {
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ConfigMirror, ReadingTheJsonForm) {
  // The closing brace of the outer object is left off so that further top-level keys can be
  // appended.
  const std::string base =
      R"({"api":{"url":"u","key":"k"},"node":{"id":"","hardware_type":"h","label":"l",)"
      R"("location":{"latitude":1,"longitude":2,"altitude_m":3}},)"
      R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"b"},)"
      R"("sdr":{"device_index":0,"sample_rate":2048000,"center_frequency":100000000,"gain":40})";
  // `more` must be empty or begin with a comma, since it is placed straight after the closing
  // brace of `sdr`.
  auto with = [&](std::string_view more) { return base + std::string(more) + "}"; };
  // Changes the first match only, and `from` must occur in the text: a failed find returns npos,
  // and std::string::replace then throws. Hence the patterns carry some context, such as ":15,"
  // for the heartbeat interval and ":40}" for `gain` at the end of `sdr`.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = with("");
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: reads
  };
  // The numeric cases sit just outside the ranges: 4294967296 is one more than a u32 holds,
  // -2147483649 one less than an i32 holds. A float is refused for an integer field even when it
  // is whole, so 1e1 fails as `10.0`. Null is accepted for the optional `device_index`, `region`
  // and `scanning`, but not for an unmodelled key, because TOML has no null to write. With empty
  // `sdr` and `node`, the `id` missing from `node` is reported ahead of the wholly absent `api`.
  const std::vector<Case> cases = {
      {"not an object", "[]", "invalid type: sequence, expected struct Config"},
      {"section not an object", replace(R"("api":{"url":"u","key":"k"})", R"("api":"x")"),
       R"(invalid type: string "x", expected struct ApiConfig)"},
      {"first missing section by field order", R"({"region":"DE","zone":1})", "missing field `api`"},
      {"a section is read whole when met", R"({"sdr":{},"node":{}})", "missing field `id`"},
      {"missing sample_rate", replace(R"("sample_rate":2048000,)", ""), "missing field `sample_rate`"},
      {"sample_rate of 2^32", replace("2048000", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"sample_rate with a fraction", replace("2048000", "2048000.5"),
       "invalid type: floating point `2048000.5`, expected u32"},
      {"negative interval", replace(":15,", ":-1,"), "invalid value: integer `-1`, expected u64"},
      {"interval with an exponent", replace(":15,", ":1e1,"), "invalid type: floating point `10.0`, expected u64"},
      {"gain beyond i32", replace(":40}", ":-2147483649}"), "invalid value: integer `-2147483649`, expected i32"},
      {"text as a number", replace(R"("key":"k")", R"("key":5)"), "invalid type: integer `5`, expected a string"},
      {"latitude null", replace(R"("latitude":1)", R"("latitude":null)"), "invalid type: null, expected f64"},
      {"region as a number", with(R"(,"region":5)"), "invalid type: integer `5`, expected a string"},
      {"null inside scanning", with(R"(,"scanning":{"a":[1,null]})"),
       "invalid type: null, expected any valid TOML value"},
      {"null as an unmodelled value", replace(R"("key":"k")", R"("key":"k","z":null)"),
       "invalid type: null, expected any valid TOML value"},
      {"unmodelled integer too large", with(R"(,"big":9223372036854775808)"), "u64 value was too large"},
      {"device_index may be null", replace(R"("device_index":0)", R"("device_index":null)"), ""},
      {"device_index may be missing", replace(R"("device_index":0,)", ""), ""},
      {"region and scanning null are absent", with(R"(,"region":null,"scanning":null)"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = parse_json(c.json);
    // The text has to be valid JSON, so that an error seen below comes from reading the
    // configuration and not from the parser.
    ASSERT_TRUE(tree.ok()) << c.json;
    Result<Config> r = config_from_json(*tree);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  // Key order in the JSON text does not matter.
  const std::string shuffled =
      R"({"sdr":{"gain":40,"center_frequency":100000000,"sample_rate":2048000,"device_index":0},)"
      R"("daemon":{"status_bind":"b","submit_interval_secs":30,"heartbeat_interval_secs":15},)"
      R"("node":{"location":{"altitude_m":3,"longitude":2,"latitude":1},"label":"l","hardware_type":"h","id":""},)"
      R"("api":{"key":"k","url":"u"}})";
  // The comparison is made on the TOML form, whose key order is set by the writer, so a difference
  // in the order of the input cannot show up by itself.
  EXPECT_EQ(toml_of_json(shuffled), toml_of_json(with("")));
}

TEST(ConfigMirror, WritingTheJsonFormAsToml) {
  // Left without its closing brace as in the test above, but here the appended text supplies the
  // brace itself. `device_index` is null and `max_tuner_mhz` is absent, which the first checks
  // depend on.
  const std::string base =
      R"({"api":{"url":"u","key":"k"},"node":{"id":"","hardware_type":"h","label":"l",)"
      R"("location":{"latitude":1,"longitude":2,"altitude_m":3}},)"
      R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"b"},)"
      R"("sdr":{"device_index":null,"sample_rate":2048000,"center_frequency":100000000,"gain":40})";
  // No region line for null, no device_index for null, max_tuner_mhz filled in.
  const std::string plain = toml_of_json(base + R"(,"region":null})");
  EXPECT_EQ(plain.find("region"), std::string::npos);
  EXPECT_EQ(plain.find("device_index"), std::string::npos);
  EXPECT_NE(plain.find("max_tuner_mhz = 1766\n"), std::string::npos);
  // Reading the text again confirms that the dropped line means no region, which is not the same
  // as an empty one.
  EXPECT_FALSE(config_from_toml(plain)->region.has_value());

  // The region line comes first, then a blank line and the api header.
  EXPECT_EQ(toml_of_json(base + R"(,"region":"DE"})").substr(0, 20), "region = \"DE\"\n\n[api]");

  // A whole float sent back without its fraction becomes an integer.
  const std::string scanning = toml_of_json(base + R"(,"scanning":{"t":-20,"f":-20.0}})");
  // `f` is written before `t` although the JSON has them the other way round, because unmodelled
  // keys are sorted. The integer or float type comes from how the JSON number was spelled.
  EXPECT_NE(scanning.find("[scanning]\nf = -20.0\nt = -20\n"), std::string::npos) << scanning;

  // The largest u64 values cannot be written; nothing is produced.
  std::string big = base + "}";
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
  // `center_frequency` accepts it as a u64, so the record is read and the failure comes when the
  // TOML is written.
  big.replace(big.find("100000000"), 9, "9223372036854775808");
  EXPECT_EQ(toml_of_json(big), "ERR out-of-range value for u64 type");
  // One less is 2^63 - 1, the largest value that can be written, so the two checks pin both sides
  // of the limit.
  big.replace(big.find("9223372036854775808"), 19, "9223372036854775807");
  EXPECT_EQ(toml_of_json(big).rfind("ERR", 0), std::string::npos);

  // Floats too long for a TOML reader in positional form keep an exponent,
  // so the file always reads back.
  const std::string extreme = toml_of_json(base + R"(,"scanning":{"big":1e300,"tiny":5e-324,"neg":-0.0}})");
  // 5e-324 is the smallest positive double and would need hundreds of digits without an exponent.
  // The minus sign of -0.0 must survive as well.
  EXPECT_NE(extreme.find("big = 1e+300\nneg = -0.0\ntiny = 5e-324\n"), std::string::npos) << extreme;
  Result<Config> reread = config_from_toml(extreme);
  ASSERT_TRUE(reread.ok()) << reread.error().message();
  // std::get throws if the variant holds another type, so this also proves that the number came
  // back as a float inside a table.
  EXPECT_EQ(std::get<double>(std::get<TomlTable>(reread->scanning->v).at("big").v), 1e300);

  // Keys that are not bare TOML keys are quoted; texts escaped.
  const std::string odd = toml_of_json(base + R"(,"x y":{"a.b":"q\"\n"}})");
  // Without quotes, a.b would be read as a dotted key: a table `a` holding `b`. The quotation mark
  // and the line break in the value are escaped, which keeps the string on one line.
  EXPECT_NE(odd.find("[\"x y\"]\n\"a.b\" = \"q\\\"\\n\"\n"), std::string::npos) << odd;
  EXPECT_TRUE(config_from_toml(odd).ok());
}

// config_file_text is stricter than config_to_toml: it gives out the text only if that text reads
// back to the same record and fits the reader's size limit. The faulty records are built by adding
// to `extra` directly.
TEST(ConfigMirror, TheFileTextIsOnlyGivenWhenItReadsBack) {
  const Config sound = *config_from_toml(with_sections());
  // Records that only code, not the JSON form, can make: a kept key that
  // repeats a modelled one, a kept key that reads back as a modelled one.
  Config twice = sound;
  twice.api.extra.emplace("url", TomlValue(std::string("https://elsewhere")));
  Config moved = sound;
  // The kept key is written as an ordinary `region` line, which reads back into the modelled
  // field. The file is valid TOML, so only a comparison of the two records can notice the change.
  moved.extra.emplace("region", TomlValue(std::string("DE")));
  Config big = sound;
  // The value alone is 1048576 bytes, exactly the limit. The rest of the file adds 384, which
  // gives the 1048960 in the expected message, so a change to the sections in with_sections() or
  // to the written layout changes that number.
  big.extra.emplace("notes", TomlValue(std::string(1024 * 1024, 'x')));
  const struct {
    const char* name;
    // A reference, so the records declared above have to outlive the table; the large one is not
    // copied.
    const Config& config;
    std::string error_start;  // empty: the text is given
  } cases[] = {
      {"a sound record", sound, ""},
      {"a key given twice", twice, "the file would not read back:\nTOML parse error at line 4"},
      {"a key that comes back as another part", moved, "the file would not read back with the same `region`"},
      {"a text over the reader's limit", big, "the file would be 1048960 bytes, larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> text = config_file_text(c.config);
    if (c.error_start.empty()) {
      ASSERT_TRUE(text.ok()) << text.error().message();
      // On success the text is exactly what the plain writer gives, so the checks add nothing to
      // the file.
      EXPECT_EQ(*text, *config_to_toml(c.config));
    } else {
      ASSERT_FALSE(text.ok());
      // Only the start is compared, which leaves the quoted source lines and other details after
      // it open. The full message is printed if the check fails.
      EXPECT_EQ(text.error().message().substr(0, c.error_start.size()), c.error_start) << text.error().message();
    }
  }
}

// ---- interop with the daemon's own configuration code ------------------------

zilvane::Config daemon_config() {
  // Starts from the daemon's defaults and fills in the optional parts, so that the files under
  // test also carry sections such as `ntrip` and `gps`.
  zilvane::Config c = zilvane::default_daemon_config();
  c.api.key = "key-1";
  c.node.id = "node-1";
  c.node.label = "Roof";
  c.node.location = {52.52, 13.405, 34.5};
  c.sdr.device_index.reset();  // the daemon's own setup leaves it unset
  // -30.1 has no exact binary form, so the text must hold enough digits for the same value to come
  // back.
  c.sdr.dbm_offset = -30.1f;
  c.scanning = zilvane::default_scanning_config();
  // `scanning` is optional and must be set by the line above before it is reached through the
  // arrow. The band list gives the file an array of tables.
  c.scanning->lte.sweep_bands = {{791000000, 821000000, 100000}};
  c.ntrip = zilvane::NtripConfig{"caster.example", 2101, "MOUNT", "user", "pw", 10, std::nullopt, 115200};
  c.gps = zilvane::GpsConfig{};
  return c;
}

// The path is daemon record, file, mirror record, rewritten file, daemon record. Comparing the two
// ends shows that the mirror keeps the parts it does not model.
TEST(ConfigMirror, ReadsAndRewritesTheDaemonsFiles) {
  test::TempDir dir;
  const auto path = dir / "config.toml";

  // A file the daemon's setup wrote (no device_index) and one that
  // "/config/write" wrote from a posted body.
  const zilvane::Config written = daemon_config();
  ASSERT_TRUE(zilvane::save_config(written, path).ok());
  // `device_index` is 1 here and unset in the other file, so both states are covered. The body has
  // no `center_frequency`, which the daemon's reader accepts.
  const std::string posted =
      R"({"api":{"url":"https://svc","key":"k2"},"node":{"id":"n2","hardware_type":"tier1_rtlsdr","label":"Yard",)"
      R"("location":{"latitude":1.5,"longitude":2.5,"altitude_m":0}},)"
      R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"127.0.0.1:8420"},)"
      R"("sdr":{"device_index":1,"sample_rate":2048000,"gain":25},"region":"US"})";
  auto from_body = zilvane::config_json_reader(posted);
  ASSERT_TRUE(from_body.ok()) << from_body.error().display();
  const auto posted_path = dir / "posted.toml";
  ASSERT_TRUE(zilvane::save_config(*from_body, posted_path).ok());

  // Each file is paired with the daemon record it was saved from, which serves as the expected
  // value both for the mirror's fields and for the reload.
  for (const auto& [file, original] :
       std::vector<std::pair<std::filesystem::path, zilvane::Config>>{{path, written}, {posted_path, *from_body}}) {
    SCOPED_TRACE(file.filename().string());
    Result<Config> mirror = config_from_toml(test::read_file(file));
    ASSERT_TRUE(mirror.ok()) << mirror.error().message();
    EXPECT_EQ(mirror->api.key, original.api.key);
    EXPECT_EQ(mirror->node.label, original.node.label);
    EXPECT_EQ(mirror->node.location.latitude, original.node.location.latitude);
    EXPECT_EQ(mirror->sdr.device_index, original.sdr.device_index);
    EXPECT_EQ(mirror->sdr.gain, original.sdr.gain);
    EXPECT_EQ(mirror->region, original.region);

    // Rewritten by the desktop, the file loads in the daemon as it was.
    ASSERT_TRUE(zilvane::fsutil::replace_file(file, *config_to_toml(*mirror)).ok());
    Result<zilvane::Config> again = zilvane::load_config(file);
    ASSERT_TRUE(again.ok()) << again.error().message();
    // Compares the whole daemon record, beyond the few fields checked above. A lost kept key, a
    // changed float or an invented `device_index` would show here.
    EXPECT_EQ(*again, original);
  }

  // A file the desktop writes from its defaults loads in the daemon with
  // the same values.
  ASSERT_TRUE(zilvane::fsutil::replace_file(path, *config_to_toml(default_config())).ok());
  // The path still held the rewritten daemon file, so the defaults replace a longer file with
  // other values; the checks below would show a leftover.
  Result<zilvane::Config> fresh = zilvane::load_config(path);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->api.url, service_origin());
  EXPECT_EQ(fresh->node.label, "My Node");
  // The desktop's defaults name device 0 explicitly, so the daemon must see a set value of 0 and
  // not an empty one.
  EXPECT_EQ(fresh->sdr.device_index, std::optional<std::uint32_t>(0));
  EXPECT_EQ(fresh->sdr.gain, 40);
  EXPECT_EQ(fresh->sdr.max_tuner_mhz, 1766u);
}

}  // namespace
}  // namespace zilvane::node
