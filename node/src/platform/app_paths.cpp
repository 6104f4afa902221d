/*
 * Derives the per-user folders from the environment afresh at each call: an application folder is
 * built on its XDG folder, which needs the home folder only when its own variable is unusable.
 */
#include "app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace zilvane::node {
namespace {

std::filesystem::path from_env(const char* name, const char* fallback_below_home) {
  const char* v = std::getenv(name);
  // An unset, empty or relative value falls through: XDG_CACHE_HOME=cache gives .cache below home,
  // not a folder that moves with the working directory.
  if (v != nullptr && v[0] == '/') return v;
  return home_dir() / fallback_below_home;
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::filesystem::path xdg_config_home() { return from_env("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path xdg_data_home() { return from_env("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path xdg_cache_home() { return from_env("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path app_config_dir() { return xdg_config_home() / kAppIdentifier; }
std::filesystem::path app_data_dir() { return xdg_data_home() / kAppIdentifier; }
std::filesystem::path app_cache_dir() { return xdg_cache_home() / kAppIdentifier; }

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A link that cannot be read gives an empty path, not an exception.
  return ec ? std::filesystem::path() : p;
}

}  // namespace zilvane::node
