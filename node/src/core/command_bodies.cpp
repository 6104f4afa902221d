/*
 * Hands one dispatcher to each group's installer in turn; the scope's folder also decides whether
 * the daemon commands are given a config.toml path.
 */
#include "command_bodies.hpp"

#include "backend_config_bodies.hpp"
#include "local_service_commands.hpp"
#include "partner_settings.hpp"

namespace zilvane::node {

void install_command_bodies(Dispatcher& dispatcher, const ConfigScope& config_scope) {
  // One line per command: dispatcher.set_body("name", body).
  install_backend_and_config_bodies(dispatcher, config_scope);
  // Fetched once, so the three installers below work from the same settings.
  const PartnerSettings partner = partner_settings();
  install_daemon_commands(dispatcher, partner,
                          config_scope.folder ? std::optional(*config_scope.folder / "config.toml") : std::nullopt);
  install_mysterium_commands(dispatcher, partner);
  install_olostep_commands(dispatcher, partner);
}

}  // namespace zilvane::node
