// Which files the page may have read and written as configuration: only
// those inside the application's configuration folder. The page is outside
// text; left unscoped, a script in it could read any file of the owner's
// (its content comes back in a parse error) or write over one (a shell's
// start-up file, say).
//
// A path is checked once as text, and then the file is reached from a
// descriptor of the folder, one name at a time, never following a link
// that leads out of it: a link planted in the folder, or a folder in it
// swapped for a link while a command runs, cannot carry a read or a write
// outside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zilvane::node {

// A file inside the configuration folder, as a path check found it.
struct ScopedFile {
  std::filesystem::path folder;    // the folder, resolved
  std::filesystem::path relative;  // the file below it, its parents resolved as far as they existed
  std::filesystem::path path() const { return folder / relative; }
};

// The file that `path` names, when it lies inside `folder` (in the folder
// or any folder below it; not the folder itself); else the refusal, whose
// text names the reason and never anything of a file's content.
//
// The path must be absolute and hold no NUL character (a NUL would cut it
// short on its way to the operating system). It is checked as the file it
// names: the symlinks of its parent folders, as far as they exist, are
// resolved and "." and ".." taken away; the folder is resolved the same
// way.
Result<ScopedFile> config_file_in_scope(std::string_view path, const std::filesystem::path& folder);

// config_file_in_scope()'s file as one path.
Result<std::filesystem::path> config_path_in_scope(std::string_view path, const std::filesystem::path& folder);

// A path the command may use as it is: only a NUL character is refused.
Result<std::filesystem::path> config_path_unscoped(std::string_view path);

// Reads the file whole, as fsutil::read_config_file does (a regular file
// of bounded size); nothing when there is none (no file, or a folder on
// the way missing). A path that cannot be followed to its end (a link
// loop, more links than the kernel follows, a folder that may not be
// searched, a file where a folder should be) is refused with the
// operating system's text, as replace_scoped_file() refuses it.
//
// Each name below the folder is opened without following links; a link
// is followed by hand only while it stays inside the folder: a relative
// target whose ".." never climbs above the folder, or an absolute one
// that names a place inside it. Refused, with the folder named: a link
// that leads out, and a file with more than one link (its other name may
// lie anywhere on the same file system).
Result<std::optional<std::string>> read_scoped_file(const ScopedFile& file);

// Replaces the file whole with `content`, as fsutil::replace_file does,
// with missing folders made on the way (the configuration folder too).
// The temporary file is made in the folder that holds the target, reached
// as read_scoped_file() reaches it, and renamed over it there. A link
// inside the folder to a file inside it is replaced at its target and
// stays; what read_scoped_file() refuses is refused too and left as it is.
Status replace_scoped_file(const ScopedFile& file, std::string_view content);

}  // namespace zilvane::node
