// Structured logging: one named logger per target ("zilvane_daemon",
// "zilvane_daemon::config", ...). Lines are text on standard output. The
// level filter comes from SPDLOG_LEVEL (e.g. "debug" or
// "info,zilvane_daemon::ntrip=debug"), info by default; a non-empty NO_COLOR
// turns colour off.
//
// Events carry named fields after the message:
//   log::info(lg, "Capture failed — retrying", {{"freq", f}, {"attempt", n}});
// prints "Capture failed — retrying freq=100000000 attempt=2".
//
// Field values often hold outside text (reply bodies, names sent by local
// clients), so every line is made safe here, once: control characters and
// bytes that are not UTF-8 are written as escapes (\n, \x1b, \u009b), a value
// longer than kMaxValueBytes is cut with the cut marked, and the secrets
// registered with set_secret are masked wherever they appear. A message is
// treated alike except that its own line feeds stay; outside text that is
// made part of a message goes through clean_value first.
//
// A line that callers of the local interface can cause (a failure they can
// ask for again and again) is written within a CallerCaused scope: at most
// kCallerLinesPerKind lines of one kind (logger and message) per
// kCallerLineInterval, the first always among them, counted apart for the
// owner's callers and everyone else's; the count of those left out follows
// in one summary line once the interval is over (or at flush_all). Lines written outside such a scope, the daemon's own, are
// never held back.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zilvane::log {

// Sets up the shared sink and the level filter. Safe to call more than once.
void init();

// The logger for a target; created on first use (init() is called if needed).
spdlog::logger& get(std::string_view target);

// Writes the count of every kind's left-out caller-caused lines, then
// flushes every logger (before an abrupt exit).
void flush_all();

// Flushes every logger and writes no count: after a process's last line,
// which nothing may follow.
void flush_written();

// From now on only the calling thread's lines are written; the others' wait
// for ever. For a process about to end, whose last line must be its reason.
void seal();

// Adds or removes a sink that sees every line (tests capture lines this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

struct Field {
  std::string_view name;
  std::string value;

  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
};

using Fields = std::initializer_list<Field>;

// Longest field value written whole.
inline constexpr std::size_t kMaxValueBytes = 300;
// A secret shorter than this is not masked: masking it would blot out
// ordinary words and numbers all over the log, and so short a secret is
// guessed sooner than read from a log.
inline constexpr std::size_t kMinSecretBytes = 4;
inline constexpr std::string_view kMask = "***";

// Registers the current value of a secret under `slot` ("api_key",
// "caster_password", ...), replacing that slot's earlier value; an empty
// value clears the slot.
void set_secret(std::string_view slot, std::string value);

// A value as it is written: secrets masked, control characters escaped,
// cut after `max_bytes` bytes of output.
std::string clean_value(std::string_view value, std::size_t max_bytes = kMaxValueBytes);

std::string with_fields(std::string_view message, Fields fields);

// One stranger's keep-alive flood of a request that failed each time once
// wrote 417,129 lines (75 MB) in 30 s; the lines that mattered scrolled
// away, and a journal rate-limited the daemon's own. Kinds are told apart
// by logger and message; past kCallerLineKinds of them within an interval,
// the rest share one count.
inline constexpr unsigned kCallerLinesPerKind = 5;
inline constexpr std::chrono::seconds kCallerLineInterval{60};
inline constexpr std::size_t kCallerLineKinds = 256;

// Whose requests caused a line: those of the users who may change the
// daemon (its owner) are limited apart from everyone else's, so that
// another user's flood of a failing request leaves out none of the owner's
// own failures.
enum class Callers { others, owner };

// While one is alive, the lines the calling thread writes are caused by a
// caller of the local interface (see above), or, with `limited` false, by
// one trusted as the daemon itself (its owner changing its state): written
// whole. The innermost scope of a thread decides; one that does not say
// whose caller it serves keeps what the scope around it said (others,
// outside any).
class CallerCaused {
 public:
  explicit CallerCaused(bool limited = true);
  CallerCaused(bool limited, Callers callers);
  ~CallerCaused();
  CallerCaused(const CallerCaused&) = delete;
  CallerCaused& operator=(const CallerCaused&) = delete;

 private:
  bool outer_;
  Callers outer_callers_;
};

struct CallerLineLimit {
  unsigned lines = kCallerLinesPerKind;
  std::chrono::milliseconds interval = kCallerLineInterval;
};
// Replaces the limit (tests use a shorter or longer interval) and returns
// the one it replaced; the counts so far are written and start afresh.
CallerLineLimit set_caller_line_limit(CallerLineLimit limit);

// Writes the summary of each kind whose interval is over and which had
// lines left out. Any line written does this too; the local interface's
// sweep calls it so that a summary comes even when nothing else is logged.
void write_due_summaries();

void event(spdlog::logger& lg, spdlog::level::level_enum lvl, std::string_view message,
           Fields fields = {});

inline void debug(spdlog::logger& lg, std::string_view m, Fields f = {}) { event(lg, spdlog::level::debug, m, f); }
inline void info(spdlog::logger& lg, std::string_view m, Fields f = {}) { event(lg, spdlog::level::info, m, f); }
inline void warn(spdlog::logger& lg, std::string_view m, Fields f = {}) { event(lg, spdlog::level::warn, m, f); }
inline void error(spdlog::logger& lg, std::string_view m, Fields f = {}) { event(lg, spdlog::level::err, m, f); }

}  // namespace zilvane::log
