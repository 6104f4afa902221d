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

// The text that replaces config.toml when `config` is written over the file
// holding `file_text` (nothing: there is no file). Only the values the file
// reads differently from `config` change, in the file's own text: comments,
// layout, keys the record does not hold and the values it does not change
// stay byte for byte; a table written to gets the values the file left to
// the reader's defaults, so that both programs read it. `posted` keys the
// record does not hold are added where the file has no key of that name;
// the file's own stay. Where the change cannot be made in the text, the
// daemon's own form of the file is the answer only when the file has
// nothing that form would lose but its layout (no file, an empty one, or one
// without comments: every key is kept); else the error says why the file was
// left as it is.
Result<std::string> config_text_for_write(const std::optional<std::string>& file_text, const Config& config,
                                          const OtherKeys& posted);

// Writes `config` over config.toml, whose text is `file_text` (read just
// before), as config_text_for_write changes it. Nothing is written when the
// change cannot be made without losing what the file holds.
Status save_config_keeping(const Config& config, const std::filesystem::path& path, std::string_view file_text);

// The start-up's rewrite: `config` is the record read from `loaded_text` at
// start, changed in memory since (the node id, the command-line region and
// its plan). The file is read again first: while it still holds
// `loaded_text`, `config` is written over it (as config_text_for_write
// does; a file written whole keeps the keys of a sweep band with its
// range); when it was written meanwhile (the local interface answers during
// start-up), that record is kept and only its node id is set. A file that
// no longer reads is left alone.
Status save_config_at_start(const Config& config, const std::filesystem::path& path, std::string_view loaded_text);

}  // namespace zilvane
