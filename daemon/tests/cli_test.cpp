/*
 * Feeds argument lists to the command-line parser and checks the three ways it can end: parsed
 * options, help text, or an error. Each result holds either options or an exit code with text for
 * one output stream, and the tests check that the other stream stays empty.
 */
#include "runtime/cli.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace zilvane {
namespace {

// Puts a program path in front, since parse_cli takes argv as main gets it, with the arguments
// starting at index 1.
CliParse parse(const std::vector<const char*>& args) {
  std::vector<const char*> argv{"/opt/zilvane/zilvane-daemon"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}

TEST(Cli, NoArgumentsGiveDefaults) {
  auto r = parse({});
  ASSERT_TRUE(r.cli);
  EXPECT_EQ(r.cli->config, "config.toml");
  EXPECT_FALSE(r.cli->setup);
  // These are optionals, so the test is for absence: a latitude given as 0 would still count as
  // set.
  EXPECT_FALSE(r.cli->api_key || r.cli->node_name || r.cli->lat || r.cli->lon || r.cli->region);
  EXPECT_TRUE(r.out.empty() && r.err.empty());
}

TEST(Cli, ValuesAreTakenAsGiven) {
  // Covers both the separate and the "=" form of a value. Backslashes, spaces and an inner "="
  // must come through unchanged, and -33.9 must be read as a number, not as an option.
  auto r = parse({"-c", "D:\\node\\cfg.toml", "--setup", "--api-key", "k y=1", "--node-name=Roof",
                  "--lat=-33.9", "--lon", "151.2", "--region", "de"});
  ASSERT_TRUE(r.cli) << r.err;
  EXPECT_EQ(r.cli->config, "D:\\node\\cfg.toml");
  EXPECT_TRUE(r.cli->setup);
  EXPECT_EQ(r.cli->api_key, "k y=1");
  EXPECT_EQ(r.cli->node_name, "Roof");
  EXPECT_EQ(r.cli->lat, -33.9);
  EXPECT_EQ(r.cli->lon, 151.2);
  EXPECT_EQ(r.cli->region, "de");

  auto attached = parse({"--config=D:\\node\\cfg.toml"});
  ASSERT_TRUE(attached.cli);
  EXPECT_EQ(attached.cli->config, r.cli->config);
}

TEST(Cli, HelpGoesToStandardOutputWithExitZero) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    // A valid option comes first, to show that help wins over values already read.
    auto r = parse({"--lat", "1", flag});
    EXPECT_FALSE(r.cli);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty());
    // Looks for pieces rather than the whole text, so spacing and order may change but the wording
    // may not.
    for (const char* text :
         {"Zilvane positioning network daemon", "Usage: zilvane-daemon [OPTIONS]", "Print help",
          "-c,--config CONFIG", "config.toml", "Path to config.toml", "--setup",
          "Run interactive first-run setup wizard", "--api-key API_KEY", "API key (for automated setup)",
          "--node-name NODE_NAME", "Node name (for automated setup)", "--lat LAT",
          "Latitude (for automated setup)", "--lon LON", "Longitude (for automated setup)",
          "--region REGION",
          "Region code (ISO country, e.g. US, DE, JP) or AUTO \xE2\x80\x94 overrides config `region`"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
  }
}

TEST(Cli, ParseErrorsExitTwoOnStandardErrorWithUsageAndHint) {
  // "1,5" must be refused as a whole, not read as 1. The others are a word for a number, unknown
  // options, a stray argument and options that lack their value.
  const std::vector<std::vector<const char*>> cases = {
      {"--lat", "north"},     {"--lon=1,5"},        {"--verbose"},   {"stray"},
      {"--config"},           {"--api-key"},        {"-x"},          {"--region"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    SCOPED_TRACE(args.front());
    EXPECT_FALSE(r.cli);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: zilvane-daemon [OPTIONS]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zilvane
