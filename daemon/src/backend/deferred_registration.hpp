// Registration retried in the background while the node runs under a
// placeholder id: every 300 s for 24 hours (288 attempts), the first attempt
// 300 s after the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "backend/api_client.hpp"
#include "config/config.hpp"
#include "runtime/status.hpp"

namespace zilvane {

struct DeferredRegistrationTiming {
  std::chrono::milliseconds period{300'000};
  std::uint32_t attempts = 288;
};

// Ends after a success (the id then is in config.toml, the identity file and
// the status record), after the last failed attempt, or on `stop`. Never
// throws.
void run_deferred_registration(std::shared_ptr<ApiClient> client, std::filesystem::path config_path,
                               NodeConfig node, std::string machine_fingerprint,
                               std::shared_ptr<AppState> state, std::stop_token stop,
                               DeferredRegistrationTiming timing = {});

}  // namespace zilvane
