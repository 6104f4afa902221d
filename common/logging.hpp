// Structured logging: one named logger per target ("zilvane_daemon",
// "zilvane_daemon::config", ...). Lines are text on standard output. The
// level filter comes from SPDLOG_LEVEL (e.g. "debug" or
// "info,zilvane_daemon::ntrip=debug"), info by default; a non-empty NO_COLOR
// turns colour off.
//
// Events carry named fields after the message:
//   log::info(lg, "Capture failed — retrying", {{"freq", f}, {"attempt", n}});
// prints "Capture failed — retrying freq=100000000 attempt=2".
#pragma once

#include <spdlog/spdlog.h>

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

// Flushes every logger (before an abrupt exit).
void flush_all();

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

std::string with_fields(std::string_view message, Fields fields);

void event(spdlog::logger& lg, spdlog::level::level_enum lvl, std::string_view message,
           Fields fields = {});

inline void debug(spdlog::logger& lg, std::string_view m, Fields f = {}) { event(lg, spdlog::level::debug, m, f); }
inline void info(spdlog::logger& lg, std::string_view m, Fields f = {}) { event(lg, spdlog::level::info, m, f); }
inline void warn(spdlog::logger& lg, std::string_view m, Fields f = {}) { event(lg, spdlog::level::warn, m, f); }
inline void error(spdlog::logger& lg, std::string_view m, Fields f = {}) { event(lg, spdlog::level::err, m, f); }

}  // namespace zilvane::log
