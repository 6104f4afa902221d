// Linked only into test builds of the desktop application: the partner
// settings are the build's, with overrides from the JSON object in the file
// named by ZILVANE_TEST_PARTNER_SETTINGS (keys as in PartnerSettings; times
// with their unit in the key: "olostep_install_timeout_ms"). An unknown key
// or a file that cannot be read ends the program, so a typo never passes
// unnoticed.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "partner_settings.hpp"

namespace zilvane::node {

PartnerSettings partner_settings() {
  PartnerSettings s = build_partner_settings();
  const char* file = std::getenv("ZILVANE_TEST_PARTNER_SETTINGS");
  if (file == nullptr || *file == '\0') return s;
  std::ifstream in(file);
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!in || !j.is_object()) {
    std::fprintf(stderr, "ZILVANE_TEST_PARTNER_SETTINGS: %s is not a JSON object\n", file);
    std::abort();
  }
  using ms = std::chrono::milliseconds;
  for (const auto& [key, v] : j.items()) {
    if (key == "daemon_base_url") s.daemon_base_url = v.get<std::string>();
    else if (key == "application_folder") s.application_folder = v.get<std::string>();
    else if (key == "supervisor_conf") s.supervisor_conf = v.get<std::string>();
    else if (key == "myst_healthcheck_url") s.myst_healthcheck_url = v.get<std::string>();
    else if (key == "elevator") s.elevator = v.get<std::string>();
    else if (key == "supervisor_checks") s.supervisor_checks = v.get<int>();
    else if (key == "supervisor_check_pause_ms") s.supervisor_check_pause = ms(v.get<long>());
    else if (key == "olostep_installer_url") s.olostep_installer_url = v.get<std::string>();
    else if (key == "olostep_signing_key") s.olostep_signing_key = v.get<std::string>();
    else if (key == "olostep_updater") s.olostep_updater = v.get<std::string>();
    else if (key == "olostep_process") s.olostep_process = v.get<std::string>();
    else if (key == "olostep_install_folder") s.olostep_install_folder = v.get<std::string>();
    else if (key == "olostep_install_timeout_ms") s.olostep_install_timeout = ms(v.get<long>());
    else if (key == "olostep_install_poll_ms") s.olostep_install_poll = ms(v.get<long>());
    else if (key == "download_stall_limit_secs") s.download_stall_limit = std::chrono::seconds(v.get<long>());
    else if (key == "end_grace_ms") s.end_grace = ms(v.get<long>());
    else if (key == "accepted_sockets_read_as_root") s.accepted_sockets_read_as_root = v.get<bool>();
    else {
      std::fprintf(stderr, "ZILVANE_TEST_PARTNER_SETTINGS: unknown key %s\n", key.c_str());
      std::abort();
    }
  }
  return s;
}

}  // namespace zilvane::node
