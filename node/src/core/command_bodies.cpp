#include "command_bodies.hpp"

namespace zilvane::node {

void install_command_bodies(Dispatcher& dispatcher) {
  // One line per command: dispatcher.set_body("name", body).
  (void)dispatcher;
}

}  // namespace zilvane::node
