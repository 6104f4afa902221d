// Whole-file replacement that never leaves a torn file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zilvane::fsutil {

// Writes `content` to a unique temporary sibling, syncs it, renames it over
// `path` (following a symlinked target) and syncs the folder. A new file is
// created with mode 0600; a replaced file keeps its mode, never widened.
// The folder must exist. Errors carry the operating system's text alone.
Status replace_file(const std::filesystem::path& path, std::string_view content);

// Reads a whole file; the error is the operating system's text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace zilvane::fsutil
