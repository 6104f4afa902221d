/*
 * Runs the daemon binary as a child process and watches it in two ways: by polling waitpid for its
 * end, and by rereading the log file that receives both of its output streams. wait_exit is the
 * one place that reaps the child, and it keeps the result in exit_code_. running, kill_now and the
 * destructor go through it, so a later call reads the stored code instead of waiting again.
 */
#include "support/daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/local_http.hpp"

extern char** environ;

namespace zilvane::test {

DaemonProcess::DaemonProcess(std::vector<std::string> args, std::vector<std::string> env,
                             std::filesystem::path log_file)
    : log_file_(std::move(log_file)) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // A variable is keyed by the text before its first '=', so PATH=/x is stored whole under PATH.
    // The entries from env come second and overwrite inherited ones.
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : vars) env_strings.push_back(v);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(ZILVANE_DAEMON_BIN);
  for (auto& a : args) argv_strings.push_back(a);
  // The pointers are taken only once argv_strings is complete, because a later push_back could
  // move the strings and leave them dangling.
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Both streams share one open file and so one write position; opening the log twice would let
  // them overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
}

DaemonProcess::~DaemonProcess() { kill_now(); }

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool DaemonProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

void DaemonProcess::kill_now() {
  // running() reaps a child that has already ended, so no signal goes to a pid the system may have
  // reused.
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

std::string DaemonProcess::output() const {
  std::ifstream in(log_file_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool DaemonProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // One last read catches text written during the final sleep, and makes a zero timeout still
  // check once.
  return output().find(text) != std::string::npos;
}

bool wait_for_http_ok(const std::string& url, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // One try may take a second, so the call can return about that much later than timeout.
    HttpCall call{"GET", url};
    call.timeout = std::chrono::milliseconds(1000);
    if (local_http(call).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace zilvane::test
