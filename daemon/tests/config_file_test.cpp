/*
 * Pins the contract between the configuration record and its TOML file in both directions. Saving
 * is compared byte for byte with literal texts, then loaded again and also parsed by Python, so
 * that an error shared by writer and reader still shows. Reading starts from one small base
 * document that each case edits, and checks either the resulting record or the exact error text
 * with its line and column. The saving tests at the end make a save fail and check that the
 * previous file is untouched. Tests share no state, except that one changes process-wide limits
 * and has to restore them.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// TOML integers are signed 64-bit, so this is 9223372036854775807, the largest u64 setting a file
// can hold. The round trip uses it as the highest value that works, and the save tests add 1 to
// get the lowest that is refused.
constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Expected text for an untouched default record. Optional parts without a value (region,
// device_index, ntrip, gps) leave no line at all, while empty lists are written out as `[]`. The
// text is a format string whose single pair of braces takes the service address, so any literal
// brace added here has to be doubled.
std::string fresh_text() {
  return fmt::format(R"([api]
url = "{}"
key = ""

[node]
id = ""
hardware_type = "tier1_rtlsdr"
label = ""

[node.location]
latitude = 0.0
longitude = 0.0
altitude_m = 0.0

[daemon]
heartbeat_interval_secs = 15
submit_interval_secs = 30
status_bind = "127.0.0.1:8420"

[sdr]
sample_rate = 2048000
center_frequency = 100000000
gain = -1
dbm_offset = -30.0
max_tuner_mhz = 1766

[scanning]
enabled = true
mode = "both"
interval_seconds = 30
weight_lte = 3
weight_dtv = 2
weight_fm = 1
retune_delay_ms = 100
capture_retries = 3
max_observations_per_cycle = 20

[scanning.fm]
frequencies = []
sweep_start = 87500000
sweep_end = 108000000
sweep_step = 200000
sweep_threshold = -20.0
sweep_min_snr_db = 8.0

[scanning.lte]
frequencies = [
    631000000,
    637000000,
    737000000,
    881000000,
]
sweep_bands = []

[scanning.dtv]
frequencies = []
sweep_start = 470000000
sweep_end = 608000000
sweep_step = 6000000
sweep_threshold = -25.0
)",
                     ZILVANE_SERVICE_ORIGIN);
}

// A record with every optional part present and values off the defaults.
Config full_config() {
  // Starts from the defaults and moves values away from them, so a writer that dropped a setting
  // or printed its default would produce a different text. A gain of 0 differs from the default -1
  // and also shows that zero is written as a value, not treated as absent.
  Config c = default_daemon_config();
  c.region = "DE";
  c.api.key = "k-1";
  c.node.id = "node-7";
  c.node.label = "Roof";
  c.node.location = {52.52, 13.405, -3.5};
  c.sdr.device_index = 1;
  c.sdr.gain = 0;
  c.sdr.dbm_offset = -30.1f;
  c.scanning->mode = "sweep";
  c.scanning->fm.frequencies = {99500000};
  c.scanning->lte.sweep_bands = {{1, 2, 3}, {4, 5, 6}};
  c.scanning->dtv.frequencies = {474000000, 482000000};
  // The initialisers follow the order in which the fields are declared. User name and password are
  // neighbours of the same kind, so exchanging those two declarations would still compile and
  // would swap the values here.
  c.ntrip = NtripConfig{"caster.example", 2102, "MP", "u", "p", 5, "COM3", 9600};
  c.gps = GpsConfig{false, "/dev/ttyUSB0", 4800, 2};
  return c;
}

// Expected text for full_config(). The f32 -30.1 appears as -30.100000381469727 because it is
// widened to a double before printing. A list of one stays on its line, while two or more elements
// get a line each with a trailing comma. Sweep bands become `[[...]]` tables when there are some,
// and these must come after the plain keys of `[scanning.lte]`, since a key written below such a
// header would belong to the band.
const char* const kFullText = R"(region = "DE"

[api]
url = "https://api.zilvane.network"
key = "k-1"

[node]
id = "node-7"
hardware_type = "tier1_rtlsdr"
label = "Roof"

[node.location]
latitude = 52.52
longitude = 13.405
altitude_m = -3.5

[daemon]
heartbeat_interval_secs = 15
submit_interval_secs = 30
status_bind = "127.0.0.1:8420"

[sdr]
device_index = 1
sample_rate = 2048000
center_frequency = 100000000
gain = 0
dbm_offset = -30.100000381469727
max_tuner_mhz = 1766

[scanning]
enabled = true
mode = "sweep"
interval_seconds = 30
weight_lte = 3
weight_dtv = 2
weight_fm = 1
retune_delay_ms = 100
capture_retries = 3
max_observations_per_cycle = 20

[scanning.fm]
frequencies = [99500000]
sweep_start = 87500000
sweep_end = 108000000
sweep_step = 200000
sweep_threshold = -20.0
sweep_min_snr_db = 8.0

[scanning.lte]
frequencies = [
    631000000,
    637000000,
    737000000,
    881000000,
]

[[scanning.lte.sweep_bands]]
start = 1
end = 2
step = 3

[[scanning.lte.sweep_bands]]
start = 4
end = 5
step = 6

[scanning.dtv]
frequencies = [
    474000000,
    482000000,
]
sweep_start = 470000000
sweep_end = 608000000
sweep_step = 6000000
sweep_threshold = -25.0

[ntrip]
caster_url = "caster.example"
port = 2102
mountpoint = "MP"
username = "u"
password = "p"
gga_interval_secs = 5
serial_port = "COM3"
baud_rate = 9600

[gps]
enabled = false
port = "/dev/ttyUSB0"
baud_rate = 4800
sample_interval_secs = 2
)";

// Compares the whole text, so a changed default, key order or number format shows up here first.
// fresh_text() then has to change together with the defaults.
TEST(ConfigFile, FreshConfigurationIsWrittenByteForByte) {
  TempDir dir;
  const fs::path p = dir / "config.toml";
  ASSERT_TRUE(save_config(default_daemon_config(), p));
  EXPECT_EQ(test::read_file(p), fresh_text());
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The file can hold an API key, so group and others get no access even when it is newly created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigFile, EveryOptionalPartHasItsFixedPlace) {
  TempDir dir;
  const fs::path p = dir / "config.toml";
  Config c = full_config();
  // The default address comes from ZILVANE_SERVICE_ORIGIN, whereas the expected text spells one
  // out. Setting it here keeps the comparison independent of how the build defines that macro.
  c.api.url = "https://api.zilvane.network";
  ASSERT_TRUE(save_config(c, p));
  EXPECT_EQ(test::read_file(p), kFullText);
}

// --- round trips, checked against an independent reader too ---------------

nlohmann::json json_of(const Config& c) {
  using nlohmann::json;
  // Widens to double just as the file's text does, so Python's reading of -30.100000381469727 can
  // be compared for exact equality with no tolerance.
  auto f = [](float v) { return json(static_cast<double>(v)); };
  json j;
  // Optional values get a key only when they are present. expect_same() compares the number of
  // keys, so a null entry standing for an absent value would count as a difference.
  if (c.region) j["region"] = *c.region;
  // The JSON library turns a braced list into an object when every element is a pair that starts
  // with a string. That is why these nested braces produce tables and not arrays.
  j["api"] = {{"url", c.api.url}, {"key", c.api.key}};
  j["node"] = {{"id", c.node.id},
               {"hardware_type", c.node.hardware_type},
               {"label", c.node.label},
               {"location",
                {{"latitude", c.node.location.latitude},
                 {"longitude", c.node.location.longitude},
                 {"altitude_m", c.node.location.altitude_m}}}};
  j["daemon"] = {{"heartbeat_interval_secs", c.daemon.heartbeat_interval_secs},
                 {"submit_interval_secs", c.daemon.submit_interval_secs},
                 {"status_bind", c.daemon.status_bind}};
  j["sdr"] = {{"sample_rate", c.sdr.sample_rate},
              {"center_frequency", c.sdr.center_frequency},
              {"gain", c.sdr.gain},
              {"dbm_offset", f(c.sdr.dbm_offset)},
              {"max_tuner_mhz", c.sdr.max_tuner_mhz}};
  if (c.sdr.device_index) j["sdr"]["device_index"] = *c.sdr.device_index;
  if (c.scanning) {
    const ScanningConfig& s = *c.scanning;
    // Created as an array explicitly: a default-constructed value would be null, and a record
    // without bands must match the `[]` in the file.
    json bands = json::array();
    for (const BandRange& b : s.lte.sweep_bands) bands.push_back({{"start", b.start}, {"end", b.end}, {"step", b.step}});
    j["scanning"] = {{"enabled", s.enabled},
                     {"mode", s.mode},
                     {"interval_seconds", s.interval_seconds},
                     {"weight_lte", s.weight_lte},
                     {"weight_dtv", s.weight_dtv},
                     {"weight_fm", s.weight_fm},
                     {"retune_delay_ms", s.retune_delay_ms},
                     {"capture_retries", s.capture_retries},
                     {"max_observations_per_cycle", s.max_observations_per_cycle},
                     {"fm",
                      {{"frequencies", s.fm.frequencies},
                       {"sweep_start", s.fm.sweep_start},
                       {"sweep_end", s.fm.sweep_end},
                       {"sweep_step", s.fm.sweep_step},
                       {"sweep_threshold", f(s.fm.sweep_threshold)},
                       {"sweep_min_snr_db", f(s.fm.sweep_min_snr_db)}}},
                     {"lte", {{"frequencies", s.lte.frequencies}, {"sweep_bands", bands}}},
                     {"dtv",
                      {{"frequencies", s.dtv.frequencies},
                       {"sweep_start", s.dtv.sweep_start},
                       {"sweep_end", s.dtv.sweep_end},
                       {"sweep_step", s.dtv.sweep_step},
                       {"sweep_threshold", f(s.dtv.sweep_threshold)}}}};
  }
  if (c.ntrip) {
    const NtripConfig& n = *c.ntrip;
    j["ntrip"] = {{"caster_url", n.caster_url},
                  {"port", n.port},
                  {"mountpoint", n.mountpoint},
                  {"gga_interval_secs", n.gga_interval_secs},
                  {"baud_rate", n.baud_rate}};
    // User name, password and serial port are added separately because an absent one and an empty
    // one are different records: `password = ""` is a key in the file, an absent password is none.
    if (n.username) j["ntrip"]["username"] = *n.username;
    if (n.password) j["ntrip"]["password"] = *n.password;
    if (n.serial_port) j["ntrip"]["serial_port"] = *n.serial_port;
  }
  if (c.gps) {
    const GpsConfig& g = *c.gps;
    j["gps"] = {{"enabled", g.enabled}, {"sample_interval_secs", g.sample_interval_secs}};
    if (g.port) j["gps"]["port"] = *g.port;
    if (g.baud_rate) j["gps"]["baud_rate"] = *g.baud_rate;
  }
  return j;
}

// Equal values of the same TOML kind: an integer written where a float
// belongs would pass a plain comparison.
void expect_same(const nlohmann::json& got, const nlohmann::json& want, const std::string& where) {
  // `want` decides which kind is demanded, so -30 in place of -30.0 fails even though the numbers
  // are equal. A failed ASSERT leaves only the current call; the caller goes on with its remaining
  // keys, and one run can report several differences.
  if (want.is_number_float()) {
    ASSERT_TRUE(got.is_number_float()) << where << ": " << got.dump();
    // Exact equality, but -0.0 and 0.0 compare equal, so a lost sign passes here. The round-trip
    // test looks at the sign bit separately.
    EXPECT_EQ(got.get<double>(), want.get<double>()) << where;
  } else if (want.is_number_integer()) {
    ASSERT_TRUE(got.is_number_integer()) << where << ": " << got.dump();
    // Comparing the decimal text makes it irrelevant whether a side stores the number as signed or
    // unsigned, which differs between record fields and parsed JSON.
    EXPECT_EQ(got.dump(), want.dump()) << where;
  } else if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << where;
    // The loop below walks the wanted keys and finds those that are absent. Comparing the sizes
    // finds the opposite case, an extra key that the writer should not have produced.
    EXPECT_EQ(got.size(), want.size()) << where << ": " << got.dump();
    for (auto it = want.begin(); it != want.end(); ++it) {
      // Has to stop before the lookup: `got` is const, and indexing a const JSON object with an
      // absent key is undefined.
      ASSERT_TRUE(got.contains(it.key())) << where << "." << it.key();
      expect_same(got[it.key()], it.value(), where + "." + it.key());
    }
  } else if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << where;
    // An ASSERT and not an EXPECT, because the loop indexes `got` by the length of `want` and
    // would run past the end of a shorter array.
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < want.size(); ++i) expect_same(got[i], want[i], fmt::format("{}[{}]", where, i));
  } else {
    EXPECT_EQ(got, want) << where;
  }
}

// Reads every file with python3's tomllib in one run (one interpreter start
// instead of one per file) and returns the documents as a JSON array.
nlohmann::json read_with_python(const std::vector<fs::path>& files, const fs::path& out) {
  // Under `python3 -c` the first argument is the output path and the rest are the inputs, kept in
  // order, so element i of the result belongs to files[i]. The paths are put between single quotes
  // for the shell and must not contain one themselves.
  std::string cmd = fmt::format(
      "python3 -c 'import json, sys, tomllib; "
      "json.dump([tomllib.load(open(f, \"rb\")) for f in sys.argv[2:]], open(sys.argv[1], \"w\"))' '{}'",
      out.string());
  for (const fs::path& f : files) cmd += fmt::format(" '{}'", f.string());
  // One refused file fails the whole run, as does an interpreter that cannot be started. The empty
  // array returned then has the wrong size, which stops the caller before it indexes into it.
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "python3 tomllib refused one of the files";
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(test::read_file(out));
}

// One variation on the default record. `change` edits a fresh copy in place, so cases do not
// influence each other and need to state only what differs.
struct RoundTrip {
  const char* name;
  std::function<void(Config&)> change;
};

// Each case is saved, loaded and compared here, and its file and expected JSON are kept for a
// single Python run at the end. A failed ASSERT ends the test, so when Python runs, cases, files
// and expected still have matching indexes.
TEST(ConfigFile, WrittenRecordsReadBackEqualHereAndInPython) {
  const std::uint64_t big = kMaxI64;
  const RoundTrip cases[] = {
      {"fresh", [](Config&) {}},
      {"everything present", [](Config& c) { c = full_config(); }},
      {"f32 values that need all digits",
       [](Config& c) {
         c.sdr.dbm_offset = -30.1f;
         // Has no exact binary form: as an f32 it widens to 0.10000000149011612. Printing only
         // `0.1` would read back as the same f32 here, but Python would see a different double
         // from the expected one.
         c.scanning->fm.sweep_threshold = 0.1f;
         c.scanning->fm.sweep_min_snr_db = 1e-7f;
         c.scanning->dtv.sweep_threshold = 3.0e38f;
       }},
      {"f64 extremes",
       [](Config& c) {
         // 5e-324 is the smallest positive double, which a reader rounding subnormal numbers to
         // zero would lose. The latitude needs all of its 16 digits, and 1e300 needs either an
         // exponent or a very long integer part.
         c.node.location = {-89.99999999999999, 5e-324, 1e300};
       }},
      {"negative zero and fractions", [](Config& c) { c.node.location = {-0.0, 0.1 + 0.2, -123456.789}; }},
      {"strings needing quotes of every form",
       [](Config& c) {
         c.api.key = "plain ascii with spaces and \ttab";
         c.node.id = "quote \" inside";
         c.node.label = "Dach — Süd 屋根 🚀";
         c.daemon.status_bind = R"(back\slash)";
         // An apostrophe cannot appear inside a single-quoted TOML string, so this one calls for
         // another quoting form. The neighbouring values do the same with a double quote, a
         // backslash, a line break, and mixtures of them.
         c.region = "it's";
         c.scanning->mode = "line\nbreak";
         c.ntrip = NtripConfig{};
         c.ntrip->caster_url = R"(both ' and \ )";
         c.ntrip->mountpoint = "both ' and \"";
         // The literal is split because a hex escape takes every hex digit that follows: `\x7fend`
         // would be read as `\x7fe` and then `nd`. TOML allows neither 0x01 nor 0x7f raw in a
         // string, so both must be written as escapes.
         c.ntrip->username = std::string("ctl\x01\x7f" "end");
         // Present but empty. It must come back as an empty string and not as an absent value,
         // which the comparison of the two records would report.
         c.ntrip->password = "";
         c.ntrip->serial_port = R"(\\.\COM12)";
         c.gps = GpsConfig{};
         c.gps->port = R"(C:\Users\Öle\gps "dev")";
       }},
      {"largest integers",
       [big](Config& c) {
         c.daemon.heartbeat_interval_secs = big;
         c.daemon.submit_interval_secs = 0;
         c.sdr.center_frequency = big;
         c.sdr.max_tuner_mhz = big;
         // Fields narrower than 64 bits are tested at their own limits: 4294967295 for u32,
         // -2147483648 for the gain, and 65535 for the caster port below.
         c.sdr.device_index = std::numeric_limits<std::uint32_t>::max();
         c.sdr.sample_rate = std::numeric_limits<std::uint32_t>::max();
         c.sdr.gain = std::numeric_limits<std::int32_t>::min();
         c.scanning->fm.frequencies = {big, 0, 1};
         c.scanning->lte.sweep_bands = {{big, big, big}};
         c.ntrip = NtripConfig{"c", 65535, "m", {}, {}, 0, {}, std::numeric_limits<std::uint32_t>::max()};
         // The empty braces leave the port absent, while the 0 gives a baud rate that is present.
         // A writer that took zero for "not set" would lose it.
         c.gps = GpsConfig{true, {}, 0, big};
       }},
      {"gain at the top of i32", [](Config& c) { c.sdr.gain = std::numeric_limits<std::int32_t>::max(); }},
      {"one sweep band", [](Config& c) { c.scanning->lte.sweep_bands = {{700000000, 800000000, 1000000}}; }},
      {"three sweep bands and no frequencies",
       [](Config& c) {
         // The empty list has to be written out. A file without the `frequencies` key reads as the
         // four default LTE frequencies, so leaving it out would bring back what was cleared.
         c.scanning->lte.frequencies.clear();
         c.scanning->lte.sweep_bands = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
       }},
  };
  TempDir dir;
  std::vector<fs::path> files;
  std::vector<nlohmann::json> expected;
  for (const RoundTrip& rt : cases) {
    SCOPED_TRACE(rt.name);
    Config c = default_daemon_config();
    rt.change(c);
    // The number of files saved so far gives each case its own name (c0.toml, c1.toml and so on).
    // All of them must still exist when Python reads them after the loop.
    const fs::path p = dir / fmt::format("c{}.toml", files.size());
    Status saved = save_config(c, p);
    ASSERT_TRUE(saved) << saved.error().full();
    Result<Config> back = load_config(p);
    ASSERT_TRUE(back) << back.error().full() << "\n" << test::read_file(p);
    EXPECT_TRUE(*back == c) << test::read_file(p);
    // Record equality treats -0.0 and 0.0 as the same, so a dropped minus sign is visible only
    // here. The latitude stands in for the other floating-point settings.
    EXPECT_EQ(std::signbit(back->node.location.latitude), std::signbit(c.node.location.latitude));
    files.push_back(p);
    expected.push_back(json_of(c));
  }
  // Runs after every case has passed the daemon's own reader. Differences found from here on are
  // therefore texts that the daemon accepts but an independent TOML parser understands in another
  // way.
  const nlohmann::json seen = read_with_python(files, dir / "out.json");
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    expect_same(seen[i], expected[i], "config");
  }
}

// Such a record does not come back equal to itself: saved with no scanning section, it loads with
// the built-in one. That is why it is tested here and not among the round trips.
TEST(ConfigFile, AbsentScanningIsWrittenAsNothingAndReadsAsTheDefault) {
  TempDir dir;
  Config c = default_daemon_config();
  c.scanning.reset();
  ASSERT_TRUE(save_config(c, dir / "config.toml"));
  const std::string text = test::read_file(dir / "config.toml");
  EXPECT_EQ(text.find("scanning"), std::string::npos);
  Result<Config> back = load_config(dir / "config.toml");
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->scanning, default_scanning_config());
}

// --- reading ----------------------------------------------------------------

// Lines 1-18; the failure cases below name places in it.
const char* const kBase = R"([api]
url = "https://x"
key = "k"

[node]
id = ""
hardware_type = "t"
label = ""
location = { latitude = 1.0, longitude = 2.0, altitude_m = 3.0 }

[daemon]
heartbeat_interval_secs = 15
submit_interval_secs = 30
status_bind = "127.0.0.1:8420"

[sdr]
sample_rate = 2048000
gain = 0
)";

// The base document with one piece replaced (or, with an empty `from`,
// with text added at the end).
std::string edited(std::string_view from, std::string_view to) {
  std::string doc = kBase;
  if (from.empty()) return doc + std::string(to);
  const std::size_t at = doc.find(from);
  // Without this, a piece that no longer occurs in the base would leave the document unchanged,
  // and the case would test something other than its name says.
  if (at == std::string::npos) throw std::runtime_error("not in base: " + std::string(from));
  doc.replace(at, from.size(), to);
  return doc;
}

// The base document without its [sdr] table, after root-level lines of its own.
std::string rooted(std::string_view root_lines) {
  return std::string(root_lines) + edited("\n[sdr]\nsample_rate = 2048000\ngain = 0\n", "\n");
}

// load_config() takes a path, so the text goes through a real file. The checks on file type, size
// and encoding therefore run before the parser here as well.
Result<Config> load_text(const std::string& text) {
  TempDir dir;
  test::write_file(dir / "config.toml", text);
  return load_config(dir / "config.toml");
}

// A document that must load, with the checks for its record. Since `check` is a callable, each
// case inspects just the settings that it is about.
struct ReadCase {
  const char* name;
  std::string doc;
  std::function<void(const Config&)> check;
};

// A section may be a table, an inline table, a set of dotted keys or an array whose elements stand
// for the fields in order. The cases cover these forms and what absent, extra and unknown parts
// lead to.
TEST(ConfigFile, ReadRulesAcceptEveryFormOfASection) {
  const ReadCase cases[] = {
      {"required keys only",
       kBase,
       [](const Config& c) {
         EXPECT_EQ(c.node.location.latitude, 1.0);
         EXPECT_FALSE(c.sdr.device_index);
         EXPECT_EQ(c.sdr.center_frequency, 100000000u);
         EXPECT_EQ(c.sdr.dbm_offset, -30.0f);
         EXPECT_EQ(c.sdr.max_tuner_mhz, 1766u);
         EXPECT_FALSE(c.region);
         EXPECT_EQ(c.scanning, default_scanning_config());
         EXPECT_FALSE(c.ntrip);
         EXPECT_FALSE(c.gps);
       }},
      {"integer where a float belongs",
       edited("gain = 0\n", "gain = 0\ndbm_offset = -30\n"),
       [](const Config& c) { EXPECT_EQ(c.sdr.dbm_offset, -30.0f); }},
      {"f32 takes the nearest value",
       edited("gain = 0\n", "gain = 0\ndbm_offset = -30.1\n"),
       [](const Config& c) { EXPECT_EQ(c.sdr.dbm_offset, -30.1f); }},
      {"header, dotted keys and positional array",
       edited("location = { latitude = 1.0, longitude = 2.0, altitude_m = 3.0 }",
              "location.latitude = 4\nlocation.longitude = 5.5\nlocation.altitude_m = 6\n"
              "[node.unknown]\nx = [1, \"mixed\"]")
           .append("[scanning]\nfm = [[88000000], 1, 2, 3]\nlte = []\n"),
       [](const Config& c) {
         // The document gives 4 and 6 without a decimal point; integers are accepted where a float
         // belongs.
         EXPECT_EQ(c.node.location, (LocationConfig{4.0, 5.5, 6.0}));
         EXPECT_EQ(c.scanning->fm.frequencies, std::vector<std::uint64_t>{88000000});
         // In `fm = [[88000000], 1, 2, 3]` the elements fill frequencies, start, end and step in
         // that order. The two remaining fields are not reached and keep their defaults, as the
         // threshold of -20 shows.
         EXPECT_EQ(c.scanning->fm.sweep_step, 3u);
         EXPECT_EQ(c.scanning->fm.sweep_threshold, -20.0f);
         // An empty array is a valid section here because every LTE field has a default. The same
         // form for `sdr`, which has required fields, is among the failure cases.
         EXPECT_EQ(c.scanning->lte, default_lte_scan());
       }},
      {"section as a positional array with extra elements",
       rooted("sdr = [7, 1000, 5, -3, 1.5, 9, \"extra\"]\n"),
       [](const Config& c) {
         // The array fills the six fields in order: 7 is the device index, 1000 the sample rate,
         // and so on up to 9. The seventh element is ignored even though it is a text.
         EXPECT_EQ(c.sdr.device_index, 7u);
         EXPECT_EQ(c.sdr.sample_rate, 1000u);
         EXPECT_EQ(c.sdr.center_frequency, 5u);
         EXPECT_EQ(c.sdr.gain, -3);
         EXPECT_EQ(c.sdr.dbm_offset, 1.5f);
         EXPECT_EQ(c.sdr.max_tuner_mhz, 9u);
       }},
      {"unknown keys and tables are skipped, names are case-sensitive",
       edited("gain = 0\n", "gain = 0\nGain = \"x\"\nextra = { a = [1, \"b\"] }\n")
           .append("[scanning.dtv]\nsweep_min_snr_db = 3.0\n[other]\nq = 1979-05-27\n"),
       [](const Config& c) {
         EXPECT_EQ(c.sdr.gain, 0);
         // `sweep_min_snr_db` is a setting of the FM section only. Under DTV it counts as unknown
         // and is skipped, so the section equals its default although it appears in the file.
         EXPECT_EQ(c.scanning->dtv, default_scanning_config().dtv);
       }},
      {"explicit empty frequency list stays empty, missing list gets defaults",
       edited("", "[scanning.lte]\nfrequencies = []\n[scanning.fm]\nsweep_step = 100\n"),
       [](const Config& c) {
         // Absent and empty differ for LTE: `[]` means no frequencies, while leaving the key out
         // selects the default list. For FM the default list is empty too, so the two cannot be
         // told apart there.
         EXPECT_TRUE(c.scanning->lte.frequencies.empty());
         EXPECT_TRUE(c.scanning->fm.frequencies.empty());
         EXPECT_EQ(c.scanning->fm.sweep_step, 100u);
       }},
      {"sweep bands inline, positional and as array of tables",
       edited("", "[scanning.lte]\nsweep_bands = [{ start = 1, end = 2, step = 3 }, [4, 5, 6, 99]]\n"),
       [](const Config& c) {
         // Both notations may be mixed within one list. `[4, 5, 6, 99]` fills start, end and step,
         // and the surplus 99 is dropped.
         EXPECT_EQ(c.scanning->lte.sweep_bands, (std::vector<BandRange>{{1, 2, 3}, {4, 5, 6}}));
         EXPECT_EQ(c.scanning->lte.frequencies, default_lte_scan().frequencies);
       }},
      {"sweep bands as array of tables",
       edited("", "[[scanning.lte.sweep_bands]]\nstep = 3\nstart = 1\nend = 2\n"),
       [](const Config& c) { EXPECT_EQ(c.scanning->lte.sweep_bands, (std::vector<BandRange>{{1, 2, 3}})); }},
      {"a date where a section belongs reads as an empty section",
       "gps = 07:32:00\nscanning = 1979-05-27T07:32:00Z\n" + std::string(kBase),
       [](const Config& c) {
         // A date counts as a table without known keys, so each section is present with all its
         // defaults. For `gps` this differs from leaving it out, which gives no section at all.
         EXPECT_EQ(c.scanning, default_scanning_config());
         EXPECT_EQ(c.gps, GpsConfig{});
       }},
      {"empty gps and minimal ntrip sections take their read defaults",
       edited("", "[gps]\n[ntrip]\ncaster_url = \"c\"\nmountpoint = \"m\"\n"),
       [](const Config& c) {
         // Guards the accesses below. Inside the lambda it returns only from the check, so the
         // outer loop still goes on to the next case.
         ASSERT_TRUE(c.gps);
         EXPECT_TRUE(c.gps->enabled);
         EXPECT_FALSE(c.gps->port);
         EXPECT_FALSE(c.gps->baud_rate);
         EXPECT_EQ(c.gps->sample_interval_secs, 10u);
         ASSERT_TRUE(c.ntrip);
         EXPECT_EQ(c.ntrip->port, 2101);
         EXPECT_EQ(c.ntrip->gga_interval_secs, 10u);
         EXPECT_EQ(c.ntrip->baud_rate, 115200u);
         EXPECT_FALSE(c.ntrip->username);
       }},
      {"values are not judged while reading",
       "region = \"\"\n" + edited("location = { latitude = 1.0,", "location = { latitude = 500,"),
       [](const Config& c) {
         // A latitude of 500 lies outside any real coordinate and still loads. Reading checks
         // types and integer ranges; whether a value makes sense is not decided here. The empty
         // region likewise stays present and empty.
         EXPECT_EQ(c.node.location.latitude, 500.0);
         EXPECT_EQ(c.region, "");
       }},
  };
  for (const ReadCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    Result<Config> r = load_text(rc.doc);
    ASSERT_TRUE(r) << r.error().full() << "\n" << rc.doc;
    rc.check(*r);
  }
}

// A document that must be refused and the complete error text expected for it. Wording and place
// are both part of the contract, so a reworded message has to be changed here too.
struct FailCase {
  const char* name;
  std::string doc;
  std::string message;
};

// Builds the expected text for a problem with a known place. Lines and columns start at 1 and
// point at the first character of the value or key: in `gain = 2.0` seven characters precede the
// value, so its column is 8.
std::string at(int line, int column, std::string_view problem) {
  return fmt::format("TOML parse error at line {}, column {}\n{}", line, column, problem);
}

// Used to nest far past the 128 levels. Under `[gps]`, which is level 1, the first `a` of
// `a.a.a...` is level 2, so the 128th is level 129; it stands at column 1 + 2 * 127 = 255, where
// the error is expected. For `x = [[[...` the first bracket shares the level of `x`, so again the
// 128th is too deep, at column 4 + 128 = 132.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ConfigFile, ReadFailuresNameTheProblemAndItsPlace) {
  // For a section given as an array, the length in the message is the index of the first required
  // element not supplied. `sdr = []` reports 1, because the device index at 0 is optional and the
  // sample rate at 1 is not. `[0, 1]` reports 3, because the centre frequency at 2 has a default
  // and the gain at 3 has none. An absent key is reported at its section's header, a wrong value
  // at the value itself.
  const FailCase cases[] = {
      {"empty document", "", "missing field `api`"},
      {"only api", "[api]\nurl = \"u\"\nkey = \"k\"\n", "missing field `node`"},
      {"float for an integer key", edited("gain = 0", "gain = 2.0"),
       at(18, 8, "invalid type: floating point `2.0`, expected i32")},
      {"string for an integer key", edited("gain = 0", "gain = \"5\""),
       at(18, 8, "invalid type: string \"5\", expected i32")},
      {"u32 above its range", edited("sample_rate = 2048000", "sample_rate = 4294967296"),
       at(17, 15, "invalid value: integer `4294967296`, expected u32")},
      {"negative u32", edited("sample_rate = 2048000", "sample_rate = -1"),
       at(17, 15, "invalid value: integer `-1`, expected u32")},
      {"i32 above its range", edited("gain = 0", "gain = 2147483648"),
       at(18, 8, "invalid value: integer `2147483648`, expected i32")},
      {"negative u64", edited("heartbeat_interval_secs = 15", "heartbeat_interval_secs = -15"),
       at(12, 27, "invalid value: integer `-15`, expected u64")},
      {"u16 above its range", edited("", "\n[ntrip]\ncaster_url = \"c\"\nmountpoint = \"m\"\nport = 70000\n"),
       at(23, 8, "invalid value: integer `70000`, expected u16")},
      {"boolean for a float inside an inline table",
       edited("latitude = 1.0", "latitude = true"), at(9, 25, "invalid type: boolean `true`, expected f64")},
      {"date for a text", edited("label = \"\"", "label = 1979-05-27"),
       at(8, 9, "invalid type: map, expected a string")},
      {"nan for an integer key", edited("gain = 0", "gain = -nan"),
       at(18, 8, "invalid type: floating point `NaN`, expected i32")},
      {"integer for a text", edited("label = \"\"", "label = 5"), at(8, 9, "invalid type: integer `5`, expected a string")},
      {"text for a boolean, quoted in the message", edited("", "[scanning]\nenabled = \"y\\\"es\"\n"),
       at(20, 11, R"(invalid type: string "y\"es", expected a boolean)")},
      {"missing required key names it at the section", edited("gain = 0\n", ""), at(16, 1, "missing field `gain`")},
      {"first missing key in field order", edited("sample_rate = 2048000\ngain = 0\n", ""),
       at(16, 1, "missing field `sample_rate`")},
      {"wrong value before a missing key", edited("sample_rate = 2048000\ngain = 0\n", "gain = true\n"),
       at(17, 8, "invalid type: boolean `true`, expected i32")},
      {"keys are taken in document order",
       edited("sample_rate = 2048000\ngain = 0\n", "sample_rate = true\ngain = true\n"),
       at(17, 15, "invalid type: boolean `true`, expected u32")},
      {"sections are taken in document order",
       "[sdr]\ngain = 1.5\n\n[api]\nurl = \"u\"\nkey = 5\n",
       at(2, 8, "invalid type: floating point `1.5`, expected i32")},
      {"section as an empty array", rooted("sdr = []\n"),
       at(1, 7, "invalid length 1, expected struct SdrConfig with 6 elements")},
      {"section as a short array", rooted("sdr = [0, 1]\n"),
       at(1, 7, "invalid length 3, expected struct SdrConfig with 6 elements")},
      {"wrong element in a positional section", rooted("sdr = [0, 1.5]\n"),
       at(1, 11, "invalid type: floating point `1.5`, expected u32")},
      {"array of tables in place of a section", edited("[sdr]\n", "[[sdr]]\n"),
       at(16, 1, "invalid type: map, expected u32")},
      {"plain value in place of a section", rooted("sdr = 5\n"),
       at(1, 7, "invalid type: integer `5`, expected struct SdrConfig")},
      {"date in place of a section with required keys",
       rooted("sdr = 1979-05-27\n"),
       at(1, 7, "missing field `sample_rate`")},
      {"dotted keys give the place of the section's key", rooted("sdr.sample_rate = 1\n"),
       at(1, 1, "missing field `gain`")},
      {"sweep bands not an array", edited("", "[scanning.lte]\nsweep_bands = 5\n"),
       at(20, 15, "invalid type: integer `5`, expected a sequence")},
      {"sweep band missing a key", edited("", "[scanning.lte]\nsweep_bands = [[1, 2, 3], { start = 1, end = 2 }]\n"),
       at(20, 27, "missing field `step`")},
      {"sweep band too short", edited("", "[scanning.lte]\nsweep_bands = [[1, 2]]\n"),
       at(20, 16, "invalid length 2, expected struct BandRange with 3 elements")},
      {"bad frequency element", edited("", "[scanning.fm]\nfrequencies = [1, -2]\n"),
       at(20, 19, "invalid value: integer `-2`, expected u64")},
      {"list given as a table", edited("", "[scanning.fm.frequencies]\n"), at(19, 1, "invalid type: map, expected a sequence")},
      {"key given twice in a table", edited("gain = 0\n", "gain = 0\n  gain = 1\n"),
       at(19, 3, "duplicate key `gain` in table `sdr`")},
      {"key given twice at the root", "region = \"A\"\nregion = \"B\"\n",
       at(2, 1, "duplicate key `region` in document root")},
      {"dotted key given twice", edited("", "[scanning]\nfm.sweep_step = 1\n\"fm\".'sweep_step' = 2\n"),
       at(21, 1, "duplicate key `sweep_step` in table `scanning.fm`")},
      {"key given twice in an inline table", edited("", "[gps]\nx = { a = 1, a = 2 }\n"),
       at(20, 18, "duplicate key `a` in table `gps.x`")},
      {"key given twice after a string that looks like a header",
       edited("", "[gps]\nport = \"\"\"\n[sdr]\n\"\"\"\nport = 1\n"),
       at(23, 1, "duplicate key `port` in table `gps`")},
      {"table defined twice", edited("", "[api]\n"),
       at(19, 1, "duplicate key `api` in document root")},
      {"nested table defined twice", edited("", "[scanning.fm]\n[scanning.fm]\n"),
       at(20, 1, "duplicate key `fm` in table `scanning`")},
      // Nested this deep, the parser would overflow the stack; the file is
      // refused where it passes 128 levels.
      {"dotted key nested too deep", edited("", "[gps]\na" + repeated(".a", 1000) + " = 1\n"),
       at(20, 255, "tables and arrays nested deeper than 128 levels")},
      {"table header nested too deep", edited("", "[gps" + repeated(".a", 1000) + "]\n"),
       at(19, 260, "tables and arrays nested deeper than 128 levels")},
      {"arrays nested too deep", edited("", "[gps]\nx = " + repeated("[", 1000) + repeated("]", 1000) + "\n"),
       at(20, 132, "tables and arrays nested deeper than 128 levels")},
      {"inline tables nested too deep",
       edited("", "[gps]\nx = " + repeated("{a=", 1000) + "1" + repeated("}", 1000) + "\n"),
       at(20, 384, "tables and arrays nested deeper than 128 levels")},
      {"arrays and inline tables nested too deep",
       edited("", "[gps]\nx = " + repeated("[{a=", 1000) + "1" + repeated("}]", 1000) + "\n"),
       at(20, 258, "tables and arrays nested deeper than 128 levels")},
  };
  for (const FailCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    Result<Config> r = load_text(fc.doc);
    ASSERT_FALSE(r) << fc.doc;
    // Compares the full chain of messages, so this also shows that parse errors carry no path in
    // front, unlike the errors for files that cannot be read.
    EXPECT_EQ(r.error().full(), fc.message) << fc.doc;
  }
}

TEST(ConfigFile, SyntaxErrorsGiveLineAndColumn) {
  // The stray `2` is the tenth character of `gain = 1 2`, and the error points there and not at
  // the start of the value.
  Result<Config> r = load_text(edited("gain = 0", "gain = 1 2"));
  ASSERT_FALSE(r);
  // rfind() with position 0 can match only at the start, so this tests for a prefix. The parser's
  // own description follows on the next line and is deliberately left open.
  EXPECT_EQ(r.error().full().rfind("TOML parse error at line 18, column 10\n", 0), 0u) << r.error().full();
  // Columns count characters, not bytes.
  r = load_text(edited("label = \"\"", "label = \"äö\" x"));
  ASSERT_FALSE(r);
  // The `x` is the 14th character but the 16th byte, since both umlauts take two bytes in UTF-8. A
  // column counted in bytes would read 16.
  EXPECT_EQ(r.error().full().rfind("TOML parse error at line 8, column 14\n", 0), 0u) << r.error().full();
  // A number beyond the signed 64-bit range is no TOML integer.
  r = load_text(edited("gain = 0", "gain = 9223372036854775808"));
  ASSERT_FALSE(r);
  // Only the line is pinned, because the column within the overlong number is the parser's choice.
  EXPECT_EQ(r.error().full().rfind("TOML parse error at line 18, column ", 0), 0u) << r.error().full();
}

TEST(ConfigFile, UnreadableFilesAreReportedWithThePathAsGiven) {
  TempDir dir;
  const fs::path missing = dir / "nope" / "config.toml";
  Result<Config> r = load_config(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            fmt::format("Failed to read config at {}: No such file or directory (os error 2)", missing.string()));
  // Loading must not create folders, although saving to the same path would.
  EXPECT_FALSE(fs::exists(dir / "nope"));

  const fs::path bad = dir / "latin1.toml";
  // A single Latin-1 byte 0xE9 announces a three-byte UTF-8 sequence, but a quote follows. The
  // encoding is checked before the TOML, so the message names the file and gives no line or
  // column.
  test::write_file(bad, std::string(kBase) + "label2 = \"caf\xe9\"\n");
  r = load_config(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            fmt::format("Failed to read config at {}: stream did not contain valid UTF-8", bad.string()));

  // Encoded surrogates are not UTF-8 either.
  test::write_file(bad, std::string(kBase) + "label2 = \"\xed\xa0\x80\"\n");
  r = load_config(bad);
  ASSERT_FALSE(r);
  // The bytes ED A0 80 follow the three-byte pattern but encode U+D800, half of a surrogate pair,
  // which UTF-8 excludes. A check of the bit patterns alone would let them through.
  EXPECT_NE(r.error().full().find("stream did not contain valid UTF-8"), std::string::npos);

  // What is no regular file, or too large for a configuration, is refused
  // before it is read: a FIFO without a writer would block for good,
  // /dev/zero would never end.
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  // The link is followed when the type is determined, hence "a character device" in the expected
  // text, while the path in the message remains that of the link.
  fs::create_symlink("/dev/zero", dir / "zero.toml");
  // The surplus is one long comment, so the document is otherwise valid TOML and its size is the
  // sole reason for refusing it.
  test::write_file(dir / "large.toml", std::string(kBase) + "# " + std::string(1024 * 1024, 'x') + "\n");
  const struct {
    const char* name;
    const char* why;
  } refused[] = {
      {"fifo.toml", "not a regular file (a FIFO)"},
      {"zero.toml", "not a regular file (a character device)"},
      {"large.toml", "larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    r = load_config(dir / c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), fmt::format("Failed to read config at {}: {}", (dir / c.name).string(), c.why));
  }
}

// --- saving -----------------------------------------------------------------

TEST(ConfigFile, SaveCreatesTheFolderChain) {
  // None of the three folders exists beforehand, so the save has to create the whole chain and not
  // just the last one.
  TempDir dir;
  const fs::path p = dir / "a" / "b" / "c" / "config.toml";
  ASSERT_TRUE(save_config(default_daemon_config(), p));
  EXPECT_EQ(test::read_file(p), fresh_text());
}

TEST(ConfigFile, SaveUnderARegularFileFailsWithTheFolder) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  // Two different system errors are provoked. Creating `file/sub` fails because its parent is no
  // folder (error 20). In the second save the folder wanted is `file` itself, whose name is
  // already taken by a regular file (error 17).
  const fs::path folder = dir / "file" / "sub";
  Status s = save_config(default_daemon_config(), folder / "config.toml");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(),
            fmt::format("Failed to create config directory {}: Not a directory (os error 20)", folder.string()));
  s = save_config(default_daemon_config(), dir / "file" / "config.toml");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), fmt::format("Failed to create config directory {}: File exists (os error 17)",
                                          (dir / "file").string()));
}

TEST(ConfigFile, UnrenderableValueLeavesTheOldFile) {
  TempDir dir;
  const fs::path p = dir / "config.toml";
  // Any recognisable content will do: the point is to find it unchanged after each failed save.
  test::write_file(p, "old");
  const struct {
    std::function<void(Config&)> change;
    const char* key;  // named to the caller apart from the message
  } cases[] = {
      {[](Config& c) { c.sdr.center_frequency = kMaxI64 + 1; }, "sdr.center_frequency"},
      {[](Config& c) { c.scanning->lte.frequencies.push_back(std::numeric_limits<std::uint64_t>::max()); },
       "scanning.lte.frequencies"},
      {[](Config& c) { c.scanning->lte.sweep_bands = {{1, 2, kMaxI64 + 1}}; }, "scanning.lte.sweep_bands.step"},
      {[](Config& c) { c.gps = GpsConfig{true, {}, {}, kMaxI64 + 1}; }, "gps.sample_interval_secs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Config config = default_daemon_config();
    c.change(config);
    Status s = save_config(config, p);
    ASSERT_FALSE(s);
    // The message does not say which setting was at fault. That name is delivered through the last
    // parameter of config_file_text(), which is why the same record is rendered once more below.
    EXPECT_EQ(s.error().full(), "out-of-range value for u64 type");
    EXPECT_EQ(test::read_file(p), "old");
    std::string key;
    ASSERT_FALSE(config_file_text(config, {}, &key));
    // A bad list element is reported under the name of its list without an index. For a sweep band
    // the field name is added, as in `scanning.lte.sweep_bands.step`.
    EXPECT_EQ(key, c.key);
  }
}

TEST(ConfigFile, TextThatWouldNotReadBackIsNotWritten) {
  // Kept keys are TOML texts handed in by the callers; what they would make
  // of the file is found before it is written.
  TempDir dir;
  const fs::path p = dir / "config.toml";
  ASSERT_TRUE(save_config(default_daemon_config(), p));
  const std::string before = test::read_file(p);
  const struct {
    const char* name;
    OtherKeys other;
    std::string error;
  } cases[] = {
      {"a comment inside an inline table", {{"api", {{"x", "{ a = 1979-05-27 # }"}}}},
       "the file would not read back: TOML parse error at line 4, column 22\n"},
      {"a value that reads as another", {{"", {{"x", "1979-05-27 # note"}}}},
       "the file would not read back with the same value of `x`"},
      {"a value that brings a key of its own", {{"node", {{"x", "1\nlabel2 = 2"}}}},
       "the file would not read back with the same value of `node.x`"},
      {"a value that overwrites a setting", {{"api", {{"x", "1\n[daemon]\nstatus_bind = \"0.0.0.0:1\""}}}},
       "the file would not read back: TOML parse error at line "},
      {"a file over the reader's limit", {{"", {{"x", "\"" + std::string(1024 * 1024, 'x') + "\""}}}},
       "the file would be 1049522 bytes, larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = save_config(default_daemon_config(), p, c.other);
    ASSERT_FALSE(s);
    // Cut to the length of the expected text, so cases that end in a parser message pin just its
    // beginning.
    EXPECT_EQ(s.error().full().substr(0, c.error.size()), c.error);
    EXPECT_EQ(test::read_file(p), before);
  }
}

TEST(ConfigFile, ValuesThatOnlyLookUnequalAreWritten) {
  // A NaN is never equal to itself, and an absent scanning section reads
  // back as the built-in one: neither stops a save.
  TempDir dir;
  const fs::path p = dir / "config.toml";
  Config c = default_daemon_config();
  // Before writing, a save checks that the text reads back to the same values. With plain equality
  // that check would refuse every NaN, so one is placed in an f64, in an f32 and in a kept key.
  c.node.location.latitude = std::numeric_limits<double>::quiet_NaN();
  c.sdr.dbm_offset = std::numeric_limits<float>::quiet_NaN();
  c.scanning.reset();
  ASSERT_TRUE(save_config(c, p, {{"", {{"x", "nan"}}}}));
  auto back = load_config(p);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::isnan(back->node.location.latitude));
  EXPECT_TRUE(std::isnan(back->sdr.dbm_offset));
  EXPECT_EQ(back->scanning, default_scanning_config());
}

TEST(ConfigFile, TextThatIsNotUtf8IsNotWritten) {
  TempDir dir;
  const fs::path p = dir / "config.toml";
  Config c = default_daemon_config();
  c.node.label = "caf\xe9";
  Status s = save_config(c, p);
  ASSERT_FALSE(s);
  // Here the key is named without its section, `label` and not `node.label`.
  EXPECT_EQ(s.error().full(), "invalid UTF-8 in the value of `label`");
  // There was no file before, and the refused save must not leave an empty or partial one.
  EXPECT_FALSE(fs::exists(p));
}

// A write that stops halfway (here: the file size limit) must leave the old
// file whole and no stray temporary file behind.
TEST(ConfigFile, FailedWriteKeepsTheOldFileWhole) {
  TempDir dir;
  const fs::path p = dir / "config.toml";
  ASSERT_TRUE(save_config(default_daemon_config(), p));
  const std::string before = test::read_file(p);

  Config big = full_config();
  // Makes the text well over 4096 bytes, so the write is certain to hit the limit of 1024 set
  // below.
  big.node.label = std::string(4096, 'x');

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. When it is ignored, the
  // write fails with error 27 instead and save_config() can report it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  // Lowers the soft limit alone. The hard limit stays, so an unprivileged process is allowed to
  // raise the soft one again afterwards.
  limited.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The outcome is stored and checked only after limit and handler are restored. A failing ASSERT
  // placed here would return early and leave the 1024-byte limit in force for the tests that run
  // later.
  Status s = save_config(big, p);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "File too large (os error 27)");
  EXPECT_EQ(test::read_file(p), before);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // Lists the folder and does not look for a particular name, so a leftover temporary file is
  // noticed whatever it is called.
  EXPECT_EQ(left, std::vector<fs::path>{"config.toml"});
}

TEST(ConfigFile, RewriteMakesTheFileOwnerOnly) {
  // The file holds the API key and the caster password.
  TempDir dir;
  const fs::path p = dir / "config.toml";
  test::write_file(p, "old");
  // Set explicitly because the mode of a new file depends on the umask. The test needs a file that
  // others can read, to show that saving tightens it and does not carry the old mode over.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_TRUE(save_config(default_daemon_config(), p));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(test::read_file(p), fresh_text());
}

}  // namespace
}  // namespace zilvane
