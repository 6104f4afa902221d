// Where the daemon and the partner programs are found and how long the
// commands that steer them wait: build settings. A test build may override
// them (see partner_settings()); a release build takes none from outside.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace zilvane::node {

struct PartnerSettings {
  // The daemon's local interface (get_daemon_status alone takes its port
  // from the caller and keeps this host).
  std::string daemon_base_url = "http://127.0.0.1:8420";

  // Where the side and partner program files are looked for; nothing: the
  // folder of the running executable.
  std::optional<std::filesystem::path> application_folder;

  // The VPN node: the supervisor's configuration file (its existence means
  // the supervisor is installed), the node's health endpoint, the program
  // that asks for administrator rights, and how the installation looks for
  // the configuration file afterwards.
  std::filesystem::path supervisor_conf;
  std::string myst_healthcheck_url = "http://127.0.0.1:4449/healthcheck";
  std::string elevator = "pkexec";
  int supervisor_checks = 10;
  std::chrono::milliseconds supervisor_check_pause{500};

  // The partner browser: its installer download and the detached minisign
  // signature beside it (installer URL + ".minisig"), the public key that
  // must have made that signature (a minisign public key; empty: none
  // configured, so no installer is ever run), its updater program (nothing:
  // "OlostepBrowser/Update" in the user's data folder) and the name of its
  // running executable.
  std::string olostep_installer_url;
  std::string olostep_signing_key;
  std::optional<std::filesystem::path> olostep_updater;
  std::string olostep_process = "OlostepBrowser";
  // The private folder the installer is downloaded to; nothing:
  // "zilvane-olostep-install" in the user's data folder.
  std::optional<std::filesystem::path> olostep_install_folder;
  std::chrono::milliseconds olostep_install_timeout{120'000};
  std::chrono::milliseconds olostep_install_poll{2'000};
  // A download that receives nothing for this long is abandoned.
  std::chrono::seconds download_stall_limit{60};

  // How long a process asked to end may take before it is killed.
  std::chrono::milliseconds end_grace{2'000};

  // Read the kernel's socket tables as older kernels print them, where a
  // connection not yet accepted reads as root's (peer_owner.hpp). Only a
  // test build sets it, to show the window's checks on such a kernel.
  bool accepted_sockets_read_as_root = false;
};

// The build's own settings.
PartnerSettings build_partner_settings();

// The settings the application runs with. In a release build these are
// build_partner_settings(). The test build links another definition
// (node/tests/support/partner_settings_from_env.cpp) that reads overrides
// from the JSON file named by ZILVANE_TEST_PARTNER_SETTINGS.
PartnerSettings partner_settings();

// The user's data folder: XDG_DATA_HOME, else HOME + "/.local/share". The
// error is "environment variable not found" when neither is set.
Result<std::filesystem::path> user_data_folder();

// Where the side and partner program files are looked for: the settings'
// application_folder, else the folder of the running executable (see
// process::application_folder() for its errors). The exit clean-up of an
// application that runs with these settings ends the programs found here.
Result<std::filesystem::path> program_folder(const PartnerSettings& settings);

// The partner browser's updater program for these settings.
Result<std::filesystem::path> olostep_updater_path(const PartnerSettings& settings);

}  // namespace zilvane::node
