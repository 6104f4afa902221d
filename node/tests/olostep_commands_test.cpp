// The partner browser commands: the installer download from a local HTTPS
// server, its signature made with minisign and a test key pair, the
// installer and the partner's updater and browser as stand-in programs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "local_service_commands.hpp"
#include "process.hpp"
#include "signature.hpp"
#include "support/commands.hpp"
#include "support/local_http.hpp"
#include "support/stand_in_backend.hpp"
#include "support/stand_ins.hpp"
#include "support/test_env.hpp"
#include "support/test_signer.hpp"

namespace zilvane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::install_stand_in;
using test::process_alive;
using test::ScopedEnv;
using test::stand_in_calls;
using test::TestSigner;
using test::wait_for_calls;
using Reply = zilvane::test::StandInBackend::Reply;
using Pieces = std::vector<std::pair<std::chrono::milliseconds, std::string>>;
using zilvane::test::eventually;
using zilvane::test::read_file;
using zilvane::test::StandInBackend;
using zilvane::test::TempDir;
using zilvane::test::write_file;

// The tests dispatch the partner browser commands by name and compare the JSON text or error they
// return with the events, files and program calls they leave behind. The fixture's settings point
// at a local HTTPS server and a temporary folder; serve() must publish an installer and its
// signature before run_command() fetches them. Runs within one test share the server, the settings
// and the event log, so events add up and a changed setting stays in force for later runs.
nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

class OlostepCommandsTest : public ::testing::Test {
 protected:
  // The paths used here come from default member initialisers, which have run before this body.
  // The 20 s timeout is an upper bound that a successful run does not wait out; the 50 ms poll
  // keeps the wait for the updater short.
  OlostepCommandsTest() {
    StandInBackend::trust_test_ca();
    settings.olostep_installer_url = server.url() + "/setup.exe";
    settings.olostep_signing_key = test::test_signer().public_key();
    settings.olostep_updater = updater;
    settings.olostep_process = browser.filename().string();
    settings.olostep_install_folder = install_folder;
    settings.olostep_install_timeout = 20s;
    settings.olostep_install_poll = 50ms;
    settings.download_stall_limit = 60s;
  }
  // Ends a browser that a test left running. This body runs before the members are destroyed, so
  // the settings are still usable and the temporary folder still exists.
  ~OlostepCommandsTest() override { (void)process::end_processes(process::Executables::named({settings.olostep_process}), 1s); }

  // Registers the commands anew for each call, so a setting changed between two calls applies to
  // the second. Two calls that must meet in one Dispatcher cannot go through here.
  Outcome run_command(std::string_view name, std::string args = "{}") {
    Dispatcher d(events.handle());
    install_olostep_commands(d, settings);
    return call(d, name, std::move(args));
  }
  // An installer that puts the updater in place, padded to `size` bytes.
  std::string installer(std::size_t size = 0, bool installs = true) const {
    std::string script = "#!/bin/sh\n";
    if (installs) {
      script += "mkdir -p '" + updater.parent_path().string() + "' && echo installed > '" + updater.string() + "'\n";
    }
    script += "exit 0\n";
    // The padding follows the final line feed and starts with '#', so the shell would read it as a
    // comment. It never shortens the script: installer(10, false) is still its full 17 bytes,
    // while installer(100, false) gets 83 of padding.
    if (script.size() < size) script += std::string(size - script.size(), '#');
    return script;
  }
  // Signs exactly `content` and replaces both replies together, since a new installer beside an
  // old signature would not verify. When the reply has pieces, they must join up to `content` for
  // the same reason.
  void serve(const std::string& content, Reply reply = {}) {
    reply.body = content;
    server.reply("/setup.exe", reply);
    server.reply("/setup.exe.minisig", {200, test::test_signer().sign(content), "text/plain"});
  }
  // The payloads of the progress events, in order.
  std::vector<nlohmann::json> progress() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events.events()) {
      // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
      // returns void.
      EXPECT_EQ(e.name, "olostep-install-progress");
      out.push_back(parsed(e.payload));
    }
    return out;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& p : progress()) out.push_back(p["status"]);
    return out;
  }

  // Declared first because the paths below are built from it; it is therefore also destroyed last,
  // after the server and the event log.
  TempDir dir;
  fs::path updater = dir / "data" / "OlostepBrowser" / "Update";
  // The process id in the name keeps lookups by name from matching the browser of another test
  // process running at the same time. It lies in the folder above the updater's.
  fs::path browser = dir / "data" / "OlostepBrowser" / ("zv" + std::to_string(::getpid()) + "-OlostepBrowser");
  fs::path install_folder = dir / "private" / "zilvane-olostep-install";
  StandInBackend server;
  PartnerSettings settings;
  test::EventLog events;
};

TEST_F(OlostepCommandsTest, SignedInstallerRunsAndTheUpdaterAppears) {
  // Large enough for byte-driven progress events.
  const std::string content = installer(1'300'000);
  Pieces pieces;
  // 1,300,000 bytes make 19 pieces of 65,536 and a last one of 54,816. Eight full pieces are
  // 524,288 bytes, just enough to pass the byte threshold checked below.
  for (std::size_t at = 0; at < content.size(); at += 65536) pieces.emplace_back(0ms, content.substr(at, 65536));
  Reply reply;
  reply.pieces = pieces;
  serve(content, reply);
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = run_command("install_olostep");
  ASSERT_TRUE(out.ok) << out.value;
  EXPECT_EQ(out.value, "null");
  EXPECT_TRUE(fs::exists(updater));
  // Removed once complete.
  EXPECT_FALSE(fs::exists(install_folder));

  const auto p = progress();
  // At least one "downloading" event before the two final ones; it also keeps the index p.size() -
  // 2 from wrapping below zero.
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[p.size() - 2], (nlohmann::json{{"status", "installing"}, {"bytes_downloaded", content.size()},
                                             {"total_bytes", content.size()}, {"error", nullptr}}));
  EXPECT_EQ(p.back()["status"], "complete");
  EXPECT_EQ(p.back()["error"], nullptr);
  // Every "downloading" event came after more than 512 KiB less a byte, or
  // after 250 ms, since the one before.
  std::uint64_t last_bytes = 0;
  // The first event has none before it, so it is measured from zero bytes and from the moment
  // before the command was called.
  auto last_time = start;
  const auto sent = events.events();
  // The last two events are "installing" and "complete". Adding 2 to i avoids an unsigned
  // subtraction, and p[i] and sent[i] are the same event because progress() keeps the log's order.
  for (std::size_t i = 0; i + 2 < p.size(); ++i) {
    EXPECT_EQ(p[i]["status"], "downloading");
    EXPECT_EQ(p[i]["total_bytes"], content.size());
    const std::uint64_t bytes = p[i]["bytes_downloaded"];
    // 245 ms leaves 5 ms of slack for the time between the sender's own clock reading and the
    // moment the log notes the event.
    EXPECT_TRUE(bytes - last_bytes > 524'287 || sent[i].at - last_time >= 245ms) << i;
    last_bytes = bytes;
    last_time = sent[i].at;
  }
  // The serialisation keeps its key order.
  EXPECT_TRUE(events.events().front().payload.starts_with(R"({"status":"downloading","bytes_downloaded":)"));
}

TEST_F(OlostepCommandsTest, ProgressEventsOfATrickleAndOfASmallFile) {
  // Small pieces spread over 1.6 s: an event at most every 250 ms.
  const std::string content = installer(16 * 1000);
  Pieces pieces;
  // Sixteen pieces at 100 ms each. The whole file is 16,000 bytes, far below the byte threshold,
  // so only elapsed time can bring about a "downloading" event here.
  for (std::size_t at = 0; at < content.size(); at += 1000) pieces.emplace_back(100ms, content.substr(at, 1000));
  Reply trickle;
  trickle.pieces = pieces;
  trickle.announce_length = false;
  serve(content, trickle);
  ASSERT_TRUE(run_command("install_olostep").ok);
  const auto p = progress();
  const auto sent = events.events();
  ASSERT_GE(p.size(), 4u);
  for (std::size_t i = 0; i + 2 < p.size(); ++i) {
    EXPECT_EQ(p[i]["status"], "downloading");
    if (i > 0) {
      EXPECT_GE(sent[i].at - sent[i - 1].at, 245ms) << i;
    }
  }
  // Without an announced length, none of the events has one.
  for (const auto& e : p) EXPECT_EQ(e["total_bytes"], nullptr);

  // A small file at once: no "downloading" at all.
  fs::remove_all(updater.parent_path());
  // The log still holds the first run's events; this is the index of the second run's first one.
  const auto before = events.events().size();
  serve(installer(1000));
  ASSERT_TRUE(run_command("install_olostep").ok);
  const auto all = progress();
  std::vector<std::string> later;
  for (std::size_t i = before; i < all.size(); ++i) later.push_back(all[i]["status"]);
  EXPECT_EQ(later, (std::vector<std::string>{"installing", "complete"}));
  EXPECT_EQ(all[before]["bytes_downloaded"], installer(1000).size());
}

TEST_F(OlostepCommandsTest, AnInstallerThatDoesNotVerifyNeverRuns) {
  const std::string genuine = installer(2000);
  // Leaves a file named "ran" if it is ever executed, which would show even if the command
  // reported a failure.
  const std::string marker_script = "#!/bin/sh\necho ran > '" + (dir / "ran").string() + "'\n";
  // One pair of replies and the text expected in parentheses at the end of the error.
  struct Case {
    const char* name;
    Reply installer;
    Reply signature;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"tampered", {200, marker_script}, {200, test::test_signer().sign(genuine), "text/plain"},
       "the signature does not match the file"},
      {"unsigned", {200, marker_script}, {404, "", "text/plain"}, "its signature could not be downloaded: HTTP 404"},
      // An error page is saved as the installer, whatever its status.
      {"error page", {500, "<html>server error</html>", "text/html"}, {200, test::test_signer().sign(genuine), "text/plain"},
       "the signature does not match the file"},
      {"signature that is no signature", {200, marker_script}, {200, "hello", "text/plain"},
       "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("/setup.exe", c.installer);
    server.reply("/setup.exe.minisig", c.signature);
    const auto before = events.events().size();
    const Outcome out = run_command("install_olostep");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "Olostep installer not run: its signature does not verify (" + c.reason + ")");
    // Downloaded and announced as installing, then nothing more.
    const auto p = progress();
    // The log grows over the cases, so exactly one new event is expected per case. A fatal check,
    // since back() below must be this case's event.
    ASSERT_EQ(p.size(), before + 1);
    EXPECT_EQ(p.back()["status"], "installing");
    // The rejected download stays in the install folder with its content unchanged, including the
    // error page's HTML.
    EXPECT_EQ(read_file(install_folder / "setup"), c.installer.body);
    EXPECT_FALSE(fs::exists(dir / "ran"));
    EXPECT_FALSE(fs::exists(updater));
  }

  // A signature by another key.
  TestSigner stranger;
  // File and signature agree with each other here, so what is left to refuse it is that the
  // signing key is not the one in the settings.
  server.reply("/setup.exe", {200, marker_script});
  server.reply("/setup.exe.minisig", {200, stranger.sign(marker_script), "text/plain"});
  EXPECT_EQ(run_command("install_olostep").value,
            "Olostep installer not run: its signature does not verify (the file was signed with another key)");
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST_F(OlostepCommandsTest, WithoutAKeyNothingIsFetched) {
  settings.olostep_signing_key.clear();
  // A valid installer and signature are on offer, so the missing key is the one reason left for
  // the refusal.
  serve(installer());
  const Outcome out = run_command("install_olostep");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value,
            "Olostep installer refused: this build has no key to verify the installer's signature with, so it never "
            "runs a downloaded installer");
  // The refusal comes before the first request and the first event, not after a download that is
  // then thrown away.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(events.events().empty());
  settings.olostep_signing_key = "not a key";
  EXPECT_EQ(run_command("install_olostep").value,
            "Olostep installer refused: the build's signing key is unusable: the public key is not a minisign public "
            "key");
}

TEST_F(OlostepCommandsTest, DownloadFailures) {
  // A redirect to plain http is not followed.
  StandInBackend plain{StandInBackend::Certificate::none};
  // This server has a usable installer, so a client that followed the redirect would leave a
  // request in its log.
  plain.reply("/setup.exe", {200, installer()});
  server.reply("/setup.exe", Reply(302, "", "text/plain", {{"Location", plain.url() + "/setup.exe"}}));
  const Outcome redirected = run_command("install_olostep");
  EXPECT_FALSE(redirected.ok);
  // Only the start is compared, as the rest holds the URL and so a port that varies.
  EXPECT_TRUE(redirected.value.starts_with("Download failed: error sending request for url (")) << redirected.value;
  EXPECT_TRUE(plain.requests().empty());

  // Nothing listening.
  settings.olostep_installer_url = "https://127.0.0.1:" + std::to_string(zilvane::test::free_loopback_port()) + "/s";
  const Outcome unreachable = run_command("install_olostep");
  EXPECT_TRUE(unreachable.value.starts_with("Download failed: ")) << unreachable.value;
  // Covers both runs so far: a download that fails before its first byte sends no event, not even
  // an "error" one.
  EXPECT_TRUE(events.events().empty());

  // A transfer that stalls is given up.
  settings.olostep_installer_url = server.url() + "/setup.exe";
  settings.download_stall_limit = 1s;
  Reply stalls;
  // (One byte first: the client measures the rate over the last seconds.)
  stalls.pieces = {{0ms, "#"}, {30s, "rest"}};
  serve("#rest", stalls);
  const auto start = std::chrono::steady_clock::now();
  const Outcome stalled = run_command("install_olostep");
  // The second piece is due after 30 s, so an end within 20 s shows that the 1 s stall limit cut
  // the transfer off. The prefix "Download chunk failed" tells this from a request that got no
  // response.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(stalled.ok);
  EXPECT_TRUE(stalled.value.starts_with("Download chunk failed: ")) << stalled.value;
  EXPECT_FALSE(fs::exists(updater));

  // The install folder cannot be made (a file stands in its way).
  fs::remove_all(install_folder);
  write_file(install_folder, "");
  serve(installer());
  const Outcome blocked = run_command("install_olostep");
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.value, install_folder.string() + " is not a folder of this user");
}

TEST_F(OlostepCommandsTest, InstallFolderIsPrivate) {
  fs::create_directories(install_folder);
  fs::permissions(install_folder, fs::perms(0777));
  // Longer than the 17-byte installer served below. If its tail survived the new download, the
  // signature would not match and the run would fail.
  write_file(install_folder / "setup", "an older, larger installer left behind");
  fs::create_directories(updater.parent_path());
  // Being present is enough: an empty file counts as the updater having appeared.
  write_file(updater, "");
  // The updater is already there: complete right after the launch.
  serve(installer(10, false));
  ASSERT_TRUE(run_command("install_olostep").ok);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"installing", "complete"}));

  // After a failure it stays, private, for the next installation.
  server.reply("/setup.exe.minisig", {404, ""});
  // The successful run before removed the folder, so this failed one is what leaves the folder and
  // the file whose modes are read next.
  EXPECT_FALSE(run_command("install_olostep").ok);
  struct stat st {};
  ASSERT_EQ(::stat(install_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((install_folder / "setup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "not made executable without a valid signature";
}

TEST_F(OlostepCommandsTest, TimesOutWhenTheUpdaterNeverAppears) {
  settings.olostep_install_timeout = 1s;
  // This script exits with 0 but creates no updater, so success of the installer process alone
  // does not count as an installation.
  serve(installer(100, false));
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = run_command("install_olostep");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "Install timed out — Update.exe not found after 1s");
  const auto p = progress();
  ASSERT_EQ(statuses(), (std::vector<std::string>{"installing", "error"}));
  // The error event repeats the byte counts of the finished download, 100 of 100, and carries the
  // same text as the command's error.
  EXPECT_EQ(p.back(), (nlohmann::json{{"status", "error"}, {"bytes_downloaded", installer(100, false).size()},
                                      {"total_bytes", installer(100, false).size()},
                                      {"error", "Install timed out — Update.exe not found after 1s"}}));
  EXPECT_TRUE(fs::exists(install_folder / "setup"));
}

TEST_F(OlostepCommandsTest, OneInstallationAtATime) {
  Reply slow;
  // The second half comes a second later, which keeps the first installation busy while the second
  // is tried.
  slow.pieces = {{0ms, std::string(100, '#')}, {1s, std::string(100, '#')}};
  serve(std::string(200, '#'), slow);
  // Both calls share this Dispatcher. It is declared before `first`, whose destructor waits for
  // the task, so it outlives the call even when an assertion ends the test early.
  Dispatcher d(events.handle());
  install_olostep_commands(d, settings);
  auto first = std::async(std::launch::async, [&] { return call(d, "install_olostep"); });
  // Once the request has arrived, the first call is surely under way; without this wait the second
  // could overtake it.
  ASSERT_TRUE(server.wait_for_requests("/setup.exe", 1));
  const Outcome second = call(d, "install_olostep");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "Olostep is already installing");
  // The second call was turned away before it made a request of its own.
  EXPECT_EQ(server.requests_to("/setup.exe").size(), 1u);
  EXPECT_FALSE(first.get().ok);  // the padding is no program
  // Free again once the first has ended.
  serve(installer(10));
  EXPECT_EQ(call(d, "install_olostep").value, "null");
}

TEST_F(OlostepCommandsTest, StartStopAndStatus) {
  EXPECT_EQ(run_command("get_olostep_status").value, R"({"installed":false,"running":false})");
  EXPECT_EQ(run_command("is_olostep_installed").value, "false");
  EXPECT_EQ(run_command("start_olostep", R"({"hidden":false})").value, "Olostep not installed");

  install_stand_in(updater, {"exec-sibling " + browser.filename().string()});
  install_stand_in(browser);
  EXPECT_EQ(run_command("is_olostep_installed").value, "true");
  EXPECT_EQ(run_command("get_olostep_status").value, R"({"installed":true,"running":false})");

  // Visible first; the updater starts the browser.
  ASSERT_EQ(run_command("start_olostep", R"({"hidden":false})").value, "null");
  // The browser records its call in its own time, so the records are read only after this wait.
  ASSERT_TRUE(wait_for_calls(browser, 1));
  EXPECT_EQ(stand_in_calls(updater).front()["args"], (nlohmann::json{"--processStart", browser.filename()}));
  EXPECT_EQ(stand_in_calls(browser).front()["args"], nlohmann::json::array());
  EXPECT_EQ(run_command("get_olostep_status").value, R"({"installed":true,"running":true})");

  // Running already: nothing more is started.
  ASSERT_EQ(run_command("start_olostep", R"({"hidden":true})").value, "null");
  // The request for a hidden window changes nothing while the browser runs: the updater still has
  // its one call.
  EXPECT_EQ(stand_in_calls(updater).size(), 1u);

  ASSERT_EQ(run_command("stop_olostep").value, "null");
  // Checked without waiting, because the stop must not return before the browser has ended.
  // Stopping again below, with nothing running, succeeds as well.
  EXPECT_FALSE(process_alive(stand_in_calls(browser).front()["pid"].get<int>()));
  EXPECT_EQ(run_command("get_olostep_status").value, R"({"installed":true,"running":false})");
  EXPECT_EQ(run_command("stop_olostep").value, "null");

  // Hidden afterwards.
  ASSERT_EQ(run_command("start_olostep", R"({"hidden":true})").value, "null");
  // Records add up across starts, so the second start is awaited as call 2 and read with back().
  ASSERT_TRUE(wait_for_calls(browser, 2));
  // What follows "--" is meant for the browser, which receives "--hidden" alone.
  EXPECT_EQ(stand_in_calls(updater).back()["args"],
            (nlohmann::json{"--processStart", browser.filename(), "--", "--hidden"}));
  EXPECT_EQ(stand_in_calls(browser).back()["args"], (nlohmann::json{"--hidden"}));

  // A running browser without its updater: running, not installed.
  fs::remove(updater);
  EXPECT_EQ(run_command("get_olostep_status").value, R"({"installed":false,"running":true})");
  ASSERT_EQ(run_command("stop_olostep").value, "null");

  // The file exists, so the start gets past "Olostep not installed" and fails at the launch
  // itself, for want of execute permission.
  write_file(updater, "not a program");
  ::chmod(updater.c_str(), 0644);
  EXPECT_EQ(run_command("start_olostep", R"({"hidden":false})").value,
            "Failed to start Olostep: Permission denied (os error 13)");
}

TEST_F(OlostepCommandsTest, TheUpdaterLivesInTheUsersDataFolder) {
  // With no path set, the updater is looked up through the environment, which the blocks below
  // change in turn.
  settings.olostep_updater.reset();
  {
    ScopedEnv data("XDG_DATA_HOME", (dir / "xdg").c_str());
    EXPECT_EQ(*olostep_updater_path(settings), dir / "xdg" / "OlostepBrowser" / "Update");
  }
  {
    // The XDG rules allow absolute paths only, so this value is passed over and the lookup falls
    // back to .local/share under HOME.
    ScopedEnv relative("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", (dir / "home").c_str());
    EXPECT_EQ(*olostep_updater_path(settings), dir / "home" / ".local" / "share" / "OlostepBrowser" / "Update");
  }
  ScopedEnv no_data("XDG_DATA_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  for (const char* command : {"is_olostep_installed", "get_olostep_status"}) {
    // Not knowing where to look is an error and is not reported as "not installed".
    EXPECT_EQ(run_command(command).value, "environment variable not found") << command;
  }
  EXPECT_EQ(run_command("start_olostep", R"({"hidden":false})").value, "environment variable not found");

  // With no folder to look in, a program of the browser's name running
  // anywhere is not the browser: the stop ends nothing.
  install_stand_in(browser);
  // Its name is the one in settings.olostep_process, so a search by name alone would find it. The
  // fixture's destructor does search that way and ends it after the test.
  auto namesake = process::spawn_detached(browser, {});
  ASSERT_TRUE(namesake.ok());
  ASSERT_TRUE(wait_for_calls(browser, 1));
  EXPECT_EQ(run_command("stop_olostep").value, "null");
  EXPECT_TRUE(process_alive(*namesake));
}

}  // namespace
}  // namespace zilvane::node
