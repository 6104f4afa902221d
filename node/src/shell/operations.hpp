// The bodies of the page's framework operations that need no window:
// link collection, paths, start at login, version order. The GTK shell
// routes the calls here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace zilvane::node::shell {

// The command-line items that begin with "zilvane://" (byte for byte), in
// order and unchanged.
std::vector<std::string> collect_deep_link_urls(const std::vector<std::string>& args);

// Joins path pieces; an absolute piece starts over from itself.
std::string join_paths(const std::vector<std::string>& pieces);

// "AppConfig", "AppData", "AppLocalData", "AppCache": the application's
// folder of that kind.
Result<std::string> resolve_directory(std::string_view name);

// Start at login: an XDG autostart entry that starts `program` with no
// arguments, with WebKit's allocator switch (Malloc=1) already set.
class Autostart {
 public:
  Autostart(std::filesystem::path entry_file, std::filesystem::path program, std::string name);
  // $XDG_CONFIG_HOME/autostart/<identifier>.desktop, starting this program.
  static Autostart for_this_program(std::string name);

  Status enable() const;
  Status disable() const;
  bool is_enabled() const;
  const std::filesystem::path& entry_file() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
  std::string name_;
};

// The Exec= form of a program path: quoted when it holds a character the
// desktop-entry format treats specially.
std::string desktop_exec_quote(std::string_view path);

// Orders two version texts (an optional leading "v", then
// MAJOR.MINOR.PATCH with an optional -pre-release and +build): <0, 0, >0.
// Nothing when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace zilvane::node::shell
