// The page's framework operations that need no window.
#include <gtest/gtest.h>

#include <cstdlib>

#include "operations.hpp"
#include "support/test_env.hpp"

namespace zilvane::node::shell {
namespace {

using Args = std::vector<std::string>;

// The prefix is compared case-sensitively with the start of each argument, element 0 included.
// Matches keep their order and repeats and are not parsed, so a malformed link comes through as it
// was.
TEST(DeepLinks, OnlyItemsThatBeginWithTheExactPrefix) {
  struct Case {
    const char* name;
    Args args;
    Args links;
  };
  const Case cases[] = {
      {"no arguments", {"/usr/bin/zilvane-node"}, {}},
      {"the bare prefix", {"zilvane-node", "zilvane://"}, {"zilvane://"}},
      {"a callback", {"zilvane-node", "zilvane://auth/callback?code=x"}, {"zilvane://auth/callback?code=x"}},
      {"capitals", {"zilvane-node", "ZILVANE://auth/callback"}, {}},
      {"no slashes", {"zilvane-node", "zilvane:auth/callback"}, {}},
      {"one slash", {"zilvane-node", "zilvane:/auth"}, {}},
      {"too short", {"zilvane-node", "zilvane:/"}, {}},
      {"other scheme", {"zilvane-node", "zilvane-app://localhost/"}, {}},
      {"two links and an option, in order",
       {"zilvane-node", "zilvane://b", "--flag", "zilvane://a", "zilvane://b"},
       {"zilvane://b", "zilvane://a", "zilvane://b"}},
      {"malformed links pass unchanged", {"x", "zilvane://%%% spaces\n"}, {"zilvane://%%% spaces\n"}},
      {"the program path itself", {"zilvane://odd-program-path"}, {"zilvane://odd-program-path"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_deep_link_urls(c.args), c.links) << c.name;
}

TEST(Paths, JoinAndResolve) {
  EXPECT_EQ(join_paths({"/home/u/.config/network.zilvane.node", "config.toml"}),
            "/home/u/.config/network.zilvane.node/config.toml");
  EXPECT_EQ(join_paths({"/a/", "b", "c"}), "/a/b/c");
  // An absolute part discards whatever came before it, so "/a" is lost and the result starts again
  // at "/etc".
  EXPECT_EQ(join_paths({"/a", "/etc", "x"}), "/etc/x");
  // An empty part adds no second separator.
  EXPECT_EQ(join_paths({"a", "", "b"}), "a/b");
  EXPECT_EQ(join_paths({}), "");

  test::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(*resolve_directory("AppConfig"), (dir.path() / "network.zilvane.node").string());
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the folder falls back to
  // ".config" under HOME.
  EXPECT_EQ(*resolve_directory("AppConfig"), (dir.path() / ".config/network.zilvane.node").string());
  EXPECT_FALSE(resolve_directory("Desktop").ok());
}

TEST(Versions, Order) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Numbers compare as numbers, not as text: 0.10.0 is above 0.9.9 because 10 > 9, and alpha.10 is
  // above alpha.2. A pre-release sorts below its release, a shorter pre-release below its own
  // extension, and a leading "v" or "+build" part changes nothing.
  const Case cases[] = {{"0.3.4", "0.3.3", 1},        {"0.3.3", "0.3.3", 0},       {"v0.3.3", "0.3.3", 0},
                        {"0.10.0", "0.9.9", 1},       {"1.0.0", "0.99.99", 1},     {"0.3.3-beta.1", "0.3.3", -1},
                        {"0.3.4-beta.1", "0.3.3", 1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                        {"1.0.0-alpha.2", "1.0.0-alpha.10", -1}, {"1.0.0-beta", "1.0.0-alpha.9", 1},
                        {"0.3.3+build.7", "0.3.3", 0}};
  for (const auto& c : cases) {
    const auto r = compare_versions(c.a, c.b);
    // Stops here on an unreadable version, since the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.a << " " << c.b;
    // Only the sign is part of the contract, so any negative or positive result is folded to -1 or
    // 1 first.
    EXPECT_EQ(*r < 0 ? -1 : (*r > 0 ? 1 : 0), c.order) << c.a << " " << c.b;
  }
  // Text that is not exactly a version yields no value instead of an order, even for one trailing
  // space.
  for (const char* bad : {"", "0.3", "0.3.3.1", "x.y.z", "0.3.3-", "-1.0.0", "0.3.3 "}) {
    EXPECT_FALSE(compare_versions(bad, "0.3.3").has_value()) << bad;
  }
}

TEST(Autostart, EntryStartsTheProgramWithoutArguments) {
  test::TempDir dir;
  // The "autostart" folder is not created here, so enable() has to make it.
  const auto entry = dir / "autostart/network.zilvane.node.desktop";
  const Autostart a(entry, "/opt/Zilvane Node/zilvane-node", "Zilvane Node");
  EXPECT_FALSE(a.is_enabled());
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(a.is_enabled());
  const std::string text = test::read_file(entry);
  // The newlines at both ends pin the whole line, so an argument added after the program would
  // fail this.
  EXPECT_NE(text.find("\nExec=env Malloc=1 \"/opt/Zilvane Node/zilvane-node\"\n"), std::string::npos) << text;
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0) << text;
  ASSERT_TRUE(a.enable().ok());  // twice is the same
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(a.is_enabled());
  EXPECT_TRUE(a.disable().ok());  // nothing to remove is no failure

  // An entry the owner switched off in the desktop's settings starts nothing.
  test::write_file(entry, "[Desktop Entry]\nType=Application\nName=Zilvane Node\nExec=x\nHidden=true\n");
  // The file exists, so is_enabled() must read its Hidden key and not just look for the file.
  EXPECT_FALSE(a.is_enabled());
}

TEST(Autostart, ExecQuoting) {
  EXPECT_EQ(desktop_exec_quote("/usr/bin/zilvane-node"), "/usr/bin/zilvane-node");
  EXPECT_EQ(desktop_exec_quote("/opt/a b/zilvane-node"), "\"/opt/a b/zilvane-node\"");
  // A single "%" would start a field code in an Exec line, so it is doubled; that alone needs no
  // quotes.
  EXPECT_EQ(desktop_exec_quote("/opt/100%/x"), "/opt/100%%/x");
  // Two layers of escaping apply: quoting turns $ into \$, then the desktop file's string rule
  // doubles that backslash, giving \\$ in the file.
  EXPECT_EQ(desktop_exec_quote("/opt/$x/y"), "\"/opt/\\\\$x/y\"");
}

}  // namespace
}  // namespace zilvane::node::shell
