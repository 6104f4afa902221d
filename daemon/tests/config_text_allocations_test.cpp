// What reading and writing config.toml allocates: toml++'s tree is paid for
// before it is built, at least what it takes, and a file too large is
// refused before its text is made. Live bytes are counted on the test's
// own thread.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <toml++/toml.h>

#include "bounds.hpp"
#include "config.hpp"
#include "http_transfer.hpp"
#include "toml_text.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t live = 0;
thread_local std::size_t peak = 0;
thread_local std::size_t largest = 0;

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    live += malloc_usable_size(p);
    peak = std::max(peak, live);
    largest = std::max(largest, n);
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  if (counting) live -= std::min(live, malloc_usable_size(p));
  std::free(p);
}

// Counts what `fn` allocates: the most it held at once (usable block sizes)
// and its largest single allocation.
template <class F>
std::pair<std::size_t, std::size_t> counted(F&& fn) {
  live = peak = largest = 0;
  counting = true;
  fn();
  counting = false;
  return {peak, largest};
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace zilvane {
namespace {

// A charge that grants up to `room` bytes.
struct Room : http::MemoryCharge {
  explicit Room(std::size_t room) : room(room) {}
  bool take(std::size_t bytes) override {
    if (bytes > room - taken) return false;
    taken += bytes;
    return true;
  }
  void give_back(std::size_t bytes) override { taken -= std::min(bytes, taken); }
  std::size_t room;
  std::size_t taken = 0;
};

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
    const auto [held, _] = counted([&] { (void)toml::parse(row.text); });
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
    const auto [held, _] = counted([&] { (void)toml::parse(*text); });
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
    const auto [held, _] = counted([&] {
      auto read = config_from_toml(*row.text);
      if (!read) error = read.error().message();
    });
    EXPECT_EQ(error, row.error);
    EXPECT_LT(held, std::size_t{1} << 20) << "built before it was refused";
  }
  // Within room, what it reads is charged: the tree and the record.
  auto room = std::make_shared<Room>(std::size_t{1} << 30);
  http::ChargeScope scope(room);
  const auto [held, _] = counted([&] { (void)config_from_toml(small); });
  EXPECT_GE(room->taken, held);
}

TEST(ConfigFileText, AFileTooLargeIsRefusedBeforeItsTextIsMade) {
  Config config = default_daemon_config();
  config.scanning = default_scanning_config();
  config.scanning->fm.frequencies.assign(1'000'000, 0);
  std::string error;
  const auto [_, biggest] = counted([&] {
    auto text = config_file_text(config);
    if (!text) error = text.error().message();
  });
  EXPECT_EQ(error, "the file would be 7000939 bytes, larger than the limit of 1048576 bytes");
  EXPECT_LT(biggest, std::size_t{64} << 10);
}

}  // namespace
}  // namespace zilvane
