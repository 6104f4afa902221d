// Helpers shared by the daemon's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zilvane::test {

// A fresh directory under the system temp folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file under daemon/tests/data.
std::filesystem::path data_path(std::string_view name);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

// Polls `pred` until it holds or `limit` has passed; the result of the last poll.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Refuses AF_NETLINK sockets to the calling thread and to the threads it
// starts from now on, as a service manager's address-family restriction
// does. False when this machine's filter cannot be written here.
bool refuse_netlink_to_this_thread();

// Gives the calling thread (and the threads it starts from now on) a mount
// namespace of its own, whose mounts are seen nowhere else (needs root).
// The error's text when it cannot.
std::optional<std::string> mount_namespace_of_this_thread();

// Gives the calling thread (and the threads it starts from now on) a mount
// namespace of its own with an empty /proc, as a sandbox that hides the
// process table does. The error's text when it cannot.
std::optional<std::string> hide_proc_from_this_thread();

// In a network namespace of the calling thread's own: brings lo up and,
// when `alias` is given, puts that IPv4 address on lo:1 (an address of no
// loopback range, for a caller from "the network"). The error's text when
// it cannot.
std::optional<std::string> bring_up_loopback(const char* alias = nullptr);

// The listening sockets on `port` in this network namespace (IPv4, then
// IPv6), each with the connections waiting in its accept queue, as the
// kernel shows them in /proc/net/tcp{,6}.
std::vector<unsigned> listen_queues(std::uint16_t port);

// Whether these tests run in CI (CI=true), which runs them as root, where
// network and mount namespaces and seccomp filters can be made: a test that
// needs them must run there, not skip.
bool in_ci();

}  // namespace zilvane::test

// Ends a test that cannot run on this machine (`why` says what it lacks):
// a skip with its reason, but a failure in CI, where nothing it needs is
// missing and a skip would go unseen. For use in a test's body.
#define ZILVANE_SKIP_UNLESS_CI(why)                                                     \
  do {                                                                                  \
    if (::zilvane::test::in_ci()) GTEST_FAIL() << "cannot run in CI: " << (why);        \
    GTEST_SKIP() << (why);                                                              \
  } while (false)
