// The process layer against real processes: stand-in programs copied into
// temporary folders, /bin/sh for output shapes.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "process.hpp"
#include "support/stand_ins.hpp"
#include "support/test_env.hpp"

namespace zilvane::node::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::install_stand_in;
using test::process_alive;
using test::stand_in_calls;
using test::wait_for_calls;
using zilvane::test::eventually;
using zilvane::test::TempDir;

// Names no other test process on the machine uses.
std::string unique_name(std::string_view role) {
  return "zv" + std::to_string(::getpid()) + "-" + std::string(role);
}

TEST(ProgramFiles, CandidatesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::string found;  // empty: none
  };
  const std::string suffixed = std::string("binaries/myst") + std::string(kTargetSuffix);
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"only the suffixed one", {suffixed}, suffixed},
      {"plain beats suffixed", {"myst", suffixed}, "myst"},
      {"binaries beats suffixed", {"binaries/myst", suffixed}, "binaries/myst"},
      {"plain beats binaries", {"binaries/myst", "myst"}, "myst"},
      {"another program does not count", {"binaries/myst_supervisor", "mystery"}, ""},
      {"a folder counts as present", {"myst/"}, "myst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& p : c.present) {
      if (p.ends_with('/')) {
        fs::create_directories(dir / p);
      } else {
        fs::create_directories((dir / p).parent_path());
        zilvane::test::write_file(dir / p, "x");
      }
    }
    const auto found = find_program_file(dir.path(), "myst");
    if (c.found.empty()) {
      EXPECT_FALSE(found.has_value()) << *found;
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, dir / c.found);
    }
  }
  EXPECT_EQ(with_target_suffix("myst"), (std::vector<std::string>{"myst", "myst-x86_64-unknown-linux-gnu"}));
}

TEST(ProgramFiles, ApplicationFolderHoldsThisExecutable) {
  auto folder = application_folder();
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_TRUE(fs::exists(*folder / "process_test"));
}

TEST(SpawnDetached, RunsInItsOwnSessionWithNothingOfOurs) {
  TempDir dir;
  const fs::path program = dir / unique_name("detached");
  install_stand_in(program);
  // A descriptor of ours without close-on-exec must not reach the program.
  const int leaky = ::dup(1);
  auto pid = spawn_detached(program, {"service", "--agreed-terms-and-conditions", "two words", ""});
  ::close(leaky);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  ASSERT_TRUE(wait_for_calls(program, 1));
  const auto call = stand_in_calls(program).front();
  EXPECT_EQ(call["pid"], *pid);
  EXPECT_EQ(call["args"], (nlohmann::json{"service", "--agreed-terms-and-conditions", "two words", ""}));
  // A session of its own, which it does not lead, so it can never take a
  // terminal as its controlling one.
  EXPECT_NE(call["sid"], ::getsid(0));
  EXPECT_NE(call["sid"], *pid);
  EXPECT_NE(call["ppid"], ::getpid()) << "not our child";
  ASSERT_EQ(call["fds"].size(), 3u) << call.dump();
  for (const auto& fd : call["fds"]) EXPECT_EQ(fd["target"], "/dev/null") << call.dump();

  // Nothing to reap here: no child of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(end_processes(process::Executables::named({program.filename().string()}), 5s).ok());
  EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }));
}

TEST(SpawnDetached, ProgramThatCannotRunIsTheError) {
  TempDir dir;
  auto missing = spawn_detached(dir / "absent", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  zilvane::test::write_file(dir / "not-executable", "#!/bin/sh\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  auto refused = spawn_detached(dir / "not-executable", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Permission denied (os error 13)");
}

TEST(RunAndWait, CapturesBothStreamsAndTheEnd) {
  auto done = run_and_wait("sh", {"-c", "printf 'out\\n'; printf 'err: %s' \"$1\" >&2; exit 3", "sh", "O'Neil; x"});
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->termination.code, 3);
  EXPECT_FALSE(done->termination.signal.has_value());
  EXPECT_EQ(done->out, "out\n");
  EXPECT_EQ(done->err, "err: O'Neil; x");

  auto killed = run_and_wait("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->termination.signal, SIGKILL);
  EXPECT_FALSE(killed->termination.code.has_value());

  auto missing = run_and_wait("zilvane-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(RunAndWait, DoesNotWaitForAGrandchildThatKeepsTheOutput) {
  const auto start = std::chrono::steady_clock::now();
  auto done = run_and_wait("sh", {"-c", "sleep 60 & echo $!"});
  ASSERT_TRUE(done.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(done->termination.code, 0);
  const int grandchild = std::stoi(done->out);
  EXPECT_TRUE(process_alive(grandchild));
  ::kill(grandchild, SIGKILL);
}

// What a child started with spawn_with_lines() reported.
struct Report {
  std::mutex mutex;
  std::vector<std::pair<Stream, std::string>> lines;
  std::vector<std::string> errors;
  std::promise<Termination> ended;
  std::atomic<int> terminations{0};
  bool line_after_end = false;

  LineCallbacks callbacks() {
    return LineCallbacks{
        [this](Stream s, std::string line) {
          std::lock_guard lock(mutex);
          if (terminations.load() > 0) line_after_end = true;
          lines.emplace_back(s, std::move(line));
        },
        [this](std::string e) {
          std::lock_guard lock(mutex);
          errors.push_back(std::move(e));
        },
        [this](Termination t) {
          if (terminations.fetch_add(1) == 0) ended.set_value(t);
        },
    };
  }
  std::vector<std::string> of(Stream s) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [k, l] : lines)
      if (k == s) out.push_back(l);
    return out;
  }
};

TEST(SpawnWithLines, SplitsLikeTheShellPluginDoes) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const std::vector<Case> cases = {
      {"line feeds", "printf 'a\\nb\\n'", {"a\n", "b\n"}, {}},
      {"carriage returns alone end lines", "printf '10%%\\r20%%\\r'", {"10%\r", "20%\r"}, {}},
      {"a line feed in the data wins over a carriage return", "printf 'x\\r\\ny\\n'", {"x\r\n", "y\n"}, {}},
      {"a last piece without terminator", "printf 'one\\nlast'", {"one\n", "last"}, {}},
      {"not UTF-8", "printf 'caf\\351\\n'", {"caf\xEF\xBF\xBD\n"}, {}},
      {"both streams", "printf 'o\\n'; printf 'e\\n' >&2", {"o\n"}, {"e\n"}},
      {"nothing", "true", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    auto pid = spawn_with_lines("/bin/sh", {"-c", c.script}, r.callbacks());
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    auto f = r.ended.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get().code, 0);
    EXPECT_EQ(r.of(Stream::out), c.out);
    EXPECT_EQ(r.of(Stream::err), c.err);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_FALSE(r.line_after_end);
  }
}

TEST(SpawnWithLines, LinesOfBothStreamsComeInTheOrderWritten) {
  // The reader is held on the first line while the program writes the rest
  // to both streams, so all of it waits unread at once: the order must still
  // be the one written, as a terminal would show it ("!" marks error lines).
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"alternating, output first", "for i in 1 2 3 4; do echo o$i; echo e$i >&2; done",
       {"o1\n", "!e1\n", "o2\n", "!e2\n", "o3\n", "!e3\n", "o4\n", "!e4\n"}},
      {"alternating, error first", "for i in 1 2 3 4; do echo e$i >&2; echo o$i; done",
       {"!e1\n", "o1\n", "!e2\n", "o2\n", "!e3\n", "o3\n", "!e4\n", "o4\n"}},
      // Start-up lines on one stream, the reason for the end last on the other.
      {"runs of each", "echo o1; echo e1 >&2; echo e2 >&2; echo e3 >&2; echo failed",
       {"o1\n", "!e1\n", "!e2\n", "!e3\n", "failed\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> seen;
    std::promise<void> ended;
    LineCallbacks cb{
        [&](Stream s, std::string line) {
          bool first = false;
          {
            std::lock_guard lock(mutex);
            first = seen.empty();
            seen.push_back((s == Stream::err ? "!" : "") + line);
          }
          if (first) std::this_thread::sleep_for(300ms);
        },
        nullptr,
        [&](Termination) { ended.set_value(); },
    };
    auto pid = spawn_with_lines("/bin/sh", {"-c", c.script}, cb);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, c.written);
  }
}

TEST(SpawnWithLines, AnEndlessLineComesInBoundedPieces) {
  Report r;
  auto pid = spawn_with_lines("/bin/sh", {"-c", "head -c 150000 /dev/zero | tr '\\0' x; printf 'y\\n'"},
                              r.callbacks());
  ASSERT_TRUE(pid.ok());
  auto f = r.ended.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  const auto out = r.of(Stream::out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), kMaxLineBytes);
  EXPECT_EQ(out[1].size(), kMaxLineBytes);
  EXPECT_EQ(out[2], std::string(150000 - 2 * kMaxLineBytes, 'x') + "y\n");
}

TEST(SpawnWithLines, KillEndsAndReapsOnlyOurChild) {
  TempDir dir;
  const fs::path program = dir / unique_name("daemon");
  install_stand_in(program, {"stdout started", "ignore-term"});
  Report r;
  auto pid = spawn_with_lines(program, {"--config", "/x/config.toml"}, r.callbacks());
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE(eventually([&] { return !r.of(Stream::out).empty(); }));
  EXPECT_EQ(r.of(Stream::out), std::vector<std::string>{"started\n"});

  // Pids that are not a live child of ours are refused untouched.
  for (pid_t other : {::getpid(), pid_t{1}, ::getppid()}) {
    auto refused = kill_child(other);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "no child process with pid " + std::to_string(other));
  }
  ASSERT_TRUE(kill_child(*pid).ok());
  // Reaped before kill_child() returned: the pid is no process any more.
  EXPECT_FALSE(process_alive(*pid));
  auto f = r.ended.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  const Termination t = f.get();
  EXPECT_EQ(t.signal, SIGKILL);
  EXPECT_FALSE(t.code.has_value());
  EXPECT_FALSE(kill_child(*pid).ok());
  EXPECT_EQ(r.terminations.load(), 1);
}

TEST(SpawnWithLines, MissingProgramIsTheError) {
  Report r;
  auto pid = spawn_with_lines("/nonexistent/zilvane-daemon", {}, r.callbacks());
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message(), "No such file or directory (os error 2)");
}

TEST(FindAndEnd, ByExecutableNotByCommandName) {
  TempDir dir;
  // Longer than the 15 bytes the kernel keeps as the command name.
  const std::string long_name = unique_name("a-rather-long-program-name");
  const fs::path named = dir / long_name;
  const fs::path ours = dir / "app" / "binaries" / (unique_name("node") + std::string(kTargetSuffix));
  const fs::path namesake = dir / "elsewhere" / ours.filename();
  const fs::path stubborn = dir / "app" / unique_name("stubborn");
  const fs::path replaced = dir / "app" / unique_name("replaced");
  const fs::path updated = dir / "app" / unique_name("updated");
  install_stand_in(named);
  install_stand_in(ours);
  install_stand_in(namesake);
  install_stand_in(stubborn, {"ignore-term"});
  install_stand_in(replaced);
  install_stand_in(updated);
  fs::create_directories(dir / "links");
  fs::create_symlink(ours, dir / "links" / "node");
  std::map<std::string, pid_t> pid;
  for (const auto& p : {named, ours, namesake, stubborn, replaced, updated}) {
    auto started = spawn_detached(p, {});
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(wait_for_calls(p, 1));
    pid[p.string()] = *started;
  }
  // An executable deleted (or replaced by an update) while it runs still
  // counts as that file.
  fs::remove(replaced);
  // An update puts a new file at the path.
  fs::remove(updated);
  install_stand_in(updated);

  EXPECT_EQ(*find_processes(process::Executables::named({long_name})), std::vector<pid_t>{pid[named.string()]});
  EXPECT_TRUE(find_processes(process::Executables::named({long_name.substr(0, 15)}))->empty());
  // By path: a program of the same name in another folder is not ours.
  EXPECT_EQ(*find_processes(process::Executables::at({ours})), std::vector<pid_t>{pid[ours.string()]});
  EXPECT_EQ(*find_processes(process::Executables::at({dir / "links" / "node"})), std::vector<pid_t>{pid[ours.string()]});
  EXPECT_EQ(*find_processes(process::Executables::at({replaced})), std::vector<pid_t>{pid[replaced.string()]});
  EXPECT_EQ(*find_processes(process::Executables::at({updated})), std::vector<pid_t>{pid[updated.string()]});
  EXPECT_TRUE(find_processes(process::Executables::at({dir / "app" / "absent"}))->empty());
  // By name within a folder: the namesake elsewhere is not ours either.
  EXPECT_EQ(*find_processes(process::Executables::named({ours.filename().string()}, dir / "app")),
            std::vector<pid_t>{pid[ours.string()]});
  EXPECT_EQ(find_processes(process::Executables::named({ours.filename().string()}))->size(), 2u);

  const Executables which{.paths = {ours, stubborn, replaced, updated}, .names = {long_name}};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(end_processes(which, 300ms).ok());
  // The stubborn one needed the SIGKILL after the grace period.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  for (const auto& p : {named, ours, stubborn, replaced, updated}) EXPECT_FALSE(process_alive(pid[p.string()])) << p;
  EXPECT_TRUE(process_alive(pid[namesake.string()]));
  EXPECT_TRUE(find_processes(which)->empty());

  // Nothing left to end: at once.
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(end_processes(which, 10s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  ASSERT_TRUE(end_processes(process::Executables::at({namesake}), 5s).ok());
  EXPECT_FALSE(process_alive(pid[namesake.string()]));
}

TEST(FindAndEnd, ADifferentFileShownAtOurPathIsNotOurs) {
  // A container of the same user: a mount namespace of its own where
  // another file is mounted over our daemon's path. Without root, a user
  // namespace lends the rights to mount there.
  std::vector<std::string> unshare = {"--mount", "--propagation", "private"};
  if (::geteuid() != 0) unshare.insert(unshare.begin(), "--map-root-user");
  auto probe_args = unshare;
  probe_args.push_back("true");
  auto probe = run_and_wait("unshare", probe_args);
  if (!probe || probe->termination.code != 0) GTEST_SKIP() << "no private mount namespace can be made here";

  TempDir dir;
  const fs::path app = dir / "app";
  const fs::path daemon = app / "zilvane-daemon";
  install_stand_in(daemon);
  struct Stranger {
    const char* name;
    fs::path file;
    bool deleted;  // its file removed while it runs, as an update would
    pid_t pid = -1;
  };
  std::vector<Stranger> strangers = {
      {"another file at our path", dir / "container-a" / "zilvane-daemon", false},
      {"another file at our path, since deleted", dir / "container-b" / "zilvane-daemon", true},
  };
  std::size_t starts = 0;
  for (auto& s : strangers) {
    install_stand_in(s.file);
    auto args = unshare;
    args.insert(args.end(), {"/bin/sh", "-c", "mount --bind \"$0\" \"$1\" && exec \"$1\"", s.file.string(),
                             daemon.string()});
    auto pid = spawn_detached("/usr/bin/unshare", args);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    s.pid = *pid;
    // Running under our path, it records its start beside our daemon.
    ASSERT_TRUE(wait_for_calls(daemon, ++starts)) << s.name;
  }
  auto ours = spawn_detached(daemon, {});
  ASSERT_TRUE(ours.ok());
  ASSERT_TRUE(wait_for_calls(daemon, ++starts));
  for (const auto& s : strangers) {
    if (s.deleted) fs::remove(s.file);
    // What the fault saw: the same path text as our daemon's.
    const std::string shown = fs::read_symlink("/proc/" + std::to_string(s.pid) + "/exe").string();
    EXPECT_EQ(shown, daemon.string() + (s.deleted ? " (deleted)" : "")) << s.name;
  }

  EXPECT_EQ(*find_processes(Executables::at({daemon})), std::vector<pid_t>{*ours});
  EXPECT_EQ(*find_processes(Executables::named({"zilvane-daemon"}, app)), std::vector<pid_t>{*ours});
  end_side_programs(app, 2s);
  EXPECT_TRUE(eventually([&] { return !process_alive(*ours); }));
  for (const auto& s : strangers) {
    EXPECT_TRUE(process_alive(s.pid)) << s.name;
    ::kill(s.pid, SIGKILL);
  }
}

// A child's report of what it found wrong; its exit code says that it did.
int fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

std::string pids_text(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += (out.empty() ? "" : " ") + std::to_string(p);
  return "[" + out + "]";
}

// The VPN node's real program runs with file capabilities, so it is not
// dumpable: its user may signal it but not read its executable link. It is
// found by the program it was started as, a namesake elsewhere still is not
// ours, and a process that outlives the grace period is still killed.
TEST(FindAndEnd, AProcessThatHidesItsExecutableIsFoundByTheProgramItWasStartedAs) {
  TempDir dir;
  const fs::path app = dir / "app";
  const fs::path node = app / "binaries" / (std::string("myst") + std::string(kTargetSuffix));
  const fs::path deaf = app / "binaries" / "myst";
  const fs::path namesake = dir / "elsewhere" / "myst";
  install_stand_in(node, {"not-dumpable"});
  install_stand_in(deaf, {"not-dumpable", "ignore-term"});
  install_stand_in(namesake, {"not-dumpable"});
  const test::User user = test::unprivileged_user();
  for (const auto& p : {node, deaf, namesake}) test::open_to(user, p.parent_path(), dir.path());

  // When the tests run as root, a stranger too: root makes a mount
  // namespace of its own where another file is shown at our node's path,
  // and runs it there as our user. It sees other mounts, so the path it was
  // started as names another file than ours.
  pid_t stranger = -1;
  const fs::path strangers_file = dir / "container" / "myst";
  if (user.other) {
    install_stand_in(strangers_file, {"not-dumpable"});
    test::open_to(user, strangers_file.parent_path(), dir.path());
    auto started = spawn_detached(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$0\" \"$1\" && exec setpriv --reuid=\"$2\" --regid=\"$3\" --clear-groups \"$1\"",
         strangers_file.string(), node.string(), std::to_string(user.uid), std::to_string(user.gid)});
    ASSERT_TRUE(started.ok()) << started.error().message();
    ASSERT_TRUE(wait_for_calls(node, 1));
    stranger = stand_in_calls(node).front()["pid"].get<int>();
  }

  const int result = test::as_user(user, [&]() -> int {
    std::map<std::string, pid_t> pid;
    // Whatever is left when the child is done, also after a fault.
    struct EndAll {
      std::map<std::string, pid_t>& pid;
      ~EndAll() {
        for (const auto& [path, p] : pid) ::kill(p, SIGKILL);
      }
    } end_all{pid};
    for (const auto& p : {node, deaf, namesake}) {
      auto started = spawn_detached(p, {});
      if (!started) return fault("cannot start " + p.string() + ": " + started.error().message());
      pid[p.string()] = *started;
    }
    if (!wait_for_calls(node, stranger > 0 ? 2 : 1) || !wait_for_calls(deaf, 1) || !wait_for_calls(namesake, 1)) {
      return fault("the stand-ins did not start");
    }
    // What the fault saw: no executable to read, even for its own user.
    for (const auto& [path, p] : pid) {
      if (!eventually([&] {
            char buf[4096];
            return ::readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), buf, sizeof buf) < 0 &&
                   errno == EACCES;
          })) {
        return fault(path + " still shows its executable");
      }
    }
    const std::vector<pid_t> ours{std::min(pid[node.string()], pid[deaf.string()]),
                                  std::max(pid[node.string()], pid[deaf.string()])};
    const auto by_path = find_processes(Executables::at({node, deaf}));
    if (!by_path || *by_path != ours) return fault("by path: " + pids_text(by_path ? *by_path : std::vector<pid_t>{}));
    const auto by_name = find_processes(Executables::named({node.filename().string()}, app));
    if (!by_name || *by_name != std::vector<pid_t>{pid[node.string()]}) {
      return fault("by name: " + pids_text(by_name ? *by_name : std::vector<pid_t>{}));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto ended = end_processes(Executables::at({node, deaf}), 300ms);
    if (!ended) return fault("end_processes: " + ended.error().message());
    if (std::chrono::steady_clock::now() - start < 300ms) return fault("the deaf one was not waited for");
    for (const auto& p : {node, deaf}) {
      if (process_alive(pid[p.string()])) return fault(p.string() + " still runs");
    }
    // Those two have ended: their pids may be another's by now.
    pid.erase(node.string());
    pid.erase(deaf.string());
    if (!process_alive(pid[namesake.string()])) return fault("the namesake was ended");
    return 0;
  });
  EXPECT_EQ(result, 0);
  if (stranger > 0) {
    EXPECT_TRUE(process_alive(stranger));
    ::kill(stranger, SIGKILL);
  }
}

// Never "ended" while one still runs: here a program that, told to end,
// starts a fresh copy of itself before it goes.
TEST(FindAndEnd, OneThatStillRunsAfterwardsIsTheError) {
  TempDir dir;
  const fs::path node = dir / "app" / "myst";
  install_stand_in(node, {"restart-on-term"});
  ASSERT_TRUE(spawn_detached(node, {}).ok());
  ASSERT_TRUE(wait_for_calls(node, 1));
  const auto ended = end_processes(Executables::at({node}), 2s);
  ASSERT_TRUE(wait_for_calls(node, 2));
  const int copy = stand_in_calls(node)[1]["pid"].get<int>();
  // Left running by a failure below; not once it has been seen to end.
  struct EndCopy {
    int pid;
    ~EndCopy() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } end_copy{copy};
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "a process is still running (pid " + std::to_string(copy) + ")");
  EXPECT_FALSE(process_alive(stand_in_calls(node)[0]["pid"].get<int>()));
  // The copy does not start another: it is ended now.
  EXPECT_TRUE(end_processes(Executables::at({node}), 2s).ok());
  EXPECT_FALSE(process_alive(copy));
  if (!process_alive(copy)) end_copy.pid = -1;
}

TEST(FindAndEnd, ExitCleanUpEndsThisUsersSideProgramsBesideTheApplication) {
  TempDir dir;
  const fs::path app = dir / "app";
  const fs::path daemon = app / "zilvane-daemon";
  const fs::path daemon_suffixed = app / "binaries" / (std::string("zilvane-daemon") + std::string(kTargetSuffix));
  const fs::path node = app / "binaries" / (std::string("myst") + std::string(kTargetSuffix));
  const fs::path supervisor = app / "binaries" / "myst_supervisor";
  const fs::path browser = app / "OlostepBrowser";
  const fs::path namesake = dir / "elsewhere" / "myst";
  const std::vector<fs::path> all{daemon, daemon_suffixed, node, supervisor, browser, namesake};
  for (const auto& p : all) install_stand_in(p);

  // When the tests run as root, the application's user is `nobody`; root's
  // processes are a stranger's.
  const test::User user = test::unprivileged_user();
  const bool two_users = user.other;
  if (two_users) {
    for (fs::path p = app; p != dir.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0777);
    for (const auto& p : all) ::chmod(p.parent_path().c_str(), 0777);
  }
  std::map<std::string, pid_t> pid;
  auto start = [&](const fs::path& p) { ASSERT_TRUE(spawn_detached(p, {}).ok()); };
  if (two_users) {
    ASSERT_EQ(test::as_user(user,
                            [&] {
                              for (const auto& p : all)
                                if (!spawn_detached(p, {}).ok()) return 1;
                              return 0;
                            }),
              0);
  } else {
    for (const auto& p : all) start(p);
  }
  for (const auto& p : all) {
    ASSERT_TRUE(wait_for_calls(p, 1));
    pid[p.string()] = stand_in_calls(p).front()["pid"].get<int>();
  }
  pid_t strangers_daemon = -1;
  if (two_users) {
    auto other = spawn_detached(daemon, {});
    ASSERT_TRUE(other.ok());
    strangers_daemon = *other;
  }

  ASSERT_EQ(test::as_user(user,
                          [&] {
                            end_side_programs(app, 2s);
                            return 0;
                          }),
            0);
  for (const auto& p : {daemon, daemon_suffixed, node, supervisor}) {
    EXPECT_TRUE(eventually([&] { return !process_alive(pid[p.string()]); })) << p;
  }
  // The partner browser is not a side program, a myst elsewhere is not
  // ours, and neither is another user's daemon.
  EXPECT_TRUE(process_alive(pid[browser.string()]));
  EXPECT_TRUE(process_alive(pid[namesake.string()]));
  if (two_users) {
    EXPECT_TRUE(process_alive(strangers_daemon));
  }
  for (pid_t p : {pid[browser.string()], pid[namesake.string()], strangers_daemon})
    if (p > 0) ::kill(p, SIGKILL);
}

// The application's exit waits for its side programs, so their clean-up
// waits only as long as it must: one that ends on SIGTERM not beyond its
// end, however long the grace, and one that ignores SIGTERM until the exit's
// short grace is up and it has been killed, not for the seconds that
// end_processes() allows. (node/bench/quit.sh measures the whole exit.)
TEST(FindAndEnd, TheExitsCleanUpFitsInTheExitsTime) {
  const struct {
    const char* name;
    std::vector<std::string> conf;
    std::chrono::milliseconds grace, after_kill;
    std::chrono::milliseconds at_least, less_than;
  } cases[] = {
      {"ends on SIGTERM", {}, 10s, kExitKillWait, 0ms, 5s},
      {"deaf to SIGTERM", {"ignore-term"}, kExitGrace, 10s, kExitGrace, kDefaultGrace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path daemon = dir / "app" / "binaries" / "zilvane-daemon";
    install_stand_in(daemon, c.conf);
    ASSERT_TRUE(spawn_detached(daemon, {}).ok());
    ASSERT_TRUE(wait_for_calls(daemon, 1));
    const pid_t pid = stand_in_calls(daemon).front()["pid"].get<int>();
    const auto start = std::chrono::steady_clock::now();
    end_side_programs(dir / "app", c.grace, c.after_kill);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.less_than);
    EXPECT_FALSE(process_alive(pid));
  }
}

TEST(Elevation, OnlyProgramsThatNoUserButRootCanChange) {
  // A system program in a system folder passes, as the path it resolves to.
  auto system = check_elevatable("/bin/true");
  ASSERT_TRUE(system.ok()) << system.error().message();
  EXPECT_EQ(*system, fs::canonical("/bin/true"));

  TempDir dir;
  const fs::path program = dir / "myst_supervisor";
  zilvane::test::write_file(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  fs::create_symlink("/bin/true", dir / "link");
  // A link anyone could re-point is followed once, here; the check and the
  // run use the file it named.
  auto linked = check_elevatable(dir / "link");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, fs::canonical("/bin/true"));

  auto missing = check_elevatable(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);

  if (::geteuid() != 0) {
    auto own = check_elevatable(program);
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error().message(), program.string() + " is not owned by root");
    return;
  }
  // Root's own files: allowed until someone else could change the file or
  // any folder above it.
  ASSERT_TRUE(check_elevatable(program).ok()) << check_elevatable(program).error().message();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string reason;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"file writable by others", [&] { ::chmod(program.c_str(), 0757); },
       program.string() + " is writable by users other than root", [&] { ::chmod(program.c_str(), 0755); }},
      {"file writable by its group", [&] { ::chmod(program.c_str(), 0775); },
       program.string() + " is writable by users other than root", [&] { ::chmod(program.c_str(), 0755); }},
      {"file owned by another user", [&] { (void)::chown(program.c_str(), 65534, 0); },
       program.string() + " is not owned by root", [&] { (void)::chown(program.c_str(), 0, 0); }},
      {"folder writable by others", [&] { ::chmod(dir.path().c_str(), 0777); },
       "folder " + dir.path().string() + " is writable by users other than root",
       [&] { ::chmod(dir.path().c_str(), 0755); }},
      {"folder owned by another user", [&] { (void)::chown(dir.path().c_str(), 65534, 0); },
       "folder " + dir.path().string() + " is not owned by root", [&] { (void)::chown(dir.path().c_str(), 0, 0); }},
      {"a shared folder with the sticky bit is fine", [&] { ::chmod(dir.path().c_str(), 01777); }, "",
       [&] { ::chmod(dir.path().c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto r = check_elevatable(program);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.reason);
    }
    c.undo();
  }
}

TEST(Elevation, ValuesTravelAsSeparateArguments) {
  const std::vector<std::string> args{"-install", "-uid", "O'Neil ‘x’; rm -rf / $(id)"};
  EXPECT_EQ(elevation_argv("pkexec", "/opt/app/myst_supervisor", args),
            (std::vector<std::string>{"pkexec", "/opt/app/myst_supervisor", "-install", "-uid",
                                      "O'Neil ‘x’; rm -rf / $(id)"}));

  // Through a stand-in elevator that records what it was given.
  TempDir dir;
  const fs::path elevator = dir / "pkexec";
  install_stand_in(elevator, {"stderr asked", "exit 0"});
  auto done = run_elevated("/bin/true", args, elevator.string());
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->termination.code, 0);
  EXPECT_EQ(done->err, "asked\n");
  ASSERT_TRUE(wait_for_calls(elevator, 1));
  nlohmann::json expected = nlohmann::json::array({fs::canonical("/bin/true").string()});
  for (const auto& a : args) expected.push_back(a);
  EXPECT_EQ(stand_in_calls(elevator).front()["args"], expected);

  // A refused program never reaches the elevator.
  const fs::path writable = dir / "writable";
  zilvane::test::write_file(writable, "#!/bin/sh\n");
  ::chmod(writable.c_str(), 0777);
  EXPECT_FALSE(run_elevated(writable, args, elevator.string()).ok());
  EXPECT_EQ(stand_in_calls(elevator).size(), 1u);
}

}  // namespace
}  // namespace zilvane::node::process
