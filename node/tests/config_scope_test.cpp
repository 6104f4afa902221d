// Which paths the page may have read and written as configuration: the
// scope check against a real folder tree with symlinks.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config_scope.hpp"
#include "support/test_env.hpp"

namespace zilvane::node {
namespace {

namespace fs = std::filesystem;

TEST(ConfigScope, OnlyFilesInsideTheFolderOnceResolved) {
  zilvane::test::TempDir tmp;
  // The root of the tree is resolved too: the temporary folder may itself
  // lie behind a symlink.
  const fs::path root = fs::canonical(tmp.path());
  const fs::path cfg = root / "cfg";
  const fs::path outside = root / "outside";
  fs::create_directories(cfg / "sub");
  fs::create_directories(outside);
  fs::create_directories(root / "cfg-evil");
  fs::create_directory_symlink(outside, cfg / "link");    // a parent that leads out
  fs::create_directory_symlink(cfg / "sub", root / "in");  // a way in from outside
  fs::create_directory_symlink(cfg / "loop", cfg / "loop");
  const std::string c = cfg.string();

  const struct {
    const char* name;
    std::string path;
    std::optional<fs::path> file;  // what the command then uses; nothing when refused
    std::string why;               // the refusal's reason
  } cases[] = {
      {"a file in the folder", c + "/config.toml", cfg / "config.toml", ""},
      {"a file in a subfolder", c + "/sub/config.toml", cfg / "sub" / "config.toml", ""},
      {"a file in subfolders still to be made", c + "/new/er/config.toml", cfg / "new" / "er" / "config.toml", ""},
      {"dots and doubled slashes", c + "//./sub/../config.toml", cfg / "config.toml", ""},
      {"a symlinked parent that leads in", (root / "in" / "config.toml").string(), cfg / "sub" / "config.toml", ""},
      {"a symlinked parent that leads out", c + "/link/config.toml", std::nullopt,
       "it is outside the application's configuration folder " + c},
      {"dot-dots that leave the folder", c + "/../outside/config.toml", std::nullopt,
       "it is outside the application's configuration folder " + c},
      {"dot-dots through folders that do not exist", c + "/none/../../outside/x", std::nullopt,
       "it is outside the application's configuration folder " + c},
      {"a sibling whose name starts with the folder's", c + "-evil/config.toml", std::nullopt,
       "it is outside the application's configuration folder " + c},
      {"a file elsewhere", (outside / ".bashrc").string(), std::nullopt,
       "it is outside the application's configuration folder " + c},
      {"the folder itself", c, std::nullopt, "it names the application's configuration folder " + c + " itself"},
      {"the folder with a slash", c + "/", std::nullopt, "it names a folder, not a file"},
      {"a path that ends in dot-dot", c + "/sub/..", std::nullopt, "it names a folder, not a file"},
      {"a relative path", "cfg/config.toml", std::nullopt, "it is not an absolute path"},
      {"an empty path", "", std::nullopt, "it is not an absolute path"},
      // Cut at the NUL, this would name a file outside the folder.
      {"a NUL character", (outside / ".bashrc").string() + std::string(1, '\0') + "/" + c + "/config.toml",
       std::nullopt, "it contains a NUL character"},
      {"a symlink loop among the parents", c + "/loop/config.toml", std::nullopt,
       "it cannot be resolved (Too many levels of symbolic links (os error 40))"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const auto r = config_path_in_scope(t.path, cfg);
    ASSERT_EQ(r.ok(), t.file.has_value()) << (r.ok() ? r->string() : r.error().message());
    if (r) {
      EXPECT_EQ(*r, *t.file);
    } else {
      EXPECT_EQ(r.error().message(), "Path refused: " + t.why);
    }
  }

  // The folder is resolved as well: named through a symlink, or not made
  // yet, it holds the same files.
  fs::create_directory_symlink(cfg, root / "cfg-link");
  EXPECT_EQ(config_path_in_scope(c + "/config.toml", root / "cfg-link").value(), cfg / "config.toml");
  EXPECT_EQ(config_path_in_scope(c + "/config.toml", cfg.string() + "/").value(), cfg / "config.toml");
  EXPECT_EQ(config_path_in_scope(c + "/later/a/config.toml", cfg / "later").value(),
            cfg / "later" / "a" / "config.toml");
  EXPECT_FALSE(config_path_in_scope(c + "/config.toml", cfg / "later"));

  // Unscoped, a path is used as given; only a NUL is still refused.
  EXPECT_EQ(config_path_unscoped("rel/config.toml").value(), fs::path("rel/config.toml"));
  EXPECT_EQ(config_path_unscoped(std::string("/a\0b", 4)).error().message(),
            "Path refused: it contains a NUL character");
}

}  // namespace
}  // namespace zilvane::node
