// The application context built from the embedded files (here: a small
// page of test data with the application's real configuration and grants).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app_context.hpp"
#include "support/test_env.hpp"
#include "zilvane_common.hpp"

namespace zilvane::node::shell {
namespace {

// Builds a hash source as a content security policy writes it: the raw digest in base64, not hex,
// with the single quotes as part of the text. The hash covers the exact bytes, so one changed line
// ending in a script gives another source.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  // The 32 digest bytes become 44 characters and a closing NUL, which fit the 64-byte buffer. The
  // returned count leaves the NUL out, so it can serve as the string's length.
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The context is built on the first call and shared, read-only, by the tests of this file. If
// building fails, the exception leaves the static uninitialised: that test fails with the message,
// and the next call tries to build again.
const ApplicationContext& context() {
  static const ApplicationContext ctx = [] {
    auto c = build_context({"https://service.test", "UPDATERKEY"});
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(c.value());
  }();
  return ctx;
}

TEST(ApplicationContext, IdentityWindowAndPlugins) {
  const auto& c = context();
  EXPECT_EQ(c.product_name, "Zilvane Node");
  EXPECT_EQ(c.version, "0.3.3");
  EXPECT_EQ(c.identifier, "network.zilvane.node");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Zilvane Node");
  EXPECT_EQ(c.window.width, 1024);
  EXPECT_EQ(c.window.height, 768);
  EXPECT_EQ(c.window.min_width, 800);
  EXPECT_EQ(c.window.min_height, 600);
  EXPECT_EQ(c.window.url, "/");
  // The daemon admits the page by this origin; links use another scheme.
  EXPECT_EQ(c.page_origin(), common::kDesktopWebOrigin);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"zilvane"});
  EXPECT_NE(c.page_scheme, "zilvane");
  // The service address handed to build_context comes back here with the download path appended,
  // and again in the policy's connect-src.
  EXPECT_EQ(c.updater_endpoint, "https://service.test/downloads/latest.json");
  EXPECT_EQ(c.updater_pubkey, "UPDATERKEY");
  // A PNG file starts with the byte 0x89 before the letters, so the comparison skips the first
  // character.
  EXPECT_EQ(c.icon_png.substr(1, 3), "PNG");
}

TEST(ApplicationContext, PageFilesFallBackToTheEntryDocument) {
  struct Case {
    const char* path;
    const char* served;
  };
  // A path may name a file outright, a document without its ".html" ("/about"), or a folder with
  // its own index ("/docs", with or without the slash). Whatever matches none of these gets the
  // entry document, even a missing script, so the lookup gives no null for these paths.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/settings", "/index.html"},  // a client-side route, reloaded
      {"/assets/missing.js", "/index.html"},
      {"/app.json", "/index.html"},  // resources are never page files
  };
  for (const auto& c : cases) {
    const auto* f = context().find_page_file(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_STREQ(f->name, c.served) << c.path;
  }
  const auto* js = context().find_page_file("/assets/app.js");
  EXPECT_STREQ(js->mime, "text/javascript; charset=utf-8");
  // The unpacked content must equal the source file byte for byte; the script hash in the policy
  // test relies on the same equality.
  EXPECT_EQ(*unpack(*js), test::read_file(std::filesystem::path(ZILVANE_NODE_TEST_DATA_DIR) / "page/assets/app.js"));
}

TEST(ApplicationContext, PolicyCarriesTheScriptHashes) {
  const std::filesystem::path page = std::filesystem::path(ZILVANE_NODE_TEST_DATA_DIR) / "page";
  const std::string script_hash = sha256_source(test::read_file(page / "assets/app.js"));
  // This text must be exactly what stands between the script tags of the entry document. A space
  // or line break added there changes the hash and has to be repeated here.
  const std::string inline_hash = sha256_source("window.inlineRan = true;");
  const auto& c = context();
  // The whole policy is compared as one string, so the order of directives, the spacing and the
  // place of the global hash before the inline one all count.
  EXPECT_EQ(c.policy_for(*c.find_page_file("/")),
            "default-src 'self'; "
            "connect-src 'self' https://service.test; "
            "img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "script-src 'self' " + script_hash + " " + inline_hash);
  // Another document gets the global hash but not the entry's inline one.
  EXPECT_EQ(c.policy_for(*c.find_page_file("/about")).find(inline_hash), std::string::npos);
  EXPECT_NE(c.policy_for(*c.find_page_file("/about")).find(script_hash), std::string::npos);
}

TEST(ApplicationContext, GrantsAndScopes) {
  const Grants& g = context().grants;
  EXPECT_TRUE(g.window_allowed("main"));
  EXPECT_FALSE(g.window_allowed("other"));
  struct Op {
    const char* op;
    bool granted;
  };
  // Operations match by their full, exact name: another case or a trailing space is refused. A
  // grant does not spread to its neighbours either, as spawn is granted while execute and
  // stdin_write are not.
  for (const Op& o : {Op{"shell|spawn", true}, Op{"shell|kill", true}, Op{"shell|execute", false},
                      Op{"shell|stdin_write", false}, Op{"shell|open", false}, Op{"process|restart", true},
                      Op{"process|exit", false}, Op{"window|set_size", false}, Op{"window|close", false},
                      Op{"window|inner_size", true}, Op{"updater|download_and_install", true},
                      Op{"fs|remove", false}, Op{"fs|read_text_file", true}, Op{"opener|open_url", true},
                      Op{"opener|open_path", false}, Op{"Shell|spawn", false}, Op{"shell|spawn ", false}}) {
    EXPECT_EQ(g.operation_granted(o.op), o.granted) << o.op;
  }
  struct Item {
    const char* value;
    bool allowed;
  };
  // Names are compared as written, not as resolved paths. The form with ".." leads to the same
  // place as a granted name and is still refused, and "binaries/myst" gains nothing from being the
  // start of a granted one.
  for (const Item& p : {Item{"binaries/zilvane-daemon", true}, Item{"binaries/myst_supervisor", true},
                        Item{"binaries/myst", false}, Item{"binaries/zilvane-daemon ", false},
                        Item{"/usr/bin/zilvane-daemon", false}, Item{"zilvane-daemon", false},
                        Item{"binaries/../binaries/zilvane-daemon", false}, Item{"sh", false}}) {
    EXPECT_EQ(g.program_allowed(p.value), p.allowed) << p.value;
  }
  // The application's own deep link scheme is not among those it may open, and "https:/x" fails
  // for want of the second slash.
  for (const Item& u : {Item{"https://zilvane.network/help", true}, Item{"http://example.org", true},
                        Item{"mailto:team@zilvane.network", true}, Item{"tel:+4912345", true},
                        Item{"file:///etc/passwd", false}, Item{"javascript:alert(1)", false},
                        Item{"zilvane://auth/callback", false}, Item{"ftp://example.org", false},
                        Item{"https:/x", false}, Item{"", false}}) {
    EXPECT_EQ(g.url_allowed(u.value), u.allowed) << u.value;
  }
}

TEST(ApplicationContext, SpawnArgumentsAreHeldToTheGrants) {
  const Grants& g = context().grants;
  const std::filesystem::path folder = "/home/owner/.config/network.zilvane.node";
  const std::string config = folder.string() + "/config.toml";
  using Args = std::vector<std::string>;
  struct Case {
    const char* program;
    Args args;
    bool allowed;
  };
  // An argument list must match a granted one in count, order and text. "--config=" joined to the
  // path is one argument instead of two, and a single empty argument is not the same as none.
  // Paths with "/../" or "//" reach the same file but differ as text. $APPCONFIG is a placeholder
  // in the grants only, so passing it literally matches nothing.
  const std::vector<Case> cases = {
      // What the front end passes: its configuration file, and nothing else.
      {"binaries/zilvane-daemon", {"--config", config}, true},
      {"binaries/zilvane-daemon", {"--config", "/home/owner/.bashrc"}, false},
      {"binaries/zilvane-daemon", {"--config", folder.string() + "/other.toml"}, false},
      {"binaries/zilvane-daemon", {"--config", folder.string() + "/../network.zilvane.node/config.toml"}, false},
      {"binaries/zilvane-daemon", {"--config", folder.string() + "//config.toml"}, false},
      {"binaries/zilvane-daemon", {"--config", "config.toml"}, false},
      {"binaries/zilvane-daemon", {"--config", "$APPCONFIG/config.toml"}, false},
      {"binaries/zilvane-daemon", {"--config=" + config}, false},
      {"binaries/zilvane-daemon", {"--config", config, "--setup"}, false},
      {"binaries/zilvane-daemon", {"--setup", "--config", config}, false},
      {"binaries/zilvane-daemon", {"--config"}, false},
      {"binaries/zilvane-daemon", {}, false},
      {"binaries/zilvane-daemon", {"--help"}, false},
      // Started without arguments only.
      {"binaries/myst_supervisor", {}, true},
      {"binaries/myst_supervisor", {""}, false},
      {"binaries/myst_supervisor", {"--config", config}, false},
      // Not granted at all.
      {"binaries/myst", {}, false},
      {"sh", {"-c", "true"}, false},
  };
  for (const Case& c : cases) {
    // The brackets make empty arguments and stray spaces visible in a failure message.
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    EXPECT_EQ(g.arguments_allowed(c.program, c.args, folder), c.allowed) << c.program << shown;
  }
  // A folder ending in "/" is joined as the page joins it.
  EXPECT_TRUE(g.arguments_allowed("binaries/zilvane-daemon", {"--config", config}, folder.string() + "/"));
  // Without an absolute folder to stand for, the path matches nothing.
  EXPECT_FALSE(g.arguments_allowed("binaries/zilvane-daemon", {"--config", "/config.toml"}, ""));
  // With an empty folder the granted path could shrink to "/config.toml" or "config.toml",
  // depending on the join; both are refused.
  EXPECT_FALSE(g.arguments_allowed("binaries/zilvane-daemon", {"--config", "config.toml"}, ""));
}

TEST(ApplicationContext, GrantsFileIsReadStrictly) {
  // Only the program list varies between cases. The rest of the document is well formed, so a
  // refusal comes from the programs.
  auto grants_with = [](const std::string& programs) {
    return R"({"windows": ["main"], "operations": ["shell|spawn"], "scopes": {"shell|spawn": {"programs": )" +
           programs + R"(}, "opener|open_url": {"urls": []}}})";
  };
  auto parsed = parse_grants(grants_with(R"([{"name": "binaries/a", "args": [["-x", "$APPCONFIG/f"], []]}])"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->spawn_programs.size(), 1u);
  EXPECT_EQ(parsed->spawn_programs[0].program, "binaries/a");
  // Parsing keeps the placeholder as it stands. It is filled in per call, from the folder given to
  // arguments_allowed: with "/c", "$APPCONFIG/f" allows "/c/f".
  EXPECT_EQ(parsed->spawn_programs[0].arg_lists,
            (std::vector<std::vector<std::string>>{{"-x", "$APPCONFIG/f"}, {}}));
  // The inner lists are alternatives, and the empty one is what permits a start without arguments.
  EXPECT_TRUE(parsed->arguments_allowed("binaries/a", {}, "/c"));
  EXPECT_TRUE(parsed->arguments_allowed("binaries/a", {"-x", "/c/f"}, "/c"));

  // An empty set of lists is a program that may not be started at all.
  auto none = parse_grants(grants_with(R"([{"name": "binaries/a", "args": []}])"));
  ASSERT_TRUE(none.ok()) << none.error().message();
  // Compare "[]" with "[[]]": the first offers no alternative at all, the second offers one that
  // has no arguments.
  EXPECT_FALSE(none->arguments_allowed("binaries/a", {}, "/c"));

  // A program with no word on its arguments is a mistake in the grants:
  // they are refused as a whole rather than read as "anything".
  for (const char* bad : {R"(["binaries/a"])", R"([{"name": "binaries/a"}])", R"([{"name": "binaries/a", "args": ["-x"]}])",
                          R"([{"name": "binaries/a", "args": [[1]]}])", R"([{"name": "binaries/a", "args": [["$HOME/x"]]}])",
                          R"([{"args": [[]]}])"}) {
    // The cases are, in order: a bare name, no "args", a flat list instead of a list of lists, an
    // argument that is not a string, a variable other than $APPCONFIG, and no name.
    auto r = parse_grants(grants_with(bad));
    ASSERT_FALSE(r.ok()) << bad;
    // Only the fixed beginning is checked, so the detail after it may be reworded freely.
    EXPECT_TRUE(r.error().message().starts_with("the application's grants are malformed: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace zilvane::node::shell
