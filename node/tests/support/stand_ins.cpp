/*
 * Puts copies of one program at the paths a test picks and reads back what they did: instructions
 * go in through "<path>.conf", and starts come back as one JSON value per line of "<path>.calls".
 * Separate helpers look up a process in /proc and run a function under another user id in a forked
 * child.
 */
#include "support/stand_ins.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/test_env.hpp"

namespace zilvane::node::test {
namespace fs = std::filesystem;

void install_stand_in(const fs::path& path, const std::vector<std::string>& conf) {
  fs::create_directories(path.parent_path());
  fs::copy_file(ZILVANE_STAND_IN_PROGRAM, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms(0755));
  std::ofstream out(path.string() + ".conf", std::ios::trunc);
  for (const auto& line : conf) out << line << '\n';
  if (!out) throw std::runtime_error("cannot write " + path.string() + ".conf");
}

std::vector<nlohmann::json> stand_in_calls(const fs::path& path) {
  std::vector<nlohmann::json> calls;
  std::ifstream in(path.string() + ".calls");
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written is read on the next look.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) break;
    calls.push_back(std::move(j));
  }
  return calls;
}

bool wait_for_calls(const fs::path& path, std::size_t n, std::chrono::milliseconds limit) {
  return zilvane::test::eventually([&] { return stand_in_calls(path).size() >= n; }, limit);
}

bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The name field sits in parentheses and may itself hold spaces or ')', so the last ')' ends it.
  // In "12 (a) b) S 1" the state is the S two characters on.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

User unprivileged_user() {
  if (::geteuid() != 0) return {::getuid(), ::getgid(), false};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no user nobody");
  return {nobody->pw_uid, nobody->pw_gid, true};
}

int as_user(const User& user, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid go first, because after setuid the child may no longer change them.
    if (user.uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
      ::_exit(90);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 109.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

void open_to(const User& user, const fs::path& folder, const fs::path& top) {
  if (!user.other) return;
  ::chmod(folder.c_str(), 0777);
  // With folder /t/a/b and top /t this opens /t/a, then /t, and stops at /.
  for (fs::path p = folder.parent_path(); p != top.parent_path() && p != p.parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
}

}  // namespace zilvane::node::test
