// The real zilvane-daemon binary, started as a child process by a test.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zilvane::test {

class DaemonProcess {
 public:
  // Starts ZILVANE_DAEMON_BIN with `args`; `env` entries ("NAME=value")
  // are added to (or replace) this process's environment. Standard output
  // and error go to `log_file`.
  DaemonProcess(std::vector<std::string> args, std::vector<std::string> env,
                std::filesystem::path log_file);
  ~DaemonProcess();  // kills the process if it still runs
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // The exit code once the process has ended within `timeout` (a signal
  // death reads as 128 + signal), or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void kill_now();
  pid_t pid() const { return pid_; }

  // Everything the process has written so far.
  std::string output() const;
  // Waits until the output contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path log_file_;
};

// Waits until GET url answers 200.
bool wait_for_http_ok(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace zilvane::test
