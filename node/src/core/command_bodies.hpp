// Where the command bodies are installed into the dispatcher.
#pragma once

#include "dispatcher.hpp"

namespace zilvane::node {

// Installs the body of every command that has one; the others answer
// "Command <name> is not available".
void install_command_bodies(Dispatcher& dispatcher);

}  // namespace zilvane::node
