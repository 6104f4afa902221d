#include "fsutil.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <cstring>
#include <fstream>
#include <random>
#include <fmt/format.h>

namespace zilvane::fsutil {
namespace fs = std::filesystem;
namespace {

// A symlinked config.toml is replaced at its target, so the link survives.
fs::path resolve_target(const fs::path& path) {
  std::error_code ec;
  fs::path p = path;
  for (int i = 0; i < 40 && fs::is_symlink(p, ec); ++i) {
    fs::path t = fs::read_symlink(p, ec);
    if (ec) break;
    p = t.is_absolute() ? t : p.parent_path() / t;
  }
  return p;
}

// ".config.toml.<pid>.<16 hex digits>.part": the writer's pid lets a later
// start tell a leftover from a write in progress.
std::string temporary_name(const std::string& target_name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{}.{:016x}.part", target_name, ::getpid(), rng());
}

// The pid of a temporary sibling of `target` named by temporary_name.
std::optional<pid_t> writer_of(const std::string& name, const std::string& target_name) {
  const std::string prefix = "." + target_name + ".";
  constexpr std::string_view kSuffix = ".part";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view mid(name);
  mid = mid.substr(prefix.size(), mid.size() - prefix.size() - kSuffix.size());
  const auto dot = mid.find('.');
  if (dot == std::string_view::npos || mid.size() - dot - 1 != 16) return std::nullopt;
  if (mid.substr(dot + 1).find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [p, ec] = std::from_chars(mid.data(), mid.data() + dot, pid);
  if (ec != std::errc() || p != mid.data() + dot || pid <= 0) return std::nullopt;
  return pid;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Gives the new file the old one's owner and group. A group that cannot be
// kept is harmless on an owner-only file; an owner that cannot be kept
// would lock that owner out, so it fails the write.
bool keep_owner(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return true;
  if (errno != EPERM) return false;
  if (old.st_uid != ::geteuid()) return false;
  if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) errno = 0;
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Why a file of this type is not read as a configuration; nothing for a
// regular file.
std::optional<Error> not_regular(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return os_error(EISDIR);
  const char* kind = S_ISFIFO(mode)  ? "a FIFO"
                     : S_ISCHR(mode) ? "a character device"
                     : S_ISBLK(mode) ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "of an unknown type";
  return Error(fmt::format("not a regular file ({})", kind));
}

Error too_large(std::size_t limit) { return Error(fmt::format("larger than the limit of {} bytes", limit)); }

}  // namespace

Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

Status create_dir_chain(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    Status parent = create_dir_chain(dir.parent_path());
    if (!parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return os_error(err);
}

Status replace_file(const fs::path& path, std::string_view content) {
  const fs::path target = resolve_target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  Fd folder{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return os_error(errno);
  return replace_file_at(folder.fd, target.filename().string(), content);
}

Status replace_file_at(int dir, const std::string& name, std::string_view content) {
  struct stat old{};
  const bool exists = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    // What writing in place would refuse, a replacement refuses too.
    if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) return os_error(errno);
  }

  // Unnamed until it is complete: a crash before the rename leaves nothing.
  Fd file{::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
  const int unnamed_err = errno;
  const bool unnamed = file.fd >= 0;
  const std::string tmp = temporary_name(name);
  if (!unnamed) {
    // Folders on file systems without unnamed files get a named one, which
    // remove_stale_temporaries clears after a crash.
    if (unnamed_err != EOPNOTSUPP && unnamed_err != EISDIR && unnamed_err != EINVAL) return os_error(unnamed_err);
    file.fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) return os_error(errno);
  }
  const auto fail = [&](int err) -> Status {
    if (!unnamed) ::unlinkat(dir, tmp.c_str(), 0);
    return os_error(err);
  };
  if (::fchmod(file.fd, 0600) != 0 || !write_all(file.fd, content)) return fail(errno);
  if (exists && !keep_owner(file.fd, old)) return fail(errno);
  if (::fsync(file.fd) != 0) return fail(errno);
  if (unnamed) {
    const std::string self = fmt::format("/proc/self/fd/{}", file.fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        ::linkat(file.fd, "", dir, tmp.c_str(), AT_EMPTY_PATH) != 0) {
      return os_error(errno);
    }
  }
  if (::close(file.fd) != 0) {
    file.fd = -1;
    ::unlinkat(dir, tmp.c_str(), 0);
    return os_error(errno);
  }
  file.fd = -1;
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return os_error(err);
  }
  Fd synced{::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (synced.fd >= 0) ::fsync(synced.fd);
  return {};
}

void remove_stale_temporaries(const fs::path& path) {
  const fs::path target = resolve_target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto pid = writer_of(entry.path().filename().string(), name);
    if (!pid || *pid == ::getpid()) continue;
    // EPERM means the writer runs under another user: still alive.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
  }
}

Result<std::string> read_config_file(const fs::path& path, std::size_t limit) {
  // A FIFO or device is refused before it is opened. What is opened is
  // checked again, as it may have been swapped since; opening without
  // blocking keeps a FIFO swapped in meanwhile from holding up the open.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  if (auto refused = not_regular(st.st_mode)) return *refused;
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return os_error(errno);
  return read_config_fd(file.fd, limit);
}

Result<std::string> read_config_fd(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (auto refused = not_regular(st.st_mode)) return *refused;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) return too_large(limit);

  // The size is only a hint: a file may grow while it is read.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return too_large(limit);
  }
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zilvane::fsutil
