// Linked only into the test build of the daemon: the service origin comes
// from the environment so a test can point it at its stand-in backend.
#include <cstdlib>

#include "service_origin.hpp"

namespace zilvane {

std::string service_origin() {
  const char* v = std::getenv("ZILVANE_TEST_SERVICE_ORIGIN");
  return v != nullptr ? v : ZILVANE_SERVICE_ORIGIN;
}

}  // namespace zilvane
