#include "runtime/daemon.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "allocator.hpp"
#include "backend/api_client.hpp"
#include "runtime/cli.hpp"
#include "config/config.hpp"
#include "config/config_regional.hpp"
#include "config/config_rewrite.hpp"
#include "backend/deferred_registration.hpp"
#include "fsutil.hpp"
#include "backend/heartbeat.hpp"
#include "backend/identity.hpp"
#include "gnss/gps.hpp"
#include "logging.hpp"
#include "runtime/loops.hpp"
#include "gnss/ntrip.hpp"
#include "gnss/rtcm_channel.hpp"
#include "sdr/driver_install.hpp"
#include "sdr/sdr.hpp"
#include "config/setup.hpp"
#include "runtime/status.hpp"
#include "local_interface/status_server.hpp"
#include "sync.hpp"
#include "zilvane_common.hpp"

namespace zilvane {
namespace {

spdlog::logger& lg() { return log::get("zilvane_daemon"); }

std::string placeholder_node_id() { return std::string(common::kPlaceholderPrefix) + new_uuid_v4(); }

// "Error: outer" and, for a wrapped error, each cause on its own line.
void print_error(const Error& e) {
  std::string out = "Error: " + e.message() + "\n";
  if (e.cause() != nullptr) {
    out += "\nCaused by:\n";
    for (const Error* c = e.cause(); c != nullptr; c = c->cause()) out += "    " + c->message() + "\n";
  }
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

std::string bracketed_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json_string(items[i]);
  }
  return out + "]";
}


}  // namespace

void TaskSet::report_task_failure(const std::string& name, const char* what) {
  log::error(lg(), "Task ended with an error", {{"task", name}, {"error", what}});
}

void TaskSet::stop_all() {
  for (auto& t : tasks_) t.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

TaskSet::~TaskSet() { stop_all(); }

int run_daemon(int argc, const char* const* argv) {
  allocator::map_large_blocks_alone();
  // 1. Logging.
  log::init();

  // 2. Command line.
  CliParse parsed = parse_cli(argc, argv);
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(nullptr);
    return parsed.exit_code;
  }
  const Cli cli = *parsed.cli;

  // 3. Setup branch.
  if (cli.setup) {
    const Status done = run_setup(cli);
    if (!done) {
      print_error(done.error());
      return 1;
    }
    return 0;
  }

  // 4. Configuration. A writer that died between writing and renaming left
  // a temporary copy with the keys in it; it goes before anything is read.
  fsutil::remove_stale_temporaries(cli.config);
  for (const auto& p : identity_paths(cli.config)) fsutil::remove_stale_temporaries(p);
  std::vector<std::string> config_errors;
  Config config;
  // The file as read, for a rewrite later in start-up to keep its keys that
  // the record does not hold.
  std::string loaded_text;
  Result<std::string> raw = read_config_text(cli.config);
  Result<Config> loaded = raw ? config_from_toml(*raw) : Result<Config>(raw.error());
  if (loaded) {
    config = std::move(*loaded);
    loaded_text = std::move(*raw);
    log::info(lg(), fmt::format("Config loaded from {}", log::clean_value(cli.config.string())));
  } else {
    const std::string text = loaded.error().full();
    log::error(lg(), "Config load failed — starting with defaults; run 'zilvane-daemon --setup'",
               {{"error", text}, {"path", cli.config.string()}});
    config_errors.push_back("Config load failed: " + text);
    config = default_daemon_config();
  }

  // 5. Region.
  if (cli.region) config.region = *cli.region;
  apply_regional_plan(config);

  // 6. Shared state.
  auto state = make_app_state(cli.config, "pending", config.node.hardware_type, config.api.key);

  TaskSet tasks;

  // 7. Status server: answers while the rest of start-up runs.
  tasks.spawn("status_server", [bind = config.daemon.status_bind, state](std::stop_token st) {
    run_status_server(bind, state, st);
  });

  // 8. Validation.
  const auto problems = validate_config(config);
  if (!problems.empty()) {
    log::error(lg(), fmt::format("Config validation failed ({} errors):", problems.size()));
    for (const auto& p : problems) log::error(lg(), "  * " + log::clean_value(p));
  }
  const bool key_configured = api_key_configured(config.api.key);
  if (!key_configured) log::error(lg(), kKeyNotConfigured);
  if (auto text = config_error_text(std::move(config_errors), problems, config.api.key)) {
    state->status->write([&](DaemonStatus& s) { s.config_error = std::move(*text); });
  }

  // 9. Backend client and machine fingerprint.
  auto client = std::make_shared<ApiClient>(config.api.url, state->api_key);
  const std::string fingerprint = machine_fingerprint();

  // 10. Node id. One that could not have come from the service (too long,
  // or with characters no id has) is treated as absent: the node registers
  // as if config.toml had none.
  if (!config.node.id.empty()) {
    if (auto usable = check_node_id(config.node.id); !usable) {
      log::warn(lg(), "Ignoring node_id in config.toml", {{"reason", usable.error().message()}});
      config.node.id.clear();
    }
  }
  if (!config.node.id.empty()) {
    save_identity(cli.config, config.node.id);
  } else if (key_configured) {
    log::info(lg(), "No node_id — attempting registration via API");
    const auto stored = load_identity(cli.config);
    if (stored) log::info(lg(), "Offering persisted node identity for reclaim", {{"node_id", stored->node_id}});
    RegisterNodeRequest request;
    request.hardware_type = config.node.hardware_type;
    request.label = config.node.label;
    request.latitude = config.node.location.latitude;
    request.longitude = config.node.location.longitude;
    request.altitude_m = config.node.location.altitude_m;
    request.machine_fingerprint = fingerprint;
    if (stored) request.node_id = stored->node_id;
    auto registered = client->register_node(request);
    if (registered) {
      config.node.id = *registered;
      {
        std::lock_guard file_lock(config_file_mutex());
        if (auto saved = save_config_at_start(config, cli.config, loaded_text); !saved) {
          log::warn(lg(), "Failed to save node_id to config", {{"error", saved.error().message()}});
        }
      }
      save_identity(cli.config, config.node.id);
      log::info(lg(), "Node registered", {{"node_id", config.node.id}});
    } else if (stored) {
      log::warn(lg(),
                "Registration unreachable — adopting persisted node identity; if this machine changed "
                "accounts, re-run 'zilvane-daemon --setup'",
                {{"error", registered.error().message()}, {"node_id", stored->node_id}});
      config.node.id = stored->node_id;
      std::lock_guard file_lock(config_file_mutex());
      if (auto saved = save_config_at_start(config, cli.config, loaded_text); !saved) {
        log::warn(lg(), "Failed to save adopted node_id to config", {{"error", saved.error().message()}});
      }
    } else {
      log::warn(lg(), "Node registration failed — will use placeholder and retry in background",
                {{"error", registered.error().message()}});
      config.node.id = placeholder_node_id();
    }
  } else {
    config.node.id = placeholder_node_id();
  }

  // 11. Publish the node id; a placeholder with a usable key keeps trying.
  const std::string node_id = config.node.id;
  state->status->write([&](DaemonStatus& s) { s.node_id = node_id; });
  if (node_id.size() >= 12 && is_placeholder_node_id(node_id) && key_configured) {
    tasks.spawn("deferred_registration",
                [client, path = cli.config, node = clone_node_config(config.node), fingerprint,
                 state](std::stop_token st) {
                  run_deferred_registration(client, path, node, fingerprint, state, st);
                });
  }

  // 12. SDR devices (stub mode when none opens). The driver check runs under
  // the write lock so that readers never see half of the SDR fields.
  sdr::SdrManager devices = sdr::open_sdr_devices(config.sdr.device_index, config.sdr.sample_rate, config.sdr.gain);
  const std::vector<std::string> labels = sdr::device_labels(devices);
  state->status->write([&](DaemonStatus& s) {
    s.sdr_connected = !labels.empty();
    s.device_count = labels.size();
    s.sdr_serials = labels;
    s.sdr_name = !labels.empty() && !labels.front().empty() ? labels.front() : "RTL-SDR";
    s.driver_status = sdr::to_string(sdr::check_driver_status());
  });
  log::info(lg(), "SDR devices initialized", {{"devices", labels.size()}, {"serials", bracketed_list(labels)}});

  // 13. Heartbeat.
  tasks.spawn("heartbeat", [state, client, interval = config.daemon.heartbeat_interval_secs](std::stop_token st) {
    run_heartbeat_loop(state, client, interval, st);
  });

  // 14. NTRIP settings into the record.
  if (config.ntrip) {
    log::set_secret("caster_password", config.ntrip->password.value_or(""));
    state->status->write([&](DaemonStatus& s) { s.ntrip_config = config.ntrip; });
  }

  // 15. GPS task and NTRIP supervisor, joined by the corrections channel; the
  // main body keeps a sending end for the life of the process.
  auto [rtcm_sender, rtcm_receiver] = make_rtcm_channel();
  tasks.spawn("gps", [writer = gps_writer(state->status), rx = std::move(rtcm_receiver)](std::stop_token st) mutable {
    gps::run_gps_task(st, writer, std::move(rx));
  });
  tasks.spawn("ntrip_supervisor", [access = rtk_access(state->status), tx = rtcm_sender,
                                   position = config.node.location](std::stop_token st) {
    ntrip::run_ntrip_supervisor(st, access, tx, position);
  });

  // 16. The observation loops; they never end.
  std::stop_source never;
  run_observation_loops(config, state, client, node_id, devices, never.get_token());
  return 0;
}

}  // namespace zilvane
