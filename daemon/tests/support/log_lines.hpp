// Collects the daemon's log lines ("level target: message fields") while alive.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "logging.hpp"

namespace zilvane::test {

class LogLines {
 public:
  LogLines() { log::add_sink(sink_); }
  ~LogLines() { log::remove_sink(sink_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Counts lines, not occurrences: a line that holds the needle twice adds 1.
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  // Holds the newest 5000 messages; the 5001st pushes out the oldest, which count() then no longer
  // sees. Built before the constructor body, which registers it.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(5000);
};

}  // namespace zilvane::test
