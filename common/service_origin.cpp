/*
 * Hands out the origin compiled into the program, as a string.
 */
#include "service_origin.hpp"

namespace zilvane {

std::string service_origin() { return ZILVANE_SERVICE_ORIGIN; }

}  // namespace zilvane
