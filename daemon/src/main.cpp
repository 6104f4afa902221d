#include "logging.hpp"

int main() {
  zilvane::log::init();
  zilvane::log::info(zilvane::log::get("zilvane_daemon"), "zilvane-daemon starting");
  return 0;
}
