// The desktop application's processes on Linux: its side programs and the
// partner programs. This module is the only code of the application that
// starts or signals a process; nothing here knows GTK.
//
// Program files sit beside the application's executable. Processes are found
// by the executable they run (/proc/PID/exe, the file itself: device and
// inode), never by their 15-byte command name, and only among the processes
// of the user running the application: another user's process, a program of
// the same name elsewhere, or a different file shown at our path in another
// mount namespace (a container's) is never touched. A process that is not
// dumpable (started from a file with capabilities, as the VPN node is)
// hides its executable even from its own user; it is found by the absolute
// path it was started as (its command line's first argument, the file it
// names now) together with its command name, and only when it sees the
// same mounts as this process.
//
// Errors carry the operating system's text, "No such file or directory (os
// error 2)", unless a function says otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace zilvane::node::process {

// ---- program files ---------------------------------------------------------------

// The name under which packaging may place a side program: "myst" is also
// shipped as "myst-x86_64-unknown-linux-gnu".
inline constexpr std::string_view kTargetSuffix = "-x86_64-unknown-linux-gnu";

// `name` and `name` + kTargetSuffix, in this order.
std::vector<std::string> with_target_suffix(std::string_view name);

// The folder that holds the running executable (/proc/self/exe). The error
// is the operating system's text when the link cannot be read, or "app dir
// not found" for a path without a parent folder.
Result<std::filesystem::path> application_folder();

// The first of these that exists: folder/name, folder/binaries/name,
// folder/binaries/name + kTargetSuffix. Nothing when none does.
std::optional<std::filesystem::path> find_program_file(const std::filesystem::path& folder, std::string_view name);

// ---- starting ----------------------------------------------------------------------

// Starts `program` (a path; no search) with `args` and lets it go: it runs
// in a session of its own with standard input, output and error on
// /dev/null, inherits no other descriptor, the default signal handling and
// this process's environment, and is not this process's child (nothing is
// left to reap or to hold). Returns its process id once it has executed the
// program; a program that cannot be executed is the error.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// How a process ended: its exit code, or the signal that killed it.
struct Termination {
  std::optional<int> code;
  std::optional<int> signal;
};

struct Completed {
  Termination termination;
  // Each kept up to kMaxCapturedBytes; the rest is read and dropped.
  std::string out;
  std::string err;
};
inline constexpr std::size_t kMaxCapturedBytes = std::size_t{1} << 20;

// Runs `program` with `args`, standard input on /dev/null, and waits for
// its end, capturing standard output and error. A `program` without "/" is
// looked for in PATH. Output that a left-behind grandchild still writes
// after the program has ended is not waited for. A stop request ends the
// wait at once: the program is sent SIGTERM and left to end (it is reaped
// whenever it does), and the error is "the wait for <program> was
// cancelled".
Result<Completed> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                               const std::stop_token& stop = {});

// ---- a side program whose output is read line by line -----------------------------

enum class Stream { out, err };

// Called from the child's own reader thread, never two at a time for one
// child; lines come in the order they were read per stream, and
// `terminated` comes last, exactly once, after the process has been reaped.
// They must not wait for the thread that calls kill_child().
struct LineCallbacks {
  // One line with its terminator. A line ends at "\n", or at "\r" when the
  // data read so far holds no "\n"; a last piece without terminator comes at
  // the end of the stream. Bytes that are not UTF-8 become U+FFFD; a piece
  // longer than kMaxLineBytes without terminator comes as a line of its own.
  std::function<void(Stream, std::string)> line;
  // A failure to read the output (the process itself goes on).
  std::function<void(std::string)> error;
  std::function<void(Termination)> terminated;
};
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 10;

// Starts `program` with `args` as a child of this process (standard input
// on /dev/null, no other descriptor inherited) and reads its standard
// output and error on a thread of its own. Returns its process id.
Result<pid_t> spawn_with_lines(const std::filesystem::path& program, const std::vector<std::string>& args,
                               LineCallbacks callbacks);

// Kills (SIGKILL) a child started by spawn_with_lines() that has not been
// reaped yet, and returns once it has been reaped. Any other pid is refused
// with "no child process with pid {pid}" and nothing is signalled.
Status kill_child(pid_t pid);

// Replaces this process with `program`, run with `argv` (argv[0] included):
// how the application starts again after an update. Returns only when that
// fails, with the operating system's text.
Status replace_this_process(const std::filesystem::path& program, const std::vector<std::string>& argv);

// ---- finding and ending processes by executable --------------------------------------

// Which executables count: the files at these paths (the same file, by
// device and inode, so a symlink's target counts too), or base names
// (exact, case-sensitive).
struct Executables {
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> names;
  // When set, a name matches only an executable inside this folder (at any
  // depth) as a process of our own mount namespace sees it, so a stranger's
  // program of the same name is left alone.
  std::optional<std::filesystem::path> names_within = std::nullopt;

  static Executables at(std::vector<std::filesystem::path> paths) { return {std::move(paths), {}, {}}; }
  static Executables named(std::vector<std::string> names, std::optional<std::filesystem::path> within = {}) {
    return {{}, std::move(names), std::move(within)};
  }
};

// Every candidate of find_program_file() for each of `names`, whether it
// exists or not.
std::vector<std::filesystem::path> program_file_candidates(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& names);

// This user's processes (real user id) other than this one that run one of
// `which` (an executable deleted or replaced on disk since it started still
// counts under its path, for a process of our own mount namespace). The
// error is the operating system's text when the process list cannot be
// read.
Result<std::vector<pid_t>> find_processes(const Executables& which);

// Ends find_processes(which): SIGTERM to each, then SIGKILL to those still
// running after `grace`. Returns once all have ended (a child of this
// process counts as ended when it has exited, reaped or not), or at most
// five seconds after the SIGKILL. A stop request cuts the grace period
// short (what still runs is killed at once) and ends the waiting. Then the
// processes are looked for again: when any still runs (one that outlived
// its SIGKILL, or one started meanwhile), the error is "a process is still
// running (pid 1234)" or "processes are still running (pid 1234, 1240)";
// other errors are those of find_processes(). Signals that find a process
// already gone are not errors.
inline constexpr std::chrono::milliseconds kDefaultGrace{2000};
Status end_processes(const Executables& which, std::chrono::milliseconds grace = kDefaultGrace,
                     const std::stop_token& stop = {});

// The application's exit clean-up: ends this user's processes that run one
// of the side program files beside the application (zilvane-daemon, myst,
// myst_supervisor; every candidate of find_program_file()), whoever started
// them, as end_processes() does, waiting at most `after_kill` once they
// have been killed. Every outcome is ignored. The default waits are short:
// the application's exit waits for them, and it ends within a second (a
// daemon ends at once on SIGTERM; one that does not is killed).
inline constexpr std::chrono::milliseconds kExitGrace{400};
inline constexpr std::chrono::milliseconds kExitKillWait{100};
void end_side_programs(const std::filesystem::path& application_folder,
                       std::chrono::milliseconds grace = kExitGrace,
                       std::chrono::milliseconds after_kill = kExitKillWait);
// The same for the side program files in each of `folders`, all at once.
void end_side_programs(const std::vector<std::filesystem::path>& folders,
                       std::chrono::milliseconds grace = kExitGrace,
                       std::chrono::milliseconds after_kill = kExitKillWait);

// ---- elevation ------------------------------------------------------------------------

// Whether `program` may be run with administrator rights: only when no one
// but root can change what runs. The program file (symlinks resolved), its
// folder and every folder above must belong to root and be writable by no
// group or other user (a folder with the sticky bit may be, as /tmp is).
// The error says why not; the resolved path otherwise.
Result<std::filesystem::path> check_elevatable(const std::filesystem::path& program);

// The argument vector that runs `program` with `args` through `elevator`
// (pkexec): elevator, program, args... Each value stays one argument; no
// shell reads them.
std::vector<std::string> elevation_argv(const std::string& elevator, const std::filesystem::path& program,
                                        const std::vector<std::string>& args);

// check_elevatable(), then run_and_wait() of elevation_argv(). The
// elevator shows the system's authentication prompt and waits while it is
// open.
Result<Completed> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::string& elevator = "pkexec", const std::stop_token& stop = {});

}  // namespace zilvane::node::process
