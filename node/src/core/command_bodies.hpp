// Where the command bodies are installed into the dispatcher.
#pragma once

#include <filesystem>
#include <optional>

#include "dispatcher.hpp"

namespace zilvane::node {

// The files read_config and write_config may reach: any when `folder` is
// empty (the owner's own console runner), else only those inside it (the
// window's bridge, which answers a page).
struct ConfigScope {
  std::optional<std::filesystem::path> folder;
};

// Installs the body of every command that has one; the others answer
// "Command <name> is not available".
void install_command_bodies(Dispatcher& dispatcher, const ConfigScope& config_scope = {});

}  // namespace zilvane::node
