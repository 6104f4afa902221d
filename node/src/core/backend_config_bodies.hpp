// The bodies of the commands that call the backend service, keep settings
// in the credential store and read or write config.toml, installed into the
// dispatcher by group.
#pragma once

#include "command_bodies.hpp"
#include "dispatcher.hpp"

namespace zilvane::node {

// register_user, login_user, exchange_google_code, check_auth, rotate_api_key
void install_account_bodies(Dispatcher& dispatcher);
// The API key and e-mail, the switches and the RTK settings.
void install_credential_bodies(Dispatcher& dispatcher);
// fetch_nodes, update_node and the three reward-split commands.
void install_node_bodies(Dispatcher& dispatcher);
// fetch_observations, fetch_rewards, fetch_points, fetch_network_stats
void install_observation_bodies(Dispatcher& dispatcher);
// read_config, write_config, save_setup_config
void install_config_bodies(Dispatcher& dispatcher, const ConfigScope& scope);

// An on/off setting in the credential store: read as on only for exactly
// "true" (no entry is off), written as "true" or "false" from the boolean
// argument `arg`.
Body credential_switch_reader(std::string_view entry);
Body credential_switch_writer(std::string_view entry, std::string_view arg);

inline void install_backend_and_config_bodies(Dispatcher& dispatcher, const ConfigScope& scope) {
  install_account_bodies(dispatcher);
  install_credential_bodies(dispatcher);
  install_node_bodies(dispatcher);
  install_observation_bodies(dispatcher);
  install_config_bodies(dispatcher, scope);
}

}  // namespace zilvane::node
