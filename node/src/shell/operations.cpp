/*
 * Picks out links, joins paths, finds the application's folders, manages the start-at-login entry
 * and orders versions. Autostart keeps no on or off state of its own: the entry file is the
 * record, written by enable, removed by disable and read afresh by is_enabled. Version order
 * parses both texts first, then compares the three numbers, and looks at the pre-releases only
 * when those are equal.
 */
#include "operations.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "app_paths.hpp"
#include "fsutil.hpp"

namespace zilvane::node::shell {

std::vector<std::string> collect_deep_link_urls(const std::vector<std::string>& args) {
  static constexpr std::string_view kPrefix = "zilvane://";
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.size() >= kPrefix.size() && a.compare(0, kPrefix.size(), kPrefix) == 0) out.push_back(a);
  }
  return out;
}

// The pieces "/a", "b/", "" and "c" give "/a/b/c": a slash goes in only where none ends the text
// so far, and an empty piece adds nothing.
std::string join_paths(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (p.starts_with('/')) {
      out = p;
    } else if (out.empty() || out.ends_with('/')) {
      out += p;
    } else if (!p.empty()) {
      out += "/" + p;
    }
  }
  return out;
}

Result<std::string> resolve_directory(std::string_view name) {
  if (name == "AppConfig") return app_config_dir().string();
  if (name == "AppData" || name == "AppLocalData") return app_data_dir().string();
  if (name == "AppCache") return app_cache_dir().string();
  return Error("unknown directory " + std::string(name));
}

// A path /opt/a$b first becomes /opt/a\$b and then, quoted, "/opt/a\\$b". A percent sign is
// doubled, or it would be read as the start of a field code, but does not by itself call for
// quotes.
std::string desktop_exec_quote(std::string_view path) {
  std::string escaped;
  bool quote = false;
  for (char c : path) {
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      escaped += '\\';
      quote = true;
    }
    if (c == ' ' || c == '\t' || c == '\'' || c == '>' || c == '<' || c == '~' || c == '|' || c == '&' ||
        c == ';' || c == '*' || c == '?' || c == '#' || c == '(' || c == ')') {
      quote = true;
    }
    escaped += c;
  }
  if (!quote) return escaped;
  // Inside a quoted argument the desktop-entry format escapes with a
  // backslash, and the file format escapes that backslash again.
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out + "\"";
}

Autostart::Autostart(std::filesystem::path entry_file, std::filesystem::path program, std::string name)
    : entry_(std::move(entry_file)), program_(std::move(program)), name_(std::move(name)) {}

Autostart Autostart::for_this_program(std::string name) {
  return Autostart(xdg_config_home() / "autostart" / (std::string(kAppIdentifier) + ".desktop"), executable_path(),
                   std::move(name));
}

Status Autostart::enable() const {
  std::error_code ec;
  // A folder that is already there is not an error.
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) return Error(ec.message());
  // The entry sets WebKit's allocator switch itself (the program would
  // otherwise start itself again to set it, loading WebKit twice).
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ +
                           "\nExec=env Malloc=1 " + desktop_exec_quote(program_.string()) +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return fsutil::replace_file(entry_, text);
}

Status Autostart::disable() const {
  std::error_code ec;
  // A file that is not there leaves ec clear, so disabling twice succeeds.
  std::filesystem::remove(entry_, ec);
  if (ec) return Error(ec.message());
  return {};
}

// Both searches begin with a newline, so a match must start a line. An entry that cannot be read
// counts as off.
bool Autostart::is_enabled() const {
  auto text = fsutil::read_file(entry_);
  if (!text) return false;
  // An entry the desktop was told to skip does not start anything.
  return text->find("\nHidden=true") == std::string::npos &&
         text->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

namespace {

struct Version {
  std::uint64_t part[3]{};
  std::string pre;
};

std::optional<Version> parse_version(std::string_view s) {
  if (s.starts_with('v') || s.starts_with('V')) s.remove_prefix(1);
  // The build part goes before the dash is sought, as it may hold dashes itself: 1.2.3+a-b has no
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    const char* b = s.data();
    const char* e = s.data() + s.size();
    auto [p, ec] = std::from_chars(b, e, v.part[i]);
    // Refuses a part with no digits and a number too large for 64 bits.
    if (ec != std::errc() || p == b) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(p - b));
    if (i < 2) {
      if (!s.starts_with('.')) return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return v;
}

// Compares piece by piece between the dots, and the first difference decides: numbers by value, a
// number before text, text by its bytes. So rc.2 comes before rc.10, and alpha.1 before
// alpha.beta.
int compare_pre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is newer than its pre-releases
  if (b.empty()) return -1;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ea = std::min(a.find('.', i), a.size());
    const auto eb = std::min(b.find('.', j), b.size());
    const std::string_view x(a.data() + i, ea - i), y(b.data() + j, eb - j);
    std::uint64_t nx = 0, ny = 0;
    const bool dx = std::from_chars(x.data(), x.data() + x.size(), nx).ptr == x.data() + x.size() && !x.empty();
    const bool dy = std::from_chars(y.data(), y.data() + y.size(), ny).ptr == y.data() + y.size() && !y.empty();
    int c = 0;
    if (dx && dy) c = nx < ny ? -1 : (nx > ny ? 1 : 0);
    else if (dx) c = -1;
    else if (dy) c = 1;
    else c = x < y ? -1 : (x > y ? 1 : 0);
    if (c != 0) return c;
    // Steps over the dot; after a last piece this lands past the end, which stops the loop.
    i = ea + 1;
    j = eb + 1;
  }
  // With all shared pieces equal, the longer text is newer: alpha comes before alpha.1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse_version(a);
  const auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (x->part[i] != y->part[i]) return x->part[i] < y->part[i] ? -1 : 1;
  }
  // Comparing 1.0.0-rc.1 with 1.0.0 gets here with equal numbers and gives -1.
  return compare_pre(x->pre, y->pre);
}

}  // namespace zilvane::node::shell
