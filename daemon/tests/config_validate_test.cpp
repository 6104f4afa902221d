/*
 * Runs a table of edits against validate_config and compares the complete list of messages each
 * one yields. A row starts from a fresh configuration that passes, applies its change and names
 * the expected messages in order, so a missing, extra or reordered message fails it. The message
 * texts are part of what is tested, including how numbers are printed. Rows do not affect one
 * another, and a mismatch in one does not stop those after it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace zilvane {
namespace {

using Messages = std::vector<std::string>;

// Expected for an empty key and for the upper-case placeholder alike; the lower-case placeholder
// counts as a real key.
const char* const kKey = "api.key: not configured — run 'zilvane-daemon --setup' to configure";
// Depends on latitude and longitude alone: a row with an altitude of 12 and negative zeros still
// gets it.
const char* const kDefaultPlace = "node.location: still at default (0,0) — set your actual location";

// A configuration that passes every check.
Config usable() {
  // The defaults fail on two points, the key and the place, as the "fresh configuration" row
  // shows. The next two lines settle both.
  Config c = default_daemon_config();
  c.api.key = "secret";
  c.node.location = {52.5, 13.4, 30.0};
  return c;
}

struct Case {
  const char* name;
  // Edits the passing configuration in place; it may also replace it entirely, as the "fresh
  // configuration" row does.
  std::function<void(Config&)> change;
  Messages expected;
};

TEST(ValidateConfig, MessagesInCheckOrder) {
  // Comparisons with NaN are false, so a check written as "below -90 or above 90" would let it
  // through. The row using it demands a range message.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"usable configuration", [](Config&) {}, {}},
      {"fresh configuration", [](Config& c) { c = default_daemon_config(); }, {kKey, kDefaultPlace}},
      {"url of exactly http", [](Config& c) { c.api.url = "http"; }, {}},
      {"url with anything after http", [](Config& c) { c.api.url = "httpfoo"; }, {}},
      {"empty url", [](Config& c) { c.api.url = ""; }, {"api.url: cannot be empty"}},
      {"upper-case scheme",
       [](Config& c) { c.api.url = "HTTPS://x"; },
       {"api.url: 'HTTPS://x' is not a valid URL (must start with http/https)"}},
      {"ftp url", [](Config& c) { c.api.url = "ftp://x"; },
       {"api.url: 'ftp://x' is not a valid URL (must start with http/https)"}},
      {"url shorter than four bytes", [](Config& c) { c.api.url = "htt"; },
       {"api.url: 'htt' is not a valid URL (must start with http/https)"}},
      {"placeholder key", [](Config& c) { c.api.key = "YOUR_API_KEY_HERE"; }, {kKey}},
      {"placeholder key in lower case", [](Config& c) { c.api.key = "your_api_key_here"; }, {}},
      {"latitude 91.5", [](Config& c) { c.node.location.latitude = 91.5; },
       {"node.location.latitude: 91.5 is out of range (-90 to 90)"}},
      {"latitude -100 shown without a point", [](Config& c) { c.node.location.latitude = -100; },
       {"node.location.latitude: -100 is out of range (-90 to 90)"}},
      {"bounds pass", [](Config& c) { c.node.location = {-90.0, 180.0, 0.0}; }, {}},
      {"longitude 200 at latitude 0", [](Config& c) { c.node.location = {0.0, 200.0, 0.0}; },
       {"node.location.longitude: 200 is out of range (-180 to 180)"}},
      {"negative zeros are the default place", [](Config& c) { c.node.location = {-0.0, -0.0, 12.0}; },
       {kDefaultPlace}},
      {"non-finite coordinates are out of range",
       [nan, inf](Config& c) { c.node.location = {nan, -inf, 0.0}; },
       {"node.location.latitude: NaN is out of range (-90 to 90)",
        "node.location.longitude: -inf is out of range (-180 to 180)"}},
      {"zero sample rate", [](Config& c) { c.sdr.sample_rate = 0; }, {"sdr.sample_rate: cannot be zero"}},
      {"gain 50 passes", [](Config& c) { c.sdr.gain = 50; }, {}},
      {"gain 51", [](Config& c) { c.sdr.gain = 51; }, {"sdr.gain: 51 is unreasonably high (max ~50 dB)"}},
      {"negative gain passes", [](Config& c) { c.sdr.gain = std::numeric_limits<std::int32_t>::min(); }, {}},
      {"no scanning section stops after the sdr checks",
       [](Config& c) {
         c.scanning.reset();
         // Would matter only to the LTE frequency check, which needs a scanning section; with that
         // gone, no message may come of it.
         c.sdr.max_tuner_mhz = 0;
       },
       {}},
      {"zero interval", [](Config& c) { c.scanning->interval_seconds = 0; },
       {"scanning.interval_seconds: cannot be zero"}},
      {"all weights zero",
       [](Config& c) {
         // Zero is allowed for single weights. Only all three together give a message, and just
         // one for the lot.
         c.scanning->weight_lte = 0;
         c.scanning->weight_dtv = 0;
         c.scanning->weight_fm = 0;
       },
       {"scanning: all weights are zero — at least one signal type must have weight > 0"}},
      {"one weight left", [](Config& c) { c.scanning->weight_lte = c.scanning->weight_dtv = 0; }, {}},
      {"fm band bounds and the values just outside, in list order",
       [](Config& c) { c.scanning->fm.frequencies = {108000001, 65000000, 108000000, 64999999, 0}; },
       {"scanning.fm.frequencies: 108000001 Hz is outside FM band (65-108 MHz)",
        "scanning.fm.frequencies: 64999999 Hz is outside FM band (65-108 MHz)",
        "scanning.fm.frequencies: 0 Hz is outside FM band (65-108 MHz)"}},
      {"lte at and above the tuner ceiling",
       [](Config& c) { c.scanning->lte.frequencies = {1766000000, 1766000001}; },
       {"scanning.lte.frequencies: 1766000001 Hz exceeds tuner max (1766 MHz)"}},
      {"zero tuner ceiling refuses every non-zero lte frequency",
       [](Config& c) {
         // A ceiling of 0 MHz is taken literally, not as "no limit": 0 Hz is not above it, 1 Hz
         // is.
         c.sdr.max_tuner_mhz = 0;
         c.scanning->lte.frequencies = {0, 1};
       },
       {"scanning.lte.frequencies: 1 Hz exceeds tuner max (0 MHz)"}},
      {"huge tuner ceiling does not wrap",
       [](Config& c) {
         // Times 10^6 this would wrap around to 448384 Hz.
         c.sdr.max_tuner_mhz = 18446744073710ull;
         // The true product is 448384 above 2^64, so even the largest 64-bit frequency lies below
         // the ceiling. Had it wrapped to 448384 Hz, both values here would be reported.
         c.scanning->lte.frequencies = {1000000, std::numeric_limits<std::uint64_t>::max()};
       },
       {}},
      {"dtv bounds and the values just outside; sweep bounds are not looked at",
       [](Config& c) {
         // Both ends of the band are inclusive: the first two values pass, and the two lying 1 Hz
         // outside are reported in list order.
         c.scanning->dtv.frequencies = {470000000, 862000000, 469999999, 862000001};
         // A start above its end, and both far outside the band, yet no message is expected.
         c.scanning->dtv.sweep_start = 1;
         c.scanning->dtv.sweep_end = 0;
       },
       {"scanning.dtv.frequencies: 469999999 Hz is outside UHF TV range (470-862 MHz)",
        "scanning.dtv.frequencies: 862000001 Hz is outside UHF TV range (470-862 MHz)"}},
      {"every check fails at once",
       [](Config& c) {
         // From here each check is broken once, giving ten messages. They show that no failure
         // hides a later one, and fix the order: api, node, sdr, then scanning with its FM, LTE
         // and DTV lists.
         c.api.url = "x";
         c.api.key = "";
         c.node.location = {0.0, 0.0, 0.0};
         c.sdr.sample_rate = 0;
         c.sdr.gain = 99;
         c.scanning->interval_seconds = 0;
         c.scanning->weight_lte = c.scanning->weight_dtv = c.scanning->weight_fm = 0;
         c.scanning->fm.frequencies = {1};
         // Above the default tuner ceiling of 1766 MHz, which this row leaves alone; setting it to
         // zero would change the message text.
         c.scanning->lte.frequencies = {2000000000};
         c.scanning->dtv.frequencies = {3};
       },
       {"api.url: 'x' is not a valid URL (must start with http/https)", kKey, kDefaultPlace,
        "sdr.sample_rate: cannot be zero", "sdr.gain: 99 is unreasonably high (max ~50 dB)",
        "scanning.interval_seconds: cannot be zero",
        "scanning: all weights are zero — at least one signal type must have weight > 0",
        "scanning.fm.frequencies: 1 Hz is outside FM band (65-108 MHz)",
        "scanning.lte.frequencies: 2000000000 Hz exceeds tuner max (1766 MHz)",
        "scanning.dtv.frequencies: 3 Hz is outside UHF TV range (470-862 MHz)"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Made anew for each row, since the changes edit it in place and would otherwise pile up.
    Config c = usable();
    tc.change(c);
    EXPECT_EQ(validate_config(c), tc.expected);
  }
}

}  // namespace
}  // namespace zilvane
