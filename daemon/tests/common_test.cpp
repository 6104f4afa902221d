#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "error.hpp"
#include "fsutil.hpp"
#include "logging.hpp"
#include "numfmt.hpp"
#include "runtime/process_exit.hpp"
#include "support/log_lines.hpp"
#include "support/test_env.hpp"
#include "timefmt.hpp"
#include "toml_text.hpp"

namespace zilvane {
namespace {

TEST(Error, ChainFormsOuterAndFullText) {
  Error e = Error("Permission denied (os error 13)").context("Failed to write config");
  EXPECT_EQ(e.message(), "Failed to write config");
  EXPECT_EQ(e.full(), "Failed to write config: Permission denied (os error 13)");
  Error h = Error::http(401, "Unauthorized").context("Heartbeat failed");
  ASSERT_NE(h.http_status(), nullptr);
  EXPECT_EQ(h.http_status()->status, 401);
  EXPECT_EQ(h.full(), "Heartbeat failed: HTTP 401: Unauthorized");
}

TEST(NumFmt, FloatForms) {
  struct Case { double v; const char* plain; const char* point; const char* json; };
  const Case cases[] = {
      {91.5, "91.5", "91.5", "91.5"},
      {100.0, "100", "100.0", "100.0"},
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {-30.0, "-30", "-30.0", "-30.0"},
      {52.52, "52.52", "52.52", "52.52"},
      {static_cast<double>(-30.1f), "-30.100000381469727", "-30.100000381469727", "-30.100000381469727"},
      {1e20, "100000000000000000000", "100000000000000000000.0", "1e20"},
      {1e-7, "0.0000001", "0.0000001", "1e-7"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {123456789012.5, "123456789012.5", "123456789012.5", "123456789012.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numfmt::plain(c.v), c.plain) << c.v;
    EXPECT_EQ(numfmt::plain_point(c.v), c.point) << c.v;
    EXPECT_EQ(numfmt::json(c.v), c.json) << c.v;
  }
  EXPECT_EQ(numfmt::json(std::nan("")), "null");
  EXPECT_EQ(numfmt::json(INFINITY), "null");
  EXPECT_EQ(numfmt::plain_point(-INFINITY), "-inf");
  EXPECT_EQ(numfmt::plain_point(std::nan("")), "nan");
  EXPECT_EQ(numfmt::json_f32(0.9f), "0.9");
  EXPECT_EQ(numfmt::json_f32(999.9f), "999.9");
  EXPECT_EQ(numfmt::json_f32(1.0f), "1.0");
  EXPECT_EQ(numfmt::json_f32_widened(0.9f), "0.8999999761581421");
}

TEST(TimeFmt, Rfc3339FractionsAndOffsets) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1700000000) + nanoseconds(123456789));
  EXPECT_EQ(timefmt::rfc3339(t, 0), "2023-11-14T22:13:20Z");
  EXPECT_EQ(timefmt::rfc3339(t, 3), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(timefmt::rfc3339(t, 6, timefmt::Offset::PlusZero), "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ(timefmt::rfc3339(t, 9), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(timefmt::rfc3339_auto(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(timefmt::rfc3339_auto(system_clock::time_point(milliseconds(1500))), "1970-01-01T00:00:01.500Z");
}

TEST(Logging, OutsideTextIsEscapedCutAndMasked) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "Bearer token refused", "Bearer token refused"},
      {"line feed cannot start a forged line", "rtk2go\n2025-01-01T00:00:00Z  INFO forged",
       "rtk2go\\n2025-01-01T00:00:00Z  INFO forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"NUL and terminal escapes", std::string("x\0y\x1b[31mred\x7f", 12), "x\\x00y\\x1b[31mred\\x7f"},
      {"C1 control in UTF-8", "a\xc2\x9b" "2J", "a\\u009b2J"},
      {"bytes outside UTF-8", "\xff\xc3(", "\\xff\\xc3("},
      {"UTF-8 text stays", "Café — 北京 🛰", "Café — 北京 🛰"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::clean_value(c.value), c.written) << c.name;

  // A long value is cut at a character boundary, and the cut says so.
  const std::string body = "é" + std::string(1 << 20, 'x');
  const std::string cut = log::clean_value(body);
  EXPECT_LE(cut.size(), log::kMaxValueBytes + 32);
  EXPECT_TRUE(cut.starts_with("éxxx"));
  EXPECT_TRUE(cut.ends_with("…[+" + std::to_string(body.size() - log::kMaxValueBytes) + " bytes]")) << cut;

  // A message keeps its own line breaks (some are several lines long); its
  // other control characters are escaped as in values.
  EXPECT_EQ(log::with_fields("Permission denied.\n  Join the group\x1b[2J", {{"port", "a\nb"}}),
            "Permission denied.\n  Join the group\\x1b[2J port=a\\nb");

  // Secrets are masked wherever they appear, message included; a slot
  // holds one value at a time; a very short one is left alone.
  log::set_secret("api_key", "sk-live-5f2a9c");
  log::set_secret("caster_password", "hunter22");
  EXPECT_EQ(log::with_fields("Key sk-live-5f2a9c refused", {{"error", "HTTP 401: bad key sk-live-5f2a9c, pw hunter22"}}),
            "Key *** refused error=HTTP 401: bad key ***, pw ***");
  log::set_secret("api_key", "sk-live-77");
  EXPECT_EQ(log::clean_value("sk-live-5f2a9c sk-live-77"), "sk-live-5f2a9c ***");
  log::set_secret("caster_password", "pw");
  EXPECT_EQ(log::clean_value("pw hunter22"), "pw hunter22");
  log::set_secret("api_key", "");
  log::set_secret("caster_password", "");
  EXPECT_EQ(log::clean_value("sk-live-77"), "sk-live-77");
}

// However often callers cause a line, a few of its kind are written, the
// first among them, and then the count of those left out; the daemon's own
// lines are all written.
TEST(Logging, CallerCausedLinesAreAFewOfEachKindAndACount) {
  using namespace std::chrono_literals;
  test::LogLines lines;
  auto& lg = log::get("zilvane_daemon::status_server");
  const auto limit_before = log::set_caller_line_limit({3, 1h});
  const std::string left_out = "warning zilvane_daemon::status_server: Lines that callers caused were left out ";
  {
    log::CallerCaused caused;
    for (int i = 0; i < 1000; ++i) {
      log::warn(lg, "Listing failed", {{"call", i}});
      if (i % 100 == 0) log::warn(lg, "Other kind", {{"call", i}});
      // Meanwhile another thread, outside any scope, writes all its lines.
      if (i == 500) {
        std::thread([&] {
          for (int j = 0; j < 10; ++j) log::warn(lg, "The daemon's own", {{"line", j}});
        }).join();
      }
    }
    // Within, what the owner causes is written whole.
    {
      log::CallerCaused owner(false);
      for (int i = 0; i < 10; ++i) log::info(lg, "The owner's change", {{"call", i}});
    }
    // The owner's reads are limited apart: the flood above left its quota
    // whole, and a scope within that does not say whose it is stays the
    // owner's.
    {
      log::CallerCaused owner(true, log::Callers::owner);
      for (int i = 0; i < 2; ++i) log::warn(lg, "Listing failed", {{"owner's", i}});
      log::CallerCaused inner;
      for (int i = 2; i < 6; ++i) log::warn(lg, "Listing failed", {{"owner's", i}});
    }
    log::warn(lg, "Other kind", {{"call", "after the owner's"}});
    // A line its level filter drops counts for nothing.
    for (int i = 0; i < 10; ++i) log::debug(lg, "Listing failed");
  }
  for (int i = 0; i < 10; ++i) log::warn(lg, "Listing failed", {{"own", i}});

  EXPECT_EQ(lines.count("Listing failed call="), 3u);
  EXPECT_EQ(lines.count("Listing failed call=0"), 1u);
  EXPECT_EQ(lines.count("Other kind call="), 3u);
  EXPECT_EQ(lines.count("Listing failed own="), 10u);
  EXPECT_EQ(lines.count("The daemon's own line="), 10u);
  EXPECT_EQ(lines.count("The owner's change call="), 10u);
  EXPECT_EQ(lines.count("Lines that callers caused were left out"), 0u);
  // The counts are written at the latest when the logs are flushed, once.
  log::flush_all();
  log::flush_all();
  EXPECT_EQ(lines.count(left_out + "count=997 like=Listing failed"), 1u);
  EXPECT_EQ(lines.count(left_out + "count=8 like=Other kind"), 1u);
  EXPECT_EQ(lines.count("Listing failed owner's="), 3u);
  EXPECT_EQ(lines.count(left_out + "count=3 like=Listing failed callers=owner"), 1u);
  EXPECT_EQ(lines.count("Lines that callers caused were left out"), 3u);

  // Once a kind's interval is over, the next line of any sort brings its
  // count, before it; then the kind starts afresh.
  log::set_caller_line_limit({2, 200ms});
  {
    log::CallerCaused caused;
    for (int i = 0; i < 5; ++i) log::warn(lg, "Timed", {{"call", i}});
  }
  std::this_thread::sleep_for(300ms);
  log::info(lg, "Later");
  const auto written = lines.lines();
  const auto at = [&](const std::string& needle) {
    return std::find_if(written.begin(), written.end(), [&](const auto& l) { return l.find(needle) != l.npos; });
  };
  ASSERT_NE(at("count=3 like=Timed"), written.end());
  EXPECT_LT(at("count=3 like=Timed"), at("Later"));
  {
    log::CallerCaused caused;
    log::warn(lg, "Timed", {{"call", "again"}});
  }
  EXPECT_EQ(lines.count("Timed call=again"), 1u);

  // Kinds are remembered only so far: a flood of ever new messages still
  // writes a bounded number of lines, and the rest are counted together.
  log::set_caller_line_limit({1, 1h});
  {
    log::CallerCaused caused;
    for (std::size_t i = 0; i < 4 * log::kCallerLineKinds; ++i) log::warn(lg, "New kind " + std::to_string(i));
  }
  EXPECT_EQ(lines.count("New kind "), log::kCallerLineKinds + 1);
  log::flush_all();
  EXPECT_EQ(lines.count(left_out + "count=" + std::to_string(3 * log::kCallerLineKinds - 1) +
                        " like=(lines of other kinds)"),
            1u);
  log::set_caller_line_limit(limit_before);
}

// A process that ends itself (a bind it can never serve from) says why in its
// last line: the other threads, still starting up, must not write after it,
// nor may the counts of caller-caused lines left out come after it; and the
// reason is written even from a thread whose lines callers cause.
TEST(Logging, AProcessEndingItselfWritesItsReasonLast) {
  struct Case {
    const char* name;
    bool counts_pending;  // caller-caused lines were left out before
    bool said_for_a_caller;  // the reason is said within a caller-caused scope, its kind at its limit
  };
  const Case cases[] = {
      {"other threads still writing", false, false},
      {"counts of left-out lines pending", true, false},
      {"said while serving a caller", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      auto& lg = log::get("zilvane_daemon");
      log::set_caller_line_limit({1, std::chrono::hours(1)});
      if (c.counts_pending) {
        log::CallerCaused caused;
        for (int i = 0; i < 3; ++i) log::warn(lg, "The reason");
      }
      std::atomic<bool> chatting{false};
      std::thread([&] {
        for (;;) {
          log::info(lg, "Still starting");
          chatting = true;
        }
      }).detach();
      while (!chatting) std::this_thread::yield();
      std::optional<log::CallerCaused> caused;
      if (c.said_for_a_caller) caused.emplace();
      exit_process(7, [&] {
        log::error(lg, "The reason", {{"code", 7}});
        // The other thread has time to write after the reason, if it may.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
    }
    ::close(out[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string last = text.substr(text.rfind('\n') + 1);
    EXPECT_NE(last.find("The reason code=7"), std::string::npos) << last;
    EXPECT_NE(text.find("Still starting"), std::string::npos);
    EXPECT_EQ(text.find("Lines that callers caused were left out") != std::string::npos, c.counts_pending);
  }
}

int entries_in(const std::filesystem::path& dir) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Runs `fn` in a child process as the unprivileged user `uid` when this
// process is root (as itself otherwise); the child's exit code is fn's.
int run_as(uid_t uid, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(99);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(FsUtil, ReplaceWritesOwnerOnlyFilesAndLeavesNothingBehind) {
  test::TempDir dir;
  const auto p = dir / "config.toml";
  struct stat st{};
  // New and replaced files alike are owner-only: they hold keys.
  for (mode_t before : {0000, 0644, 0640, 0666}) {
    if (before != 0000) ::chmod(p.c_str(), before);
    ASSERT_TRUE(fsutil::replace_file(p, "a = " + std::to_string(before) + "\n").ok());
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600) << std::oct << before;
    EXPECT_EQ(test::read_file(p), "a = " + std::to_string(before) + "\n");
  }
  EXPECT_EQ(entries_in(dir.path()), 1);  // no temporary sibling
  // A symlinked target is replaced where it points; the link stays.
  const auto link = dir / "link.toml";
  std::filesystem::create_symlink(p, link);
  ASSERT_TRUE(fsutil::replace_file(link, "a = 3\n").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(test::read_file(p), "a = 3\n");
}

TEST(FsUtil, ReplaceKeepsTheOwnerOfAFileThatRootRewrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  test::TempDir dir;
  const auto p = dir / "config.toml";
  test::write_file(p, "a = 1\n");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_TRUE(fsutil::replace_file(p, "a = 2\n").ok());
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(test::read_file(p), "a = 2\n");
}

TEST(FsUtil, ReplaceRefusesWhatWritingInPlaceWouldRefuse) {
  // The unprivileged writer is "nobody" when the tests run as root.
  const uid_t writer = ::geteuid() == 0 ? 65534 : ::geteuid();
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the folder itself is writable
  struct Case {
    const char* name;
    mode_t mode;
    bool owned_by_writer;
  };
  const Case cases[] = {
      {"read-only file of the writer", 0444, true},
      {"another user's file", 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.owned_by_writer && writer == ::geteuid()) continue;  // no other user to own it
    const auto p = dir / (std::string(c.name) + ".toml");
    test::write_file(p, "kept = true\n");
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    if (c.owned_by_writer) {
      ASSERT_EQ(::chown(p.c_str(), writer, writer), 0);
    }
    const int code = run_as(writer, [&] {
      auto r = fsutil::replace_file(p, "kept = false\n");
      if (r.ok()) return 1;
      return r.error().message() == "Permission denied (os error 13)" ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_file(p), "kept = true\n");
  }
  EXPECT_EQ(entries_in(dir.path()), writer == ::geteuid() ? 1 : 2);
}

TEST(FsUtil, StaleTemporariesOfDeadWritersAreRemoved) {
  test::TempDir dir;
  const auto p = dir / "config.toml";
  test::write_file(p, "a = 1\n");
  // A pid that has ended: a child that exited and was reaped.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string hex = "00c0ffee00c0ffee";
  const std::string stale = ".config.toml." + std::to_string(dead) + "." + hex + ".part";
  const std::string live = ".config.toml." + std::to_string(::getppid()) + "." + hex + ".part";
  const std::string own = ".config.toml." + std::to_string(::getpid()) + "." + hex + ".part";
  const std::string other_file = ".identity.json." + std::to_string(dead) + "." + hex + ".part";
  const std::string not_ours = ".config.toml." + std::to_string(dead) + ".bak";
  for (const auto& n : {stale, live, own, other_file, not_ours}) test::write_file(dir / n, "api_key = \"k\"\n");
  fsutil::remove_stale_temporaries(p);
  EXPECT_FALSE(std::filesystem::exists(dir / stale));
  for (const auto& n : {live, own, other_file, not_ours}) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
  EXPECT_TRUE(std::filesystem::exists(p));
}

TEST(FsUtil, ReplaceUnderRegularFileFailsWithOsText) {
  test::TempDir dir;
  test::write_file(dir / "plain", "x");
  auto r = fsutil::replace_file(dir / "plain" / "config.toml", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

TEST(FsUtil, ConfigFilesAreReadOnlyWhenRegularAndSmall) {
  test::TempDir dir;
  test::write_file(dir / "config.toml", "a = 1\n");
  test::write_file(dir / "at_limit.toml", std::string(bounds::kConfigFileBytes, '#'));
  test::write_file(dir / "over_limit.toml", std::string(bounds::kConfigFileBytes + 1, '#'));
  // Nobody ever writes into this FIFO: a plain read would wait for good.
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  // /dev/zero never ends: a plain read would grow without bound.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.toml");
  std::filesystem::create_directory(dir / "folder.toml");
  const struct {
    const char* name;
    std::string content;  // what is read, or the error
    bool ok;
  } cases[] = {
      {"config.toml", "a = 1\n", true},
      {"at_limit.toml", std::string(bounds::kConfigFileBytes, '#'), true},
      {"over_limit.toml", "larger than the limit of 1048576 bytes", false},
      {"fifo.toml", "not a regular file (a FIFO)", false},
      {"zero.toml", "not a regular file (a character device)", false},
      {"folder.toml", "Is a directory (os error 21)", false},
      {"missing.toml", "No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto r = fsutil::read_config_file(dir / c.name);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.content);
  }
  // The limit is the caller's to set.
  EXPECT_EQ(fsutil::read_config_file(dir / "config.toml", 6).value(), "a = 1\n");
  EXPECT_EQ(fsutil::read_config_file(dir / "config.toml", 5).error().message(), "larger than the limit of 5 bytes");
}

TEST(TomlText, NestingIsMeasuredBeforeParsing) {
  using At = std::pair<std::uint32_t, std::uint32_t>;  // line, column
  struct Case {
    const char* name;
    std::string text;
    std::optional<At> fault;
  };
  // With a limit of three levels.
  const Case cases[] = {
      {"dotted key at the limit", "a.b.c = 1\n", std::nullopt},
      {"dotted key past it", "a.b.c.d = 1\n", At{1, 7}},
      {"header and key at the limit", "[a.b]\nc = 1\n", std::nullopt},
      {"header and dotted key past it", "[a.b]\nc.d = 1\n", At{2, 3}},
      {"header past it", "[a.b.c.d]\n", At{1, 8}},
      {"array of tables is one level more", "[[a.b.c]]\n", At{1, 1}},
      {"arrays at the limit", "x = [[[1]]]\n", std::nullopt},
      {"arrays past it", "x = [[[[1]]]]\n", At{1, 8}},
      {"inline tables past it", "x = {a = {b = {c = 1}}}\n", At{1, 16}},
      {"mixed forms at the limit", "x = [{a = [1]}]\n", std::nullopt},
      {"mixed forms past it", "x = [{a = [[1]]}]\n", At{1, 12}},
      {"dotted key inside an inline table", "x = {a = 1, c.d.e = 1}\n", At{1, 17}},
      {"closed brackets give their levels back", "x = [[[1]]]\ny = [[[1]]]\nz = {a = {b = 1}}\n", std::nullopt},
      {"an array over several lines", "x = [\n  [\n    [\n      [1]\n    ]\n  ]\n]\n", At{4, 7}},
      {"quoted key parts", "\"a.b.c.d\" = 1\n'a'.'b'.\"c\".d = 1\n", At{2, 13}},
      {"blanks around the dots", "a . b . c . d = 1\n", At{1, 13}},
      {"columns count characters", "\"\u00e4\".b.c.d = 1\n", At{1, 9}},
      {"a header after a byte-order mark", "\xEF\xBB\xBF[a.b.c.d]\n", At{1, 9}},
      {"brackets in strings and comments", "s = \"[[[[{{{{a.b.c.d\"\nt = '[[[['  # [[[[\n# [a.b.c.d]\n",
       std::nullopt},
      {"a header inside multi-line strings", "s = \"\"\"\n[a.b.c.d]\n\"\"\"\nt = '''\n[a.b.c.d]\n'''\n",
       std::nullopt},
      {"a closing bracket in a string closes nothing", "x = [\"]\", [[[1]]]]\n", At{1, 13}},
      {"numbers and dates have dots but no levels", "x = [1.5, 1979-05-27T07:32:00.5Z, 1979-05-27 07:32:00]\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = toml_text::nesting_fault(c.text, 3);
    ASSERT_EQ(f.has_value(), c.fault.has_value()) << c.text;
    if (!f) continue;
    EXPECT_EQ(At(f->line, f->column), *c.fault);
    EXPECT_EQ(f->problem, "tables and arrays nested deeper than 3 levels");
  }

  // The real limit, and files nested as deep as would overflow the
  // parser's stack, found at once.
  const auto deep = [](std::size_t n, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  EXPECT_FALSE(toml_text::nesting_fault("a" + deep(127, ".a", "", "") + " = 1\n"));
  EXPECT_TRUE(toml_text::nesting_fault("a" + deep(128, ".a", "", "") + " = 1\n"));
  EXPECT_FALSE(toml_text::nesting_fault("x = " + deep(128, "[", "", "]")));
  EXPECT_TRUE(toml_text::nesting_fault("x = " + deep(129, "[", "", "]")));
  for (const std::string& text :
       {"a" + deep(40000, ".a", "", "") + " = 1\n", "[" + deep(40000, "a.", "a", "") + "]\n",
        "x = " + deep(40000, "[", "", "]"), "x = " + deep(40000, "{a=", "1", "}"),
        "x = " + deep(40000, "[{a=", "1", "}]")}) {
    const auto f = toml_text::nesting_fault(text);
    ASSERT_TRUE(f) << text.substr(0, 40);
    EXPECT_EQ(f->line, 1u);
    EXPECT_LT(f->column, 1000u);  // where the limit is passed, not at the end
  }
}

// A file with a comment is not written whole: a `#` inside a string is no
// comment, one after the string is.
TEST(TomlText, CommentsAreFoundOutsideStringsOnly) {
  const struct {
    const char* text;
    bool comment;
  } cases[] = {
      {"a = 1\n", false},
      {"# top\na = 1\n", true},
      {"a = 1 # after\n", true},
      {"a = \"x#y\"\n", false},
      {"a = 'x#y'\n", false},
      {R"(a = "x\"#")", false},
      {R"(a = "x\\" # c)", true},
      {"a = \"\"\"\n#\n\"\"\"\n", false},
      {"a = '''\n# \"\n'''\n", false},
      {"a = \"\"\"x\"\"\"\"\" # c\n", true},
      {"a = \"open\n# next line\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_text::has_comment(c.text), c.comment) << c.text;
}

}  // namespace
}  // namespace zilvane
