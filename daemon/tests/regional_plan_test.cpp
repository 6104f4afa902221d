/*
 * Checks how a region code and a tuner ceiling rewrite the LTE, FM and DTV sweep plans, and which
 * log lines accompany this. Most tests set up a default Config, start a LogCapture, call
 * apply_regional_plan and compare both the plans and the captured lines in order. Small JSON
 * databases passed in place of the embedded one reach the fallback and failure paths. The last
 * test calls parse_region_database and resolve_region directly to look at extreme numbers. Plans
 * are in Hz, while ceilings and band edges in log texts are in MHz.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config_regional.hpp"
#include "logging.hpp"
#include "config/regions.hpp"

namespace zilvane {
namespace {

// Collects the formatted lines of the config and regions targets.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    // Creating a logger re-applies the registry's formatter to every sink,
    // so the loggers must exist before this sink sets its own pattern.
    log::get("zilvane_daemon::config");
    log::get("zilvane_daemon::regions");
    // From here on lines are recorded, so a test creates its capture right before the call it
    // observes.
    log::add_sink(sink_);
  }
  // The sink must leave the logging registry with its test, or later tests would keep writing into
  // it.
  ~LogCapture() { log::remove_sink(sink_); }
  // Returns a copy taken under the lock, so the caller can compare it while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->m);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Separate from the mutex that base_sink already holds while sink_it_ runs. It guards lines
    // against readers, which do not go through base_sink.
    mutable std::mutex m;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      // The formatter ends each message with a line break. It is stripped so that the stored text
      // equals the expected strings exactly.
      std::string line(buf.data(), buf.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.find("zilvane_daemon::config:") == std::string::npos &&
          line.find("zilvane_daemon::regions:") == std::string::npos)
        return;
      std::lock_guard lock(m);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// Builds the warning for a band that starts above the ceiling. All numbers are whole MHz, and the
// text must match the log byte for byte, dash included.
std::string skip(int band, int lo, int hi, int ceiling) {
  return "warning zilvane_daemon::regions: Band " + std::to_string(band) + " (" + std::to_string(lo) + "-" +
         std::to_string(hi) + " MHz) exceeds tuner range (" + std::to_string(ceiling) + " MHz) — skipped";
}

// bands counts the LTE list that ends up in the config, not the bands the region offers. With AUTO
// and one configured band it is 1, although the default region would supply four.
std::string applied(const std::string& region, int bands, int skipped) {
  return "info zilvane_daemon::config: regional frequency plan applied region=" + region +
         " lte_bands=" + std::to_string(bands) + " skipped_bands=" + std::to_string(skipped);
}

const std::string kUnknown = "warning zilvane_daemon::regions: unknown region code, falling back to _DEFAULT region=";

// Lets a sweep's start, end and step be compared in a single expectation. All three are in Hz.
struct Triplet {
  std::uint64_t start, end, step;
  bool operator==(const Triplet&) const = default;
};

constexpr Triplet kFmDefault{87500000, 108000000, 200000};
constexpr Triplet kDtvDefault{470000000, 608000000, 6000000};
// Expected when an explicit code ends up on the default region; an absent, empty or AUTO region
// gets kDtvDefault instead. Both paths share the same LTE and FM plans.
constexpr Triplet kDvbT2{470000000, 790000000, 8000000};
// Bands keep the order in which the region lists them, not frequency order, and comparisons depend
// on that. The skipped bands below follow the same rule.
const std::vector<BandRange> kDefaultBands{{869000000, 894000000, 5000000},
                                           {925000000, 960000000, 5000000},
                                           {791000000, 821000000, 5000000},
                                           {758000000, 803000000, 5000000}};
const std::vector<std::string> kDefaultSkips{skip(1, 2110, 2170, 1766), skip(3, 1805, 1880, 1766),
                                             skip(7, 2620, 2690, 1766), skip(38, 2570, 2620, 1766),
                                             skip(40, 2300, 2400, 1766), skip(41, 2496, 2690, 1766)};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RegionalPlan, ExamplesRewriteTheSweepPlans) {
  struct Case {
    const char* name;
    std::optional<std::string> region;
    std::uint64_t ceiling;
    std::vector<BandRange> configured;  // LTE sweep bands before the plan
    std::vector<BandRange> bands;
    Triplet fm, dtv;
    std::vector<std::string> log;
  };
  const std::vector<BandRange> one{{100, 200, 10}};
  // An absent, empty or AUTO region fills an empty LTE list but keeps a configured one; an
  // explicit code replaces it, even with nothing, as under the 400 MHz ceiling. AUTO is recognised
  // before upper-casing, so "auto" is just an unknown code. A band starting above the ceiling is
  // skipped, while one that only ends above it is cut: under 1500 MHz, JP's last channel block
  // runs from 1495.9 to 1500. Log lines come as unknown code, skipped bands, then the summary.
  const Case cases[] = {
      {"absent region fills the empty list", std::nullopt, 1766, {}, kDefaultBands, kFmDefault, kDtvDefault,
       concat(kDefaultSkips, {applied("_DEFAULT", 4, 6)})},
      {"empty region behaves like absent", "", 1766, {}, kDefaultBands, kFmDefault, kDtvDefault,
       concat(kDefaultSkips, {applied("_DEFAULT", 4, 6)})},
      {"AUTO keeps a configured list", "AUTO", 1766, one, one, kFmDefault, kDtvDefault,
       concat(kDefaultSkips, {applied("_DEFAULT", 1, 6)})},
      {"lower-case de", "de", 1766, one,
       {{925000000, 960000000, 5000000},
        {791000000, 821000000, 5000000},
        {758000000, 803000000, 5000000},
        {1452000000, 1496000000, 5000000}},
       kFmDefault, kDvbT2,
       {skip(1, 2110, 2170, 1766), skip(3, 1805, 1880, 1766), skip(7, 2620, 2690, 1766),
        skip(38, 2570, 2620, 1766), applied("DE", 4, 4)}},
      {"JP under a 1500 MHz ceiling", "JP", 1500, {},
       {{925000000, 960000000, 5000000},
        {1475900000, 1495900000, 5000000},
        {860000000, 875000000, 5000000},
        {875000000, 890000000, 5000000},
        {1495900000, 1500000000, 5000000},
        {859000000, 894000000, 5000000},
        {758000000, 803000000, 5000000}},
       {76000000, 95000000, 200000}, {470000000, 770000000, 6000000},
       {skip(1, 2110, 2170, 1500), skip(3, 1805, 1880, 1500), skip(41, 2496, 2690, 1500), applied("JP", 7, 3)}},
      {"US under a 400 MHz ceiling", "US", 400, one, {}, kFmDefault, {470000000, 400000000, 6000000},
       {skip(2, 1930, 1990, 400), skip(4, 2110, 2155, 400), skip(5, 869, 894, 400), skip(12, 729, 746, 400),
        skip(13, 746, 756, 400), skip(14, 758, 768, 400), skip(17, 734, 746, 400), skip(25, 1930, 1995, 400),
        skip(26, 859, 894, 400), skip(29, 717, 728, 400), skip(41, 2496, 2690, 400), skip(66, 2110, 2200, 400),
        skip(71, 617, 652, 400), applied("US", 0, 13)}},
      {"lower-case auto is an unknown explicit code", "auto", 1766, one, kDefaultBands, kFmDefault, kDvbT2,
       concat({kUnknown + "auto"}, concat(kDefaultSkips, {applied("_DEFAULT", 4, 6)}))},
      {"leading blank is not trimmed", " US", 1766, one, kDefaultBands, kFmDefault, kDvbT2,
       concat({kUnknown + " US"}, concat(kDefaultSkips, {applied("_DEFAULT", 4, 6)}))},
      {"_default upper-cases onto the fallback", "_default", 1766, one, kDefaultBands, kFmDefault, kDvbT2,
       concat(kDefaultSkips, {applied("_DEFAULT", 4, 6)})},
      {"non-ASCII code upper-cases to ASCII", "u\xc5\xbf", 1766, {},  // "u" + long s
       {{869000000, 894000000, 5000000},
        {729000000, 746000000, 5000000},
        {746000000, 756000000, 5000000},
        {758000000, 768000000, 5000000},
        {734000000, 746000000, 5000000},
        {859000000, 894000000, 5000000},
        {717000000, 728000000, 5000000},
        {617000000, 652000000, 5000000}},
       kFmDefault, {470000000, 608000000, 6000000},
       {skip(2, 1930, 1990, 1766), skip(4, 2110, 2155, 1766), skip(25, 1930, 1995, 1766),
        skip(41, 2496, 2690, 1766), skip(66, 2110, 2200, 1766), applied("US", 8, 5)}},
      {"RU band edges", "ru", 1766, {},
       {{925000000, 960000000, 5000000}, {791000000, 821000000, 5000000}},
       {65900000, 108000000, 200000}, kDvbT2,
       {skip(1, 2110, 2170, 1766), skip(3, 1805, 1880, 1766), skip(7, 2620, 2690, 1766),
        skip(38, 2570, 2620, 1766), skip(40, 2300, 2400, 1766), applied("RU", 2, 5)}},
  };
  for (const auto& c : cases) {
    Config config = default_daemon_config();
    config.region = c.region;
    config.sdr.max_tuner_mhz = c.ceiling;
    config.scanning->lte.sweep_bands = c.configured;
    // Copied after the inputs are set and before the plan runs, so it holds the state that
    // everything outside the sweep plans must keep.
    Config want_rest = config;
    LogCapture capture;
    apply_regional_plan(config);
    const ScanningConfig& s = *config.scanning;
    EXPECT_EQ(s.lte.sweep_bands, c.bands) << c.name;
    EXPECT_EQ((Triplet{s.fm.sweep_start, s.fm.sweep_end, s.fm.sweep_step}), c.fm) << c.name;
    EXPECT_EQ((Triplet{s.dtv.sweep_start, s.dtv.sweep_end, s.dtv.sweep_step}), c.dtv) << c.name;
    EXPECT_EQ(capture.lines(), c.log) << c.name;
    // Nothing but the three sweep plans changes.
    ScanningConfig& w = *want_rest.scanning;
    // The resulting plans are copied into the earlier snapshot. Any difference that remains in the
    // whole-config comparison is then a change to some other setting.
    w.lte.sweep_bands = s.lte.sweep_bands;
    w.fm.sweep_start = s.fm.sweep_start, w.fm.sweep_end = s.fm.sweep_end, w.fm.sweep_step = s.fm.sweep_step;
    w.dtv.sweep_start = s.dtv.sweep_start, w.dtv.sweep_end = s.dtv.sweep_end, w.dtv.sweep_step = s.dtv.sweep_step;
    EXPECT_EQ(config, want_rest) << c.name;
  }
}

TEST(RegionalPlan, AbsentScanningIsLeftAloneSilently) {
  Config config = default_daemon_config();
  // DE would normally log four skipped bands and a summary. The empty log shows that nothing is
  // reported when there are no plans to rewrite.
  config.region = "DE";
  config.scanning.reset();
  const Config before = config;
  LogCapture capture;
  apply_regional_plan(config);
  EXPECT_EQ(config, before);
  EXPECT_TRUE(capture.lines().empty());
}

// A database with one region whose standard is unknown and one listed band
// that the band table lacks.
const std::string kSmallDb =
    R"({"bands":{"lte":{"5":{"dl_low":869,"dl_high":894,"type":"FDD","name":"x"}}},)"
    R"("dtv_standards":{"DVB-T2":{"low_mhz":470,"high_mhz":790,"channel_mhz":8,"name":"t2"}},)"
    R"("regions":{"XX":{"name":"x","lte_bands":[99,5],"fm_low_mhz":88,"fm_high_mhz":100,"dtv_standard":"NOPE"}}})";

TEST(RegionalPlan, DamagedDatabasesKeepTheConfiguredPlans) {
  struct Case {
    const char* name;
    std::optional<std::string> region;
    std::string db;
    std::vector<std::string> log;
  };
  // The region in the failure line is the configured text, with AUTO standing for an absent one
  // and nothing after the equals sign for an empty one. Only an explicit code gets the extra
  // unknown-region warning first. In the first case the input is nine characters long, hence
  // column 9.
  const Case cases[] = {
      {"document does not parse", "DE", R"({"bands":)",
       {"warning zilvane_daemon::config: embedded region database failed to load — keeping configured sweep plans "
        "error=bands: EOF while parsing a value at line 1 column 9"}},
      {"no fallback for an unknown code", "DE", kSmallDb,
       {kUnknown + "DE",
        "warning zilvane_daemon::config: region resolution failed — keeping configured sweep plans "
        "error=region database has no _DEFAULT entry region=DE"}},
      {"no fallback for an absent region", std::nullopt, kSmallDb,
       {"warning zilvane_daemon::config: region resolution failed — keeping configured sweep plans "
        "error=region database has no _DEFAULT entry region=AUTO"}},
      {"no fallback for an empty region", "", kSmallDb,
       {"warning zilvane_daemon::config: region resolution failed — keeping configured sweep plans "
        "error=region database has no _DEFAULT entry region="}},
  };
  for (const auto& c : cases) {
    Config config = default_daemon_config();
    config.region = c.region;
    const Config before = config;
    LogCapture capture;
    apply_regional_plan(config, c.db);
    // A failed load or lookup must leave the whole config untouched, with no partly applied plan.
    EXPECT_EQ(config, before) << c.name;
    EXPECT_EQ(capture.lines(), c.log) << c.name;
  }
}

TEST(RegionalPlan, UnknownStandardAndBandFallBack) {
  Config config = default_daemon_config();
  config.region = "xx";
  LogCapture capture;
  apply_regional_plan(config, kSmallDb);
  const ScanningConfig& s = *config.scanning;
  // Band 99 is missing from the band table and drops out without a warning. It is not counted as
  // skipped either, since that count covers bands above the tuner's range; hence 1 and 0 in the
  // summary.
  EXPECT_EQ(s.lte.sweep_bands, (std::vector<BandRange>{{869000000, 894000000, 5000000}}));
  EXPECT_EQ((Triplet{s.fm.sweep_start, s.fm.sweep_end, s.fm.sweep_step}), (Triplet{88000000, 100000000, 200000}));
  EXPECT_EQ((Triplet{s.dtv.sweep_start, s.dtv.sweep_end, s.dtv.sweep_step}), kDvbT2);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "warning zilvane_daemon::regions: unknown DTV standard, falling back to DVB-T2 standard=NOPE",
                applied("XX", 1, 0)}));

  // Without DVB-T2 either, the built-in 470-700 MHz plan with 6 MHz channels.
  std::string no_t2 = kSmallDb;
  // The replaced text is eight characters including its quotes. It occurs only as the key in the
  // standards table, because the region itself names NOPE, so the JSON stays valid and just the
  // fallback disappears.
  no_t2.replace(no_t2.find("\"DVB-T2\""), 8, "\"OTHER\"");
  Config other = default_daemon_config();
  other.region = "XX";
  apply_regional_plan(other, no_t2);
  EXPECT_EQ((Triplet{other.scanning->dtv.sweep_start, other.scanning->dtv.sweep_end,
                     other.scanning->dtv.sweep_step}),
            (Triplet{470000000, 700000000, 6000000}));
}

TEST(RegionalPlan, ArithmeticSaturatesInsteadOfWrapping) {
  // Negative values must end at 0 and oversized ones at the largest 64-bit number. The channel
  // width is chosen to overflow narrowly: 18446744073710 MHz times 1,000,000 is just above
  // 18446744073709551615.
  const auto db = parse_region_database(
      R"({"bands":{"lte":{"1":{"dl_low":1e300,"dl_high":2e300,"type":"FDD","name":"x"},)"
      R"("2":{"dl_low":-5,"dl_high":10,"type":"FDD","name":"y"}}},)"
      R"("dtv_standards":{"BIG":{"low_mhz":18446744073709551615,"high_mhz":18446744073709551615,)"
      R"("channel_mhz":18446744073710,"name":"z"}},)"
      R"("regions":{"_DEFAULT":{"name":"d","lte_bands":[1,2],"fm_low_mhz":-1,"fm_high_mhz":1e308,"dtv_standard":"BIG"}}})");
  ASSERT_TRUE(db.ok()) << db.error().display();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A ceiling whose Hz value does not fit keeps every band, cut at nothing.
  const auto r = resolve_region(db.value(), "AUTO", kMax);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->lte_bands.size(), 2u);
  EXPECT_EQ(r->lte_bands[0], (RegionBand{kMax, kMax, 5000000, 1}));
  EXPECT_EQ(r->lte_bands[1], (RegionBand{0, 10000000, 5000000, 2}));
  EXPECT_EQ(r->fm_sweep_start, 0u);
  EXPECT_EQ(r->fm_sweep_end, kMax);
  EXPECT_EQ(r->dtv_sweep_start, kMax);
  EXPECT_EQ(r->dtv_sweep_end, kMax);
  EXPECT_EQ(r->dtv_sweep_step, kMax);
  // Under an ordinary ceiling the huge band is skipped and the DTV end clamped.
  const auto small = resolve_region(db.value(), "", 1766);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->lte_bands.size(), 1u);
  EXPECT_EQ(small->skipped_bands.size(), 1u);
  EXPECT_EQ(small->dtv_sweep_end, 1766000000u);
}

}  // namespace
}  // namespace zilvane
