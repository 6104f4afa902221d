// Start-up for now: load and check the configuration, report, and exit.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "logging.hpp"

namespace {

std::string config_path_from(int argc, char** argv) {
  std::string path = "config.toml";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      path = std::string(arg.substr(9));
    }
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zilvane;
  log::init();
  auto& lg = log::get("zilvane_daemon");

  const std::string path = config_path_from(argc, argv);
  Config config;
  if (Result<Config> loaded = load_config(path)) {
    config = std::move(*loaded);
    log::info(lg, fmt::format("Config loaded from {}", path));
  } else {
    log::error(lg, "Config load failed — starting with defaults; run 'zilvane-daemon --setup'",
               {{"error", loaded.error().full()}, {"path", path}});
    config = default_daemon_config();
  }

  const std::vector<std::string> problems = validate_config(config);
  if (!problems.empty()) {
    log::error(lg, fmt::format("Config validation failed ({} errors):", problems.size()));
    for (const std::string& p : problems) log::error(lg, "  * " + p);
  }
  log::flush_all();
  return 0;
}
