// The daemon's own rewrites of config.toml (a node id settled after start,
// the local interface's configuration write): every key of the file that the
// daemon does not read is written back into the table it came from. Callers
// hold config_file_mutex().
#pragma once

#include <filesystem>
#include <optional>
#include <string>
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
// The text that replaces config.toml when `config` is written over the file
// holding `file_text` (nothing: there is no file). Only the values the file
// reads differently from `config` change, in the file's own text: comments,
// layout, keys the record does not hold and the values it does not change
// stay byte for byte. `posted` keys the record does not hold are added where
// the file has no key of that name; the file's own stay. Where the change
// cannot be made in the text, the daemon's own form of the file is the
// answer only when the file has nothing that form would lose (no file, an
// empty one, or one in exactly that form); else the error says why the file
// was left as it is.
Result<std::string> config_text_for_write(const std::optional<std::string>& file_text, const Config& config,
                                          const OtherKeys& posted);

Status save_config_at_start(const Config& config, const std::filesystem::path& path, std::string_view loaded_text);

}  // namespace zilvane
