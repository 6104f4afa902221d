// read_config, write_config, update_config and save_setup_config: the file on disk, a
// stand-in for the daemon's local interface, and the real daemon.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.hpp"
#include "config/config.hpp"
#include "config_mirror.hpp"
#include "daemon_endpoint.hpp"
#include "json_write.hpp"
#include "support/daemon_process.hpp"
#include "support/foreign_listener.hpp"
#include "support/local_http.hpp"
#include "support/stand_in_backend.hpp"
#include "support/stand_ins.hpp"
#include "support/test_env.hpp"

namespace {
// Where the commands find the daemon in these tests: a port of the test's
// own, never the real 127.0.0.1:8420 another program may hold.
std::mutex g_daemon_mutex;
std::string g_daemon_base = "http://127.0.0.1:9";
void point_at_daemon(const std::string& base) {
  std::lock_guard lock(g_daemon_mutex);
  g_daemon_base = base;
}
}  // namespace

std::string zilvane::node::daemon_base_url() {
  std::lock_guard lock(g_daemon_mutex);
  return g_daemon_base;
}

namespace zilvane::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zilvane::test::StandInBackend;
using zilvane::test::TempDir;
using Json = nlohmann::json;

std::string q(const std::string& s) { return json_string(s); }

std::string read_args(const fs::path& p) { return "{\"path\":" + q(p.string()) + "}"; }
std::string write_args(const fs::path& p, const std::string& config_json) {
  return "{\"path\":" + q(p.string()) + ",\"config\":" + config_json + "}";
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A configuration as the front end holds it, with the daemon's own
// sections that the mirror only carries.
std::string sample_config(const std::string& label) {
  return R"({"api":{"url":"https://api.example","key":"zv_k"},)"
         R"("node":{"id":"n-1","hardware_type":"tier1_rtlsdr","label":)" +
         q(label) +
         R"(,"location":{"latitude":52.5,"longitude":13.25,"altitude_m":34.0}},)"
         R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"127.0.0.1:8420"},)"
         R"("sdr":{"device_index":0,"sample_rate":2048000,"center_frequency":100000000,"gain":40,"max_tuner_mhz":1766,"dbm_offset":-30.0},)"
         R"("region":"DE","scanning":{"mode":"both","interval_seconds":30},)"
         R"("ntrip":{"caster_url":"caster.example","port":2101,"mountpoint":"M"}})";
}

class ConfigFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  CommandRunner run;
};

TEST_F(ConfigFileTest, NoFileReadsAsTheDefaultsAndCreatesNothing) {
  const std::string defaults = config_to_json(default_config());
  for (const fs::path& p : {dir / "config.toml", dir / "a" / "b" / "config.toml"}) {
    SCOPED_TRACE(p);
    const Outcome out = run("read_config", read_args(p));
    EXPECT_TRUE(out.ok) << out.value;
    EXPECT_EQ(out.value, defaults);
  }
  EXPECT_TRUE(entries(dir.path()).empty());
  const Json d = Json::parse(defaults);
  EXPECT_EQ(d["node"]["label"], "My Node");
  EXPECT_EQ(d["sdr"]["sample_rate"], 2048000);
  EXPECT_EQ(d["sdr"]["gain"], 40);
}

TEST_F(ConfigFileTest, WriteThenReadKeepsWhatTheMirrorDoesNotModel) {
  const fs::path p = dir / "deep" / "er" / "config.toml";
  ASSERT_TRUE(run("write_config", write_args(p, sample_config("Roof"))).ok);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // It holds the API key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(p.parent_path()), std::vector<std::string>{"config.toml"});

  const Outcome back = run("read_config", read_args(p));
  ASSERT_TRUE(back.ok) << back.value;
  const Json j = Json::parse(back.value);
  EXPECT_EQ(j["node"]["label"], "Roof");
  EXPECT_EQ(j["region"], "DE");
  EXPECT_EQ(j["ntrip"]["mountpoint"], "M");
  EXPECT_EQ(j["sdr"]["dbm_offset"], -30.0);
  // Written again unchanged: the same file.
  const std::string first = zilvane::test::read_file(p);
  ASSERT_TRUE(run("write_config", write_args(p, back.value)).ok);
  EXPECT_EQ(zilvane::test::read_file(p), first);

  // A null region leaves the key out of the file.
  Json no_region = j;
  no_region["region"] = nullptr;
  ASSERT_TRUE(run("write_config", write_args(p, no_region.dump())).ok);
  EXPECT_EQ(zilvane::test::read_file(p).find("region"), std::string::npos);
  EXPECT_FALSE(Json::parse(run("read_config", read_args(p)).value).contains("region"));
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(ConfigFileTest, FilesThatCannotBeRead) {
  fs::create_directory(dir / "folder");
  zilvane::test::write_file(dir / "empty.toml", "");
  zilvane::test::write_file(dir / "latin1.toml", "[api]\nurl = \"caf\xE9\"\n");
  zilvane::test::write_file(dir / "broken.toml", "[api\n");
  // Nested this deep, the parser would overflow the stack; a FIFO would
  // block the command for good and /dev/zero would fill the memory.
  zilvane::test::write_file(dir / "dotted.toml", "a" + repeated(".a", 40000) + " = 1\n");
  zilvane::test::write_file(dir / "arrays.toml", "x = " + repeated("[", 40000) + repeated("]", 40000) + "\n");
  zilvane::test::write_file(dir / "tables.toml", "x = " + repeated("{a=", 40000) + "1" + repeated("}", 40000) + "\n");
  zilvane::test::write_file(dir / "large.toml", "# " + std::string(1024 * 1024, 'x') + "\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.toml");
  const std::string too_deep = "tables and arrays nested deeper than 128 levels";
  const struct {
    fs::path path;
    std::string error_start;
    std::string error_has;
  } cases[] = {
      {dir / "folder", "Is a directory (os error 21)", ""},
      {dir / "empty.toml", "", "missing field `api`"},  // the mirror's own words for a missing section
      {dir / "latin1.toml", "stream did not contain valid UTF-8", ""},
      {dir / "broken.toml", "TOML parse error at line 1", ""},
      {dir / "dotted.toml", "TOML parse error at line 1, column 257", too_deep},
      {dir / "arrays.toml", "TOML parse error at line 1, column 133", too_deep},
      {dir / "tables.toml", "TOML parse error at line 1, column 387", too_deep},
      {dir / "large.toml", "larger than the limit of 1048576 bytes", ""},
      {dir / "fifo.toml", "not a regular file (a FIFO)", ""},
      {dir / "zero.toml", "not a regular file (a character device)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome out = run("read_config", read_args(c.path));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value.rfind(c.error_start, 0), 0u) << out.value.substr(0, 300);
    EXPECT_NE(out.value.find(c.error_has), std::string::npos) << out.value.substr(0, 300);

    // The console runner gives the same error and ends normally.
    const std::string cmd = std::string(ZILVANE_NODE_CMD_BIN) + " read_config '" + read_args(c.path) + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(output, out.value + "\n");
  }
  EXPECT_EQ(zilvane::test::read_file(dir / "broken.toml"), "[api\n");
}

TEST_F(ConfigFileTest, ScopedToAFolderTheCommandsReachNothingElse) {
  const fs::path cfg = dir / "cfg";
  CommandRunner scoped(ConfigScope{cfg});
  const fs::path bashrc = dir / ".bashrc";
  const fs::path credentials = dir / ".git-credentials";
  zilvane::test::write_file(bashrc, "alias ll='ls -l'\n");
  zilvane::test::write_file(credentials, "https://owner:ghp_s3cr3tT0ken@example.com\n");

  // Outside the folder: refused, the file untouched and nothing of it shown.
  const std::string outside = "Path refused: it is outside the application's configuration folder " +
                              fs::weakly_canonical(cfg).string();
  const Outcome written = scoped("write_config", write_args(bashrc, sample_config("$(touch pwned)")));
  EXPECT_EQ(written.value, outside);
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(zilvane::test::read_file(bashrc), "alias ll='ls -l'\n");
  const Outcome read = scoped("read_config", read_args(credentials));
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.value, outside);
  EXPECT_FALSE(fs::exists(cfg));

  // Inside it, both work as before.
  ASSERT_TRUE(scoped("write_config", write_args(cfg / "config.toml", sample_config("Roof"))).ok);
  const Outcome back = scoped("read_config", read_args(cfg / "config.toml"));
  ASSERT_TRUE(back.ok) << back.value;
  EXPECT_EQ(Json::parse(back.value)["node"]["label"], "Roof");

  // Unscoped (the owner's console runner) any path goes, but a NUL is
  // refused rather than cutting the path short.
  const fs::path with_nul = (dir / "config.toml").string() + std::string(1, '\0') + ".bak";
  EXPECT_EQ(run("read_config", read_args(with_nul)).value, "Path refused: it contains a NUL character");
  EXPECT_EQ(run("write_config", write_args(with_nul, sample_config("x"))).value,
            "Path refused: it contains a NUL character");
  EXPECT_TRUE(entries(dir.path()) == (std::vector<std::string>{".bashrc", ".git-credentials", "cfg"}));
}

// Links planted in the folder, each read and then written through. Only a
// link that stays inside the folder is followed; nothing outside is shown
// or changed, whichever way the link points.
TEST_F(ConfigFileTest, LinksInTheFolderReachNothingOutsideIt) {
  const fs::path root = fs::canonical(dir.path());
  const fs::path cfg = root / "cfg";
  const fs::path outside = root / "outside";
  fs::create_directories(cfg / "sub");
  fs::create_directories(outside);
  ASSERT_TRUE(run("write_config", write_args(outside / "secret.toml", sample_config("Outside"))).ok);
  zilvane::test::write_file(outside / ".bashrc", "alias ll='ls -l'\n");
  ASSERT_TRUE(run("write_config", write_args(cfg / "sub" / "real.toml", sample_config("Inside"))).ok);
  const std::map<std::string, std::string> outside_files = {
      {".bashrc", zilvane::test::read_file(outside / ".bashrc")},
      {"secret.toml", zilvane::test::read_file(outside / "secret.toml")}};

  fs::create_symlink(outside / "secret.toml", cfg / "leaf.toml");
  fs::create_symlink("../outside/secret.toml", cfg / "relative.toml");
  fs::create_symlink(outside / ".bashrc", cfg / "bashrc.toml");
  fs::create_directory_symlink(outside, cfg / "away");
  fs::create_symlink("away/secret.toml", cfg / "through.toml");
  fs::create_hard_link(outside / "secret.toml", cfg / "hard.toml");
  fs::create_symlink("sub/real.toml", cfg / "alias.toml");
  fs::create_symlink(cfg / "sub" / "real.toml", cfg / "absolute.toml");
  fs::create_symlink("sub/../sub/real.toml", cfg / "dots.toml");
  fs::create_directory_symlink("sub", cfg / "folder-alias");
  fs::create_symlink("../cfg/sub/real.toml", cfg / "out-and-back.toml");
  fs::create_symlink("missing.toml", cfg / "dangling.toml");
  fs::create_symlink("../outside/none.toml", cfg / "dangling-out.toml");
  fs::create_symlink("sub/../../outside/none.toml", cfg / "dots-out.toml");

  CommandRunner scoped(ConfigScope{cfg});
  const std::string leads_out =
      "Path refused: a link in it leads outside the application's configuration folder " + cfg.string();
  const std::string outside_path = "Path refused: it is outside the application's configuration folder " + cfg.string();
  const std::string two_names = "Path refused: the file has 2 names (hard links), and one may lie outside the "
                                "application's configuration folder " + cfg.string();
  const struct {
    const char* name;
    fs::path path;
    std::string reads;        // the label read, or the refusal
    std::string written;      // the file a write replaces (a link stays), or the refusal
  } cases[] = {
      {"a link to a file outside", cfg / "leaf.toml", leads_out, leads_out},
      {"a relative link to a file outside", cfg / "relative.toml", leads_out, leads_out},
      {"a link to a shell's start-up file", cfg / "bashrc.toml", leads_out, leads_out},
      {"a link to a folder outside, as a parent", cfg / "away" / "secret.toml", outside_path, outside_path},
      {"a link through a folder link that leads outside", cfg / "through.toml", leads_out, leads_out},
      {"a hard link to a file outside", cfg / "hard.toml", two_names, two_names},
      {"a link inside to a file inside", cfg / "alias.toml", "Inside", "sub/real.toml"},
      {"an absolute link to a file inside", cfg / "absolute.toml", "Inside", "sub/real.toml"},
      {"a link whose dot-dots stay inside", cfg / "dots.toml", "Inside", "sub/real.toml"},
      {"a folder link inside, as a parent", cfg / "folder-alias" / "real.toml", "Inside", "sub/real.toml"},
      {"dot-dots in the path that stay inside", cfg / "sub" / ".." / "sub" / "real.toml", "Inside", "sub/real.toml"},
      {"a link that climbs out of the folder and back in", cfg / "out-and-back.toml", leads_out, leads_out},
      {"a dangling link inside", cfg / "dangling.toml", "My Node", "missing.toml"},
      {"a dangling link outside", cfg / "dangling-out.toml", leads_out, leads_out},
      {"a link whose dot-dots leave", cfg / "dots-out.toml", leads_out, leads_out},
  };
  // Reads first: the writes change the file inside.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome read = scoped("read_config", read_args(c.path));
    if (c.reads.starts_with("Path refused")) {
      EXPECT_FALSE(read.ok);
      EXPECT_EQ(read.value, c.reads);
    } else {
      ASSERT_TRUE(read.ok) << read.value;
      EXPECT_EQ(Json::parse(read.value)["node"]["label"], c.reads);
    }
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = "Written " + std::to_string(++n);
    const Outcome written = scoped("write_config", write_args(c.path, sample_config(label)));
    if (c.written.starts_with("Path refused")) {
      EXPECT_FALSE(written.ok);
      EXPECT_EQ(written.value, c.written);
    } else {
      ASSERT_TRUE(written.ok) << written.value;
      EXPECT_NE(zilvane::test::read_file(cfg / c.written).find(label), std::string::npos);
    }
    std::map<std::string, std::string> now;
    for (const auto& e : fs::directory_iterator(outside)) now[e.path().filename()] = zilvane::test::read_file(e.path());
    EXPECT_EQ(now, outside_files);
  }
  // The links inside are still links, now to the new file.
  for (const char* link : {"alias.toml", "absolute.toml", "dots.toml", "dangling.toml"}) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cfg / link))) << link;
  }
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(cfg / "sub" / "real.toml")));
}

// Only a file that does not exist (or a folder above it that does not)
// reads as the defaults. A path the command cannot follow to its end is
// refused with the reason, in the words the write uses for it, and the
// settings it may hide are never shown as the defaults.
TEST_F(ConfigFileTest, APathThatCannotBeFollowedIsRefusedWithItsReason) {
  const fs::path root = fs::canonical(dir.path());
  const fs::path cfg = root / "cfg";
  fs::create_directories(cfg);
  ASSERT_TRUE(run("write_config", write_args(cfg / "real.toml", sample_config("Real"))).ok);
  fs::create_symlink("loop.toml", cfg / "loop.toml");
  // One link more than the kernel, and the walk inside the folder, follow.
  constexpr int kChain = 41;
  for (int i = 0; i < kChain; ++i) {
    const std::string next = i + 1 == kChain ? "real.toml" : "chain-" + std::to_string(i + 1) + ".toml";
    fs::create_symlink(next, cfg / ("chain-" + std::to_string(i) + ".toml"));
  }
  zilvane::test::write_file(cfg / "file", "");
  zilvane::test::write_file(root / "file-as-folder", "");

  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const std::string not_folder = "Not a directory (os error 20)";
  const std::optional<fs::path> unscoped;
  const struct {
    const char* name;
    std::optional<fs::path> scope;
    fs::path path;
    std::string reads;  // the error; empty: the defaults
    bool write_says_the_same;
  } cases[] = {
      {"a link that loops", cfg, cfg / "loop.toml", loop, true},
      {"a link that loops, unscoped", unscoped, cfg / "loop.toml", loop, true},
      {"a chain of links too long", cfg, cfg / "chain-0.toml", loop, true},
      {"a chain of links too long, unscoped", unscoped, cfg / "chain-0.toml", loop, false},
      {"a file where a folder should be", cfg, cfg / "file" / "config.toml", not_folder, true},
      {"a file where a folder should be, unscoped", unscoped, cfg / "file" / "config.toml", not_folder, false},
      {"a configuration folder that is a file", root / "file-as-folder", root / "file-as-folder" / "config.toml",
       not_folder, false},
      {"a folder on the way not made yet", cfg, cfg / "none" / "config.toml", "", false},
      {"a configuration folder not made yet", root / "later", root / "later" / "config.toml", "", false},
  };
  const std::string defaults = config_to_json(default_config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRunner runner(ConfigScope{c.scope});
    const Outcome read = runner("read_config", read_args(c.path));
    if (c.reads.empty()) {
      EXPECT_TRUE(read.ok) << read.value;
      EXPECT_EQ(read.value, defaults);
      continue;
    }
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.value, c.reads);
    if (c.write_says_the_same) {
      EXPECT_EQ(runner("write_config", write_args(c.path, sample_config("x"))).value, c.reads);
    }
  }
  EXPECT_NE(zilvane::test::read_file(cfg / "real.toml").find("Real"), std::string::npos);
  EXPECT_FALSE(fs::exists(cfg / "none"));
  EXPECT_FALSE(fs::exists(root / "later"));

  // A folder on the way that the user may not search: the file may well be
  // there.
  const test::User user = test::unprivileged_user();
  fs::create_directory(cfg / "locked");
  ASSERT_TRUE(run("write_config", write_args(cfg / "locked" / "config.toml", sample_config("Locked"))).ok);
  test::open_to(user, cfg, root);
  ASSERT_EQ(::chmod((cfg / "locked").c_str(), 0), 0);
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const int code = test::as_user(user, [&] {
    ::close(said[0]);
    std::string out;
    for (const auto& scope : {std::optional<fs::path>(cfg), unscoped}) {
      CommandRunner runner(ConfigScope{scope});
      const fs::path path = cfg / "locked" / "config.toml";
      out += runner("read_config", read_args(path)).value + "\n";
      out += runner("write_config", write_args(path, sample_config("x"))).value + "\n";
    }
    return ::write(said[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
  });
  ::close(said[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(said[0]);
  ::chmod((cfg / "locked").c_str(), 0700);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, repeated("Permission denied (os error 13)\n", 4));
  EXPECT_NE(zilvane::test::read_file(cfg / "locked" / "config.toml").find("Locked"), std::string::npos);
}

// A folder inside swapped back and forth with a link to a folder outside
// (as another program of the owner's could do) while the page writes and
// reads: every write lands inside or is refused, and no read shows the
// file outside.
TEST_F(ConfigFileTest, AFolderSwappedForALinkMidWayLeadsNothingOutside) {
  const fs::path root = fs::canonical(dir.path());
  const fs::path cfg = root / "cfg";
  const fs::path outside = root / "outside";
  fs::create_directories(cfg / "sub");
  fs::create_directories(outside);
  ASSERT_TRUE(run("write_config", write_args(outside / "config.toml", sample_config("Outside"))).ok);
  const std::string outside_text = zilvane::test::read_file(outside / "config.toml");
  fs::create_directory_symlink(outside, cfg / "swap");

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (cfg / "sub").c_str(), AT_FDCWD, (cfg / "swap").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  CommandRunner scoped(ConfigScope{cfg});
  const fs::path target = cfg / "sub" / "config.toml";
  int written = 0, shown_outside = 0;
  for (int i = 0; i < 2000; ++i) {
    if (scoped("write_config", write_args(target, sample_config("round " + std::to_string(i)))).ok) ++written;
    const Outcome read = scoped("read_config", read_args(target));
    if (read.ok && Json::parse(read.value)["node"]["label"] == "Outside") ++shown_outside;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(written, 0);
  EXPECT_EQ(shown_outside, 0);
  EXPECT_EQ(entries(outside), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(zilvane::test::read_file(outside / "config.toml"), outside_text);
}

TEST_F(ConfigFileTest, AWriteThatFailsLeavesTheOldFileWhole) {
  const fs::path p = dir / "config.toml";
  ASSERT_TRUE(run("write_config", write_args(p, sample_config("Old"))).ok);
  const std::string old = zilvane::test::read_file(p);

  // The file-size limit stops the new text part-way through; the process
  // ignores the signal so that the write itself reports the failure.
  const std::string cmd = "trap '' XFSZ; exec prlimit --fsize=64 " + std::string(ZILVANE_NODE_CMD_BIN) +
                          " write_config '" + write_args(p, sample_config("New")) + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
  EXPECT_EQ(output, "File too large (os error 27)\n");
  EXPECT_EQ(zilvane::test::read_file(p), old);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});

  // A folder that cannot be made: the old file is not touched either.
  zilvane::test::write_file(dir / "plain", "x");
  const Outcome blocked = run("write_config", write_args(dir / "plain" / "config.toml", sample_config("New")));
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.value, "File exists (os error 17)");
  // A config the mirror cannot write as TOML is refused before any file work.
  const Outcome too_big = run(
      "write_config",
      write_args(
          dir / "new" / "config.toml",
          R"({"api":{"url":"u","key":"k"},"node":{"id":"","hardware_type":"h","label":"l","location":{"latitude":0,"longitude":0,"altitude_m":0}},)"
          R"("daemon":{"heartbeat_interval_secs":18446744073709551615,"submit_interval_secs":1,"status_bind":"b"},)"
          R"("sdr":{"device_index":0,"sample_rate":1,"center_frequency":1,"gain":1}})"));
  EXPECT_FALSE(too_big.ok);
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST_F(ConfigFileTest, OverlappingWritesLeaveOneWholeFile) {
  const fs::path p = dir / "config.toml";
  ASSERT_TRUE(run("write_config", write_args(p, sample_config("start"))).ok);
  std::set<std::string> labels{"start"};
  for (int i = 0; i < 24; ++i)
    labels.insert("writer " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 40, '#'));

  std::vector<std::thread> threads;
  std::atomic<int> bad_reads{0}, bad_writes{0};
  for (const std::string& label : labels) {
    threads.emplace_back([&, label] {
      if (!run("write_config", write_args(p, sample_config(label))).ok) ++bad_writes;
      const Outcome r = run("read_config", read_args(p));
      if (!r.ok || labels.count(Json::parse(r.value)["node"]["label"].get<std::string>()) == 0) ++bad_reads;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_writes, 0);
  EXPECT_EQ(bad_reads, 0);
  const Outcome last = run("read_config", read_args(p));
  ASSERT_TRUE(last.ok) << last.value;
  EXPECT_EQ(labels.count(Json::parse(last.value)["node"]["label"].get<std::string>()), 1u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFileTest, AConfigurationThatWouldNotReadBackIsNotWritten) {
  // read_config takes at most 1 MiB: a longer file would show the defaults
  // in place of every setting.
  const fs::path p = dir / "config.toml";
  ASSERT_TRUE(run("write_config", write_args(p, sample_config("Roof"))).ok);
  const std::string before = zilvane::test::read_file(p);
  Json big = Json::parse(sample_config("Roof"));
  big["notes"] = std::string(1024 * 1024, 'x');
  const Outcome refused = run("write_config", write_args(p, big.dump()));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.rfind("the file would be ", 0), 0u) << refused.value.substr(0, 200);
  EXPECT_NE(refused.value.find(" bytes, larger than the limit of 1048576 bytes"), std::string::npos);
  EXPECT_EQ(zilvane::test::read_file(p), before);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
  const Outcome back = run("read_config", read_args(p));
  ASSERT_TRUE(back.ok) << back.value;
  EXPECT_EQ(Json::parse(back.value)["node"]["label"], "Roof");
}

// ---- update_config ----------------------------------------------------------

// A file as the owner may keep it: the daemon's sections, comments, a hand
// edit (status_bind) and a section the window knows nothing of.
const std::string kHandKept =
    "# Zilvane node configuration\n"
    "region = \"DE\"  # where the node stands\n"
    "\n"
    "[api]\n"
    "url = \"https://api.example\"\n"
    "key = \"zv_k\"\n"
    "\n"
    "[node]\n"
    "id = \"n-1\"\n"
    "hardware_type = \"tier1_rtlsdr\"\n"
    "label = \"Roof\"\n"
    "\n"
    "[node.location]\n"
    "latitude = 52.5\n"
    "longitude = 13.25\n"
    "altitude_m = 34.0  # measured\n"
    "\n"
    "[daemon]\n"
    "heartbeat_interval_secs = 15\n"
    "submit_interval_secs = 30\n"
    "# reachable from the LAN\n"
    "status_bind = \"0.0.0.0:8420\"\n"
    "\n"
    "[sdr]\n"
    "device_index = 0\n"
    "sample_rate = 2048000\n"
    "center_frequency = 100000000\n"
    "gain = 40\n"
    "dbm_offset = -30.0\n"
    "\n"
    "[ntrip]\n"
    "caster_url = \"caster.example\"   # my caster\n"
    "port = 2101\n";

std::string update_args(const fs::path& p, const std::string& changes) {
  return "{\"path\":" + q(p.string()) + ",\"changes\":" + changes + "}";
}

// `text` with each `from` (found once) replaced by its `to`.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& swaps) {
  for (const auto& [from, to] : swaps) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(ConfigFileTest, AnUpdateChangesOnlyTheGivenValuesInTheFileAsItIsNow) {
  const std::string no_region = replaced(kHandKept, {{"region = \"DE\"  # where the node stands\n", ""}});
  const std::string inline_location = replaced(
      kHandKept, {{"\n[node.location]\nlatitude = 52.5\nlongitude = 13.25\naltitude_m = 34.0  # measured\n",
                   "location = { latitude = 52.5, longitude = 13.25, altitude_m = 34.0 }\n"}});
  std::string crlf;
  for (char c : no_region) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const struct {
    const char* name;
    std::string before;
    std::string changes;
    std::string after;
  } cases[] = {
      {"a new location", kHandKept, R"({"node":{"location":{"latitude":48.25,"longitude":-2,"altitude_m":0.5}}})",
       replaced(kHandKept, {{"latitude = 52.5", "latitude = 48.25"},
                            {"longitude = 13.25", "longitude = -2.0"},
                            {"altitude_m = 34.0  # measured", "altitude_m = 0.5  # measured"}})},
      {"one coordinate", kHandKept, R"({"node":{"location":{"latitude":52.5,"longitude":13.5,"altitude_m":34}}})",
       replaced(kHandKept, {{"longitude = 13.25", "longitude = 13.5"}})},
      {"a location in an inline table", inline_location, R"({"node":{"location":{"latitude":1.5}}})",
       replaced(inline_location, {{"{ latitude = 52.5,", "{ latitude = 1.5,"}})},
      {"another region", kHandKept, R"({"region":"FR"})",
       replaced(kHandKept, {{"region = \"DE\"  #", "region = \"FR\"  #"}})},
      {"no region: its comment stays", kHandKept, R"({"region":null})",
       replaced(kHandKept, {{"region = \"DE\"  # where", "# where"}})},
      {"a region where there was none", no_region, R"({"region":"US"})",
       replaced(no_region, {{"\n[api]", "\nregion = \"US\"\n\n[api]"}})},
      {"a region in a file with CRLF lines", crlf, R"({"region":"US"})",
       replaced(crlf, {{"\r\n[api]", "\r\nregion = \"US\"\r\n\r\n[api]"}})},
      {"no region where there was none", no_region, R"({"region":null})", no_region},
      {"a new key and origin", kHandKept, R"({"api":{"key":"zv_\"new\"","url":"https://other.example"}})",
       replaced(kHandKept, {{"key = \"zv_k\"", "key = 'zv_\"new\"'"},
                            {"url = \"https://api.example\"", "url = \"https://other.example\""}})},
      {"nothing", kHandKept, "{}", kHandKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / "config.toml";
    zilvane::test::write_file(p, c.before);
    const Outcome out = run("update_config", update_args(p, c.changes));
    ASSERT_TRUE(out.ok) << out.value;
    EXPECT_EQ(zilvane::test::read_file(p), c.after);
    // The reply is the file as it now reads, the hand edit with it.
    const Outcome now = run("read_config", read_args(p));
    ASSERT_TRUE(now.ok) << now.value;
    EXPECT_EQ(out.value, now.value);
    EXPECT_EQ(Json::parse(out.value)["daemon"]["status_bind"], "0.0.0.0:8420");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
  }
}

TEST_F(ConfigFileTest, UpdatesOneAfterAnotherKeepEachOtherAndTheHandEditsBetween) {
  const fs::path p = dir / "config.toml";
  zilvane::test::write_file(p, kHandKept);
  // Two sections of one screen, each with its own old copy of the file.
  ASSERT_TRUE(run("update_config", update_args(p, R"({"node":{"location":{"latitude":1.0,"longitude":2.0}}})")).ok);
  const std::string by_hand = replaced(zilvane::test::read_file(p), {{"gain = 40", "gain = 28  # quieter"}});
  zilvane::test::write_file(p, by_hand);
  ASSERT_TRUE(run("update_config", update_args(p, R"({"region":"NL"})")).ok);
  ASSERT_TRUE(run("update_config", update_args(p, R"({"api":{"key":"zv_rotated"}})")).ok);
  EXPECT_EQ(zilvane::test::read_file(p), replaced(by_hand, {{"region = \"DE\"", "region = \"NL\""},
                                                            {"key = \"zv_k\"", "key = \"zv_rotated\""}}));
  const Json j = Json::parse(run("read_config", read_args(p)).value);
  EXPECT_EQ(j["node"]["location"]["latitude"], 1.0);
  EXPECT_EQ(j["sdr"]["gain"], 28);
}

TEST_F(ConfigFileTest, UpdatesAtTheSameTimeEachKeepTheOthers) {
  const fs::path p = dir / "config.toml";
  const std::vector<std::string> changes = {
      R"({"node":{"location":{"latitude":%d}}})", R"({"node":{"location":{"longitude":%d}}})",
      R"({"node":{"location":{"altitude_m":%d}}})", R"({"api":{"key":"k%d"}})",
      R"({"api":{"url":"https://u%d.example"}})",  R"({"region":"R%d"})"};
  for (int round = 1; round <= 10; ++round) {
    zilvane::test::write_file(p, kHandKept);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (const std::string& c : changes) {
      std::string change = c;
      change.replace(change.find("%d"), 2, std::to_string(round));
      threads.emplace_back([&, change] {
        if (!run("update_config", update_args(p, change)).ok) ++failed;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed, 0);
    const Json j = Json::parse(run("read_config", read_args(p)).value);
    const std::string n = std::to_string(round);
    EXPECT_EQ(j["node"]["location"], Json::parse("{\"latitude\":" + n + ".0,\"longitude\":" + n +
                                                 ".0,\"altitude_m\":" + n + ".0}"));
    EXPECT_EQ(j["api"], Json::parse("{\"url\":\"https://u" + n + ".example\",\"key\":\"k" + n + "\"}"));
    EXPECT_EQ(j["region"], "R" + n);
    EXPECT_EQ(j["daemon"]["status_bind"], "0.0.0.0:8420");
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFileTest, AnUpdateOfAFileThatCannotBeReadWritesNothing) {
  fs::create_directory(dir / "folder");
  const struct {
    const char* name;
    std::string text;  // empty: a folder stands there
    std::string reason;
  } cases[] = {
      {"broken TOML", replaced(kHandKept, {{"[daemon]", "[daemon"}}), "TOML parse error at line 18"},
      {"not the mirror's", replaced(kHandKept, {{"key = \"zv_k\"\n", ""}}), "missing field `key`"},
      {"not UTF-8", replaced(kHandKept, {{"Roof", "R\xF6of"}}), "stream did not contain valid UTF-8"},
      {"a folder", "", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = c.text.empty() ? dir / "folder" : dir / "config.toml";
    if (!c.text.empty()) zilvane::test::write_file(p, c.text);
    const Outcome out = run("update_config", update_args(p, R"({"region":"FR"})"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value.rfind("Nothing was written: " + p.string() + " cannot be read: ", 0), 0u) << out.value;
    EXPECT_NE(out.value.find(c.reason), std::string::npos) << out.value;
    if (!c.text.empty()) {
      EXPECT_EQ(zilvane::test::read_file(p), c.text);
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"config.toml", "folder"}));
  }
}

TEST_F(ConfigFileTest, AnUpdateTakesOnlyTheKeysTheWindowChanges) {
  const fs::path p = dir / "config.toml";
  zilvane::test::write_file(p, kHandKept);
  const struct {
    std::string changes;
    std::string error_has;
  } cases[] = {
      {R"({"daemon":{"status_bind":"127.0.0.1:8420"}})", "unknown field `daemon`"},
      {R"({"node":{"label":"x"}})", "unknown field `label`"},
      {R"({"node":{"location":{"latitude":"52"}}})", "invalid type: string \"52\", expected f64"},
      {R"({"node":{"location":{"latitude":91}}})", "latitude"},
      {R"({"region":5})", "invalid type: integer `5`"},
      {R"({"api":{"key":null}})", "invalid type: null"},
      {R"([])", "invalid type: sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    const Outcome out = run("update_config", update_args(p, c.changes));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value.rfind("invalid args `changes` for command `update_config`: ", 0), 0u) << out.value;
    EXPECT_NE(out.value.find(c.error_has), std::string::npos) << out.value;
  }
  EXPECT_EQ(zilvane::test::read_file(p), kHandKept);
}

TEST_F(ConfigFileTest, AnUpdateWithoutAFileWritesTheDefaultsWithTheChange) {
  const fs::path p = dir / "new" / "config.toml";
  const Outcome out = run("update_config", update_args(p, R"({"api":{"key":"zv_first"},"region":"GB"})"));
  ASSERT_TRUE(out.ok) << out.value;
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json expected = Json::parse(config_to_json(default_config()));
  expected["api"]["key"] = "zv_first";
  expected["region"] = "GB";
  EXPECT_EQ(Json::parse(run("read_config", read_args(p)).value), expected);
  EXPECT_EQ(Json::parse(out.value), expected);
}

TEST_F(ConfigFileTest, AnUpdateReachesOnlyTheConfigurationFolder) {
  const fs::path cfg = dir / "cfg";
  CommandRunner scoped(ConfigScope{cfg});
  const fs::path bashrc = dir / ".bashrc";
  zilvane::test::write_file(bashrc, "alias ll='ls -l'\n");
  const Outcome out = scoped("update_config", update_args(bashrc, R"({"region":"FR"})"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value.rfind("Path refused: it is outside the application's configuration folder", 0), 0u) << out.value;
  EXPECT_EQ(zilvane::test::read_file(bashrc), "alias ll='ls -l'\n");
  fs::create_directories(cfg);
  zilvane::test::write_file(cfg / "config.toml", kHandKept);
  ASSERT_TRUE(scoped("update_config", update_args(cfg / "config.toml", R"({"region":"FR"})")).ok);
  EXPECT_EQ(zilvane::test::read_file(cfg / "config.toml"), replaced(kHandKept, {{"\"DE\"", "\"FR\""}}));
}

// ---- save_setup_config ------------------------------------------------------

std::string setup_args(const std::string& gain_mode, const std::string& gain_value) {
  return R"({"setup":{"api_key":"zv_live_k","api_url":"https://api.example","node_name":"Roof \"A\"",)"
         R"("latitude":52.52,"longitude":-13,"altitude_m":0,"sdr_device_index":1,"gain_mode":)" +
         q(gain_mode) + R"(,"gain_value":)" + gain_value + "}}";
}

class SetupCommandTest : public ::testing::Test {
 protected:
  SetupCommandTest() { point_at_daemon(daemon.url()); }
  StandInBackend daemon{StandInBackend::Certificate::none};
  CommandRunner run;
};

TEST_F(SetupCommandTest, TheWholeConfigurationGoesToTheDaemon) {
  daemon.reply("/config/write", {200, R"({"message":"Config written"})"});
  ASSERT_EQ(run("save_setup_config", setup_args("agc", "33.3")).value, "null");
  const auto sent = daemon.requests_to("/config/write");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(
      sent[0].body,
      R"({"api":{"url":"https://api.example","key":"zv_live_k"},)"
      R"("node":{"id":"","hardware_type":"tier1_rtlsdr","label":"Roof \"A\"",)"
      R"("location":{"latitude":52.52,"longitude":-13.0,"altitude_m":0.0}},)"
      R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"127.0.0.1:8420"},)"
      R"("sdr":{"device_index":1,"sample_rate":2400000,"center_frequency":100000000,"gain":0,"dbm_offset":-30.0},)"
      R"("scanning":{"mode":"both","interval_seconds":30,"weight_lte":3,"weight_dtv":2,"weight_fm":1,)"
      R"("retune_delay_ms":100,"capture_retries":3,"max_observations_per_cycle":20}})");
}

TEST_F(SetupCommandTest, TheGainAsTheDaemonTakesIt) {
  daemon.reply("/config/write", {200, "{}"});
  const struct {
    std::string mode, value;
    std::int64_t gain;
  } cases[] = {
      {"agc", "25.9", 0},
      {"agc", "-1e300", 0},
      {"AGC", "25.9", 25},
      {"manual", "25.9", 25},
      {"manual", "-3.9", -3},
      {"manual", "-0.5", 0},
      {"manual", "1e12", 2147483647},
      {"manual", "-1e12", -2147483648LL},
      {"", "49", 49},
      {"agc ", "7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.value);
    ASSERT_EQ(run("save_setup_config", setup_args(c.mode, c.value)).value, "null");
    EXPECT_EQ(Json::parse(daemon.requests_to("/config/write").back().body)["sdr"]["gain"], c.gain);
  }
}

TEST_F(SetupCommandTest, TheDaemonsAnswers) {
  const std::string failed = R"j({"message":"Failed to write config: Permission denied (os error 13)"})j";
  const struct {
    StandInBackend::Reply reply;
    Outcome result;
  } cases[] = {
      {{500, failed}, {false, "Save setup config failed (500): Failed to write config: Permission denied (os error 13)"}},
      {{422, "Failed to deserialize the JSON body", "text/plain"},
       {false, "Save setup config failed (422): Failed to deserialize the JSON body"}},
      {{204, ""}, {true, "null"}},
      {{200, "not JSON at all"}, {true, "null"}},
      // A redirect is not followed: it is an answer that is not success.
      {{307, "", "text/plain", {{"Location", "/elsewhere"}}}, {false, "Save setup config failed (307)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    daemon.reply("/config/write", c.reply);
    const Outcome out = run("save_setup_config", setup_args("agc", "0"));
    EXPECT_EQ(out.ok, c.result.ok);
    EXPECT_EQ(out.value, c.result.value);
  }
  EXPECT_TRUE(daemon.requests_to("/elsewhere").empty());
}

TEST(SetupCommand, TheKeyGoesToNoOtherUsersProgramOnThePort) {
  if (!test::ForeignListener::available()) GTEST_SKIP() << "needs root, to listen as another user";
  test::ForeignListener foreign("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_NE(foreign.port(), 0);
  point_at_daemon("http://127.0.0.1:" + std::to_string(foreign.port()));
  CommandRunner run;
  const Outcome out = run("save_setup_config", setup_args("agc", "0"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "Port " + std::to_string(foreign.port()) + " is held by another user's program (uid " +
                           std::to_string(foreign.uid()) + ", user nobody); the daemon's settings were not sent");
  EXPECT_EQ(foreign.received(), "");
}

// config.toml as a node set up before holds it: settings made in the
// settings screen, by hand and by the daemon, and keys of a later version.
const char* const kSetUpBefore = R"(region = "DE"
installed = 2026-11-02T09:00:00Z

[api]
url = "https://old.example"
key = "zv_old"

[node]
id = "node-7"
hardware_type = "tier1_rtlsdr"
label = "Old name"
serial = "RX-7"

[node.location]
latitude = 1.5
longitude = 2.5
altitude_m = 34.0
datum = "WGS84"

[daemon]
heartbeat_interval_secs = 60
submit_interval_secs = 90
status_bind = "127.0.0.1:8420"

[sdr]
sample_rate = 1024000
center_frequency = 98000000
gain = 40
max_tuner_mhz = 1500
ppm = 3

[scanning]
enabled = false
mode = "fm"
interval_seconds = 5
fm = { frequencies = [89000000], sweep_step = 100000 }
lte = { frequencies = [], sweep_bands = [[793000000, 799000000, 3000000]] }

[ntrip]
caster_url = "caster.example"
port = 2102
mountpoint = "MNT"
username = "u"
password = "p"

[gps]
enabled = true
port = "/dev/ttyACM0"

[site]
mast = "north"
)";

std::string setup_args_for(const fs::path& config) {
  std::string args = setup_args("agc", "0");
  return args.substr(0, args.size() - 1) + ",\"path\":" + q(config.string()) + "}";
}

TEST_F(SetupCommandTest, ASecondSetupKeepsEveryKeyTheWizardDoesNotSet) {
  daemon.reply("/config/write", {200, "{}"});
  TempDir dir;
  zilvane::test::write_file(dir / "config.toml", kSetUpBefore);
  ASSERT_EQ(run("save_setup_config", setup_args_for(dir / "config.toml")).value, "null");
  const Json sent = Json::parse(daemon.requests_to("/config/write").at(0).body);
  const struct {
    const char* what;
    const char* at;
    Json value;
  } cases[] = {
      // kept from the file
      {"region", "/region", "DE"},
      {"altitude, which the wizard does not ask", "/node/location/altitude_m", 34.0},
      {"NTRIP section", "/ntrip", Json::parse(R"({"caster_url":"caster.example","port":2102,"mountpoint":"MNT",)"
                                              R"("username":"u","password":"p"})")},
      {"GPS section", "/gps", Json::parse(R"({"enabled":true,"port":"/dev/ttyACM0"})")},
      {"scanning switch", "/scanning/enabled", false},
      {"FM plan", "/scanning/fm", Json::parse(R"({"frequencies":[89000000],"sweep_step":100000})")},
      {"LTE plan", "/scanning/lte/sweep_bands", Json::parse("[[793000000,799000000,3000000]]")},
      {"tuner range", "/sdr/max_tuner_mhz", 1500},
      {"unknown key in a section", "/sdr/ppm", 3},
      {"unknown key in a nested section", "/node/location/datum", "WGS84"},
      {"unknown key of the node", "/node/serial", "RX-7"},
      {"unknown table", "/site", Json::parse(R"({"mast":"north"})")},
      {"unknown date-time", "/installed", Json::parse(R"({"$__toml_private_datetime":"2026-11-02T09:00:00Z"})")},
      // set by the setup
      {"key", "/api/key", "zv_live_k"},
      {"service origin", "/api/url", "https://api.example"},
      {"name", "/node/label", "Roof \"A\""},
      {"empty id: the daemon keeps its own", "/node/id", ""},
      {"latitude", "/node/location/latitude", 52.52},
      {"device", "/sdr/device_index", 1},
      {"gain", "/sdr/gain", 0},
      {"sample rate", "/sdr/sample_rate", 2400000},
      {"scan mode", "/scanning/mode", "both"},
      {"scan interval", "/scanning/interval_seconds", 30},
      {"heartbeat", "/daemon/heartbeat_interval_secs", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json::json_pointer at(c.at);
    ASSERT_TRUE(sent.contains(at)) << sent.dump();
    EXPECT_EQ(sent[at], c.value);
  }
}

TEST_F(SetupCommandTest, AFirstSetupSendsTheWizardsConfigurationAlone) {
  daemon.reply("/config/write", {200, "{}"});
  TempDir dir;
  ASSERT_EQ(run("save_setup_config", setup_args("agc", "0")).value, "null");
  ASSERT_EQ(run("save_setup_config", setup_args_for(dir / "none" / "config.toml")).value, "null");
  const auto sent = daemon.requests_to("/config/write");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  // A file without a location takes the setup's altitude.
  zilvane::test::write_file(dir / "config.toml", "region = \"FR\"\n");
  ASSERT_EQ(run("save_setup_config", setup_args_for(dir / "config.toml")).value, "null");
  const Json third = Json::parse(daemon.requests_to("/config/write").at(2).body);
  EXPECT_EQ(third["node"]["location"]["altitude_m"], 0.0);
  EXPECT_EQ(third["region"], "FR");
}

TEST_F(SetupCommandTest, SettingsThatCannotBeReadAreNotReplaced) {
  daemon.reply("/config/write", {200, "{}"});
  TempDir dir;
  fs::create_directories(dir / "folder");
  zilvane::test::write_file(dir / "syntax.toml", "region = \"DE\"\n[sdr\n");
  zilvane::test::write_file(dir / "bytes.toml", "region = \"\xff\"\n");
  zilvane::test::write_file(dir / "dotted.toml", "a" + repeated(".a", 40000) + " = 1\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  fs::create_symlink("loop.toml", dir / "loop.toml");
  const struct {
    fs::path path;
    const char* says;
  } cases[] = {
      {dir / "syntax.toml", "TOML parse error at line 2"},
      {dir / "bytes.toml", "stream did not contain valid UTF-8"},
      {dir / "folder", "Is a directory"},
      {dir / "dotted.toml", "tables and arrays nested deeper than 128 levels"},
      {dir / "fifo.toml", "not a regular file (a FIFO)"},
      {dir / "loop.toml", "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome out = run("save_setup_config", setup_args_for(c.path));
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.value.starts_with("Save setup config failed: cannot read " + c.path.string() +
                                      " to keep its settings: "))
        << out.value;
    EXPECT_NE(out.value.find(c.says), std::string::npos) << out.value;
  }
  EXPECT_TRUE(daemon.requests_to("/config/write").empty());
}

// The setup reads the file it keeps settings from, so the page reaches no
// more with it than with read_config.
TEST_F(SetupCommandTest, ScopedToTheConfigurationFolder) {
  daemon.reply("/config/write", {200, "{}"});
  TempDir dir;
  const fs::path credentials = dir / ".git-credentials";
  zilvane::test::write_file(credentials, "https://owner:ghp_s3cr3tT0ken@example.com\n");
  CommandRunner scoped(ConfigScope{dir / "cfg"});
  const Outcome out = scoped("save_setup_config", setup_args_for(credentials));
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.value.starts_with("Path refused: it is outside the application's configuration folder")) << out.value;
  EXPECT_EQ(out.value.find("ghp_"), std::string::npos);
  EXPECT_TRUE(daemon.requests_to("/config/write").empty());
  // Nor through a link planted inside it.
  fs::create_directories(dir / "cfg");
  fs::create_symlink(credentials, dir / "cfg" / "leaf.toml");
  const Outcome linked = scoped("save_setup_config", setup_args_for(dir / "cfg" / "leaf.toml"));
  EXPECT_EQ(linked.value, "Save setup config failed: cannot read " + (dir / "cfg" / "leaf.toml").string() +
                              " to keep its settings: Path refused: a link in it leads outside the application's "
                              "configuration folder " + fs::canonical(dir / "cfg").string());
  EXPECT_TRUE(daemon.requests_to("/config/write").empty());
  // Inside it, the setup goes through.
  EXPECT_TRUE(scoped("save_setup_config", setup_args_for(dir / "cfg" / "config.toml")).ok);
  EXPECT_EQ(daemon.requests_to("/config/write").size(), 1u);
}

// The daemon is on this machine: a proxy set for the user's other traffic
// is never asked.
TEST_F(SetupCommandTest, NoProxyStandsBetween) {
  daemon.reply("/config/write", {200, "{}"});
  const std::string dead = "http://127.0.0.1:" + std::to_string(zilvane::test::free_loopback_port());
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(var, dead.c_str(), 1);
  const Outcome out = run("save_setup_config", setup_args("agc", "0"));
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(var);
  EXPECT_EQ(out.value, "null");
  EXPECT_EQ(daemon.requests_to("/config/write").size(), 1u);
}

TEST_F(SetupCommandTest, NoDaemonOrASlowOne) {
  point_at_daemon("http://127.0.0.1:" + std::to_string(zilvane::test::free_loopback_port()));
  const Outcome none = run("save_setup_config", setup_args("agc", "0"));
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.value.find("error sending request"), std::string::npos) << none.value;

  point_at_daemon(daemon.url());
  daemon.reply("/config/write", StandInBackend::Reply(200, "{}", "application/json", {}, 30s));
  const auto start = std::chrono::steady_clock::now();
  const Outcome slow = run("save_setup_config", setup_args("agc", "0"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_FALSE(slow.ok);
  EXPECT_NE(slow.value.find("error sending request"), std::string::npos) << slow.value;
  EXPECT_NE(slow.value.find("timed out"), std::string::npos) << slow.value;
}

// The real daemon on config.toml in a folder of the test's own, listening
// on a port of its own.
class SetupWithTheDaemon : public ::testing::Test {
 protected:
  void start() {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    daemon = std::make_unique<zilvane::test::DaemonProcess>(
        std::vector<std::string>{"--config", config_path.string()},
        std::vector<std::string>{"NO_COLOR=1", "ProgramData=" + (dir / "programdata").string()}, dir / "daemon.log");
    ASSERT_TRUE(daemon->wait_for_output("Status server listening", 60s)) << daemon->output();
    ASSERT_TRUE(zilvane::test::wait_for_http_ok(base + "/status", 60s)) << daemon->output();
    point_at_daemon(base);
  }

  TempDir dir;
  const std::uint16_t port = zilvane::test::free_loopback_port();
  const fs::path config_path = dir / "config.toml";
  std::unique_ptr<zilvane::test::DaemonProcess> daemon;
  CommandRunner run;
};

// The real daemon writes its file from what the wizard sent; the desktop
// reads that file back with the same values, and the node id the daemon
// already had survives.
TEST_F(SetupWithTheDaemon, TheFileItWritesReadsBackTheSame) {
  {
    zilvane::Config c = default_daemon_config();
    c.api.url = "https://127.0.0.1:9";
    c.api.key = "YOUR_API_KEY_HERE";  // not configured: nobody is contacted at start
    c.node.id = "node-registered";
    c.daemon.status_bind = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(save_config(c, config_path));
  }
  ASSERT_NO_FATAL_FAILURE(start());

  const std::string setup =
      R"({"setup":["zv_live_fresh","https://127.0.0.1:9/","Garden shed",48.8566,2.3522,0,3,"manual",19.7]})";
  const Outcome saved = run("save_setup_config", setup);
  ASSERT_EQ(saved.value, "null") << daemon->output();

  const Outcome read = run("read_config", read_args(config_path));
  ASSERT_TRUE(read.ok) << read.value;
  const Json j = Json::parse(read.value);
  EXPECT_EQ(j["api"], Json::parse(R"({"url":"https://127.0.0.1:9/","key":"zv_live_fresh"})"));
  EXPECT_EQ(j["node"]["id"], "node-registered");
  EXPECT_EQ(j["node"]["hardware_type"], "tier1_rtlsdr");
  EXPECT_EQ(j["node"]["label"], "Garden shed");
  EXPECT_EQ(j["node"]["location"], Json::parse(R"({"latitude":48.8566,"longitude":2.3522,"altitude_m":0.0})"));
  EXPECT_EQ(j["daemon"]["heartbeat_interval_secs"], 15);
  EXPECT_EQ(j["daemon"]["submit_interval_secs"], 30);
  EXPECT_EQ(j["daemon"]["status_bind"], "127.0.0.1:8420");
  EXPECT_EQ(j["sdr"]["device_index"], 3);
  EXPECT_EQ(j["sdr"]["sample_rate"], 2400000);
  EXPECT_EQ(j["sdr"]["center_frequency"], 100000000);
  EXPECT_EQ(j["sdr"]["gain"], 19);
  EXPECT_EQ(j["sdr"]["dbm_offset"], -30.0);
  EXPECT_EQ(j["scanning"]["mode"], "both");
  EXPECT_EQ(j["scanning"]["interval_seconds"], 30);
  EXPECT_EQ(j["scanning"]["weight_lte"], 3);
  EXPECT_EQ(j["scanning"]["max_observations_per_cycle"], 20);
  EXPECT_FALSE(j.contains("region"));
  // The daemon took the new key at once.
  EXPECT_TRUE(daemon->wait_for_output("Config written from HTTP request", 30s)) << daemon->output();
}

// A second setup through the real daemon: what the wizard does not set is
// still in the file the daemon writes, also the keys neither program reads.
TEST_F(SetupWithTheDaemon, ASecondSetupKeepsTheSettingsInTheFileItWrites) {
  zilvane::test::write_file(config_path, "region = \"DE\"\n"
                                         "[api]\nurl = \"https://127.0.0.1:9\"\nkey = \"YOUR_API_KEY_HERE\"\n"
                                         "[node]\nid = \"node-registered\"\nhardware_type = \"tier1_rtlsdr\"\n"
                                         "label = \"Old\"\nserial = \"RX-7\"\n"
                                         "[node.location]\nlatitude = 1.0\nlongitude = 2.0\naltitude_m = 34.0\n"
                                         "[daemon]\nheartbeat_interval_secs = 15\nsubmit_interval_secs = 30\n"
                                         "status_bind = \"127.0.0.1:" + std::to_string(port) + "\"\n"
                                         "[sdr]\nsample_rate = 2048000\ngain = 0\nppm = 3\n"
                                         "[ntrip]\ncaster_url = \"127.0.0.1\"\nport = 9\nmountpoint = \"MNT\"\n"
                                         "[site]\nmast = \"north\"\ninstalled = 2026-11-02\n");
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string setup = R"({"setup":["zv_live_fresh","https://127.0.0.1:9/","Garden shed",48.8566,2.3522,0,0,"agc",0],)"
                            R"("path":)" + q(config_path.string()) + "}";
  ASSERT_EQ(run("save_setup_config", setup).value, "null") << daemon->output();

  const Outcome read = run("read_config", read_args(config_path));
  ASSERT_TRUE(read.ok) << read.value;
  const Json j = Json::parse(read.value);
  EXPECT_EQ(j["api"]["key"], "zv_live_fresh");
  EXPECT_EQ(j["node"]["label"], "Garden shed");
  EXPECT_EQ(j["node"]["id"], "node-registered");
  EXPECT_EQ(j["node"]["serial"], "RX-7");
  EXPECT_EQ(j["node"]["location"], Json::parse(R"({"latitude":48.8566,"longitude":2.3522,"altitude_m":34.0})"));
  EXPECT_EQ(j["region"], "DE");
  EXPECT_EQ(j["sdr"]["ppm"], 3);
  EXPECT_EQ(j["ntrip"]["caster_url"], "127.0.0.1");
  EXPECT_EQ(j["ntrip"]["mountpoint"], "MNT");
  EXPECT_EQ(j["site"], Json::parse(R"({"mast":"north","installed":{"$__toml_private_datetime":"2026-11-02"}})"));
}

}  // namespace
}  // namespace zilvane::node
