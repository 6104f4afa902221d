/*
 * Pins down what the JSON reader accepts and the exact wording, position, path and category of its
 * errors. Two small record types, Probe and ProbeBook, give the reader field tables to work from.
 * Some tests run check_well_formed, which judges the grammar alone, and the others run read<T>,
 * which also fits the text to a type. Tables of texts with expected outcomes carry the bulk of the
 * cases, so changing a message or a column count in the reader shows up here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.hpp"

namespace zilvane {

// A small record with every kind of member, to exercise the field tables.
struct Probe {
  std::string name;
  // The default is not zero, so a test can tell an absent port from a zeroed one: {"name":"a"}
  // must come back with 7.
  std::uint16_t port = 7;
  std::optional<std::string> note;
  std::vector<std::uint32_t> list;
  bool operator==(const Probe&) const = default;
};

// One map has integer keys and the other string keys. JSON keys are strings, so by_number makes
// the reader turn key text into a u32, while by_name takes it as it is.
struct ProbeBook {
  std::map<std::uint32_t, Probe> by_number;
  std::map<std::string, Probe> by_name;
  bool operator==(const ProbeBook&) const = default;
};

// The order of this table matters: a record may also be written as an array, and its elements fill
// the fields in this order. ["a",80,"n",[3]] sets name, port, note and list, so swapping two
// entries would break that form. The string "Probe" appears in messages such as "expected struct
// Probe with 4 elements".
const json::Record<Probe>& json_record(json::Tag<Probe>) {
  static const json::Record<Probe> r{"Probe",
                                     {json::required<&Probe::name>("name"), json::defaulted<&Probe::port>("port"),
                                      json::defaulted<&Probe::note>("note"), json::defaulted<&Probe::list>("list")}};
  // The reference stays valid because the table is a function static, built on the first call and
  // kept until the program ends.
  return r;
}

const json::Record<ProbeBook>& json_record(json::Tag<ProbeBook>) {
  static const json::Record<ProbeBook> r{"ProbeBook",
                                         {json::required<&ProbeBook::by_number>("by_number"),
                                          json::required<&ProbeBook::by_name>("by_name")}};
  return r;
}

namespace {

using json::ErrorCategory;

struct SyntaxCase {
  const char* text;
  const char* message;
  std::size_t line;
  std::size_t column;
  ErrorCategory category;
};

TEST(JsonReader, MalformedTextsReportMessagePositionAndCategory) {
  const ErrorCategory S = ErrorCategory::syntax, E = ErrorCategory::eof;
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value", 1, 0, E},
      {"  \n ", "EOF while parsing a value", 2, 1, E},
      {"[1,2", "EOF while parsing a list", 1, 4, E},
      {"[1,", "EOF while parsing a value", 1, 3, E},
      {"{\"a\":1", "EOF while parsing an object", 1, 6, E},
      {"{\"a\"", "EOF while parsing an object", 1, 4, E},
      {"[\"abc", "EOF while parsing a string", 1, 5, E},
      {"[\"\\u12", "EOF while parsing a string", 1, 6, E},
      {"[nul", "EOF while parsing a value", 1, 4, E},
      {"[1.", "EOF while parsing a value", 1, 3, E},
      {"[1,]", "trailing comma", 1, 4, S},
      {"{\"a\":1,}", "trailing comma", 1, 8, S},
      {"[\n1,\n]", "trailing comma", 3, 1, S},
      {"[1 2]", "expected `,` or `]`", 1, 4, S},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8, S},
      {"{\"a\" 1}", "expected `:`", 1, 6, S},
      {"{1:2}", "key must be a string", 1, 2, S},
      {"{,}", "key must be a string", 1, 2, S},
      {"[,1]", "expected value", 1, 2, S},
      {"@", "expected value", 1, 1, S},
      {"[tru]", "expected ident", 1, 5, S},
      {"[-]", "invalid number", 1, 3, S},
      {"[01]", "invalid number", 1, 3, S},
      {"[1.]", "invalid number", 1, 4, S},
      {"[1e]", "invalid number", 1, 4, S},
      {"[+1]", "expected value", 1, 2, S},
      {"[1e400]", "number out of range", 1, 6, S},
      {"[-1e400]", "number out of range", 1, 7, S},
      {"[\"a\\x\"]", "invalid escape", 1, 5, S},
      {"[\"\\u12G4\"]", "invalid escape", 1, 8, S},
      {"[\"\\uDC00\"]", "lone leading surrogate in hex escape", 1, 8, S},
      {"[\"\\uD800\\u0041\"]", "lone leading surrogate in hex escape", 1, 14, S},
      {"[\"\\uD800\"]", "unexpected end of hex escape", 1, 9, S},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4, S},
      {"[\"\xff\"]", "invalid unicode code point", 1, 4, S},
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point", 1, 6, S},  // an encoded surrogate
      {"[\"\xc0\xaf\"]", "invalid unicode code point", 1, 5, S},      // an overlong form
      {"1 2", "trailing characters", 1, 3, S},
      {"[1]\n x", "trailing characters", 2, 2, S},
  };
  for (const auto& c : cases) {
    const auto err = json::check_well_formed(c.text);
    // Must be an ASSERT, since the lines below dereference err.
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->message, c.message) << c.text;
    EXPECT_EQ(err->line, c.line) << c.text;
    EXPECT_EQ(err->column, c.column) << c.text;
    EXPECT_EQ(err->category, c.category) << c.text;
    // Both categories in this table, syntax and eof, count as malformed.
    EXPECT_TRUE(err->malformed()) << c.text;
  }
}

TEST(JsonReader, WellFormedTextsPass) {
  // These lie just inside the grammar. 1e-400 passes although 1e400 is out of range,
  // 18446744073709551616 passes although it is one more than a u64 holds, and the repeated key "a"
  // passes because duplicates are a matter for the type being read.
  const char* texts[] = {
      "0", "-0", "-0.0e-0", "1E+2", "1e-400", "18446744073709551616", "\"\\u0000\\uD83D\\uDE00\\/\"",
      " \t\r\n{\"a\":[{},[],null,true,false,\"\"],\"a\":{\"b\":{\"c\":[1.5,-2]}}} \n",
      "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
  };
  for (const char* t : texts) {
    const auto err = json::check_well_formed(t);
    EXPECT_FALSE(err.has_value()) << t << ": " << (err ? err->display() : "");
  }
}

TEST(JsonReader, NestingStopsAt128Levels) {
  // 127 open levels are the deepest that pass.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_FALSE(json::check_well_formed(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const auto err = json::check_well_formed(deep);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "recursion limit exceeded");
  // Column 128 is the 128th opening bracket, so the limit acts on entering a level, before any
  // bracket has closed.
  EXPECT_EQ(err->column, 128u);
  EXPECT_EQ(err->category, ErrorCategory::syntax);
}

TEST(JsonReader, HugeNestingInsideSkippedKeyIsASyntaxErrorNotACrash) {
  std::string body = "{\"name\":\"x\",\"junk\":";
  // Nothing opened here is ever closed. Getting a syntax error instead of eof therefore proves
  // that the depth limit stopped the read long before the end of the text.
  for (int i = 0; i < 100000; ++i) body += (i % 2 == 0) ? "{\"k\":" : "[";
  const auto r = json::read<Probe>(body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // The path names the skipped field but none of the "k" keys nested within it.
  EXPECT_EQ(r.error().path, "junk");
  EXPECT_EQ(r.error().category, ErrorCategory::syntax);
  // Unterminated but shallow: the end of input is reported instead.
  const auto shallow = json::read<Probe>("{\"junk\":[[{\"a\":[");
  ASSERT_FALSE(shallow.ok());
  EXPECT_EQ(shallow.error().category, ErrorCategory::eof);
}

TEST(JsonReader, RecordRulesInBothForms) {
  // A row with a value expects success and leaves display null; a row without one expects the
  // error in display.
  struct Case {
    const char* text;
    std::optional<Probe> value;
    const char* display;  // when the read fails
    ErrorCategory category = ErrorCategory::data;
  };
  // An unknown key is skipped, even twice, but an extra array element is an error. Keys match by
  // case, so "Name" is unknown and name is then missing, which is known only at the closing brace.
  // A repeated field is refused once its key is read: the second "name" ends at column 18. 8e1 is
  // refused for port because its form is floating point, though its value is whole.
  const Case cases[] = {
      {R"({"name":"a"})", Probe{"a", 7, std::nullopt, {}}, nullptr},
      {R"({"list":[1,2],"zz":{"q":[null,{"r":1}]},"note":null,"name":"\u0062","zz":3})",
       Probe{"b", 7, std::nullopt, {1, 2}}, nullptr},
      {R"(["a",80,"n",[3]])", Probe{"a", 80, "n", {3}}, nullptr},
      {R"(["a"])", Probe{"a", 7, std::nullopt, {}}, nullptr},
      {R"(["a",null])", std::nullopt, "[1]: invalid type: null, expected u16 at line 1 column 9"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Probe with 4 elements at line 1 column 2"},
      {R"(["a",1,null,[],5])", std::nullopt, "trailing characters at line 1 column 16", ErrorCategory::syntax},
      {R"(["a",1,null,[],])", std::nullopt, "trailing comma at line 1 column 16", ErrorCategory::syntax},
      {R"({"port":1})", std::nullopt, "missing field `name` at line 1 column 10"},
      {R"({"name":"a","name":"a"})", std::nullopt, "duplicate field `name` at line 1 column 18"},
      {R"({"Name":"a"})", std::nullopt, "missing field `name` at line 1 column 12"},
      {R"({"name":"a","port":70000})", std::nullopt,
       "port: invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", std::nullopt, "port: invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":80.0})", std::nullopt,
       "port: invalid type: floating point `80.0`, expected u16 at line 1 column 23"},
      {R"({"name":"a","port":8e1})", std::nullopt,
       "port: invalid type: floating point `80.0`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":"80"})", std::nullopt,
       "port: invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"name":"a","port":{}})", std::nullopt, "port: invalid type: map, expected u16 at line 1 column 19"},
      {R"({"name":"a","list":[1,true]})", std::nullopt,
       "list[1]: invalid type: boolean `true`, expected u32 at line 1 column 26"},
      {R"({"name":"a","list":{}})", std::nullopt, "list: invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"name":["x"]})", std::nullopt, "name: invalid type: sequence, expected a string at line 1 column 8"},
      {R"("x\"y\n")", std::nullopt, "invalid type: string \"x\\\"y\\n\", expected struct Probe at line 1 column 8"},
      {R"({"name":"a","port":1 "x":2})", std::nullopt, "expected `,` or `}` at line 1 column 22",
       ErrorCategory::syntax},
      {R"({"name":"a","zz":[1,}})", std::nullopt, "zz: expected value at line 1 column 21", ErrorCategory::syntax},
  };
  for (const auto& c : cases) {
    const auto r = json::read<Probe>(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
      EXPECT_EQ(r.value(), *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().display(), c.display) << c.text;
      EXPECT_EQ(r.error().category, c.category) << c.text;
    }
  }
  // A message quotes only the start of a long string, cut where a character
  // starts: a mebibyte of control characters would make a 6 MiB message.
  {
    // The two bytes of the last character are bytes 1024 and 1025 of the value, so a cut after
    // 1024 bytes would split it. The expected quote stops after the 1023 x's instead.
    std::string text = R"({"name":"a","port":")" + std::string(1023, 'x') + "\u00e9";
    for (int i = 0; i < (1 << 20); ++i) text += R"(\u0001)";
    text += "\"}";
    const auto r = json::read<Probe>(text);
    ASSERT_FALSE(r.ok());
    const std::string message = r.error().display();
    EXPECT_LT(message.size(), 1200u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(message.rfind("port: invalid type: string \"xxx", 0), 0u) << message.substr(0, 60);
    EXPECT_NE(message.find(std::string(1023, 'x') + "\"…, expected u16"), std::string::npos) << message.substr(1000);
  }
  // A string value keeps its escapes resolved.
  const auto escaped = json::read<Probe>(R"({"name":"a\"\n\u0001"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->name, std::string("a\"\n\x01"));
}

TEST(JsonReader, IntegerWidthsAndFloats) {
  EXPECT_EQ(json::read<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  // An integer too large for 64 bits is carried as floating point, so the complaint is about its
  // type. The i32 and u32 cases below still fit 64 bits and are reported as integers with a bad
  // value.
  EXPECT_EQ(json::read<std::uint64_t>("18446744073709551616").error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(json::read<std::int32_t>("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(json::read<std::int32_t>("-2147483649").error().message,
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(json::read<std::int32_t>("2147483648").error().message,
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(json::read<std::uint32_t>("4294967296").error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json::read<double>("7").value(), 7.0);
  EXPECT_EQ(json::read<double>("-1.25e2").value(), -125.0);
  EXPECT_EQ(json::read<float>("0.1").value(), 0.1f);
  // 16777217 is 2^24 + 1, which a float cannot hold, so it rounds to 16777216.
  EXPECT_EQ(json::read<float>("16777217").value(), 16777216.0f);
  // 1e39 fits a double but not a float, and narrowing gives infinity instead of an error.
  EXPECT_EQ(json::read<float>("1e39").value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(json::read<double>("true").error().message, "invalid type: boolean `true`, expected f64");
}

TEST(JsonReader, MapsKeepTheLaterDuplicateAndCheckNumericKeys) {
  // Unlike a repeated record field, a repeated map key is accepted and replaces the earlier entry:
  // key 1 goes from "a" to "c", leaving two entries. Values mix the object and array forms.
  const auto book = json::read<ProbeBook>(
      R"({"by_number":{"1":{"name":"a"},"71":["b"],"1":["c"]},"by_name":{"x":["d"],"x":["e"]}})");
  ASSERT_TRUE(book.ok()) << book.error().display();
  ASSERT_EQ(book->by_number.size(), 2u);
  EXPECT_EQ(book->by_number.at(1).name, "c");
  EXPECT_EQ(book->by_number.at(71).name, "b");
  EXPECT_EQ(book->by_name.at("x").name, "e");

  // A numeric key must be plain digits within range; 4294967296 is one past the u32 maximum. Each
  // failure is reported as a wrong type that quotes the key.
  const char* bad_keys[] = {"-1", "+1", "x", "", "4294967296", "1.0"};
  for (const char* k : bad_keys) {
    const std::string text = std::string(R"({"by_number":{")") + k + R"(":["a"]},"by_name":{}})";
    const auto r = json::read<ProbeBook>(text);
    ASSERT_FALSE(r.ok()) << k;
    EXPECT_EQ(r.error().message, std::string("invalid type: string \"") + k + "\", expected u32") << k;
    // The path stops at the map and leaves out the rejected key.
    EXPECT_EQ(r.error().path, "by_number") << k;
  }
  EXPECT_EQ(json::read<ProbeBook>(R"({"by_number":[],"by_name":{}})").error().display(),
            "by_number: invalid type: sequence, expected a map at line 1 column 13");
  // Required means present, not filled: two empty maps satisfy both fields.
  EXPECT_TRUE(json::read<ProbeBook>(R"([{},{}])").ok());
}

TEST(JsonReader, TrailingContentIsLeftToTheCaller) {
  // With Trailing::allow the read succeeds once the first value is complete, whatever follows it.
  EXPECT_TRUE(json::read<Probe>(R"({"name":"a"} tail)", json::Trailing::allow).ok());
  const auto r = json::read<Probe>(R"({"name":"a"} tail)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "trailing characters at line 1 column 14");
  // Whitespace after the value is not trailing content, so the default mode accepts it.
  EXPECT_TRUE(json::read<Probe>("{\"name\":\"a\"}\r\n\t ").ok());
}

}  // namespace
}  // namespace zilvane
