// The daemon's own rewrites of config.toml (a node id settled after start):
// every key of the file that the daemon does not read is written back into
// the table it came from. Callers hold config_file_mutex().
#pragma once

#include <filesystem>
#include <string_view>

#include "config/config.hpp"
#include "result.hpp"

namespace zilvane {

// Replaces config.toml with `config`, keeping the keys of `file_text` (the
// text the record was read from) that the record does not hold. Nothing is
// written when those keys cannot be kept.
Status save_config_keeping(const Config& config, const std::filesystem::path& path, std::string_view file_text);

// The start-up's rewrite: `config` is the record read from `loaded_text` at
// start, changed in memory since (the node id, the command-line region and
// its plan). The file is read again first: while it still holds
// `loaded_text`, `config` is written; when it was written meanwhile (the
// local interface answers during start-up), that record is kept and only
// its node id is set. A file that no longer reads is left alone.
Status save_config_at_start(const Config& config, const std::filesystem::path& path, std::string_view loaded_text);

}  // namespace zilvane
