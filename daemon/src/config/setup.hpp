// The console first-run setup: asks for (or takes from the command line) the
// API key, node name and location, verifies the key by registering the node,
// asks for the gain and scan modes and writes a complete config.toml.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "result.hpp"

namespace zilvane {

struct Cli;

struct SetupOptions {
  // The --config value, shown as given.
  std::filesystem::path config_path = "config.toml";
  std::optional<std::string> api_key;
  std::optional<std::string> node_name;
  std::optional<double> lat;
  std::optional<double> lon;
  // Registration target and api.url of the written file; the built-in
  // service origin unless a caller (a test) names another.
  std::optional<std::string> api_base_url;
};

// Where the dialogue talks. `input_fd` is the descriptor behind `in`; when it
// is a terminal the API key is read without echo. -1: not a terminal.
struct Console {
  std::istream& in;
  std::ostream& out;
  int input_fd = -1;
};

Status run_setup(const SetupOptions& options, Console console);
// The setup on the process's standard input and output.
Status run_setup(const Cli& cli);

// The prompts: each writes its prompt, flushes, reads one line and trims
// Unicode white space; end of input reads as an empty line. A failed flush
// or read, or input that is not UTF-8, is an error.
Result<std::string> prompt_line(Console& c, std::string_view prompt);
Result<std::string> prompt_with_default(Console& c, std::string_view prompt, std::string_view def);
Result<double> prompt_f64(Console& c, std::string_view prompt, double def);
Result<bool> prompt_confirm(Console& c, std::string_view prompt, bool def);

}  // namespace zilvane
