#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"
#include "fsutil.hpp"
#include "numfmt.hpp"
#include "support/test_env.hpp"
#include "timefmt.hpp"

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

TEST(FsUtil, ReplaceKeepsModeAndCreatesPrivateFiles) {
  test::TempDir dir;
  const auto p = dir / "config.toml";
  ASSERT_TRUE(fsutil::replace_file(p, "a = 1\n").ok());
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(fsutil::replace_file(p, "a = 2\n").ok());
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  EXPECT_EQ(test::read_file(p), "a = 2\n");
  // No temporary sibling is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // A symlinked target is replaced where it points; the link stays.
  const auto link = dir / "link.toml";
  std::filesystem::create_symlink(p, link);
  ASSERT_TRUE(fsutil::replace_file(link, "a = 3\n").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(test::read_file(p), "a = 3\n");
}

TEST(FsUtil, ReplaceKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only an administrator can keep another user's file theirs";
  test::TempDir dir;
  const auto p = dir / "config.toml";
  test::write_file(p, "a = 1\n");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(fsutil::replace_file(p, "a = 2\n").ok());
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(test::read_file(p), "a = 2\n");
}

TEST(FsUtil, ReplaceUnderRegularFileFailsWithOsText) {
  test::TempDir dir;
  test::write_file(dir / "plain", "x");
  auto r = fsutil::replace_file(dir / "plain" / "config.toml", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zilvane
