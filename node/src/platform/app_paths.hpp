// Where the desktop application keeps its files, in the XDG forms of the
// per-user folders: configuration under $XDG_CONFIG_HOME/<identifier>
// (config.toml lives there), data under $XDG_DATA_HOME/<identifier>.
#pragma once

#include <filesystem>

namespace zilvane::node {

// The application identifier: the service's domain reversed, then "node".
// It names the per-user folders and the application on the session bus.
inline constexpr const char* kAppIdentifier = "network.zilvane.node";

// $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME: the variable when it
// holds an absolute path, else the standard folder below the home folder.
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_cache_home();
std::filesystem::path home_dir();

std::filesystem::path app_config_dir();
std::filesystem::path app_data_dir();
std::filesystem::path app_cache_dir();

// The running program's file.
std::filesystem::path executable_path();

}  // namespace zilvane::node
