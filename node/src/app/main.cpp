// zilvane-node: the desktop application.
#include <cstdlib>
#include <string>
#include <vector>

#include "service_origin.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
  // With either variable set, WebKit serves its remote inspector on a local
  // port, and any program that reaches it runs script in the page and so
  // calls the bridge. The application serves none: the variables go before
  // a web view exists and before any thread could read the environment.
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  zilvane::node::shell::ShellOptions options;
  options.settings.service_origin = zilvane::service_origin();
  options.settings.updater_pubkey = ZILVANE_UPDATER_PUBKEY;
  return zilvane::node::shell::run(std::move(options), std::vector<std::string>(argv, argv + argc));
}
