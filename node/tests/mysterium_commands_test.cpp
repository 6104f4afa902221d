// The VPN node commands with stand-in partner programs in a temporary
// application folder, a stand-in for the elevation prompt, and a scripted
// health endpoint.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "local_service_commands.hpp"
#include "process.hpp"
#include "support/commands.hpp"
#include "support/local_http.hpp"
#include "support/stand_in_backend.hpp"
#include "support/stand_ins.hpp"
#include "support/test_env.hpp"

namespace zilvane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::ScopedEnv;
using test::install_stand_in;
using test::process_alive;
using test::stand_in_calls;
using test::wait_for_calls;
using zilvane::test::eventually;
using zilvane::test::StandInBackend;

// Each test gets its own temporary folder and health endpoint, and settings that point every path
// and URL of the commands at them. Nothing is installed at the start: tests add the configuration
// file, the programs and the prompt as they need them, then go through run().
class MysteriumCommandsTest : public ::testing::Test {
 protected:
  // Only the application folder is created here. The configuration file and the elevator are just
  // paths until a test creates them, so a command run straight away finds no supervisor installed.
  MysteriumCommandsTest() {
    fs::create_directories(app);
    settings.application_folder = app;
    settings.supervisor_conf = dir / "etc" / "myst_supervisor" / "myst_supervisor.conf";
    settings.elevator = elevator.string();
    settings.supervisor_checks = 3;
    settings.supervisor_check_pause = 20ms;
    settings.myst_healthcheck_url = health.url() + "/healthcheck";
  }
  // The nodes are started detached and would outlive the test. This body runs before the members
  // are destroyed, so the temporary folder is still there while the processes are looked up by
  // their program files. Programs outside the application folder are not covered; a test that
  // starts one ends it itself.
  ~MysteriumCommandsTest() override {
    // Whatever a test left running of ours.
    (void)process::end_processes(process::Executables::at(process::program_file_candidates(app, {"myst", "myst_supervisor"})), 1s);
  }
  // A new dispatcher is set up for each call, so a setting changed between two calls takes effect
  // in the second. What carries over from one call to the next is on disk or in running processes.
  Outcome run(std::string_view command) {
    Dispatcher d;
    install_mysterium_commands(d, settings);
    return call(d, command);
  }
  // An empty file is enough, as the commands these tests run go by its presence.
  void mark_installed() {
    fs::create_directories(settings.supervisor_conf.parent_path());
    zilvane::test::write_file(settings.supervisor_conf, "");
  }
  // A supervisor that passes the elevation check whoever runs the tests: a
  // link to a system program.
  void place_system_supervisor() { fs::create_symlink("/bin/true", app / "myst_supervisor"); }

  // Must stay the first member: the paths below are built from it, and it is destroyed after them.
  zilvane::test::TempDir dir;
  fs::path app = dir / "app";
  fs::path elevator = dir / "elevator" / "pkexec";
  StandInBackend health{StandInBackend::Certificate::none};
  PartnerSettings settings;
};

// The application folder is empty here, so a search for the program would have failed with "binary
// not found". The answer shows that the configuration file is checked first.
TEST_F(MysteriumCommandsTest, SupervisorAlreadyInstalled) {
  // No program file is looked for.
  mark_installed();
  const Outcome out = run("install_mysterium_supervisor");
  ASSERT_TRUE(out.ok) << out.value;
  EXPECT_EQ(out.value, R"("already installed")");
}

TEST_F(MysteriumCommandsTest, SupervisorInstallErrorsBeforeThePrompt) {
  // This prompt would succeed if it were started, so the errors below can only come from the
  // checks made before it.
  install_stand_in(elevator, {"create " + settings.supervisor_conf.string(), "exit 0"});
  EXPECT_EQ(run("install_mysterium_supervisor").value, "myst_supervisor binary not found next to app");

  place_system_supervisor();
  {
    // A null value leaves USER unset within this block, which is what the expected message
    // reports.
    ScopedEnv no_user("USER", nullptr);
    EXPECT_EQ(run("install_mysterium_supervisor").value, "environment variable not found");
  }
  EXPECT_TRUE(stand_in_calls(elevator).empty());
}

TEST_F(MysteriumCommandsTest, SupervisorThatOthersCouldReplaceIsNeverElevated) {
  install_stand_in(elevator, {"create " + settings.supervisor_conf.string(), "exit 0"});
  const fs::path program = app / "binaries" / (std::string("myst_supervisor") + std::string(process::kTargetSuffix));
  install_stand_in(program);
  ::chmod(program.c_str(), 0777);
  ScopedEnv user("USER", "owner");
  const Outcome out = run("install_mysterium_supervisor");
  EXPECT_FALSE(out.ok);
  // Which reason is given depends on who runs the tests. Run by root, the file belongs to root and
  // its mode 0777 is what is left to object to. Run by anyone else, both objections hold and the
  // ownership is the one reported.
  const std::string reason = ::geteuid() == 0 ? program.string() + " is writable by users other than root"
                                              : program.string() + " is not owned by root";
  EXPECT_EQ(out.value, "Supervisor install failed: refusing to run " + program.string() +
                           " with administrator rights: " + reason + ", so anyone able to replace it would gain root");
  EXPECT_TRUE(stand_in_calls(elevator).empty());
  EXPECT_FALSE(fs::exists(settings.supervisor_conf));
}

TEST_F(MysteriumCommandsTest, SupervisorInstallThroughThePrompt) {
  place_system_supervisor();
  // Quotes, spaces and a command substitution would be split or expanded by a shell. The name
  // arriving unchanged as one argument shows that none came between.
  const std::string user = "O'Neil ‘admin’ $(id)";
  ScopedEnv name("USER", user.c_str());
  struct Case {
    const char* name;
    std::vector<std::string> elevator;  // its instructions; none: no elevator at all
    bool ok;
    // A success is JSON text, so its quotes are part of the value; a failure is the bare message.
    std::string value;
  };
  const std::vector<Case> cases = {
      {"installed", {"create " + settings.supervisor_conf.string(), "exit 0"}, true, R"("installed")"},
      {"prompt refused",
       {"stderr Error executing command as another user: Not authorized", "exit 127"},
       false,
       "Supervisor install failed: Error executing command as another user: Not authorized\n"},
      {"dismissed without a word", {"exit 126"}, false, "Supervisor install failed: "},
      {"ended well but wrote nothing", {"exit 0"}, false,
       "Supervisor install failed: configuration was not created (UAC declined?)"},
      {"no elevation program", {}, false, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(elevator.parent_path());
    // The first case leaves the configuration file behind, and with it every later case would
    // answer "already installed".
    fs::remove_all(settings.supervisor_conf.parent_path());
    if (!c.elevator.empty()) install_stand_in(elevator, c.elevator);
    const Outcome out = run("install_mysterium_supervisor");
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.value, c.value);
    if (c.elevator.empty()) continue;
    // One start of the prompt, with the real program file and the user
    // name each as one argument.
    ASSERT_TRUE(wait_for_calls(elevator, 1));
    // The expected path is resolved too, because /bin may itself be a link: /bin/true can turn out
    // to be /usr/bin/true.
    EXPECT_EQ(stand_in_calls(elevator).front()["args"],
              (nlohmann::json{fs::canonical("/bin/true").string(), "-install", "-uid", user}));
  }
}

TEST_F(MysteriumCommandsTest, NodeStartsDetachedAndStops) {
  // With neither the supervisor nor the node in place, the supervisor is the one reported missing,
  // so that check comes first.
  EXPECT_EQ(run("start_mysterium_node").value, "supervisor not installed");
  mark_installed();
  EXPECT_EQ(run("start_mysterium_node").value, "myst binary not found next to app");

  const fs::path node = app / "binaries" / (std::string("myst") + std::string(process::kTargetSuffix));
  const fs::path supervisor = app / "myst_supervisor";
  // The same file name in another folder tells a match by path from a match by name.
  const fs::path namesake = dir / "elsewhere" / "myst";
  install_stand_in(node);
  install_stand_in(supervisor);
  install_stand_in(namesake);
  // Each call starts one more node.
  for (int i = 0; i < 2; ++i) {
    const Outcome out = run("start_mysterium_node");
    ASSERT_TRUE(out.ok) << out.value;
    EXPECT_EQ(out.value, R"("starting")");
  }
  // The command answers "starting" without waiting for the node, so both starts must be on record
  // before they are read below.
  ASSERT_TRUE(wait_for_calls(node, 2));
  auto supervisor_pid = process::spawn_detached(supervisor, {});
  auto namesake_pid = process::spawn_detached(namesake, {});
  ASSERT_TRUE(supervisor_pid.ok() && namesake_pid.ok());
  // Both must be running before the stop, or their being alive afterwards would prove nothing.
  ASSERT_TRUE(wait_for_calls(supervisor, 1) && wait_for_calls(namesake, 1));
  const auto calls = stand_in_calls(node);
  for (const auto& c : calls) {
    EXPECT_EQ(c["args"], (nlohmann::json{"service", "--agreed-terms-and-conditions"}));
    // A session other than the test's own shows that the node was detached from it.
    EXPECT_NE(c["sid"], ::getsid(0));
  }

  // Also the node started from the target-suffixed file; not the
  // supervisor, not a program elsewhere that is also called myst.
  const Outcome stopped = run("stop_mysterium_node");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, R"("stopped")");
  for (const auto& c : calls) EXPECT_FALSE(process_alive(c["pid"].get<int>()));
  EXPECT_TRUE(process_alive(*supervisor_pid));
  EXPECT_TRUE(process_alive(*namesake_pid));
  // Stopping when no node runs is a success as well.
  EXPECT_EQ(run("stop_mysterium_node").value, R"("stopped")");
  (void)process::end_processes(process::Executables::at({namesake}), 1s);

  ::chmod(node.c_str(), 0644);
  // Without any execute bit the start fails even for root, and the failure still reaches the
  // caller although the node is started detached.
  EXPECT_EQ(run("start_mysterium_node").value, "Node start failed: Permission denied (os error 13)");
}

// "stopped" only when no node runs any more: here one that, told to end,
// starts a fresh copy of itself before it goes.
TEST_F(MysteriumCommandsTest, ANodeThatStillRunsIsNotReportedStopped) {
  const fs::path node = app / "myst";
  install_stand_in(node, {"restart-on-term"});
  ASSERT_TRUE(process::spawn_detached(node, {}).ok());
  ASSERT_TRUE(wait_for_calls(node, 1));
  const Outcome out = run("stop_mysterium_node");
  // The copy records its own start, so the second entry exists only once it is up; its pid is the
  // one the message must name.
  ASSERT_TRUE(wait_for_calls(node, 2));
  const int copy = stand_in_calls(node)[1]["pid"].get<int>();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "Node stop failed: a process is still running (pid " + std::to_string(copy) + ")");
  // The copy does not start again.
  EXPECT_EQ(run("stop_mysterium_node").value, R"("stopped")");
  EXPECT_FALSE(process_alive(copy));
}

// The real node runs with file capabilities, so it is not dumpable: its
// own user cannot read its executable link. It is stopped all the same,
// run here as a user without privileges (root would see through it).
TEST(MysteriumNodeStop, ANodeThatHidesItsExecutableIsStopped) {
  // This test does not use the fixture, so no destructor ends a node left behind; the last failure
  // branch kills it instead.
  zilvane::test::TempDir dir;
  const fs::path app = dir / "app";
  const fs::path node = app / "binaries" / "myst";
  install_stand_in(node, {"not-dumpable"});
  const test::User user = test::unprivileged_user();
  test::open_to(user, node.parent_path(), dir.path());
  PartnerSettings settings;
  settings.application_folder = app;
  settings.end_grace = 2s;
  // The result tells which step failed: 2 when the node did not start or record its call, 3 when
  // the command did not answer "stopped", 4 when the process outlived that answer.
  const int result = test::as_user(user, [&]() -> int {
    auto pid = process::spawn_detached(node, {"service", "--agreed-terms-and-conditions"});
    if (!pid || !wait_for_calls(node, 1)) return 2;
    Dispatcher d;
    install_mysterium_commands(d, settings);
    const Outcome out = call(d, "stop_mysterium_node");
    if (out.value != R"("stopped")") {
      std::fprintf(stderr, "stop_mysterium_node: %s\n", out.value.c_str());
      return 3;
    }
    // The answer alone is not enough: "stopped" is also what the command says when it finds no
    // node, so a node it overlooked would show up only here.
    if (process_alive(*pid)) {
      std::fprintf(stderr, "the node still runs\n");
      ::kill(*pid, SIGKILL);
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(MysteriumCommandsTest, HealthEndpoint) {
  // The body is passed on whatever the status: a 500 with valid JSON still counts as an answer.
  health.reply("/healthcheck", {500, R"({"uptime":"3h","version":"1.0"})"});
  EXPECT_EQ(run("get_mysterium_status").value, R"({"uptime":"3h","version":"1.0"})");
  health.reply("/healthcheck", {200, "<html>", "text/html"});
  const Outcome html = run("get_mysterium_status");
  EXPECT_FALSE(html.ok);
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(html.value.starts_with("error decoding response body: ")) << html.value;

  // Nothing listens on this port, so the request fails at the connection and no reply is involved.
  const std::uint16_t port = zilvane::test::free_loopback_port();
  settings.myst_healthcheck_url = "http://127.0.0.1:" + std::to_string(port) + "/healthcheck";
  const Outcome down = run("get_mysterium_status");
  EXPECT_FALSE(down.ok);
  EXPECT_TRUE(down.value.starts_with("error sending request for url (" + settings.myst_healthcheck_url + "): "))
      << down.value;
}

}  // namespace
}  // namespace zilvane::node
