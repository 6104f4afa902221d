#include "logging.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>

namespace zilvane::log {
namespace {

std::mutex g_mutex;

// Every logger writes to this one sink. spdlog hands each new logger's
// formatter down to its sinks; this sink ignores that, so the stdout line
// form and the form of a test's capture sink stay as they were set.
class SharedSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override { inner_.log(msg); }
  void flush() override { inner_.flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  void add_sink(std::shared_ptr<spdlog::sinks::sink> s) { inner_.add_sink(std::move(s)); }
  void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& s) { inner_.remove_sink(s); }

 private:
  spdlog::sinks::dist_sink_mt inner_;
};

std::shared_ptr<SharedSink> g_sink;

bool colour_disabled() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

std::shared_ptr<SharedSink> shared_sink() {
  std::lock_guard lock(g_mutex);
  if (!g_sink) {
    auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        colour_disabled() ? spdlog::color_mode::never : spdlog::color_mode::automatic);
    out->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
    g_sink = std::make_shared<SharedSink>();
    g_sink->add_sink(out);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
  }
  return g_sink;
}

}  // namespace

void init() { shared_sink(); }

spdlog::logger& get(std::string_view target) {
  auto sink = shared_sink();
  std::string name(target);
  if (auto existing = spdlog::get(name)) return *existing;
  std::lock_guard lock(g_mutex);
  if (auto existing = spdlog::get(name)) return *existing;
  auto lg = std::make_shared<spdlog::logger>(name, sink);
  spdlog::initialize_logger(lg);  // applies the level filter for this name
  return *lg;
}

void flush_all() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_pattern("%l %n: %v");
  shared_sink()->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  shared_sink()->remove_sink(sink);
}

std::string with_fields(std::string_view message, Fields fields) {
  std::string out(message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

void event(spdlog::logger& lg, spdlog::level::level_enum lvl, std::string_view message,
           Fields fields) {
  if (!lg.should_log(lvl)) return;
  lg.log(lvl, "{}", with_fields(message, fields));
}

}  // namespace zilvane::log
