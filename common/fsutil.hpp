// Whole-file replacement that never leaves a torn file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zilvane::fsutil {

// Writes `content` to a unique temporary sibling, syncs it, renames it over
// `path` (following a symlinked target) and syncs the folder. A new file is
// created with mode 0600; a replaced file keeps its mode, never widened,
// and its owner where the process may set it.
// The folder must exist. Errors carry the operating system's text alone.
Status replace_file(const std::filesystem::path& path, std::string_view content);

// Creates `dir` and every missing folder above it; an existing folder is
// fine. The error is the operating system's text.
Status create_dir_chain(const std::filesystem::path& dir);

// An operating-system error number as both programs show it:
// "No such file or directory (os error 2)".
Error os_error(int err);

// Reads a whole file; the error is the operating system's text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace zilvane::fsutil
