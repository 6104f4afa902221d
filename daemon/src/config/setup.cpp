/*
 * Leads the owner through first-run setup on a console: API key, node name, location, gain and
 * scan mode, then registers the node and saves a config file. Values already present in
 * SetupOptions replace their prompts. The prompts all end in read_answer, and a read or write
 * error it reports ends the setup at once. Registration has to come before the config is built,
 * because the config stores the node id it returns. The config file is written only after that, as
 * the last step that can fail.
 */
#include "config/setup.hpp"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <memory>
#include <system_error>

#include "backend/api_client.hpp"
#include "runtime/cli.hpp"
#include "config/config.hpp"
#include "backend/identity.hpp"
#include "numfmt.hpp"
#include "service_origin.hpp"
#include "unicode_text.hpp"
#include "zilvane_common.hpp"

namespace zilvane {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBanner[] = {
    "  ╔══════════════════════════════════════╗",
    "  ║  Zilvane Daemon — First-Run Setup    ║",
    "  ╚══════════════════════════════════════╝",
};
constexpr const char* kClosing[] = {
    "  ┌─────────────────────────────────────────┐",
    "  │  Setup complete! Start mining with:      │",
    "  │  > zilvane-daemon                        │",
    "  │                                          │",
    "  └─────────────────────────────────────────┘",
};

// Turns terminal echo off for its lifetime, so a typed key stays off screen.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // A negative descriptor, input that is not a terminal, or unreadable settings leave active_
    // false, and the destructor then touches nothing. Piped input therefore works without special
    // handling.
    if (fd_ < 0 || ::isatty(fd_) != 1 || ::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    // Only echo is cleared. Line editing stays on, so backspace and Enter still work while the key
    // is typed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away input the terminal has received but nobody has read yet, so stray
    // keystrokes from before the prompt do not end up in the key.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  // A copy would restore the terminal a second time, possibly while the other object still needs
  // echo off.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void line(Console& c, std::string_view text = {}) { c.out << text << '\n'; }

// Shows the prompt, reads one line and returns it trimmed. An empty answer is a success here; the
// callers decide whether it means a default or an error.
Result<std::string> read_answer(Console& c, std::string_view prompt, bool secret) {
  c.out << prompt;
  // The prompt has no newline, so without the flush it could stay in the buffer while the program
  // waits for input.
  c.out.flush();
  if (!c.out) return Error("failed to write to standard output");
  std::string raw;
  {
    // Passing -1 makes the guard do nothing for ordinary answers. The inner block ends its
    // lifetime right after the read, so echo is back before any error return or later prompt.
    EchoOff quiet(secret ? c.input_fd : -1);
    std::getline(c.in, raw);
    if (quiet.active()) {
      // The Enter key was not echoed either.
      c.out << '\n';
      c.out.flush();
    }
  }
  // Tested before the end-of-input case, because bad() also makes fail() true and a broken stream
  // must not pass as an empty line.
  if (c.in.bad()) return Error("failed to read from standard input");
  // End of input reads as an empty line; later reads see it again.
  if (c.in.fail() && !c.in.eof()) return Error("failed to read from standard input");
  if (!text::is_valid_utf8(raw)) return Error("stream did not contain valid UTF-8");
  return std::string(text::trim(raw));
}

Result<std::string> prompt_secret(Console& c, std::string_view prompt) {
  return read_answer(c, std::string(prompt) + ": ", true);
}

// A decimal float as the owner may type it ("1.5", "-2", "1e3", "+4",
// "inf"); nullopt when the whole text is not one.
std::optional<double> parse_f64(std::string_view s) {
  // std::from_chars accepts no leading plus sign, so one is removed by hand: "+4" is parsed as
  // "4".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text: "1.5x" stops at the x and gives nullopt instead of 1.5.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An optional sign and decimal digits that fit in 32 bits.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Too large a number, such as 3000000000, sets ec and gives nullopt rather than a wrapped value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// For a longer key only the last four bytes are shown, so "abcdefgh" prints as "****efgh".
std::string masked(const std::string& key) {
  return "****" + (key.size() > 4 ? key.substr(key.size() - 4) : key);
}

}  // namespace

Result<std::string> prompt_line(Console& c, std::string_view prompt) {
  return read_answer(c, std::string(prompt) + ": ", false);
}

Result<std::string> prompt_with_default(Console& c, std::string_view prompt, std::string_view def) {
  auto answer = read_answer(c, std::string(prompt) + " [" + std::string(def) + "]: ", false);
  if (!answer) return answer;
  // The answer is already trimmed, so a line of blanks takes the default too, as does the end of
  // input.
  if (answer->empty()) return std::string(def);
  return answer;
}

// Only a failed read or write is an error. Text that is not a number, such as "abc", yields the
// default without asking again.
Result<double> prompt_f64(Console& c, std::string_view prompt, double def) {
  auto answer = prompt_with_default(c, prompt, numfmt::plain(def));
  if (!answer) return answer.error();
  return parse_f64(*answer).value_or(def);
}

// An empty answer takes the default; otherwise only a first letter of y or Y means yes, so "sure"
// is a no even when the default is yes.
Result<bool> prompt_confirm(Console& c, std::string_view prompt, bool def) {
  auto answer = read_answer(c, std::string(prompt) + (def ? " [Y/n]: " : " [y/N]: "), false);
  if (!answer) return answer.error();
  if (answer->empty()) return def;
  // Only the first character matters, so lower-casing ASCII is enough.
  return answer->front() == 'y' || answer->front() == 'Y';
}

Status run_setup(const SetupOptions& options, Console console) {
  Console& c = console;
  const std::string path_text = options.config_path.string();
  const std::string base_url = options.api_base_url.value_or(service_origin());

  line(c);
  for (const char* l : kBanner) line(c, l);
  line(c);

  std::error_code ec;
  // The error_code overload reports a failed check through ec instead of throwing.
  if (fs::exists(options.config_path, ec) && !ec) {
    line(c, "  Config file already exists: " + path_text);
    // The default is no, so pressing Enter or reaching the end of input keeps the existing file.
    // Declining returns an Error, which lets the caller tell it from a finished setup.
    auto overwrite = prompt_confirm(c, "  Overwrite?", false);
    if (!overwrite) return overwrite.error();
    if (!*overwrite) {
      line(c, "  Setup cancelled.");
      return Error("Config file exists \xE2\x80\x94 user declined overwrite");
    }
    line(c);
  }

  line(c, "  Step 1/4: API Key");
  line(c, "  Sign up at " + base_url + " and copy your API key from Account Settings.");
  std::string key;
  if (options.api_key) {
    key = *options.api_key;
    line(c, "  API key: " + masked(key));
  } else {
    auto typed = prompt_secret(c, "  Paste API key");
    if (!typed) return typed.error();
    key = std::move(*typed);
  }
  // Covers both sources: an empty option value and an empty line or end of input at the prompt.
  if (key.empty()) return Error("API key cannot be empty");

  ApiClient client(base_url, std::make_shared<ApiKeyCell>(key));
  line(c, "  Verifying API key...");
  line(c);
  line(c, "  Step 2/4: Node Registration");

  std::string name;
  if (options.node_name) {
    name = *options.node_name;
    line(c, "  Node name: " + name);
  } else {
    auto typed = prompt_with_default(c, "  Node name", "my-zilvane-node");
    if (!typed) return typed.error();
    name = std::move(*typed);
  }

  double lat = 0, lon = 0;
  // Latitude and longitude are handled separately, so giving just one of them still prompts for
  // the other.
  if (options.lat) {
    lat = *options.lat;
    line(c, "  Latitude: " + numfmt::plain(lat));
  } else {
    line(c);
    line(c, "  Step 3/4: Node Location");
    auto typed = prompt_f64(c, "  Latitude", 0.0);
    if (!typed) return typed.error();
    lat = *typed;
  }
  if (options.lon) {
    lon = *options.lon;
    line(c, "  Longitude: " + numfmt::plain(lon));
  } else {
    auto typed = prompt_f64(c, "  Longitude", 0.0);
    if (!typed) return typed.error();
    lon = *typed;
  }

  line(c, "  Registering node...");
  // Flushed so that the message is visible while the registration request is under way.
  c.out.flush();
  RegisterNodeRequest request;
  request.hardware_type = common::kHardwareType;
  request.label = name;
  request.latitude = lat;
  request.longitude = lon;
  request.altitude_m = 0.0;
  request.machine_fingerprint = machine_fingerprint();
  auto node_id = client.register_node(request);
  if (!node_id) {
    return Error("Node registration failed: " + node_id.error().message() +
                 ". Check your API key and try again.");
  }
  line(c, "  Node ID: " + *node_id + " \xE2\x9C\x93");
  line(c);
  line(c, "  Step 4/4: SDR Configuration");

  // These values stand when the questions below are not asked. A gain of 0 is also what the menu's
  // Auto choice leaves in place.
  std::int32_t gain = 0;
  std::string mode = "both";
  // A key given in the options also turns off the SDR questions, so a run with key, name and both
  // coordinates supplied asks nothing except whether to overwrite an existing file.
  if (!options.api_key) {
    line(c, "  Gain mode:");
    line(c, "    [1] Auto (AGC) \xE2\x80\x94 recommended");
    line(c, "    [2] Manual");
    auto choice = prompt_with_default(c, "  Choice", "1");
    if (!choice) return choice.error();
    if (*choice == "2") {
      auto typed = prompt_with_default(c, "  Gain (dB, 0-50)", "40");
      if (!typed) return typed.error();
      // An answer that is not a 32-bit integer, such as "12.5", falls back to 40.
      gain = parse_i32(*typed).value_or(40);
    }
    line(c, "  Scan mode:");
    line(c, "    [1] Config only \xE2\x80\x94 scan preset frequencies");
    line(c, "    [2] Auto-discover \xE2\x80\x94 sweep bands to find stations");
    line(c, "    [3] Both \xE2\x80\x94 recommended");
    auto scan = prompt_with_default(c, "  Choice", "3");
    if (!scan) return scan.error();
    // Anything other than "1" or "2" selects both, including a mistyped answer.
    mode = *scan == "1" ? "config" : *scan == "2" ? "sweep" : "both";
  }

  // Starts from the defaults and then sets each section this setup is responsible for. The resets
  // leave the optional device index, region, ntrip and gps settings without a value.
  Config config = default_daemon_config();
  config.api.url = base_url;
  config.api.key = key;
  config.node.id = *node_id;
  config.node.hardware_type = common::kHardwareType;
  config.node.label = name;
  config.node.location = LocationConfig{lat, lon, 0.0};
  config.daemon = DaemonConfig{};
  config.sdr = SdrConfig{};
  config.sdr.device_index.reset();
  config.sdr.gain = gain;
  config.region.reset();
  ScanningConfig scanning = default_scanning_config();
  scanning.mode = mode;
  config.scanning = std::move(scanning);
  config.ntrip.reset();
  config.gps.reset();

  line(c);
  line(c, "  Step 5/5: Writing Configuration");
  c.out.flush();
  // A failed save returns here, so the success text below appears only once save_config has
  // reported success.
  if (Status saved = save_config(config, options.config_path); !saved) return saved.error();

  line(c, "  Config written to: " + path_text + " \xE2\x9C\x93");
  line(c);
  for (const char* l : kClosing) line(c, l);
  line(c);
  c.out.flush();
  return {};
}

// Copies the command-line values into the options. The base URL is not set here, and when it has
// no value the other overload uses service_origin().
Status run_setup(const Cli& cli) {
  SetupOptions options;
  options.config_path = cli.config;
  options.api_key = cli.api_key;
  options.node_name = cli.node_name;
  options.lat = cli.lat;
  options.lon = cli.lon;
  // The descriptor must belong to the same input as the stream: echo is switched off on the
  // descriptor while the key is read from std::cin.
  return run_setup(options, Console{std::cin, std::cout, STDIN_FILENO});
}

}  // namespace zilvane
