#include "config_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fsutil.hpp"
#include "unique_fd.hpp"

namespace zilvane::node {
namespace fs = std::filesystem;
namespace {

Error refused(std::string_view why) { return Error(fmt::format("Path refused: {}", why)); }

// `p` with its existing part resolved (symlinks followed, "." and ".."
// taken away as the operating system would) and the rest normalised.
Result<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return refused(fmt::format("it cannot be resolved ({})", fsutil::os_error(ec.value()).message()));
  return r;
}

// Compared by whole components: "<folder>-evil" is not inside "<folder>".
bool is_inside(const fs::path& dir, const fs::path& p) {
  return std::mismatch(dir.begin(), dir.end(), p.begin(), p.end()).first == dir.end();
}

using Fd = UniqueFd;

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The place a walk below the folder arrived at: the folder that holds the
// file (a descriptor), the file's name in it and, when it exists, the file
// itself (O_PATH, not followed) with what fstat said of it.
struct Place {
  Fd dir;
  std::string name;
  Fd file;
  struct stat st {};
};

std::deque<std::string> names_of(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty()) out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Fd duplicate(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Walks `relative` down from the folder open as `root` (whose resolved
// path is `root_path`), one name at a time. Every name is opened with
// O_NOFOLLOW; a symlink's target is read and walked in its place, from the
// folder that holds the link, or from the root when it is absolute and
// names a place inside the root. ".." goes back to the folder the walk
// came from, and never above the root. So the walk can only ever arrive
// at an entry of a folder below the root, whatever the links say and
// however the tree changes meanwhile. With `make_folders`, missing folders
// on the way are made. The error is an errno value: EXDEV for a way out of
// the root, EISDIR when the path ends at a folder.
int walk(int root, const fs::path& root_path, const fs::path& relative, bool make_folders, Place& out) {
  std::vector<Fd> down;  // the folders below the root that the walk is in
  const auto here = [&] { return down.empty() ? root : down.back().get(); };
  std::deque<std::string> todo = names_of(relative.native());
  int links = 0;
  int made = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "." || name == "..") {
      if (name == "..") {
        if (down.empty()) return EXDEV;
        down.pop_back();
      }
      if (todo.empty()) return EISDIR;
      continue;
    }
    const bool last = todo.empty();
    Fd entry(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
      const int err = errno;
      if (err == ENOENT && last) {
        Fd dir = down.empty() ? duplicate(root) : std::move(down.back());
        if (!dir) return errno;
        out = Place{std::move(dir), std::move(name), Fd(), {}};
        return 0;
      }
      if (err == ENOENT && make_folders && ++made <= kMaxLinks) {
        if (::mkdirat(here(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
        todo.push_front(std::move(name));  // looked at again, whoever made it
        continue;
      }
      return err;
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ELOOP;
      std::array<char, 4096> buf{};
      const ssize_t n = ::readlinkat(entry.get(), "", buf.data(), buf.size());
      if (n < 0) return errno;
      if (static_cast<std::size_t>(n) >= buf.size()) return ENAMETOOLONG;
      const std::string target(buf.data(), static_cast<std::size_t>(n));
      if (target.empty()) return ENOENT;
      std::deque<std::string> more;
      if (target.front() == '/') {
        // Absolute: followed only when it begins with the root's own path,
        // and then from the root's descriptor; the rest is walked as any.
        const fs::path t(target);
        auto [r, rest] = std::mismatch(root_path.begin(), root_path.end(), t.begin(), t.end());
        if (r != root_path.end()) return EXDEV;
        down.clear();
        for (; rest != t.end(); ++rest) {
          if (!rest->empty()) more.push_back(rest->string());
        }
      } else {
        more = names_of(target);
      }
      if (target.ends_with('/') && last) return EISDIR;
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (last) return EISDIR;
      down.push_back(std::move(entry));
      continue;
    }
    if (!last) return ENOTDIR;
    Fd dir = down.empty() ? duplicate(root) : std::move(down.back());
    if (!dir) return errno;
    out = Place{std::move(dir), std::move(name), std::move(entry), st};
    return 0;
  }
  return EISDIR;
}

Error leads_out(const ScopedFile& f) {
  return refused(
      fmt::format("a link in it leads outside the application's configuration folder {}", f.folder.string()));
}

// A file with a second name could be one outside the folder, on the same
// file system; which one cannot be told.
Error has_other_names(const ScopedFile& f, nlink_t links) {
  return refused(fmt::format("the file has {} names (hard links), and one may lie outside the application's "
                             "configuration folder {}",
                             links, f.folder.string()));
}

}  // namespace

Result<fs::path> config_path_unscoped(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return refused("it contains a NUL character");
  return fs::path(path);
}

Result<ScopedFile> config_file_in_scope(std::string_view text, const fs::path& folder) {
  auto given = config_path_unscoped(text);
  if (!given) return given.error();
  if (!given->is_absolute()) return refused("it is not an absolute path");
  const fs::path leaf = given->filename();
  if (leaf.empty() || leaf == "." || leaf == "..") return refused("it names a folder, not a file");

  auto dir = resolved(folder);
  if (!dir) return dir.error();
  if (dir->filename().empty()) *dir = dir->parent_path();  // "folder/"
  auto parent = resolved(given->parent_path());
  if (!parent) return parent.error();
  fs::path file = *parent / leaf;
  if (file == *dir) {
    return refused(fmt::format("it names the application's configuration folder {} itself", dir->string()));
  }
  if (!is_inside(*dir, *parent)) {
    return refused(fmt::format("it is outside the application's configuration folder {}", dir->string()));
  }
  return ScopedFile{*dir, file.lexically_relative(*dir)};
}

Result<fs::path> config_path_in_scope(std::string_view text, const fs::path& folder) {
  auto file = config_file_in_scope(text, folder);
  if (!file) return file.error();
  return file->path();
}

Result<std::optional<std::string>> read_scoped_file(const ScopedFile& f) {
  // Only what does not exist is nothing to read. A loop, a chain of links
  // too long, a folder that may not be searched or a file where a folder
  // should be may hide a file that is there: refused, as a write is.
  Fd root(::open(f.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fsutil::os_error(errno);
  }
  Place place;
  if (const int err = walk(root.get(), f.folder, f.relative, false, place); err != 0) {
    if (err == EXDEV) return leads_out(f);
    if (err == ENOENT) return std::optional<std::string>();
    return fsutil::os_error(err);
  }
  if (!place.file) return std::optional<std::string>();
  // Not regular: refused with read_config_file's words, and never opened.
  if (!S_ISREG(place.st.st_mode)) {
    auto refusal = fsutil::read_config_fd(place.file.get());
    if (!refusal) return refusal.error();
  }
  // The name is opened again, for reading; should it have been swapped
  // meanwhile for a link, O_NOFOLLOW refuses it, and what is opened is
  // checked again.
  Fd file(::openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return fsutil::os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fsutil::os_error(errno);
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return has_other_names(f, st.st_nlink);
  auto text = fsutil::read_config_fd(file.get());
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

Status replace_scoped_file(const ScopedFile& f, std::string_view content) {
  if (Status made = fsutil::create_dir_chain(f.folder); !made) return made.error();
  Fd root(::open(f.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fsutil::os_error(errno);
  Place place;
  if (const int err = walk(root.get(), f.folder, f.relative, true, place); err != 0) {
    if (err == EXDEV) return leads_out(f);
    return fsutil::os_error(err);
  }
  if (place.file && S_ISREG(place.st.st_mode) && place.st.st_nlink > 1) {
    return has_other_names(f, place.st.st_nlink);
  }
  return fsutil::replace_file_at(place.dir.get(), place.name, content);
}

}  // namespace zilvane::node
