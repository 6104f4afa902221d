// Collects the daemon's log events for the lifetime of the object.
//
//   test::LogEvents logs({"zilvane_daemon::identity"});  // debug events too
//   ...
//   EXPECT_EQ(logs.find(spdlog::level::warn, "zilvane_daemon::identity",
//                       "Ignoring identity file path=").size(), 1u);
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zilvane::test {

struct LogEvent {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;  // the message with its fields ("Heartbeat failed status=500")
};

class LogEvents {
 public:
  // Lowers the named loggers to debug so that debug events are seen too.
  explicit LogEvents(std::initializer_list<std::string_view> debug_targets = {});
  ~LogEvents();
  LogEvents(const LogEvents&) = delete;
  LogEvents& operator=(const LogEvents&) = delete;

  std::vector<LogEvent> events() const;
  // Events of `target` at `level` whose text starts with `prefix`.
  std::vector<LogEvent> find(spdlog::level::level_enum level, std::string_view target,
                             std::string_view prefix) const;
  // Every event's text, one per line, for failure messages.
  std::string dump() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zilvane::test
