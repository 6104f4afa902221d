// The first-run setup and the command line through the daemon binary itself:
// exit statuses, what goes to which stream, and the written file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/stand_in_backend.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace zilvane {
namespace {

namespace fs = std::filesystem;
using test::StandInBackend;

// The status stays -1 when the child could not be started or was ended by a signal. None of the
// tests expects -1, so both cases fail a comparison with 0, 1 or 2. After a failed start both
// texts stay empty as well.
struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the test build of the daemon with `args`, `input` as its standard
// input and `env` added to its environment.
ProcessRun run_daemon(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& env,
               const test::TempDir& dir) {
  // The three streams are files in the test's folder rather than pipes. The parent waits for the
  // child first and reads afterwards, and with a pipe a child that prints more than the pipe holds
  // would block forever against that wait.
  const fs::path in = dir / "stdin.txt", out = dir / "stdout.txt", err = dir / "stderr.txt";
  test::write_file(in, input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv_s{ZILVANE_DAEMON_TEST_ORIGIN_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers go into the strings of argv_s, so that vector must be complete before the first
  // one is taken: a later insertion could move the strings. The same order holds for env_s and
  // envp below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  env_s.push_back("NO_COLOR=1");
  // The inherited variables come after the test's own. With glibc a lookup returns the first
  // match, so a variable of the same name in the developer's shell does not override the value the
  // test passes.
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  ProcessRun r;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Without a child there is nothing to wait for, and the output files may not exist, so the
  // record goes back with its initial values.
  if (rc != 0) return r;
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = test::read_file(out);
  r.err = test::read_file(err);
  return r;
}

class SetupDaemonTest : public ::testing::Test {
 protected:
  ProcessRun run(const std::vector<std::string>& args, const std::string& input = "") {
    return run_daemon(args, input,
                      {"ZILVANE_TEST_SERVICE_ORIGIN=" + backend.url(), StandInBackend::ca_bundle_env()}, dir);
  }

  StandInBackend backend;
  test::TempDir dir;
};

TEST_F(SetupDaemonTest, UnattendedSetupRegistersWritesAndExitsZero) {
  backend.reply("/api/nodes/register", {200, R"({"node_id":"node-e2e"})"});
  const fs::path config = dir / "sub/config.toml";
  // Both spellings of an option's value are used here: joined with an equals sign for the negative
  // latitude, and as a separate argument for the longitude.
  ProcessRun r = run({"--setup", "--config", config.string(), "--api-key", "key-1234", "--node-name", "Roof", "--lat=-33.9",
               "--lon", "151.2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  Node ID: node-e2e \xE2\x9C\x93\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Config written to: " + config.string() + " \xE2\x9C\x93\n"), std::string::npos) << r.out;
  ASSERT_EQ(backend.requests_to("/api/nodes/register").size(), 1u);
  EXPECT_EQ(backend.requests_to("/api/nodes/register")[0].header("Authorization"), "Bearer key-1234");
  auto saved = load_config(config);
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(saved->node.id, "node-e2e");
  // The origin handed over in the environment ends up in the file, so a daemon started from this
  // file talks to the same backend the node was registered with.
  EXPECT_EQ(saved->api.url, backend.url());
  EXPECT_EQ(saved->node.location.latitude, -33.9);
  // The setup writes no identity file; the next normal start does.
  EXPECT_FALSE(fs::exists(dir / "sub/node-identity.json"));
}

TEST_F(SetupDaemonTest, FailedSetupsExitOneWithTheErrorOnStandardError) {
  backend.reply("/api/nodes/register", {401, "invalid key", "text/plain"});
  const fs::path config = dir / "config.toml";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"refused key", {"--setup", "--config", config.string(), "--api-key", "k", "--node-name", "n", "--lat", "1",
                       "--lon", "2"}, "",
       "Error: Node registration failed: HTTP 401: Node registration failed: invalid key. Check your API key and "
       "try again.\n"},
      {"no key on closed input", {"--setup", "--config", config.string()}, "", "Error: API key cannot be empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRun r = run(c.args, c.input);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(config));
  }

  // A declined overwrite leaves the file byte for byte and sends nothing.
  test::write_file(config, "[api]\nkey = \"keep\"\n");
  // The refused key above already sent one registration, so the count is taken here and compared
  // afterwards instead of being expected to be zero.
  const auto before = backend.requests().size();
  ProcessRun r = run({"--setup", "--config", config.string()}, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Config file exists \xE2\x80\x94 user declined overwrite\n");
  EXPECT_NE(r.out.find("  Setup cancelled.\n"), std::string::npos);
  EXPECT_EQ(test::read_file(config), "[api]\nkey = \"keep\"\n");
  EXPECT_EQ(backend.requests().size(), before);
}

TEST_F(SetupDaemonTest, HelpAndCommandLineErrors) {
  ProcessRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Zilvane positioning network daemon"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  // The four lists are a value that is no number, an unknown option, a stray argument and an
  // option without its value. They exit with 2, which tells a bad command line from a setup that
  // ran and failed with 1.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--lat", "north"}, {"--bogus"}, {"stray"}, {"--config"}}) {
    SCOPED_TRACE(args.front());
    ProcessRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: zilvane-daemon-test-origin [OPTIONS]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos);
  }
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace zilvane
