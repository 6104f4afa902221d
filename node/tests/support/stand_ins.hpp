// Stand-in programs for the desktop application's tests: copies of
// stand_in_program placed under the names they play (see its header for the
// instructions a copy reads from "<path>.conf").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zilvane::node::test {

// Copies the stand-in to `path` (folders created, mode 0755) with these
// instructions.
void install_stand_in(const std::filesystem::path& path, const std::vector<std::string>& conf = {});

// The starts recorded by the copy at `path`, oldest first.
std::vector<nlohmann::json> stand_in_calls(const std::filesystem::path& path);

// Waits until the copy at `path` has recorded `n` starts.
bool wait_for_calls(const std::filesystem::path& path, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether a process with this pid exists and has not ended (a zombie counts
// as ended).
bool process_alive(int pid);

// A user without privileges for tests of what a user may see of processes:
// `nobody` when the tests run as root (root sees through what a user
// cannot), else the user running them.
struct User {
  uid_t uid;
  gid_t gid;
  bool other;  // not the user running the tests
};
User unprivileged_user();

// Runs `fn` in a child process switched to `user`; its exit code, or 100
// plus the signal that ended it.
int as_user(const User& user, const std::function<int()>& fn);

// Lets `user` enter `folder` and every folder above it up to `top`, and
// make files in `folder`.
void open_to(const User& user, const std::filesystem::path& folder, const std::filesystem::path& top);

}  // namespace zilvane::node::test
