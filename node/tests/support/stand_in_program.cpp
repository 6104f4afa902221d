// A stand-in for the side and partner programs (zilvane-daemon, myst,
// myst_supervisor, pkexec, the partner browser and its updater). Tests copy
// it into a temporary application folder under the name it plays.
//
// Every start appends one line to "<own path>.calls" beside the copy:
// {"pid":..., "args":[...], "sid":..., "fds":[...]}. What it does next is
// read from "<own path>.conf", one instruction per line, in order:
//   stdout TEXT        writes TEXT and a line feed to standard output
//   stderr TEXT        the same to standard error
//   create PATH        creates the file PATH (and its folders)
//   ignore-term        ignores SIGTERM from then on
//   not-dumpable       makes itself not dumpable, as a start from a file
//                      with capabilities does: its executable, maps and
//                      namespaces in /proc are closed even to its own user
//   restart-on-term    on SIGTERM, starts a fresh copy of itself (same
//                      arguments; that copy does not restart again) and
//                      only then ends, as a program kept running would
//   exec-sibling NAME  runs NAME from its own folder with the arguments that
//                      follow "--" in its own (as the browser's updater does)
//   exit N             ends with exit code N
// Without "exit" it waits until a signal ends it.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {
volatile sig_atomic_t g_termed = 0;
void on_term(int) { g_termed = 1; }
}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  nlohmann::json fds = nlohmann::json::array();
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::stoi(e->d_name);
      if (fd == own) continue;
      std::error_code ec;
      fds.push_back({{"fd", fd}, {"target", fs::read_symlink(fs::path("/proc/self/fd") / e->d_name, ec).string()}});
    }
    ::closedir(d);
  }
  nlohmann::json call = {{"pid", ::getpid()}, {"sid", ::getsid(0)}, {"ppid", ::getppid()}, {"fds", fds}};
  call["args"] = std::vector<std::string>(argv + 1, argv + argc);
  {
    std::ofstream calls(self.string() + ".calls", std::ios::app);
    calls << call.dump() << '\n';
  }

  std::ifstream conf(self.string() + ".conf");
  std::string line;
  while (std::getline(conf, line)) {
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "stdout") {
      std::cout << rest << std::endl;
    } else if (word == "stderr") {
      std::cerr << rest << std::endl;
    } else if (word == "create") {
      fs::create_directories(fs::path(rest).parent_path());
      std::ofstream(rest) << "created by the stand-in\n";
    } else if (word == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (word == "not-dumpable") {
      ::prctl(PR_SET_DUMPABLE, 0);
    } else if (word == "restart-on-term") {
      if (std::getenv("ZILVANE_STAND_IN_RESTARTED") == nullptr) {
        struct sigaction sa {};
        sa.sa_handler = on_term;
        ::sigaction(SIGTERM, &sa, nullptr);
      }
    } else if (word == "exec-sibling") {
      std::vector<std::string> args{(self.parent_path() / rest).string()};
      bool after = false;
      for (int i = 1; i < argc; ++i) {
        if (after) args.emplace_back(argv[i]);
        if (std::string(argv[i]) == "--") after = true;
      }
      std::vector<char*> ptrs;
      for (auto& a : args) ptrs.push_back(a.data());
      ptrs.push_back(nullptr);
      ::execv(ptrs[0], ptrs.data());
      return 126;
    } else if (word == "exit") {
      return std::stoi(rest);
    }
  }
  for (;;) {
    ::pause();
    if (g_termed) {
      // The copy runs before this one ends: whoever waits for this end
      // finds it already there.
      ::setenv("ZILVANE_STAND_IN_RESTARTED", "1", 1);
      if (::fork() == 0) {
        ::setsid();
        ::execv(self.c_str(), argv);
        ::_exit(127);
      }
      return 0;
    }
  }
}
