// The backend origin the first-run setup registers with and writes into a
// new configuration: the build setting ZILVANE_SERVICE_ORIGIN.
#pragma once

#include <string>

namespace zilvane {

// Defined alone in its own source file, so that a test build of the daemon
// can link a different definition (pointing at a stand-in on loopback).
std::string service_origin();

}  // namespace zilvane
