#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stop_scope.hpp"
#include "unicode_text.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace zilvane::node::process {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Error os_error(int err) { return Error(os_error_message(err)); }

using Fd = UniqueFd;

// Both ends close on exec, so no other program started meanwhile by another
// thread inherits them.
Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return os_error(errno);
  return std::pair<Fd, Fd>(Fd(p[0]), Fd(p[1]));
}

// A descriptor that turns readable once `stop` is requested, for a poll
// that must end then too; never readable for a token that cannot stop.
class StopWaker {
 public:
  explicit StopWaker(const std::stop_token& stop)
      : fd_(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
        wake_(stop, [fd = fd_.get()] {
          const std::uint64_t one = 1;
          if (fd >= 0) (void)!::write(fd, &one, sizeof one);
        }) {}
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::stop_callback<std::function<void()>> wake_;
};

// Argument vectors built before any fork, so the child allocates nothing.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> values) : values_(std::move(values)) {
    for (auto& v : values_) ptrs_.push_back(v.data());
    ptrs_.push_back(nullptr);
  }
  char* const* get() { return ptrs_.data(); }

 private:
  std::vector<std::string> values_;
  std::vector<char*> ptrs_;
};

std::vector<std::string> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  v.push_back(program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

Termination termination_of(int status) {
  Termination t;
  if (WIFEXITED(status)) t.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) t.signal = WTERMSIG(status);
  return t;
}

Termination reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return termination_of(status);
}

// ---- spawning a child with its output on pipes ------------------------------------------

struct Spawned {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// Output and error on two pipes lose the order between the streams once
// both hold data unread, as they do whenever the reader is slow. On a
// socket of packets each write is a packet the kernel stamps with the time
// it was sent, so the reader can take the older head of the two first, and
// the order kept is the order written. (A single write larger than the
// socket's send buffer, 208 KiB by default, fails there with EMSGSIZE: the
// daemon writes a line at a time.)
Result<std::pair<Fd, Fd>> make_stamped_channel() {
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p) != 0) return os_error(errno);
  Fd reader(p[0]), writer(p[1]);
  const int on = 1;
  if (::setsockopt(reader.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
      ::shutdown(reader.get(), SHUT_WR) != 0)
    return os_error(errno);
  return std::pair<Fd, Fd>(std::move(reader), std::move(writer));
}

// The child gets /dev/null as input, the write ends of two pipes (or of two
// stamped channels) as output and error, default signal handling and an
// empty signal mask, and no other descriptor of ours.
Result<Spawned> spawn_piped(const std::string& program, const std::vector<std::string>& args, bool search_path,
                            bool stamped = false) {
  auto out = stamped ? make_stamped_channel() : make_pipe();
  if (!out) return out.error();
  auto err = stamped ? make_stamped_channel() : make_pipe();
  if (!err) return err.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->second.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->second.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  CStrings argv(argv_of(program, args));
  pid_t pid = -1;
  const int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.get(), environ)
                             : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.get(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  return Spawned{pid, std::move(out->first), std::move(err->first)};
}

// Reads both streams until each has ended or the process has exited
// (`pidfd` readable); after an exit, what is already in the pipes is still
// read, but a grandchild that keeps them open is not waited for. False,
// at once, when `wake` turns readable first.
bool pump(int out, int err, int pidfd, const std::function<void(Stream, std::string_view)>& data,
          const std::function<void(Stream, int)>& failed, int wake = -1) {
  std::array<char, 65536> buf{};
  std::array<int, 2> fds{out, err};
  const std::array<Stream, 2> kinds{Stream::out, Stream::err};

  // Reads once from stream i; false when it has ended.
  auto read_once = [&](std::size_t i) {
    const ssize_t n = ::read(fds[i], buf.data(), buf.size());
    if (n > 0) {
      data(kinds[i], std::string_view(buf.data(), static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0) failed(kinds[i], errno);
    fds[i] = -1;
    return false;
  };

  bool exited = false;
  while ((fds[0] >= 0 || fds[1] >= 0) && !exited) {
    std::array<pollfd, 4> p{};
    nfds_t n = 0;
    std::array<int, 4> which{};
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = pollfd{fds[i], POLLIN, 0};
      which[n++] = static_cast<int>(i);
    }
    if (pidfd >= 0) {
      p[n] = pollfd{pidfd, POLLIN, 0};
      which[n++] = 2;
    }
    if (wake >= 0) {
      p[n] = pollfd{wake, POLLIN, 0};
      which[n++] = 3;
    }
    if (::poll(p.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      if (which[k] == 3) return false;
      if (which[k] == 2) {
        exited = true;
      } else {
        read_once(static_cast<std::size_t>(which[k]));
      }
    }
  }
  if (!exited) return true;
  // The pipes' remaining content, bounded so a writer that goes on cannot
  // hold us here.
  for (std::size_t i = 0; i < 2; ++i) {
    if (fds[i] < 0) continue;
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    for (int rounds = 0; rounds < 64 && fds[i] >= 0; ++rounds) {
      const ssize_t n = ::read(fds[i], buf.data(), buf.size());
      if (n > 0) {
        data(kinds[i], std::string_view(buf.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) failed(kinds[i], errno);
      break;
    }
  }
  return true;
}

// Reads two stamped channels, the older head first, until each has ended
// or the process has exited (`pidfd` readable); after an exit, what is
// already queued is still read, bounded as pump() bounds it.
void pump_in_order(int out, int err, int pidfd, const std::function<void(Stream, std::string_view)>& data,
                   const std::function<void(Stream, int)>& failed) {
  std::array<int, 2> fds{out, err};
  const std::array<Stream, 2> kinds{Stream::out, Stream::err};
  struct Head {
    bool ready = false;
    timespec sent{};
    std::size_t size = 0;
  };
  // The head packet of stream i without taking it; not ready when none is
  // queued. A stream that has ended or failed is closed for us (-1).
  auto peek = [&](std::size_t i) {
    Head h;
    if (fds[i] < 0) return h;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr msg{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fds[i], &msg, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        failed(kinds[i], errno);
        fds[i] = -1;
      }
      return h;
    }
    bool stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        std::memcpy(&h.sent, CMSG_DATA(c), sizeof h.sent);
        stamped = true;
      }
    }
    // Nothing and no packet: the writers have all closed it. (An empty
    // write is a packet of its own and carries its stamp.)
    if (n == 0 && !stamped) {
      fds[i] = -1;
      return h;
    }
    h.ready = true;
    h.size = static_cast<std::size_t>(n);
    return h;
  };
  auto older = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec <= b.tv_nsec;
  };

  std::vector<char> buf;
  bool exited = false;
  std::size_t after_exit = 0;
  const std::size_t after_exit_limit = 64 * std::size_t{65536} * 2;
  for (;;) {
    const Head h0 = peek(0);
    const Head h1 = peek(1);
    if (h0.ready || h1.ready) {
      const std::size_t i = h0.ready && (!h1.ready || older(h0.sent, h1.sent)) ? 0 : 1;
      const std::size_t size = i == 0 ? h0.size : h1.size;
      buf.resize(std::max<std::size_t>(size, 1));
      const ssize_t n = ::recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) data(kinds[i], std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (exited && (after_exit += buf.size()) >= after_exit_limit) return;
      continue;
    }
    if (exited || (fds[0] < 0 && fds[1] < 0)) return;
    std::array<pollfd, 3> p{};
    nfds_t n = 0;
    for (int fd : fds)
      if (fd >= 0) p[n++] = pollfd{fd, POLLIN, 0};
    if (pidfd >= 0) p[n++] = pollfd{pidfd, POLLIN, 0};
    if (::poll(p.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pidfd >= 0 && p[n - 1].revents != 0) exited = true;
  }
}

// ---- line splitting -----------------------------------------------------------------------

class LineSplitter {
 public:
  template <class Emit>
  void feed(std::string_view data, Emit&& emit) {
    buf_.append(data);
    for (;;) {
      // Only the first kMaxLineBytes are searched: a line ending that
      // arrives later still cannot make one piece longer than the limit.
      const std::string_view head = std::string_view(buf_).substr(0, kMaxLineBytes);
      std::size_t end = std::string::npos;
      if (const auto nl = head.find('\n'); nl != std::string_view::npos) {
        end = nl + 1;
      } else if (const auto cr = head.find('\r'); cr != std::string_view::npos) {
        end = cr + 1;
      } else if (buf_.size() >= kMaxLineBytes) {
        end = kMaxLineBytes;
      } else {
        break;
      }
      emit(text::utf8_lossy(std::string_view(buf_).substr(0, end)));
      buf_.erase(0, end);
    }
  }
  template <class Emit>
  void finish(Emit&& emit) {
    if (!buf_.empty()) emit(text::utf8_lossy(buf_));
    buf_.clear();
  }

 private:
  std::string buf_;
};

// ---- children read line by line --------------------------------------------------------

struct Child {
  pid_t pid = -1;
  Fd pidfd;
  bool reaped = false;
};

struct Children {
  std::mutex mutex;
  std::condition_variable reaped;
  std::map<pid_t, std::shared_ptr<Child>> live;
};

Children& children() {
  // Never destroyed: reader threads may outlive main().
  static auto* c = new Children;
  return *c;
}

void read_child(std::shared_ptr<Child> child, Fd out, Fd err, LineCallbacks cb) {
  std::array<LineSplitter, 2> split;
  auto emit_to = [&](Stream s) {
    return [&cb, s](std::string line) {
      if (cb.line) cb.line(s, std::move(line));
    };
  };
  pump_in_order(
      out.get(), err.get(), child->pidfd.get(),
      [&](Stream s, std::string_view data) { split[s == Stream::out ? 0 : 1].feed(data, emit_to(s)); },
      [&](Stream s, int e) {
        if (cb.error) cb.error(fmt::format("failed to read {}: {}", s == Stream::out ? "stdout" : "stderr",
                                           os_error_message(e)));
      });
  split[0].finish(emit_to(Stream::out));
  split[1].finish(emit_to(Stream::err));
  out.reset();
  err.reset();

  // Wait for the exit without reaping, then reap under the lock, so that
  // kill_child() never signals a pid that has been reaped and reused.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  Termination t;
  {
    Children& all = children();
    std::lock_guard lock(all.mutex);
    t = reap(child->pid);
    child->reaped = true;
    child->pidfd.reset();
    all.live.erase(child->pid);
    all.reaped.notify_all();
  }
  if (cb.terminated) cb.terminated(t);
}

// ---- the process list -----------------------------------------------------------------------

std::optional<uid_t> real_uid_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::string_view rest = std::string_view(line).substr(4);
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest = rest.substr(start);
    uid_t uid = 0;
    const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    if (r.ec != std::errc()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

// The path text of the process's executable, as the process's own mount
// namespace names it; nothing for a process whose executable cannot be
// read (kernel threads, ended processes, strangers).
std::optional<std::string> executable_of(pid_t pid) {
  std::array<char, 4096> buf{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  std::string_view path(buf.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

// A file (or a namespace) as the kernel knows it, whatever path shows it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path, nlink_t* links = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (links != nullptr) *links = st.st_nlink;
  return FileId{st.st_dev, st.st_ino};
}

// A little of a file of /proc that any process may read: the first
// `limit` bytes, or nothing when it cannot be read.
std::optional<std::string> proc_text(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The mounts a process sees. Any process may read them, also of a process
// that hides the rest; the same text means the same mount namespace (each
// mount has an id of its own, so a namespace made since shows new ones).
std::optional<std::string> mounts_seen_by(const std::string& proc) {
  return proc_text(proc + "/mountinfo", std::size_t{4} << 20);
}

// What a process that may not be inspected still shows of its program
// (one that is not dumpable: started from a file with capabilities, as the
// VPN node is, or set so by itself). Its executable link, memory maps and
// namespaces are closed even to its own user; its command line and its
// command name are not. The command line's first argument is the program
// as it was started, which every start of ours gives as the full path, and
// the kernel set the command name from that file's name at the start. The
// path counts only when it is absolute and the command name is the first
// 15 bytes of its file name; the file it names now is the one compared.
std::optional<std::string> started_program_of(const std::string& proc) {
  const auto cmdline = proc_text(proc + "/cmdline", 4096);
  if (!cmdline) return std::nullopt;
  const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  if (!argv0.starts_with('/') || argv0.size() >= 4096) return std::nullopt;
  auto comm = proc_text(proc + "/comm", 64);
  if (!comm) return std::nullopt;
  if (comm->ends_with('\n')) comm->pop_back();
  const std::string base = fs::path(argv0).filename().string();
  if (base.empty() || *comm != base.substr(0, 15)) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(argv0, ec);
  if (ec) return std::nullopt;
  return real.string();
}

// `which` as the files themselves (device and inode), so that a different
// file shown at one of our paths (in a container's mount namespace, say)
// is not ours. Path texts count only for processes in our own mount
// namespace, where they name what we see: an executable deleted since it
// started (replaced by an update), and names within a folder.
struct Matcher {
  std::vector<FileId> files;
  std::vector<std::string> paths;
  std::vector<std::string> names;
  std::optional<std::string> within;
  std::optional<FileId> mounts = file_id("/proc/self/ns/mnt");
  // Our mounts, read when the first hidden process is met.
  mutable std::optional<std::optional<std::string>> mount_list;
  uid_t me = ::getuid();

  explicit Matcher(const Executables& which) : names(which.names) {
    if (which.names_within) {
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(*which.names_within, ec);
      within = (ec ? *which.names_within : real).string();
      if (!within->ends_with('/')) *within += '/';
    }
    for (const fs::path& p : which.paths) {
      if (auto id = file_id(p.string())) files.push_back(*id);
      paths.push_back(p.string());
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(p, ec);
      if (!ec && real != p) paths.push_back(real.string());
    }
  }

  bool operator()(pid_t pid) const {
    const auto uid = real_uid_of(pid);
    if (!uid || *uid != me) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    nlink_t links = 0;
    const auto running = file_id(proc + "/exe", &links);
    if (!running) return (errno == EACCES || errno == EPERM) && hidden_matches(proc);
    if (std::find(files.begin(), files.end(), *running) != files.end()) return true;
    const bool here = mounts && file_id(proc + "/ns/mnt") == mounts;
    const auto exe = executable_of(pid);
    if (!exe) return false;
    if (here && links == 0 && std::find(paths.begin(), paths.end(), *exe) != paths.end()) return true;
    return named(*exe, here);
  }

  bool named(const std::string& exe, bool here) const {
    if (within && (!here || !exe.starts_with(*within))) return false;
    const auto slash = exe.rfind('/');
    const std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
    return std::find(names.begin(), names.end(), base) != names.end();
  }

  // A process of ours that hides its executable: judged by the program it
  // was started as, and only when it sees the same mounts as we do (else
  // the same path could name a different file there).
  bool hidden_matches(const std::string& proc) const {
    if (!mount_list) mount_list = mounts_seen_by("/proc/self");
    if (!*mount_list || mounts_seen_by(proc) != *mount_list) return false;
    const auto program = started_program_of(proc);
    if (!program) return false;
    if (const auto id = file_id(*program); id && std::find(files.begin(), files.end(), *id) != files.end()) {
      return true;
    }
    return named(*program, true);
  }
};

// Waits until every pidfd in `fds` is readable (its process ended), the
// deadline passes or `wake` turns readable; ended ones are closed.
void wait_for_ends(std::vector<Fd>& fds, std::chrono::steady_clock::time_point deadline, int wake) {
  for (;;) {
    std::vector<pollfd> p;
    for (const Fd& f : fds)
      if (f) p.push_back(pollfd{f.get(), POLLIN, 0});
    if (p.empty()) return;
    if (wake >= 0) p.push_back(pollfd{wake, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int rc = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return;
    for (const pollfd& q : p) {
      if (q.revents == 0) continue;
      if (q.fd == wake) return;
      for (Fd& f : fds)
        if (f.get() == q.fd) f.reset();
    }
  }
}

// Without pidfds (an old kernel or a filter that refuses them): signals by
// pid, and a process counts as ended once it is gone or a zombie.
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace

// ---- program files -------------------------------------------------------------------------

std::vector<std::string> with_target_suffix(std::string_view name) {
  return {std::string(name), std::string(name) + std::string(kTargetSuffix)};
}

Result<fs::path> application_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value());
  if (!exe.has_parent_path() || exe.parent_path() == exe) return Error("app dir not found");
  return exe.parent_path();
}

std::optional<fs::path> find_program_file(const fs::path& folder, std::string_view name) {
  for (const fs::path& c : program_file_candidates(folder, {std::string(name)})) {
    std::error_code ec;
    if (fs::exists(c, ec)) return c;
  }
  return std::nullopt;
}

// ---- starting ------------------------------------------------------------------------------

Result<pid_t> spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  CStrings argv(argv_of(program.string(), args));
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return os_error(errno);
  auto report = make_pipe();
  if (!report) return report.error();

  // What the two forked processes tell us through the report pipe.
  struct Message {
    int kind;  // 1: the program's pid, 2: fork failed, 3: exec failed
    int value;
  };
  const int devnull_fd = devnull.get();
  const int report_fd = report->second.get();

  // Signals stay blocked across the fork so that no handler of ours runs
  // in the new processes; the program itself starts with none blocked.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Only async-signal-safe calls from here on: other threads of this
    // process may hold locks that will never be released in the copy.
    ::setsid();
    const pid_t pid = ::fork();
    if (pid != 0) {
      const Message m = pid > 0 ? Message{1, pid} : Message{2, errno};
      (void)!::write(report_fd, &m, sizeof m);
      ::_exit(pid > 0 ? 0 : 1);
    }
    ::dup2(devnull_fd, 0);
    ::dup2(devnull_fd, 1);
    ::dup2(devnull_fd, 2);
    // Everything else closes on exec (the report pipe too, which tells the
    // waiting parent that exec succeeded).
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv.get()[0], argv.get(), environ);
    const Message m{3, errno};
    (void)!::write(report_fd, &m, sizeof m);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report->second.reset();
  if (middle < 0) return os_error(fork_errno);
  reap(middle);

  pid_t pid = -1;
  std::optional<int> failure;
  Message m{};
  for (;;) {
    const ssize_t n = ::read(report->first.get(), &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == 1) {
      pid = m.value;
    } else {
      failure = m.value;
    }
  }
  if (failure) return os_error(*failure);
  if (pid <= 0) return Error("the program could not be started");
  return pid;
}

Result<Completed> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                               const std::stop_token& stop) {
  const StopWaker waker(stop);
  auto spawned = spawn_piped(program, args, program.find('/') == std::string::npos);
  if (!spawned) return spawned.error();
  Fd pidfd(pidfd_open(spawned->pid));
  Completed done;
  const bool whole = pump(
      spawned->out.get(), spawned->err.get(), pidfd.get(),
      [&](Stream s, std::string_view data) {
        std::string& to = s == Stream::out ? done.out : done.err;
        to.append(data.substr(0, std::min(data.size(), kMaxCapturedBytes - std::min(kMaxCapturedBytes, to.size()))));
      },
      [](Stream, int) {}, waker.fd());
  if (!whole) {
    // Not reaped yet, so the pid is still this child's. It is asked to end
    // and reaped on a thread of its own, whenever it does.
    ::kill(spawned->pid, SIGTERM);
    std::thread([pid = spawned->pid] { reap(pid); }).detach();
    return Error(fmt::format("the wait for {} was cancelled", program));
  }
  done.termination = reap(spawned->pid);
  return done;
}

Result<pid_t> spawn_with_lines(const fs::path& program, const std::vector<std::string>& args,
                               LineCallbacks callbacks) {
  Children& all = children();
  auto child = std::make_shared<Child>();
  std::unique_lock lock(all.mutex);
  auto spawned = spawn_piped(program.string(), args, false, true);
  if (!spawned) return spawned.error();
  child->pid = spawned->pid;
  child->pidfd = Fd(pidfd_open(spawned->pid));
  all.live.emplace(child->pid, child);
  lock.unlock();
  std::thread(read_child, child, std::move(spawned->out), std::move(spawned->err), std::move(callbacks)).detach();
  return child->pid;
}

Status replace_this_process(const fs::path& program, const std::vector<std::string>& argv) {
  std::vector<std::string> copy = argv;
  std::vector<char*> av;
  for (auto& a : copy) av.push_back(a.data());
  av.push_back(nullptr);
  ::execv(program.c_str(), av.data());
  return os_error(errno);
}

Status kill_child(pid_t pid) {
  Children& all = children();
  std::unique_lock lock(all.mutex);
  auto it = all.live.find(pid);
  if (it == all.live.end()) return Error(fmt::format("no child process with pid {}", pid));
  std::shared_ptr<Child> child = it->second;
  // Not reaped yet (that happens under this lock), so the pid is still ours.
  const int rc = child->pidfd ? pidfd_send_signal(child->pidfd.get(), SIGKILL) : ::kill(pid, SIGKILL);
  if (rc != 0 && errno != ESRCH) return os_error(errno);
  all.reaped.wait(lock, [&] { return child->reaped; });
  return {};
}

// ---- finding and ending ----------------------------------------------------------------------

std::vector<fs::path> program_file_candidates(const fs::path& folder, const std::vector<std::string>& names) {
  std::vector<fs::path> out;
  for (const std::string& name : names) {
    out.push_back(folder / name);
    out.push_back(folder / "binaries" / name);
    out.push_back(folder / "binaries" / (name + std::string(kTargetSuffix)));
  }
  return out;
}

Result<std::vector<pid_t>> find_processes(const Executables& which) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return os_error(errno);
  const Matcher match(which);
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  while (const dirent* e = ::readdir(dir.get())) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    const auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid <= 0 || pid == self) continue;
    if (match(pid)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

namespace {

Status end_processes_within(const Executables& which, std::chrono::milliseconds grace,
                            std::chrono::milliseconds after_kill, const std::stop_token& stop) {
  const StopWaker waker(stop);
  auto pids = find_processes(which);
  if (!pids) return pids.error();
  const Matcher match(which);
  std::vector<Fd> targets;
  std::vector<pid_t> unpinned;  // only when pidfds are not available
  for (pid_t pid : *pids) {
    Fd fd(pidfd_open(pid));
    if (!fd && errno == ESRCH) continue;
    // The pid is pinned now; make sure it still is the process we found.
    if (!match(pid)) continue;
    if (fd) {
      if (pidfd_send_signal(fd.get(), SIGTERM) == 0) targets.push_back(std::move(fd));
    } else if (::kill(pid, SIGTERM) == 0) {
      unpinned.push_back(pid);
    }
  }
  // A stop cuts the grace period short: what has not ended is killed at once.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  wait_for_ends(targets, deadline, waker.fd());
  while (!unpinned.empty() && std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    std::erase_if(unpinned, gone);
    if (!unpinned.empty()) pause_unless_stopped(20ms, stop);
  }
  for (Fd& fd : targets)
    if (fd) pidfd_send_signal(fd.get(), SIGKILL);
  for (pid_t pid : unpinned)
    if (match(pid)) ::kill(pid, SIGKILL);
  // SIGKILL cannot be refused; the wait only covers the kernel's clean-up.
  const auto killed_by = std::chrono::steady_clock::now() + after_kill;
  wait_for_ends(targets, killed_by, waker.fd());
  while (!unpinned.empty() && std::chrono::steady_clock::now() < killed_by && !stop.stop_requested()) {
    std::erase_if(unpinned, gone);
    if (!unpinned.empty()) pause_unless_stopped(20ms, stop);
  }
  return {};
}

}  // namespace

Status end_processes(const Executables& which, std::chrono::milliseconds grace, const std::stop_token& stop) {
  if (Status ended = end_processes_within(which, grace, 5s, stop); !ended) return ended;
  // Looked for again: what still runs now (one that outlived its SIGKILL,
  // or one started meanwhile) is not reported as ended.
  auto left = find_processes(which);
  if (!left) return left.error();
  if (!left->empty()) {
    return Error(fmt::format("{} still running (pid {})", left->size() == 1 ? "a process is" : "processes are",
                             fmt::join(*left, ", ")));
  }
  return {};
}

void end_side_programs(const std::vector<fs::path>& folders, std::chrono::milliseconds grace,
                       std::chrono::milliseconds after_kill) {
  Executables ours;
  for (const auto& folder : folders) {
    auto paths = program_file_candidates(folder, {"zilvane-daemon", "myst", "myst_supervisor"});
    ours.paths.insert(ours.paths.end(), paths.begin(), paths.end());
  }
  (void)end_processes_within(ours, grace, after_kill, {});
}

void end_side_programs(const fs::path& folder, std::chrono::milliseconds grace, std::chrono::milliseconds after_kill) {
  end_side_programs(std::vector<fs::path>{folder}, grace, after_kill);
}

// ---- elevation --------------------------------------------------------------------------------

Result<fs::path> check_elevatable(const fs::path& program) {
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) return Error(fmt::format("{}: {}", program.string(), os_error_message(ec.value())));
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return Error(fmt::format("{}: {}", real.string(), os_error_message(errno)));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", real.string()));
  if (st.st_uid != 0) return Error(fmt::format("{} is not owned by root", real.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(fmt::format("{} is writable by users other than root", real.string()));
  }
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0) return Error(fmt::format("{}: {}", dir.string(), os_error_message(errno)));
    if (st.st_uid != 0) return Error(fmt::format("folder {} is not owned by root", dir.string()));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return Error(fmt::format("folder {} is writable by users other than root", dir.string()));
    }
    if (dir == dir.root_path()) break;
  }
  return real;
}

std::vector<std::string> elevation_argv(const std::string& elevator, const fs::path& program,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> v{elevator, program.string()};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

Result<Completed> run_elevated(const fs::path& program, const std::vector<std::string>& args,
                               const std::string& elevator, const std::stop_token& stop) {
  auto real = check_elevatable(program);
  if (!real) return real.error();
  const auto argv = elevation_argv(elevator, *real, args);
  return run_and_wait(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), stop);
}

}  // namespace zilvane::node::process
