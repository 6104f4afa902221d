// What reading config.toml costs the desktop application: the tree and the
// values made of it are paid for before they are built, and the daemon's
// status reads the bind from a reading it keeps until the file changes.
// Allocations are counted on every thread (the commands run on the
// dispatcher's).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "bounds.hpp"
#include "config/config.hpp"
#include "config_mirror.hpp"
#include "http_transfer.hpp"
#include "local_service_commands.hpp"
#include "support/commands.hpp"
#include "support/replaced_allocation.hpp"
#include "support/room_charge.hpp"
#include "support/stand_in_backend.hpp"
#include "support/test_env.hpp"
#include "toml_text.hpp"

void note_allocation(std::size_t) {}

namespace zilvane::node {
namespace {

using replaced_allocation::Counted;
using replaced_allocation::counted;
using test::call;
using zilvane::test::Room;
using Reply = zilvane::test::StandInBackend::Reply;
using zilvane::test::StandInBackend;

// A configuration the daemon writes, with a table of its own appended.
std::string config_text(const std::string& bind, const std::string& extra) {
  zilvane::Config c = default_daemon_config();
  c.daemon.status_bind = bind;
  auto text = zilvane::config_file_text(c);
  EXPECT_TRUE(text) << text.error().message();
  return *text + "\n[extra]\n" + extra;
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

TEST(ConfigTomlCharge, WhatAReadingBuildsIsPaidForFirst) {
  constexpr std::size_t kText = 128 * 1024;
  const struct {
    const char* name;
    std::string extra;
  } rows[] = {
      {"arrays of empty arrays", "x = [" + repeated("[],", kText) + "]\n"},
      {"arrays 60 deep", "x = [" + repeated(std::string(60, '[') + std::string(60, ']') + ",", kText) + "]\n"},
      {"integers", "x = [" + repeated("0,", kText) + "]\n"},
      {"strings", "x = [" + repeated("'abcdefghijklmnopqrstuvwxyz',", kText) + "]\n"},
      {"inline tables", "x = [" + repeated("{a=1},", kText) + "]\n"},
      {"date-times", "x = [" + repeated("1979-05-27,", kText) + "]\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = config_text("127.0.0.1:8420", row.extra);
    auto room = std::make_shared<Room>(std::size_t{1} << 30);
    http::ChargeScope scope(room);
    bool read = false;
    const Counted c = counted([&] { read = config_from_toml(text).ok(); });
    EXPECT_TRUE(read);
    EXPECT_GE(room->taken, c.peak);
  }
}

// A fault found a million lines down is shown at its line, and whatever
// finding that line takes is paid for with the rest of the reading: no
// table of the file's lines is made.
TEST(ConfigTomlCharge, AFaultFarDownIsPaidForLikeTheRestOfTheReading) {
  const struct {
    const char* name;
    std::string last;
    std::string error;  // the message under the quoted line
  } rows[] = {
      {"a table given again", "[api]\nurl = 'x'\n", "duplicate key `api` in document root"},
      {"a key given again", "a = 2\n", "duplicate key `a` in table `extra`"},
      {"a dotted key into a value", "a.b = 2\n", "dotted key `a` attempted to extend non-table type (integer)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string head = config_text("127.0.0.1:8420", "a = 1\n");
    const std::string text = head + std::string(bounds::kConfigFileBytes - head.size() - 64, '\n') + row.last;
    ASSERT_LE(text.size(), bounds::kConfigFileBytes);
    auto room = std::make_shared<Room>(std::size_t{1} << 30);
    http::ChargeScope scope(room);
    std::string error;
    const Counted c = counted([&] {
      auto read = config_from_toml(text);
      if (!read) error = read.error().message();
    });
    EXPECT_TRUE(error.starts_with("TOML parse error at line ")) << error;
    EXPECT_TRUE(error.ends_with(row.error + "\n")) << error;
    EXPECT_GE(room->most, c.peak);
  }
}

TEST(ConfigTomlCharge, AFileThatWouldTakeTooMuchIsRefusedUnread) {
  const std::string text = config_text("127.0.0.1:8420", "x = [" + repeated("[],", (1 << 20) - 2048) + "]\n");
  ASSERT_LE(text.size(), bounds::kConfigFileBytes);
  std::string error;
  const Counted c = counted([&] {
    auto read = config_from_toml(text);
    if (!read) error = read.error().message();
  });
  EXPECT_EQ(error, "the file would take more than 64 MiB to read");
  EXPECT_LT(c.peak, std::size_t{1} << 20);
}

TEST(ConfigTomlCharge, TheDaemonsStatusReadsTheBindOncePerFile) {
  StandInBackend daemon{StandInBackend::Certificate::none};
  daemon.reply("/status", Reply{200, R"({"running":true})"});
  zilvane::test::TempDir dir;
  const auto path = dir / "config.toml";
  const auto write = [&](const std::string& bind) {
    // Replaced as the programs replace it: a new file in its place.
    std::ofstream(dir / "next.toml") << config_text(bind, "x = [" + repeated("0,", 256 * 1024) + "]\n");
    std::filesystem::rename(dir / "next.toml", path);
  };
  Dispatcher dispatcher;
  PartnerSettings s;
  s.daemon_base_url = daemon.url();
  install_daemon_commands(dispatcher, s, path);
  const std::string args = R"({"port":)" + std::to_string(daemon.port()) + "}";

  write("0.0.0.0:9");
  Outcome first, again;
  const Counted read = counted([&] { first = call(dispatcher, "get_daemon_status", args); });
  const Counted kept = counted([&] { again = call(dispatcher, "get_daemon_status", args); });
  EXPECT_NE(first.value.find("bind_out_of_reach"), std::string::npos) << first.value;
  EXPECT_EQ(again.value, first.value);
  EXPECT_LT(kept.total, read.total / 10) << "the unchanged file was read again";

  write("127.0.0.1:" + std::to_string(daemon.port()));
  const Outcome changed = call(dispatcher, "get_daemon_status", args);
  EXPECT_EQ(changed.value.find("bind_out_of_reach"), std::string::npos) << changed.value;
}

// A file rewritten in place, at the same size, with its modification time
// put back as timestamp-keeping tools put it back, is read again: the
// status then says that the network can read the daemon. So too through a
// link to the file.
TEST(ConfigTomlCharge, AFileRewrittenWithItsTimeSetBackIsReadAgain) {
  StandInBackend daemon{StandInBackend::Certificate::none};
  daemon.reply("/status", Reply{200, R"({"running":true})"});
  const std::string port = std::to_string(daemon.port());
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "through a link" : "the file itself");
    zilvane::test::TempDir dir;
    const auto file = dir / "real.toml";
    const auto path = through_link ? dir / "config.toml" : file;
    if (through_link) std::filesystem::create_symlink(file, path);
    // The same size either way: the shorter address has a longer note.
    const std::string loopback = config_text("127.0.0.1:" + port, "note = ''\n");
    const std::string open = config_text("0.0.0.0:" + port, "note = 'ab'\n");
    ASSERT_EQ(loopback.size(), open.size());
    std::ofstream(file) << loopback;

    Dispatcher dispatcher;
    PartnerSettings s;
    s.daemon_base_url = daemon.url();
    install_daemon_commands(dispatcher, s, path);
    const std::string args = R"({"port":)" + port + "}";
    const Outcome first = call(dispatcher, "get_daemon_status", args);
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value.find("bind_open_to_network"), std::string::npos) << first.value;

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::ofstream(file, std::ios::in | std::ios::out) << open;  // in place: the same inode
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const Outcome rewritten = call(dispatcher, "get_daemon_status", args);
    EXPECT_NE(rewritten.value.find("bind_open_to_network"), std::string::npos) << rewritten.value;
  }
}

}  // namespace
}  // namespace zilvane::node
