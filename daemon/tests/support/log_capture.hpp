// Collects the daemon's log events for the lifetime of the object.
//
//   test::LogCapture logs;               // also lowers the level of `targets`
//   ...
//   EXPECT_TRUE(logs.contains(spdlog::level::warn, "zilvane_daemon::identity",
//                             "Ignoring identity file path=..."));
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

class LogCapture {
 public:
  // Lowers the named loggers to debug so that debug events are seen too.
  explicit LogCapture(std::initializer_list<std::string_view> debug_targets = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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
