// The daemon's command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zilvane {

struct Cli {
  std::filesystem::path config = "config.toml";
  bool setup = false;
  std::optional<std::string> api_key;
  std::optional<std::string> node_name;
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<std::string> region;
};

// The result of reading the arguments: either a Cli to run with, or an end of
// the process with `exit_code`, after writing `out` to standard output and
// `err` to standard error (help: code 0 on standard output; a parse error:
// code 2 with the message, the usage line and a hint on standard error).
struct CliParse {
  std::optional<Cli> cli;
  int exit_code = 0;
  std::string out;
  std::string err;
};

CliParse parse_cli(int argc, const char* const* argv);

}  // namespace zilvane
