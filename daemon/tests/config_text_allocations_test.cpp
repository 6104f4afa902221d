// What reading and writing config.toml allocates: toml++'s tree is paid for
// before it is built, at least what it takes, and a file too large is
// refused before its text is made.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <toml++/toml.h>

#include "bounds.hpp"
#include "config/config.hpp"
#include "config/config_json.hpp"
#include "http_transfer.hpp"
#include "support/replaced_allocation.hpp"
#include "support/room_charge.hpp"
#include "toml_text.hpp"

void note_allocation(std::size_t) {}

namespace zilvane {
namespace {

using replaced_allocation::counted;
using test::Room;

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

TEST(TomlTreeCost, CountsAtLeastWhatTheParserBuilds) {
  constexpr std::size_t kText = 256 * 1024;
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"arrays of empty arrays", "x = [" + repeated("[],", kText) + "]\n"},
      {"arrays 60 deep", "x = [" + repeated(std::string(60, '[') + std::string(60, ']') + ",", kText) + "]\n"},
      {"integers", "x = [" + repeated("0,", kText) + "]\n"},
      {"floats and booleans", "x = [" + repeated("1.5,true,", kText) + "]\n"},
      {"date-times", "x = [" + repeated("1979-05-27T07:32:00Z,", kText) + "]\n"},
      {"short strings", "x = [" + repeated("\"\",", kText) + "]\n"},
      {"strings of 40", "x = [" + repeated("'" + std::string(40, 'a') + "',", kText) + "]\n"},
      {"empty inline tables", "x = [" + repeated("{},", kText) + "]\n"},
      {"inline tables with keys", "x = [" + repeated("{a=1,b=2},", kText) + "]\n"},
      {"one long string", "x = \"" + std::string(kText, 'a') + "\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(toml_text::nesting_fault(row.text));
    const std::size_t held = counted([&] { (void)toml::parse(row.text); }).peak;
    EXPECT_GE(toml_text::tree_bytes(row.text), held);
  }
  // Keys, one a line: each its entry in a table, and tables by header.
  std::string keys, dotted, headers, array_tables;
  for (int i = 0; keys.size() < kText; ++i) keys += "k" + std::to_string(i) + " = 1\n";
  for (int i = 0; dotted.size() < kText; ++i) dotted += "a.b" + std::to_string(i) + ".c = 1\n";
  for (int i = 0; headers.size() < kText; ++i) headers += "[t" + std::to_string(i) + "]\n";
  for (int i = 0; array_tables.size() < kText; ++i) array_tables += "[[t]]\n";
  for (const std::string* text : {&keys, &dotted, &headers, &array_tables}) {
    SCOPED_TRACE(text->substr(0, 12));
    const std::size_t held = counted([&] { (void)toml::parse(*text); }).peak;
    EXPECT_GE(toml_text::tree_bytes(*text), held);
  }
}

TEST(TomlTreeCost, AFileIsPaidForBeforeItIsParsed) {
  const std::string wide = "x = [" + repeated("[],", bounds::kConfigFileBytes - 16) + "]\n";
  const std::string small = "x = [" + repeated("[],", 64 * 1024) + "]\n";
  const struct {
    const char* name;
    const std::string* text;
    std::size_t room;
    std::string error;
  } rows[] = {
      {"past the ceiling, whatever the room", &wide, std::size_t{1} << 40, "the file would take more than 64 MiB to read"},
      {"no room among the requests", &small, 1 << 20, std::string(toml_text::kNoRoomToRead)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto room = std::make_shared<Room>(row.room);
    http::ChargeScope scope(room);
    std::string error;
    const std::size_t held = counted([&] {
      auto read = config_from_toml(*row.text);
      if (!read) error = read.error().message();
    }).peak;
    EXPECT_EQ(error, row.error);
    EXPECT_LT(held, std::size_t{1} << 20) << "built before it was refused";
  }
  // Within room, what it reads is charged: the tree and the record.
  auto room = std::make_shared<Room>(std::size_t{1} << 30);
  http::ChargeScope scope(room);
  const std::size_t held = counted([&] { (void)config_from_toml(small); }).peak;
  EXPECT_GE(room->taken, held);
}

// A fault a million lines down is shown at its line without a table of the
// file's lines: what the reading holds stays within what it paid for.
TEST(TomlTreeCost, AFaultFarDownIsPaidForLikeTheRestOfTheReading) {
  auto file = config_file_text(default_daemon_config());
  ASSERT_TRUE(file) << file.error().message();
  const std::string head = *file + "\n[extra]\na = 1\n";
  for (const std::string last : {"[api]\n", "a = 2\n"}) {
    SCOPED_TRACE(last);
    const std::string text = head + std::string(bounds::kConfigFileBytes - head.size() - 64, '\n') + last;
    auto room = std::make_shared<Room>(std::size_t{1} << 30);
    http::ChargeScope scope(room);
    std::string error;
    const std::size_t held = counted([&] {
      auto read = config_from_toml(text);
      if (!read) error = read.error().message();
    }).peak;
    EXPECT_TRUE(error.starts_with("TOML parse error at line ")) << error;
    EXPECT_NE(error.find("duplicate key"), std::string::npos) << error;
    EXPECT_GE(room->most, held);
  }
}

// The keys a write keeps are read from the file with all they take paid for
// first: many tables the daemon does not know, each a kept key of its own,
// with short names and long ones.
TEST(TomlTreeCost, KeptKeysArePaidForAsTheyAreBuilt) {
  auto file = config_file_text(default_daemon_config());
  ASSERT_TRUE(file) << file.error().message();
  const struct {
    const char* name;
    const char* opening;  // what stands before the tables
    std::string (*table)(int);
  } rows[] = {
      {"short names", "", [](int i) { return "[t" + std::to_string(i) + "]\na = 1\n"; }},
      {"long names", "",
       [](int i) { return "[table_with_a_longer_name_" + std::to_string(i) + "]\nkey_of_some_length = 'a value'\n"; }},
      {"empty tables", "", [](int i) { return "[t" + std::to_string(i) + "]\n"; }},
      {"inline tables in one", "[extra]\n", [](int i) { return "k" + std::to_string(i) + " = { a = 1, b = [1, 2] }\n"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = *file + "\n" + row.opening;
    for (int i = 0;; ++i) {
      const std::string more = row.table(i);
      if (text.size() + more.size() > bounds::kConfigFileBytes) break;
      text += more;
    }
    auto room = std::make_shared<Room>(std::size_t{1} << 30);
    http::ChargeScope scope(room);
    bool read = false;
    const std::size_t held = counted([&] {
      auto kept = other_config_keys_of_toml(text);
      read = kept.ok();
      if (!kept) ADD_FAILURE() << kept.error().message();
    }).peak;
    EXPECT_TRUE(read);
    EXPECT_GE(room->most, held);
  }
}

TEST(ConfigFileText, AFileTooLargeIsRefusedBeforeItsTextIsMade) {
  Config config = default_daemon_config();
  config.scanning = default_scanning_config();
  config.scanning->fm.frequencies.assign(1'000'000, 0);
  std::string error;
  const std::size_t biggest = counted([&] {
    auto text = config_file_text(config);
    if (!text) error = text.error().message();
  }).largest;
  EXPECT_EQ(error, "the file would be 7000939 bytes, larger than the limit of 1048576 bytes");
  EXPECT_LT(biggest, std::size_t{64} << 10);
}

}  // namespace
}  // namespace zilvane
