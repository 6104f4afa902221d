/*
 * Builds the built-in configuration in layers: the LTE list goes into the scanning section, and
 * that section into the whole config.
 */
#include "config/config.hpp"

#include "zilvane_common.hpp"

namespace zilvane {

std::string default_scan_mode() { return "both"; }

LteScanConfig default_lte_scan() {
  LteScanConfig lte;
  // Also where the JSON record starts, so an `lte` object without `frequencies` keeps these four.
  lte.frequencies = {631000000, 637000000, 737000000, 881000000};
  return lte;
}

ScanningConfig default_scanning_config() {
  ScanningConfig s;
  s.mode = default_scan_mode();
  s.lte = default_lte_scan();
  return s;
}

Config default_daemon_config() {
  Config c;
  c.api.url = ZILVANE_SERVICE_ORIGIN;
  c.node.hardware_type = common::kHardwareType;
  c.scanning = default_scanning_config();
  return c;
}

NodeConfig clone_node_config(const NodeConfig& node) { return node; }

}  // namespace zilvane
