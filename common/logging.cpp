#include "logging.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zilvane::log {
namespace {

std::mutex g_mutex;

// Every logger writes to this one sink. spdlog hands each new logger's
// formatter down to its sinks; this sink ignores that, so the stdout line
// form and the form of a test's capture sink stay as they were set.
class SharedSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    if (sealed_by_.load() == std::this_thread::get_id()) {
      inner_.log(msg);
      return;
    }
    std::shared_lock open(gate_);
    inner_.log(msg);
  }
  // Waits for the lines being written, then lets through only this thread's.
  // The gate is never opened again.
  void seal() {
    if (sealed_by_.load() == std::this_thread::get_id()) return;
    gate_.lock();
    sealed_by_.store(std::this_thread::get_id());
  }
  void flush() override { inner_.flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  void add_sink(std::shared_ptr<spdlog::sinks::sink> s) { inner_.add_sink(std::move(s)); }
  void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& s) { inner_.remove_sink(s); }

 private:
  spdlog::sinks::dist_sink_mt inner_;
  std::shared_mutex gate_;
  std::atomic<std::thread::id> sealed_by_{};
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

std::shared_mutex g_secrets_mutex;

std::map<std::string, std::string>& g_secrets() {
  static std::map<std::string, std::string> secrets;
  return secrets;
}

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  std::shared_lock lock(g_secrets_mutex);
  for (const auto& [slot, secret] : g_secrets()) {
    if (secret.size() < kMinSecretBytes) continue;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kMask.size())) {
      out.replace(at, secret.size(), kMask);
    }
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (2 to 4
// bytes, no overlong forms or surrogates), 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Writes `text` with every control character (C0, DEL, C1) and every byte
// outside well-formed UTF-8 as an escape, so that no outside text can end a
// line, forge the next one or steer a terminal; line feeds stay only when
// asked for. Stops before the output passes `max_bytes` and says how much
// was left out.
std::string escape(std::string_view text, std::size_t max_bytes, bool keep_line_feeds) {
  const bool plain = std::all_of(text.begin(), text.end(), [&](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7F) || (keep_line_feeds && c == '\n');
  });
  if (plain && text.size() <= max_bytes) return std::string(text);
  std::string out;
  out.reserve(std::min(text.size(), max_bytes == std::string::npos ? text.size() : max_bytes) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string piece;
    std::size_t used = 1;
    if (c == '\n' && keep_line_feeds) {
      piece = "\n";
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      piece = fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      piece.assign(1, static_cast<char>(c));
    } else if (const std::size_t n = utf8_sequence(text.substr(i)); n == 0) {
      piece = fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      piece = fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      used = 2;
    } else {
      piece.assign(text.substr(i, n));
      used = n;
    }
    if (max_bytes != std::string::npos && out.size() + piece.size() > max_bytes) {
      out += fmt::format("…[+{} bytes]", text.size() - i);
      return out;
    }
    out += piece;
    i += used;
  }
  return out;
}

// ---- lines callers cause ----

using Clock = std::chrono::steady_clock;

// Whether the thread's lines are held to the caller-caused limit, and
// whose quota they count against.
thread_local bool t_limited = false;
thread_local Callers t_callers = Callers::others;

// A line of a kind whose count of left-out lines is to be written.
struct Summary {
  std::string logger;
  spdlog::level::level_enum level;
  std::string like;
  Callers callers;
  std::uint64_t left_out;
};

class CallerLines {
 public:
  // Whether a caller-caused line of this kind is written now. Summaries
  // that fall due are added to `due`, to be written before the line.
  bool admit(const spdlog::logger& lg, spdlog::level::level_enum level, std::string_view message, Callers callers,
             std::vector<Summary>& due) {
    const auto now = Clock::now();
    std::lock_guard lock(m_);
    Key key{lg.name(), std::string(message.substr(0, kKeyBytes)), callers};
    auto it = kinds_.find(key);
    if (it == kinds_.end()) {
      if (kinds_.size() >= kCallerLineKinds) take_due(now, due, false);
      if (kinds_.size() >= kCallerLineKinds) key = Key{lg.name(), std::string(kOtherKinds), callers};
      it = kinds_.try_emplace(std::move(key), Kind{level, now}).first;
    }
    Kind& k = it->second;
    if (now - k.since >= limit_.interval) {
      if (k.left_out > 0) due.push_back(summary_of(*it));
      k = Kind{level, now};
    }
    if (k.written < limit_.lines) {
      ++k.written;
      return true;
    }
    if (k.left_out++ == 0) {
      next_due_.store(std::min(next_due_.load(), (k.since + limit_.interval).time_since_epoch().count()));
    }
    return false;
  }

  // The summaries that are due (every one with lines left out when `all`).
  void take(std::vector<Summary>& due, bool all) {
    const auto now = Clock::now();
    if (!all && now.time_since_epoch().count() < next_due_.load()) return;
    std::lock_guard lock(m_);
    take_due(now, due, all);
  }

  CallerLineLimit set(CallerLineLimit limit, std::vector<Summary>& due) {
    std::lock_guard lock(m_);
    take_due(Clock::now(), due, true);
    kinds_.clear();
    refresh_next_due();
    const CallerLineLimit before = limit_;
    limit_ = limit;
    return before;
  }

 private:
  // The kind of the lines past the table's room.
  static constexpr std::string_view kOtherKinds = "(lines of other kinds)";
  static constexpr std::size_t kKeyBytes = 200;

  struct Key {
    std::string logger;
    std::string message;
    Callers callers;
    bool operator<(const Key& o) const {
      return std::tie(logger, message, callers) < std::tie(o.logger, o.message, o.callers);
    }
  };
  struct Kind {
    spdlog::level::level_enum level;
    Clock::time_point since;  // start of its interval
    unsigned written = 0;     // in this interval
    std::uint64_t left_out = 0;
  };

  // Under m_: the summaries due; kinds whose interval is over are forgotten
  // (their next line starts a new interval anyway).
  void take_due(Clock::time_point now, std::vector<Summary>& due, bool all) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      Kind& k = it->second;
      const bool over = now - k.since >= limit_.interval;
      if (k.left_out > 0 && (over || all)) {
        due.push_back(summary_of(*it));
        k.left_out = 0;
      }
      it = over ? kinds_.erase(it) : std::next(it);
    }
    refresh_next_due();
  }

  static Summary summary_of(const std::pair<const Key, Kind>& kind) {
    return Summary{kind.first.logger, kind.second.level, kind.first.message, kind.first.callers, kind.second.left_out};
  }

  void refresh_next_due() {
    auto next = std::numeric_limits<Clock::rep>::max();
    for (const auto& [key, k] : kinds_) {
      if (k.left_out > 0) next = std::min(next, (k.since + limit_.interval).time_since_epoch().count());
    }
    next_due_.store(next);
  }

  std::mutex m_;
  std::map<Key, Kind> kinds_;
  CallerLineLimit limit_;
  // When the first summary falls due, read without the lock by every line.
  std::atomic<Clock::rep> next_due_{std::numeric_limits<Clock::rep>::max()};
};

CallerLines& caller_lines() {
  static CallerLines lines;
  return lines;
}

void write_summaries(const std::vector<Summary>& due);

}  // namespace

CallerCaused::CallerCaused(bool limited) : outer_(t_limited), outer_callers_(t_callers) { t_limited = limited; }
CallerCaused::CallerCaused(bool limited, Callers callers) : CallerCaused(limited) { t_callers = callers; }
CallerCaused::~CallerCaused() {
  t_limited = outer_;
  t_callers = outer_callers_;
}

CallerLineLimit set_caller_line_limit(CallerLineLimit limit) {
  std::vector<Summary> due;
  const CallerLineLimit before = caller_lines().set(limit, due);
  write_summaries(due);
  return before;
}

void write_due_summaries() {
  std::vector<Summary> due;
  caller_lines().take(due, false);
  write_summaries(due);
}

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
  std::vector<Summary> due;
  caller_lines().take(due, true);
  write_summaries(due);
  flush_written();
}

void flush_written() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

void seal() { shared_sink()->seal(); }

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_pattern("%l %n: %v");
  shared_sink()->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  shared_sink()->remove_sink(sink);
}

void set_secret(std::string_view slot, std::string value) {
  std::unique_lock lock(g_secrets_mutex);
  auto& secrets = g_secrets();
  if (value.empty()) {
    secrets.erase(std::string(slot));
  } else {
    secrets[std::string(slot)] = std::move(value);
  }
}

std::string clean_value(std::string_view value, std::size_t max_bytes) {
  return escape(mask_secrets(value), max_bytes, false);
}

std::string with_fields(std::string_view message, Fields fields) {
  // The message is the program's own text, which may span lines; outside
  // text that goes into a message is passed through clean_value first.
  std::string out = escape(mask_secrets(message), std::string::npos, true);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += clean_value(f.value);
  }
  return out;
}

namespace {

void write_summaries(const std::vector<Summary>& due) {
  for (const auto& s : due) {
    spdlog::logger& lg = get(s.logger);
    const char* const told = "Lines that callers caused were left out";
    const std::string text = s.callers == Callers::owner
                                 ? with_fields(told, {{"count", s.left_out}, {"like", s.like}, {"callers", "owner"}})
                                 : with_fields(told, {{"count", s.left_out}, {"like", s.like}});
    lg.log(s.level, "{}", text);
  }
}

}  // namespace

void event(spdlog::logger& lg, spdlog::level::level_enum lvl, std::string_view message,
           Fields fields) {
  if (!lg.should_log(lvl)) return;
  std::vector<Summary> due;
  caller_lines().take(due, false);
  const bool written = !t_limited || caller_lines().admit(lg, lvl, message, t_callers, due);
  write_summaries(due);
  if (written) lg.log(lvl, "{}", with_fields(message, fields));
}

}  // namespace zilvane::log
