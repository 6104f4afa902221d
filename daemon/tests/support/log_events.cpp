/*
 * Hooks a sink of its own into the daemon's shared logging while a LogEvents object lives. Each
 * message passes through sink_it_ into one vector. The queries work on copies taken under the
 * sink's mutex, so other threads may log meanwhile.
 */
#include "support/log_events.hpp"

#include <fmt/format.h>

#include "logging.hpp"

namespace zilvane::test {

// Keeps the raw event, independent of any pattern the shared sink imposes.
class LogEvents::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogEvent> copy() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 protected:
  // base_sink already holds mutex_ here, so it must not be locked again. The message only views
  // its text during the call, hence the owned strings.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    events_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogEvent> events_;
};

LogEvents::LogEvents(std::initializer_list<std::string_view> debug_targets)
    : sink_(std::make_shared<Sink>()) {
  for (auto t : debug_targets) log::get(t).set_level(spdlog::level::debug);
  log::add_sink(sink_);
}

LogEvents::~LogEvents() { log::remove_sink(sink_); }

std::vector<LogEvent> LogEvents::events() const { return sink_->copy(); }

std::vector<LogEvent> LogEvents::find(spdlog::level::level_enum level, std::string_view target,
                                       std::string_view prefix) const {
  std::vector<LogEvent> out;
  for (auto& e : sink_->copy()) {
    // substr stops at the end of the text, so an event shorter than the prefix simply fails to
    // match.
    if (e.level == level && e.target == target && std::string_view(e.text).substr(0, prefix.size()) == prefix)
      out.push_back(e);
  }
  return out;
}

std::string LogEvents::dump() const {
  std::string out;
  for (const auto& e : sink_->copy()) {
    out += fmt::format("{} {}: {}\n", spdlog::level::to_string_view(e.level), e.target, e.text);
  }
  return out;
}

}  // namespace zilvane::test
