// The application context: the fixed description of the application that
// the shell reads at start-up: identity, the window, the page's origin and
// security policy, the grants of the page, the link scheme, the updater's
// feed and key, and the embedded front end. Built once from the embedded
// node/app files and never changed afterwards. No GTK here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_assets.hpp"
#include "result.hpp"

namespace zilvane::node::shell {

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string url;
};

// A side program the page may start, with the argument lists it may pass.
// An argument is matched byte for byte; one that begins with "$APPCONFIG/"
// stands for that path in the application's configuration folder, joined
// as the page joins it (plugin:path|join). An empty list among them allows
// a start without arguments; no list at all allows no start.
struct SpawnGrant {
  std::string program;                              // "binaries/zilvane-daemon"
  std::vector<std::vector<std::string>> arg_lists;  // {{"--config", "$APPCONFIG/config.toml"}}
};

// What the page may call besides the application's commands, and the
// limits on the arguments.
struct Grants {
  std::vector<std::string> windows;
  std::vector<std::string> operations;     // "shell|spawn", ...
  std::vector<SpawnGrant> spawn_programs;  // "binaries/zilvane-daemon", ...
  std::vector<std::string> url_patterns;   // "https://*", "mailto:*", ...

  bool window_allowed(std::string_view label) const;
  bool operation_granted(std::string_view op) const;
  bool program_allowed(std::string_view program) const;
  // Whether `program` may be started with exactly `args`, with
  // "$APPCONFIG" standing for `app_config` (the folder as
  // plugin:path|resolve_directory names it to the page).
  bool arguments_allowed(std::string_view program, const std::vector<std::string>& args,
                         const std::filesystem::path& app_config) const;
  bool url_allowed(std::string_view url) const;
};

// Values fixed when the program is built (or, in the test build, taken
// from its environment).
struct ContextSettings {
  std::string service_origin;  // no trailing "/"
  std::string updater_pubkey;  // base64 text of a minisign public-key file
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  WindowSpec window;
  std::string icon_png;  // the window's and the tray's 32 x 32 image
  std::string page_scheme;
  std::string page_host;
  std::string service_origin;
  std::vector<std::string> deep_link_schemes;
  std::string updater_endpoint;
  std::string updater_pubkey;
  Grants grants;
  // The policy text without the script hashes, and the hashes of the
  // script files that every HTML page may run.
  std::string security_policy;
  std::vector<std::string> script_hashes;

  // "zilvane-app://localhost"
  std::string page_origin() const;
  // Whether `uri` is the page's origin or a document under it.
  bool is_page_uri(std::string_view uri) const;
  // The entry for a request path: the path, path + ".html", path +
  // "/index.html", then "/index.html". Null only without an entry document.
  const EmbeddedFile* find_page_file(std::string_view path) const;
  // The policy sent with an HTML page: the script hashes (and the page's
  // own inline-script hashes) added to script-src.
  std::string policy_for(const EmbeddedFile& page) const;
};

// Reads the grants (capabilities.json); the error says what in them is
// wrong.
Result<Grants> parse_grants(std::string_view text);

// Builds the context from the embedded resources; the error says what in
// them is wrong.
Result<ApplicationContext> build_context(const ContextSettings& settings);

}  // namespace zilvane::node::shell
