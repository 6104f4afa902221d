#include "command_bodies.hpp"

#include "backend_config_bodies.hpp"

namespace zilvane::node {

void install_command_bodies(Dispatcher& dispatcher) {
  install_backend_and_config_bodies(dispatcher);
}

}  // namespace zilvane::node
