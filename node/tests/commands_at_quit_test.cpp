// The application quits while a command waits: on a server that accepted
// and says nothing, on a reply body that never comes, on an installer's
// download or its updater, on the elevation prompt, on a browser deaf to
// SIGTERM. Every such wait ends at once, and the command answers before the
// dispatcher is gone.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "backend_config_bodies.hpp"
#include "local_service_commands.hpp"
#include "process.hpp"
#include "support/commands.hpp"
#include "support/stand_in_backend.hpp"
#include "support/stand_ins.hpp"
#include "support/test_env.hpp"
#include "support/test_signer.hpp"

namespace zilvane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::install_stand_in;
using test::process_alive;
using test::stand_in_calls;
using test::wait_for_calls;
using zilvane::test::eventually;
using zilvane::test::StandInBackend;
using Reply = StandInBackend::Reply;

// A server on 127.0.0.1 that takes every connection and never sends a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no silent server";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            held_.push_back(c);
            ++accepted_;
          }
        }
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

class CommandsAtQuitTest : public ::testing::Test {
 protected:
  CommandsAtQuitTest() {
    StandInBackend::trust_test_ca();
    fs::create_directories(app);
    settings.application_folder = app;
    settings.supervisor_conf = dir / "etc" / "myst_supervisor.conf";
    settings.elevator = elevator.string();
    settings.olostep_installer_url = server.url() + "/setup.exe";
    settings.olostep_signing_key = test::test_signer().public_key();
    settings.olostep_updater = updater;
    settings.olostep_process = browser.filename().string();
    settings.olostep_install_folder = dir / "private" / "install";
    // Each wait far longer than any test may take.
    settings.olostep_install_timeout = 600s;
    settings.olostep_install_poll = 300s;
    // No stall check: its timer would wake the download each second and
    // end it as soon after a stop as the stop's own wake-up does.
    settings.download_stall_limit = 0s;
    settings.supervisor_checks = 100;
    settings.supervisor_check_pause = 300s;
    settings.end_grace = 300s;
  }
  ~CommandsAtQuitTest() override {
    (void)process::end_processes(process::Executables::at({browser, elevator}), 1s);
  }

  // A served installer whose signature verifies.
  void serve_installer(const std::string& content, Reply reply = {}) {
    reply.body = content;
    server.reply("/setup.exe", reply);
    server.reply("/setup.exe.minisig", {200, test::test_signer().sign(content), "text/plain"});
  }

  zilvane::test::TempDir dir;
  fs::path app = dir / "app";
  fs::path elevator = dir / "elevator" / "pkexec";
  fs::path updater = dir / "data" / "OlostepBrowser" / "Update";
  fs::path browser = dir / "data" / "OlostepBrowser" / ("zq" + std::to_string(::getpid()) + "-OlostepBrowser");
  StandInBackend server;
  SilentServer silent;
  PartnerSettings settings;
};

TEST_F(CommandsAtQuitTest, EveryWaitEndsAtOnce) {
  const fs::path installer_ran = dir / "installer-ran";
  const auto keyed = [](const std::string& origin) {
    return R"({"apiUrl":")" + origin + R"(","apiKey":"k"})";
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string command;
    std::string args;
    std::function<bool()> waiting;  // the command is in the wait under test
    std::string reply;
    std::function<void()> after = [] {};
  };
  const std::vector<Case> cases = {
      {"a server that accepted and says nothing",
       [] {},
       "check_auth",
       keyed(silent.url()),
       [&] { return silent.accepted() > 0; },
       "error sending request for url (" + silent.url() + "/api/nodes/mine): request cancelled"},
      {"a reply whose body never comes",
       [&] {
         Reply r(200, R"({"rewards":[],"total_earned":"0"})");
         r.body_delay = 300s;
         server.reply("/api/rewards/mine", r);
       },
       "fetch_rewards",
       keyed(server.url()),
       [&] { return server.wait_for_requests("/api/rewards/mine", 1, 1ms); },
       "error sending request for url (" + server.url() + "/api/rewards/mine): request cancelled"},
      {"an installer download that stalls",
       [&] {
         Reply r;
         r.pieces = {{0ms, "#!/bin/sh\n"}, {300s, "exit 0\n"}};
         serve_installer("#!/bin/sh\nexit 0\n", r);
       },
       "install_olostep",
       "{}",
       [&] { return server.wait_for_requests("/setup.exe", 1, 1ms); },
       "Download failed: error sending request for url (" + server.url() + "/setup.exe): request cancelled"},
      {"an installer whose updater never appears",
       [&] { serve_installer("#!/bin/sh\ntouch '" + installer_ran.string() + "'\nexit 0\n"); },
       "install_olostep",
       "{}",
       [&] { return fs::exists(installer_ran); },
       "Olostep install cancelled"},
      {"the elevation prompt left open",
       [&] {
         fs::create_symlink("/bin/true", app / "myst_supervisor");
         install_stand_in(elevator);
       },
       "install_mysterium_supervisor",
       "{}",
       [&] { return !stand_in_calls(elevator).empty(); },
       "the wait for " + elevator.string() + " was cancelled",
       // The prompt is asked to end.
       [&] { EXPECT_TRUE(eventually([&] { return !process_alive(stand_in_calls(elevator)[0]["pid"].get<int>()); })); }},
      {"the supervisor's configuration awaited",
       [&] {
         fs::remove(elevator.string() + ".calls");
         install_stand_in(elevator, {"exit 0"});
       },
       "install_mysterium_supervisor",
       "{}",
       [&] {
         const auto calls = stand_in_calls(elevator);
         return !calls.empty() && !process_alive(calls[0]["pid"].get<int>());
       },
       "Supervisor install cancelled"},
      {"a browser deaf to SIGTERM",
       [&] {
         install_stand_in(browser, {"ignore-term"});
         ASSERT_TRUE(process::spawn_detached(browser, {}).ok());
         ASSERT_TRUE(wait_for_calls(browser, 1));
       },
       "stop_olostep",
       "{}",
       [] { return true; },
       "null",
       // Killed at once, not after the grace period.
       [&] {
         EXPECT_TRUE(eventually([&] { return !process_alive(stand_in_calls(browser)[0]["pid"].get<int>()); }, 2s));
       }},
  };
  test::ScopedEnv user("USER", "owner");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto answered = std::make_shared<std::promise<Outcome>>();
    {
      test::EventLog events;
      Dispatcher d(events.handle());
      install_backend_and_config_bodies(d, ConfigScope{});
      install_olostep_commands(d, settings);
      install_mysterium_commands(d, settings);
      d.invoke(c.command, c.args, [answered](Outcome o) { answered->set_value(std::move(o)); });
      ASSERT_TRUE(eventually(c.waiting, 20s));
      // Well inside the wait, and past a new connection's own early timers
      // (libcurl's, within 200 ms), so that only the stop's wake-up can end
      // a transfer's wait before its limit.
      std::this_thread::sleep_for(1500ms);
      d.stop_all();
      // Each wait lasts minutes; stopped, the command answers long before.
      ASSERT_EQ(d.wait_for_all(10s), 0u);
    }
    auto reply = answered->get_future();
    ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(reply.get().value, c.reply);
    c.after();
  }
}

}  // namespace
}  // namespace zilvane::node
