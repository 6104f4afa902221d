// zilvane-node-test: the desktop application as the tests drive it. Beside
// what the application does, it
//   - lets WebKitWebDriver drive its window with --automation,
//   - takes the backend origin from ZILVANE_TEST_SERVICE_ORIGIN and the
//     updater's public key from ZILVANE_TEST_UPDATER_PUBKEY,
//   - answers a test hook on the Unix socket named by ZILVANE_TEST_HOOK.
// None of this is in zilvane-node.
#include <cstdlib>
#include <string>
#include <vector>

#include "service_origin.hpp"
#include "shell.hpp"
#include "test_hook.hpp"

namespace zilvane {

std::string service_origin() {
  const char* v = std::getenv("ZILVANE_TEST_SERVICE_ORIGIN");
  return v != nullptr && *v != '\0' ? v : ZILVANE_SERVICE_ORIGIN;
}

}  // namespace zilvane

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  zilvane::node::shell::ShellOptions options;
  for (const auto& a : args) {
    if (a == "--automation") options.automation = true;
  }
  options.settings.service_origin = zilvane::service_origin();
  const char* key = std::getenv("ZILVANE_TEST_UPDATER_PUBKEY");
  options.settings.updater_pubkey = key != nullptr && *key != '\0' ? key : ZILVANE_UPDATER_PUBKEY;
  if (const char* hook = std::getenv("ZILVANE_TEST_HOOK"); hook != nullptr && *hook != '\0') {
    options.on_window = [path = std::string(hook)](zilvane::node::shell::Shell& shell) {
      zilvane::node::shell::start_test_hook(shell, path);
    };
  }
  return zilvane::node::shell::run(std::move(options), std::move(args));
}
