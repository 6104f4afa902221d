/*
 * Fills in the settings fixed at build time and works out the folders that depend on them or on
 * the environment. A path given in the settings wins over the one worked out here, and a failed
 * lookup is passed up as an error.
 */
#include "partner_settings.hpp"

#include <cstdlib>

#include "process.hpp"

namespace zilvane::node {
namespace fs = std::filesystem;

PartnerSettings build_partner_settings() {
  // Fields not assigned below keep the defaults of their declarations.
  PartnerSettings s;
  s.supervisor_conf = ZILVANE_SUPERVISOR_CONF_PATH;
  s.olostep_installer_url = ZILVANE_OLOSTEP_INSTALLER_URL;
  s.olostep_signing_key = ZILVANE_OLOSTEP_SIGNING_KEY;
  s.olostep_process = ZILVANE_OLOSTEP_PROCESS;
  return s;
}

Result<fs::path> user_data_folder() {
  // A relative XDG_DATA_HOME is invalid and ignored, as every XDG client does.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".local" / "share";
  }
  return Error("environment variable not found");
}

Result<fs::path> program_folder(const PartnerSettings& settings) {
  if (settings.application_folder) return *settings.application_folder;
  return process::application_folder();
}

Result<fs::path> olostep_updater_path(const PartnerSettings& settings) {
  // Returned before the data folder is looked up, so a configured updater works even without HOME.
  if (settings.olostep_updater) return *settings.olostep_updater;
  auto data = user_data_folder();
  if (!data) return data.error();
  return *data / ZILVANE_OLOSTEP_UPDATER;
}

}  // namespace zilvane::node
