// Which files the page may have read and written as configuration: only
// those inside the application's configuration folder. The page is outside
// text; left unscoped, a script in it could read any file of the owner's
// (its content comes back in a parse error) or write over one (a shell's
// start-up file, say).
#pragma once

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace zilvane::node {

// The file that `path` names, when it lies inside `folder` (in the folder
// or any folder below it; not the folder itself); else the refusal, whose
// text names the reason and never anything of a file's content.
//
// The path must be absolute and hold no NUL character (a NUL would cut it
// short on its way to the operating system). It is checked as the file it
// names: the symlinks of its parent folders, as far as they exist, are
// resolved and "." and ".." taken away; the folder is resolved the same
// way. The result is that resolved path, so the file checked is the file
// used.
Result<std::filesystem::path> config_path_in_scope(std::string_view path, const std::filesystem::path& folder);

// A path the command may use as it is: only a NUL character is refused.
Result<std::filesystem::path> config_path_unscoped(std::string_view path);

}  // namespace zilvane::node
