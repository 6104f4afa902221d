// Where the desktop application reaches the daemon's local interface.
#pragma once

#include <string>

namespace zilvane::node {

// "http://127.0.0.1:8420", whatever the daemon's status_bind says. Defined
// alone in its own source file, so that a test can link a definition that
// points at a daemon on a port of its own.
std::string daemon_base_url();

}  // namespace zilvane::node
