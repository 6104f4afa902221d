/*
 * Parses the command line with CLI11, which writes into local variables bound to the options. On
 * success these are gathered into the returned Cli; help and parse errors return early with text
 * and an exit code instead, and leave printing and exiting to the caller.
 */
#include "runtime/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace zilvane {
namespace {

// Takes the last path component of argv[0], so /usr/bin/foo gives foo. A missing or empty argv[0],
// or a path ending in a slash, gives the fixed name.
std::string program_name(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "zilvane-daemon";
  std::string name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? "zilvane-daemon" : name;
}

}  // namespace

CliParse parse_cli(int argc, const char* const* argv) {
  const std::string name = program_name(argc, argv);
  CLI::App app("Zilvane positioning network daemon", name);
  app.set_help_flag("-h,--help", "Print help");
  app.get_formatter()->column_width(34);

  Cli cli;
  std::string config = cli.config.string();
  std::string api_key, node_name, region;
  double lat = 0, lon = 0;

  app.add_option("-c,--config", config, "Path to config.toml")
      ->type_name("CONFIG")
      ->capture_default_str();
  app.add_flag("--setup", cli.setup, "Run interactive first-run setup wizard");
  auto* api_key_opt = app.add_option("--api-key", api_key, "API key (for automated setup)")->type_name("API_KEY");
  auto* node_name_opt =
      app.add_option("--node-name", node_name, "Node name (for automated setup)")->type_name("NODE_NAME");
  auto* lat_opt = app.add_option("--lat", lat, "Latitude (for automated setup)")->type_name("LAT");
  auto* lon_opt = app.add_option("--lon", lon, "Longitude (for automated setup)")->type_name("LON");
  auto* region_opt =
      app.add_option("--region", region,
                     "Region code (ISO country, e.g. US, DE, JP) or AUTO \xE2\x80\x94 overrides config `region`")
          ->type_name("REGION");

  CliParse result;
  try {
    // CLI11 wants argv[0] included and the rest in order.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it has to be caught first or help would end with
    // code 2.
    result.exit_code = 0;
    result.out = app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exit_code = 2;
    result.err = fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n",
                             e.what(), name);
    return result;
  }

  cli.config = config;
  // An option tests true only if it was given, so --lat 0 sets lat to 0 while leaving it out keeps
  // nullopt.
  if (*api_key_opt) cli.api_key = api_key;
  if (*node_name_opt) cli.node_name = node_name;
  if (*lat_opt) cli.lat = lat;
  if (*lon_opt) cli.lon = lon;
  if (*region_opt) cli.region = region;
  result.cli = std::move(cli);
  return result;
}

}  // namespace zilvane
