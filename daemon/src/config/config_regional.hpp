// Fitting the configured sweep plans to the node's country and tuner.
#pragma once

#include <string_view>

#include "config/config.hpp"

namespace zilvane {

// Rewrites the sweep plans of config.scanning from the region database: an
// explicit country rewrites the FM, LTE and DTV plans; an absent, empty or
// "AUTO" region only fills an empty LTE band list from the fallback entry.
// Logs what it did; never fails (a database that does not load or resolve
// leaves the configuration as it was).
void apply_regional_plan(Config& config);

// The same against another database text (tests use damaged documents).
void apply_regional_plan(Config& config, std::string_view database_text);

}  // namespace zilvane
