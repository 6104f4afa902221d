// zilvane-node: the desktop application.
#include <string>
#include <vector>

#include "service_origin.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
  zilvane::node::shell::ShellOptions options;
  options.settings.service_origin = zilvane::service_origin();
  options.settings.updater_pubkey = ZILVANE_UPDATER_PUBKEY;
  return zilvane::node::shell::run(std::move(options), std::vector<std::string>(argv, argv + argc));
}
