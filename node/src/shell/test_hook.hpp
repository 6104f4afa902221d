// The test build's hook: a Unix socket on which a test sends one JSON
// request per connection and reads one JSON line back. It evaluates script
// in the page, reports and changes the window's state and photographs it.
// Linked into zilvane-node-test only.
#pragma once

#include <string>

#include "shell.hpp"

namespace zilvane::node::shell {

void start_test_hook(Shell& shell, const std::string& socket_path);

}  // namespace zilvane::node::shell
