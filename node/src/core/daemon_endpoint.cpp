/*
 * Puts the http scheme before the shared daemon address constant.
 */
#include "daemon_endpoint.hpp"

#include "zilvane_common.hpp"

namespace zilvane::node {

std::string daemon_base_url() { return std::string("http://") + common::kDaemonAddress; }

}  // namespace zilvane::node
