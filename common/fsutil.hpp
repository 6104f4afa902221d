// Whole-file replacement that never leaves a torn file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "bounds.hpp"
#include "result.hpp"

namespace zilvane::fsutil {

// Replaces `path` (at its target when it is a symlink) with `content`: the
// text is written to an unnamed temporary file in the same folder, synced,
// given the old file's owner and group, linked under a temporary name only
// to be renamed over the target, and the folder is synced.
//
// The result is always owner-only (0600): these files hold keys and
// passwords. A target that the process could not write in place (mode
// 0444, another user's file) is refused with the operating system's error
// and left as it was, as is one whose owner cannot be kept. The folder must
// exist. Errors carry the operating system's text alone.
Status replace_file(const std::filesystem::path& path, std::string_view content);

// The same for the entry `name` (a plain name, no "/") of the folder open
// as `dir` (a descriptor, O_PATH is enough): the temporary file is made in
// that folder and renamed over `name` there, so nothing is reached through
// a path that could change meanwhile. An entry that is a symlink is
// replaced itself, not its target.
Status replace_file_at(int dir, const std::string& name, std::string_view content);

// Removes the temporary siblings of `path` (at its target) that a writer
// left behind when it died between writing and renaming. Only files of
// writers that no longer run are touched; another program may be writing
// into the same folder right now.
void remove_stale_temporaries(const std::filesystem::path& path);

// Creates `dir` and every missing folder above it; an existing folder is
// fine. The error is the operating system's text.
Status create_dir_chain(const std::filesystem::path& dir);

// An operating-system error number as both programs show it:
// "No such file or directory (os error 2)".
Error os_error(int err);

// Reads a whole file; the error is the operating system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads a configuration or identity file whole, and only a regular file of
// at most `limit` bytes: a FIFO would block the reader for good, a device
// such as /dev/zero never ends. Anything else is refused at once, before a
// byte is read, with "not a regular file (a FIFO)" (or a character device,
// block device, socket), "Is a directory (os error 21)" for a folder, or
// "larger than the limit of 1048576 bytes"; other errors are the operating
// system's text.
Result<std::string> read_config_file(const std::filesystem::path& path, std::size_t limit = bounds::kConfigFileBytes);

// The same for a file already open for reading as `fd` (opened without
// blocking, so that a FIFO did not hold up the open).
Result<std::string> read_config_fd(int fd, std::size_t limit = bounds::kConfigFileBytes);

}  // namespace zilvane::fsutil
