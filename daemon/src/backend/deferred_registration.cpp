/*
 * Retries node registration in the background until the backend hands out an id, then stores that
 * id. run_deferred_registration waits first and asks second, and ends at the first success, at a
 * stop request or when the attempts run out. store_node_id writes the id to the configuration,
 * then to the identity file and last to the shared status record, from which the heartbeat picks
 * it up on its next tick.
 */
#include "backend/deferred_registration.hpp"

#include <exception>

#include "config/config_rewrite.hpp"
#include "backend/identity.hpp"
#include "logging.hpp"
#include "sync.hpp"

namespace zilvane {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon"); }

// Stores a newly assigned id: config.toml is read anew just before it is
// written, so settings written meanwhile (by the local interface) survive,
// and so do the file's keys that the daemon does not read.
void store_node_id(const std::filesystem::path& config_path, const std::string& node_id,
                   AppState& state) {
  {
    // The lock spans both the read and the save; if it were released between them, another
    // writer's change could be lost.
    std::lock_guard file_lock(config_file_mutex());
    auto text = read_config_text(config_path);
    auto config = text ? config_from_toml(*text) : Result<Config>(text.error());
    if (config) {
      config->node.id = node_id;
      if (auto saved = save_config_keeping(*config, config_path, *text); !saved) {
        log::warn(lg(), "Failed to save node_id after deferred registration",
                  {{"error", saved.error().message()}});
      }
    }
  }
  // Runs whatever became of the configuration: if that could not be read or saved, the identity
  // file and the status record still get the id.
  save_identity(config_path, node_id);
  state.status->write([&](DaemonStatus& s) { s.node_id = node_id; });
}

}  // namespace

void run_deferred_registration(std::shared_ptr<ApiClient> client, std::filesystem::path config_path,
                               NodeConfig node, std::string machine_fingerprint,
                               std::shared_ptr<AppState> state, std::stop_token stop,
                               DeferredRegistrationTiming timing) {
  try {
    for (std::uint32_t attempt = 1; attempt <= timing.attempts; ++attempt) {
      // A false result means that stop came during the wait, so no further request is sent.
      if (!sleep_for(stop, timing.period)) return;
      log::info(lg(), "Retrying node registration", {{"attempt", attempt}});

      RegisterNodeRequest request;
      request.hardware_type = node.hardware_type;
      request.label = node.label;
      request.latitude = node.location.latitude;
      request.longitude = node.location.longitude;
      request.altitude_m = node.location.altitude_m;
      request.machine_fingerprint = machine_fingerprint;
      // The identity file is read anew on each attempt, so an id that appears there during the
      // wait goes along with the request.
      if (auto stored = load_identity(config_path)) request.node_id = stored->node_id;

      auto registered = client->register_node(request, stop);
      // Checked before the result: once a stop is requested, even a successful answer is dropped
      // and nothing is written.
      if (stop.stop_requested()) return;
      if (registered) {
        log::info(lg(), "Deferred registration succeeded", {{"node_id", *registered}});
        store_node_id(config_path, *registered, *state);
        return;
      }
      log::warn(lg(), "Deferred registration failed; will retry",
                {{"error", registered.error().message()}, {"attempt", attempt}});
    }
    log::error(lg(), "Deferred registration exhausted after 24h; restart the daemon to retry");
  } catch (const std::exception& e) {
    log::error(lg(), "Deferred registration ended with an error", {{"error", e.what()}});
  } catch (...) {
    log::error(lg(), "Deferred registration ended with an error", {{"error", "unknown error"}});
  }
}

}  // namespace zilvane
