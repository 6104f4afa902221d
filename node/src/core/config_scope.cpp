#include "config_scope.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "fsutil.hpp"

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

}  // namespace

Result<fs::path> config_path_unscoped(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return refused("it contains a NUL character");
  return fs::path(path);
}

Result<fs::path> config_path_in_scope(std::string_view text, const fs::path& folder) {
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
  return file;
}

}  // namespace zilvane::node
