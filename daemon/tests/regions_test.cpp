/*
 * Checks how the region database is parsed, how MHz become Hz, and how text is upper-cased. The
 * embedded text is compared with its repository file, then parsed and checked for
 * cross-references, so those checks speak for the shipped data. Smaller documents are joined by
 * doc() from three JSON fragments: failing cases are judged by the error's path and message,
 * accepted ones by equality with one parsed reference. The tests share only constant text and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "config/regions.hpp"
#include "support/test_env.hpp"
#include "config/text_case.hpp"

namespace zilvane {
namespace {

// Editing the JSON file alone fails here until the embedded copy matches it byte for byte. For a
// path like daemon/tests/data/ the first parent_path() drops only the trailing separator; the
// other two climb to daemon.
TEST(RegionDatabase, EmbeddedTextIsTheRepositoryFile) {
  // daemon/tests/data -> daemon/data/regions.json
  const auto file = test::data_path("").parent_path().parent_path().parent_path() / "data" / "regions.json";
  EXPECT_EQ(REGION_DATABASE_JSON, test::read_file(file));
}

TEST(RegionDatabase, ShippedDocumentCountsInvariantsAndSpotValues) {
  const auto r = parse_region_database(REGION_DATABASE_JSON);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const RegionDatabase& db = r.value();
  EXPECT_EQ(db.bands.lte.size(), 28u);
  EXPECT_EQ(db.dtv_standards.size(), 4u);
  EXPECT_EQ(db.regions.size(), 36u);
  ASSERT_TRUE(db.regions.count("_DEFAULT"));
  ASSERT_TRUE(db.dtv_standards.count("DVB-T2"));

  // Regions refer to bands and standards by key, so each key has to exist in its table; an unknown
  // band fails with the region code and the band number.
  for (const auto& [code, region] : db.regions) {
    if (code != "_DEFAULT") {
      EXPECT_EQ(code.size(), 2u) << code;
    }
    EXPECT_FALSE(region.lte_bands.empty()) << code;
    for (auto band : region.lte_bands) EXPECT_TRUE(db.bands.lte.count(band)) << code << " band " << band;
    EXPECT_TRUE(db.dtv_standards.count(region.dtv_standard)) << code;
    EXPECT_EQ(region.note.has_value(), code == "JP" || code == "RU" || code == "_DEFAULT") << code;
    // The usual edges are 87.5 and 108.0. JP moves both, while RU and UA lower only the bottom
    // one, giving 65.9 to 108.0.
    double lo = 87.5, hi = 108.0;
    if (code == "JP") lo = 76.0, hi = 95.0;
    if (code == "RU" || code == "UA") lo = 65.9;
    EXPECT_EQ(region.fm_low_mhz, lo) << code;
    EXPECT_EQ(region.fm_high_mhz, hi) << code;
  }
  for (const auto& [n, band] : db.bands.lte) {
    EXPECT_LT(band.dl_low, band.dl_high) << n;
    EXPECT_TRUE(band.type == "FDD" || band.type == "TDD" || band.type == "SDL") << n;
  }

  EXPECT_EQ(db.bands.lte.at(11), (LteBandSpec{1475.9, 1495.9, "FDD", "1500 MHz lower PDC"}));
  EXPECT_EQ(db.bands.lte.at(2), (LteBandSpec{1930.0, 1990.0, "FDD", "1900 MHz PCS"}));
  EXPECT_EQ(db.bands.lte.at(71).dl_low, 617.0);
  EXPECT_EQ(db.dtv_standards.at("ISDB-T"), (DtvStandard{470, 770, 6, "ISDB-T (Japan / South America)"}));
  // Vectors compare element by element, so the order of the bands in the document counts, not just
  // which ones are listed.
  EXPECT_EQ(db.regions.at("US").lte_bands,
            (std::vector<std::uint32_t>{2, 4, 5, 12, 13, 14, 17, 25, 26, 29, 41, 66, 71}));
  EXPECT_EQ(db.regions.at("CN").dtv_standard, "DTMB");
  EXPECT_EQ(db.regions.at("AE").name, "United Arab Emirates");
  EXPECT_EQ(db.regions.at("JP").note, "Japan FM band is 76-95 MHz, not 87.5-108");
  EXPECT_EQ(db.regions.at("_DEFAULT").lte_bands, (std::vector<std::uint32_t>{1, 3, 5, 7, 8, 20, 28, 38, 40, 41}));
}

// A small document in object form; the cases below damage one piece.
const std::string kBands = R"({"lte":{"5":{"dl_low":869,"dl_high":894,"type":"FDD","name":"850"}}})";
const std::string kStandards = R"({"ATSC":{"low_mhz":470,"high_mhz":608,"channel_mhz":6,"name":"a"}})";
const std::string kRegions =
    R"({"US":{"name":"United States","lte_bands":[5],"fm_low_mhz":87.5,"fm_high_mhz":108.0,"dtv_standard":"ATSC"}})";

// The tail lands after the closing brace, so a case can put whitespace or stray text behind a
// complete document.
std::string doc(const std::string& bands, const std::string& standards, const std::string& regions,
                const std::string& tail = "") {
  return R"({"_version":1,"bands":)" + bands + R"(,"dtv_standards":)" + standards + R"(,"regions":)" + regions +
         "}" + tail;
}

TEST(RegionDatabase, DamagedDocumentsFail) {
  struct Case {
    const char* name;
    std::string text;
    const char* path;
    const char* message;
  };
  // Paths join keys with dots and put indexes in brackets; a fault of the document as a whole has
  // an empty path, and a bad map key is reported at the map holding it. 4.7e2 equals 470 but
  // counts as floating point, and 4294967296 is one above the largest u32. A region array of four
  // elements is too short and a seventh is too many, while the sixth, the note, is optional.
  const Case cases[] = {
      {"region without dtv_standard",
       doc(kBands, kStandards, R"({"US":{"name":"U","lte_bands":[],"fm_low_mhz":1,"fm_high_mhz":2}})"), "regions.US",
       "missing field `dtv_standard`"},
      {"fractional channel width",
       doc(kBands, R"({"ATSC":{"low_mhz":470,"high_mhz":608,"channel_mhz":6.5,"name":"a"}})", kRegions),
       "dtv_standards.ATSC.channel_mhz", "invalid type: floating point `6.5`, expected u64"},
      {"negative range edge",
       doc(kBands, R"({"ATSC":{"low_mhz":-470,"high_mhz":608,"channel_mhz":6,"name":"a"}})", kRegions),
       "dtv_standards.ATSC.low_mhz", "invalid value: integer `-470`, expected u64"},
      {"exponent in an integer field",
       doc(kBands, R"({"ATSC":{"low_mhz":4.7e2,"high_mhz":608,"channel_mhz":6,"name":"a"}})", kRegions),
       "dtv_standards.ATSC.low_mhz", "invalid type: floating point `470.0`, expected u64"},
      {"band key that is not a number",
       doc(R"({"lte":{"five":{"dl_low":869,"dl_high":894,"type":"FDD","name":"850"}}})", kStandards, kRegions),
       "bands.lte", "invalid type: string \"five\", expected u32"},
      {"band number beyond u32",
       doc(kBands, kStandards,
           R"({"US":{"name":"U","lte_bands":[4294967296],"fm_low_mhz":1,"fm_high_mhz":2,"dtv_standard":"ATSC"}})"),
       "regions.US.lte_bands[0]", "invalid value: integer `4294967296`, expected u32"},
      {"short band record", doc(R"({"lte":{"5":[869,894,"FDD"]}})", kStandards, kRegions), "bands.lte.5",
       "invalid length 3, expected struct LteBandSpec with 4 elements"},
      {"empty band database array", doc("[]", kStandards, kRegions), "bands",
       "invalid length 0, expected struct BandDatabase with 1 element"},
      {"region array without its standard", doc(kBands, kStandards, R"({"US":["U",[5],87.5,108.0]})"), "regions.US",
       "invalid length 4, expected struct RegionConfig with 6 elements"},
      {"region array with a seventh element", doc(kBands, kStandards, R"({"US":["U",[5],87.5,108.0,"ATSC",null,1]})"),
       "regions.US", "trailing characters"},
      {"standard given as a number", doc(kBands, R"({"ATSC":5})", kRegions), "dtv_standards.ATSC",
       "invalid type: integer `5`, expected struct DtvStandard"},
      {"regions given as an array", doc(kBands, kStandards, "[]"), "regions",
       "invalid type: sequence, expected a map"},
      {"repeated field in a record",
       doc(R"({"lte":{"5":{"dl_low":869,"dl_low":870,"dl_high":894,"type":"FDD","name":"850"}}})", kStandards,
           kRegions),
       "bands.lte.5", "duplicate field `dl_low`"},
      {"missing regions", R"({"bands":{"lte":{}},"dtv_standards":{}})", "", "missing field `regions`"},
      {"text after the document", doc(kBands, kStandards, kRegions, "\n]"), "", "trailing characters"},
      {"top-level array too short", "[{\"lte\":{}},{}]", "",
       "invalid length 2, expected struct RegionDatabase with 3 elements"},
  };
  for (const auto& c : cases) {
    const auto r = parse_region_database(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().path, c.path) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(RegionDatabase, AcceptedVariants) {
  const auto base = parse_region_database(doc(kBands, kStandards, kRegions, " \r\n\t"));
  ASSERT_TRUE(base.ok()) << base.error().display();
  EXPECT_EQ(base->bands.lte.at(5).dl_low, 869.0);  // an integer edge reads as a float

  // The top level and every record in positional form read the same.
  const std::string positional =
      R"([{"lte":{"5":[869,894,"FDD","850"]}},{"ATSC":[470,608,6,"a"]},)"
      R"({"US":["United States",[5],87.5,108.0,"ATSC"]}])";
  // The region array stops after five elements, so its note is absent as in the object form;
  // otherwise the equality below would fail.
  const auto arrays = parse_region_database(positional);
  ASSERT_TRUE(arrays.ok()) << arrays.error().display();
  EXPECT_EQ(arrays.value(), base.value());

  // A map key given twice keeps the later value; unknown keys pass at any depth.
  const auto later = parse_region_database(
      doc(R"({"lte":{"5":[1,2,"x","y"],"5":[869,894,"FDD","850"]},"extra":[{"deep":[[]]}]})", kStandards,
          R"({"US":["X",[],1,2,"ATSC","old"],"US":{"_note":null,"name":"United States","lte_bands":[5],)"
          R"("fm_low_mhz":87.5,"fm_high_mhz":108.0,"dtv_standard":"ATSC","color":"red"}})"));
  ASSERT_TRUE(later.ok()) << later.error().display();
  // The first US record carries the note "old" and the second has none. Equality with the base
  // shows that the later record replaces the earlier one whole instead of being merged into it.
  EXPECT_EQ(later.value(), base.value());

  // A region's note is kept when present, in either form.
  const auto noted = parse_region_database(doc(kBands, kStandards, R"({"US":["U",[5],87.5,108,"ATSC","n"]})"));
  ASSERT_TRUE(noted.ok()) << noted.error().display();
  EXPECT_EQ(noted->regions.at("US").note, "n");
}

TEST(RegionDatabase, MhzConversionsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The product with 1,000,000 need not be exact in binary. A result a hair below the whole number
  // would lose 1 Hz when cut to an integer, so these lines pin the exact figures.
  EXPECT_EQ(mhz_to_hz(1475.9), 1475900000u);
  EXPECT_EQ(mhz_to_hz(65.9), 65900000u);
  EXPECT_EQ(mhz_to_hz(0.0000015), 1u);  // truncated toward zero
  // Negative, NaN and oversized values have to be caught before the cast, because converting an
  // out-of-range double to an integer is undefined in C++.
  EXPECT_EQ(mhz_to_hz(-5.0), 0u);
  EXPECT_EQ(mhz_to_hz(std::nan("")), 0u);
  EXPECT_EQ(mhz_to_hz(1e300), kMax);
  EXPECT_EQ(mhz_to_hz(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(mhz_to_hz(std::uint64_t{1766}), 1766000000u);
  // kMax / 1000000 is 18446744073709, the largest whole MHz figure whose Hz value fits in 64 bits;
  // one more saturates. A double cannot hold 18446744073709000000 exactly, so this argument must
  // stay an integer throughout.
  EXPECT_EQ(mhz_to_hz(kMax / 1000000), kMax / 1000000 * 1000000);
  EXPECT_EQ(mhz_to_hz(kMax / 1000000 + 1), kMax);
}

TEST(TextCase, FullUnicodeUpperCasing) {
  // Literals are split where the next letter is a hex digit: unsplit, the escape \x9f would
  // swallow the e after it. Byte lengths can change, as dotless i shrinks from two bytes to one
  // and the ligature from three to two.
  const std::pair<const char*, const char*> cases[] = {
      {"de", "DE"},
      {"_default", "_DEFAULT"},
      {" us", " US"},
      {"u\xc5\xbf", "US"},                    // long s
      {"\xc4\xb1n", "IN"},                    // dotless i
      {"stra\xc3\x9f" "e", "STRASSE"},        // sharp s grows
      {"\xef\xac\x81", "FI"},                 // ligature fi
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // Deseret, outside the BMP
      {"a\xff" "b", "A\xff" "B"},             // invalid bytes pass through
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_upper(in), want) << in;
}

}  // namespace
}  // namespace zilvane
