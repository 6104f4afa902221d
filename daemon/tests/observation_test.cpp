/*
 * Pins the exact text that observation_to_json and observations_to_json produce. Each test fills
 * Observation values around one fixed second, built by at, and compares characters instead of
 * parsed JSON, because parsing would lose member order, number forms and fraction digits. Only the
 * contents of raw_data are also compared as parsed values. The tests share nothing but that
 * constant and helper.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "backend/observation.hpp"

namespace zilvane {
namespace {

using namespace std::chrono;

// The sum is formed in nanoseconds and then cast to the clock's own tick, which cuts off whatever
// the tick cannot hold. Cases that expect nine fraction digits, such as 5 ns printed as
// .000000005, need a system_clock that counts nanoseconds.
system_clock::time_point at(long long secs_since_epoch, long long ns) {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs_since_epoch) + nanoseconds(ns)));
}

// 2025-03-01T12:00:05Z
constexpr long long kNoonPlus5 = 1740830405;

TEST(ObservationJson, FmStationWithRds) {
  Observation o;
  o.signal_type = "fm_rds";
  o.observed_at = at(kNoonPlus5, 123456700);
  o.frequency_hz = 101100000;
  o.signal_strength_dbm = -42.5;
  o.snr_db = 18.25;
  o.source_id = "pi_54A8";
  o.raw_data = nlohmann::json{{"snr_db", 18.25}, {"signal_power_dbfs", -3.0}, {"pi_code", 21672}, {"callsign", "WAAA"}};
  const auto text = observation_to_json(o);
  // The cut keeps the members whose order is fixed. If raw_data were missing, find would return
  // npos, the whole text would be compared, and its closing brace would fail the test.
  EXPECT_EQ(text.substr(0, text.find(",\"raw_data\"")),
            R"({"signal_type":"fm_rds","observed_at":"2025-03-01T12:00:05.123456700Z","frequency_hz":101100000,)"
            R"("signal_strength_dbm":-42.5,"snr_db":18.25,"source_id":"pi_54A8")");
  // Member order inside raw_data is free; its content and number forms are not.
  const auto raw = nlohmann::json::parse(text)["raw_data"];
  // Parsed JSON numbers compare by value, so -3 would equal -3.0 here. The two text searches below
  // are what hold the float and integer forms.
  EXPECT_EQ(raw, *o.raw_data);
  EXPECT_NE(text.find("\"signal_power_dbfs\":-3.0"), std::string::npos);
  EXPECT_NE(text.find("\"pi_code\":21672"), std::string::npos);
}

TEST(ObservationJson, AbsentMembersAreLeftOutAndNumbersKeepTheirForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Observation o;
    const char* expected;
  };
  // The braces fill members by position; the fourth and fifth are timestamp_ns and tdoa_offset_ns.
  // Widening -57.3f to double exposes its float rounding, hence -57.29999923706055 in the expected
  // text.
  Observation lte{"lte_pss", at(kNoonPlus5, 0), 631000000, {}, {}, static_cast<double>(-57.3f), {}, {}, {}};
  Observation empty_raw = lte;
  empty_raw.raw_data = nlohmann::json::object();
  Observation not_object = lte;
  not_object.raw_data = nlohmann::json::array({1});
  // A value that is set but not finite is written as null, while an unset one is left out
  // altogether.
  Observation nan_snr{"dtv_atsc", at(kNoonPlus5, 5), 473000000, {}, {}, -60.0, nan, "atsc_ch14", {}};
  Observation reserved{"fm_rds", at(kNoonPlus5, 123000000), 98100000, -12, 8.0, -40.0, {}, {}, {}};
  Observation raw_nulls = lte;
  raw_nulls.raw_data = nlohmann::json{{"pilot_snr_db", nullptr}};
  const Case cases[] = {
      {"lte without cells", lte,
       R"({"signal_type":"lte_pss","observed_at":"2025-03-01T12:00:05Z","frequency_hz":631000000,"signal_strength_dbm":-57.29999923706055})"},
      {"empty details", empty_raw,
       R"({"signal_type":"lte_pss","observed_at":"2025-03-01T12:00:05Z","frequency_hz":631000000,"signal_strength_dbm":-57.29999923706055})"},
      {"details not an object", not_object,
       R"({"signal_type":"lte_pss","observed_at":"2025-03-01T12:00:05Z","frequency_hz":631000000,"signal_strength_dbm":-57.29999923706055})"},
      {"non-finite snr", nan_snr,
       R"({"signal_type":"dtv_atsc","observed_at":"2025-03-01T12:00:05.000000005Z","frequency_hz":473000000,"signal_strength_dbm":-60.0,"snr_db":null,"source_id":"atsc_ch14"})"},
      {"reserved members when set", reserved,
       R"({"signal_type":"fm_rds","observed_at":"2025-03-01T12:00:05.123Z","frequency_hz":98100000,"timestamp_ns":-12,"tdoa_offset_ns":8.0,"signal_strength_dbm":-40.0})"},
      {"null inside details", raw_nulls,
       R"({"signal_type":"lte_pss","observed_at":"2025-03-01T12:00:05Z","frequency_hz":631000000,"signal_strength_dbm":-57.29999923706055,"raw_data":{"pilot_snr_db":null}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observation_to_json(c.o), c.expected) << c.name;
  }
}

TEST(ObservationJson, TimeFractionUsesFewestExactDigits) {
  // Fractions come in groups of three digits: none, 3, 6 or 9. Half a second is therefore .500,
  // not .5, and 5 ns needs all nine.
  const struct {
    long long ns;
    const char* suffix;
  } cases[] = {{0, "T12:00:05Z"}, {123000000, "T12:00:05.123Z"}, {123456000, "T12:00:05.123456Z"},
               {5, "T12:00:05.000000005Z"}, {500000000, "T12:00:05.500Z"}};
  for (const auto& c : cases) {
    Observation o;
    o.signal_type = "fm_rds";
    o.observed_at = at(kNoonPlus5, c.ns);
    const auto text = observation_to_json(o);
    EXPECT_NE(text.find(std::string("\"2025-03-01") + c.suffix + "\""), std::string::npos) << text;
  }
}

TEST(ObservationJson, BatchIsAnArrayInOrderAndStringsAreEscaped) {
  Observation a;
  a.signal_type = "fm_rds";
  a.observed_at = at(kNoonPlus5, 0);
  a.source_id = std::string("q\"\\\n\x01", 5);
  Observation b = a;
  b.signal_type = "lte_pss";
  b.source_id.reset();
  const auto text = observations_to_json({a, b});
  EXPECT_EQ(text,
            R"([{"signal_type":"fm_rds","observed_at":"2025-03-01T12:00:05Z","source_id":"q\"\\\n\u0001"},)"
            R"({"signal_type":"lte_pss","observed_at":"2025-03-01T12:00:05Z"}])");
  EXPECT_EQ(observations_to_json({}), "[]");
}

}  // namespace
}  // namespace zilvane
