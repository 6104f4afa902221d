// What the JSON reader allocates while it reads: a value it skips builds
// nothing, and a key is paid for before it is built, however long.
// Allocations are counted on the test's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "bounds.hpp"
#include "http_transfer.hpp"
#include "json_reader.hpp"
#include "support/replaced_allocation.hpp"
#include "support/room_charge.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t largest = 0;

}  // namespace

void note_allocation(std::size_t n) {
  if (counting) largest = std::max(largest, n);
}

namespace zilvane {
namespace {

using test::Room;

struct Named {
  std::string name;
};

const json::Record<Named>& json_record(json::Tag<Named>) {
  static const json::Record<Named> r{"Named", {json::required<&Named::name>("name")}};
  return r;
}

// The largest single allocation while `text` is read as a T within a
// charge of `room` bytes, and the read's error message (empty when it read).
template <class T>
std::pair<std::size_t, std::string> read_counted(const std::string& text, std::size_t room) {
  http::ChargeScope scope(std::make_shared<Room>(room));
  largest = 0;
  counting = true;
  auto read = json::parse(text, [](json::Reader& r) {
    T v{};
    json::read_value(r, v);
    return true;
  });
  counting = false;
  return {largest, read ? std::string() : read.error().message};
}

TEST(JsonReaderAllocations, SkippedValuesBuildNothingAndAKeyIsPaidForBeforeItIsBuilt) {
  const std::string long_text(4 << 20, 'a');
  constexpr std::size_t kSmall = 64 * 1024;
  constexpr std::size_t kRoom = 1 << 20;
  const struct {
    const char* name;
    std::pair<std::size_t, std::string> (*read)(const std::string&, std::size_t);
    std::string text;
    const char* error;  // empty when it reads
  } rows[] = {
      {"a long string skipped", read_counted<Named>, R"({"other":")" + long_text + R"(","name":"n"})", ""},
      {"a long escaped string skipped", read_counted<Named>,
       R"({"other":")" + std::string(1 << 20, 'a') + R"(\u00e9\n","name":"n"})", ""},
      {"a long key skipped within a skipped value", read_counted<Named>,
       R"({"other":{")" + long_text + R"(":1},"name":"n"})", ""},
      {"a long key not among the fields", read_counted<Named>, R"({")" + long_text + R"(":1,"name":"n"})",
       "no room for the values read among the replies in flight"},
      {"a long key of a map", read_counted<std::map<std::string, int>>, R"({")" + long_text + R"(":1})",
       "no room for the values read among the replies in flight"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [biggest, error] = row.read(row.text, kRoom);
    EXPECT_LT(biggest, kSmall);
    EXPECT_EQ(error, row.error);
  }
  // A skipped string is checked all the same.
  const auto [_, bad] = read_counted<Named>(R"({"other":"a)" "\xff" R"(b","name":"n"})", kRoom);
  EXPECT_EQ(bad, "invalid unicode code point");
}

}  // namespace
}  // namespace zilvane
