// Ending the whole process from any thread.
#pragma once

#include <functional>

namespace zilvane {

// The exit code with which the daemon asks an outside supervisor for a restart.
inline constexpr int RESTART_EXIT_CODE = 42;

// The exit code of a daemon that cannot run with its configuration: the same
// as a failed main body, and no request for a restart, which would fail
// the same way.
inline constexpr int CONFIG_ERROR_EXIT_CODE = 1;

// Flushes the logs and standard streams, then ends the process at once with
// `code`. Nothing else runs: other threads may be blocked in device or
// network calls, so neither destructors nor joins are waited for.
[[noreturn]] void exit_process(int code);

// The same, after `say_why` has written the reason: the log is sealed first,
// so that no other thread's line follows it, and the counts of lines left
// out are written before it, so that whoever reads the end of the output
// reads why the process ended. The reason is never held back as a line a
// caller caused.
[[noreturn]] void exit_process(int code, const std::function<void()>& say_why);

}  // namespace zilvane
