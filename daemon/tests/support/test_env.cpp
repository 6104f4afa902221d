/*
 * Gives tests temporary directories and file access, and sets up or restricts the Linux
 * surroundings of the calling thread: a seccomp filter, a private mount namespace, a covered
 * /proc, a raised loopback interface. The file helpers throw on failure, while the system helpers
 * return it, as false or as a reason text with nullopt for success, so the caller decides what to
 * do when the kernel refuses. The filter and the namespace have no undo here and are inherited by
 * threads started later, so use a thread that can be given up afterwards.
 */
#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <linux/audit.h>
#include <net/if.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zilvane::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zilvane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights to the directory away, and remove_all could then neither
  // list nor empty it. Both calls report through ec because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path data_path(std::string_view name) { return fs::path(ZILVANE_TEST_DATA_DIR) / name; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  // An empty file inserts nothing and sets failbit on ss, but str() still returns the empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

// Replaces existing content; the parent directory must exist already.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  // Only the exact text counts: CI=1 or CI=TRUE is taken as not in CI.
  return ci != nullptr && std::string_view(ci) == "true";
}

bool refuse_netlink_to_this_thread() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  // The filter must name the architecture whose system call numbers it compares, so others get no
  // filter.
  return false;
#endif
  // Jump operands count instructions to skip, so adding one means recounting them. A foreign
  // architecture falls to the first ALLOW; a call other than socket skips 3 to the last ALLOW; a
  // family other than AF_NETLINK skips 1 to the same place. What remains, socket(AF_NETLINK),
  // fails with EAFNOSUPPORT as if the kernel lacked netlink.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      // The family's low word (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  // no_new_privs has to be set first, or the kernel refuses a filter from an unprivileged thread.
  // Installed through prctl, the filter does not reach threads already running.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::optional<std::string> mount_namespace_of_this_thread() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + std::strerror(errno);
  // The new namespace starts with copies of the mounts that may still be shared with the old one.
  // Making the whole tree private keeps later mounts, such as the cover over /proc, from spreading
  // back.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot keep its mounts to itself: ") + std::strerror(errno);
  }
  return std::nullopt;
}

std::optional<std::string> hide_proc_from_this_thread() {
  if (auto why = mount_namespace_of_this_thread()) return why;
  // An empty read-only tmpfs on top hides the entries of the real /proc, which stays mounted
  // underneath.
  if (::mount("none", "/proc", "tmpfs", MS_RDONLY, nullptr) != 0) {
    return std::string("cannot cover /proc: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// Works on the calling thread's network namespace; a new one starts with lo down. A null alias
// just raises lo.
std::optional<std::string> bring_up_loopback(const char* alias) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  const auto failed = [s](const char* what) {
    // The message is built before close, which may overwrite errno.
    std::string why = std::string(what) + ": " + std::strerror(errno);
    ::close(s);
    return std::optional<std::string>(why);
  };
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &lo) != 0) return failed("reading lo's flags");
  // Added to the flags just read, so the others stay as they were.
  lo.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) return failed("bringing lo up");
  if (alias != nullptr) {
    ifreq net{};
    // The label lo:1 gives lo a second address; setting it on "lo" would replace the first.
    std::strcpy(net.ifr_name, "lo:1");
    auto* address = reinterpret_cast<sockaddr_in*>(&net.ifr_addr);
    address->sin_family = AF_INET;
    if (::inet_pton(AF_INET, alias, &address->sin_addr) != 1) {
      // inet_pton returns 0 for malformed text without setting errno, so the message would
      // otherwise carry a stale error.
      errno = EINVAL;
      return failed("reading the alias address");
    }
    if (::ioctl(s, SIOCSIFADDR, &net) != 0) return failed("putting the alias address on lo:1");
  }
  ::close(s);
  return std::nullopt;
}

// One entry per listening socket on the port, IPv4 before IPv6. A table that cannot be opened adds
// nothing, so an empty result also covers that case.
std::vector<unsigned> listen_queues(std::uint16_t port) {
  std::vector<unsigned> queues;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, tx_rx;
      row >> slot >> local >> remote >> state >> tx_rx;
      const auto colon = local.rfind(':');
      // State 0A is LISTEN, and ports are in hex: "0100007F:1F90" is port 8080. The last column
      // read is "tx:rx", so "00000000:00000003" means 3 connections waiting to be accepted.
      if (state != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) {
        continue;
      }
      // For a listener the receive count is its accept queue.
      queues.push_back(static_cast<unsigned>(std::stoul(tx_rx.substr(tx_rx.find(':') + 1), nullptr, 16)));
    }
  }
  return queues;
}

}  // namespace zilvane::test
