// The daemon's own rewrites of config.toml once start-up has a node id.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "config/config_rewrite.hpp"
#include "support/owner_keys.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

namespace fs = std::filesystem;

// The default settings with a key and a label put in. It leaves the region unset and the heartbeat
// interval at 15, which the expectations of the first test rest on.
Config stored_config() {
  Config c = default_daemon_config();
  c.api.key = "k-1";
  c.node.label = "Roof";
  return c;
}

TEST(StartUpRewrite, TheFileIsReadAgainJustBeforeItIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;
    bool written;                       // false: the file is left as `meanwhile` left it
    std::optional<std::string> region;  // in the file afterwards
    // Also read from the file afterwards: 15 is the stored default, 99 comes from `meanwhile`. The
    // zeros in the refused rows are never compared, since the loop continues before that.
    std::uint64_t heartbeat;
  };
  const Case cases[] = {
      {"unchanged: the record in memory is written", [](const fs::path&) {}, true, "DE", 15},
      {"written meanwhile: that record gets the id",
       [](const fs::path& p) {
         Config c = *load_config(p);
         c.daemon.heartbeat_interval_secs = 99;
         // A failed ASSERT returns from this lambda only, so the test itself would go on to the
         // rewrite.
         ASSERT_TRUE(save_config(c, p));
         test::add_owner_keys(p);
       },
       true, std::nullopt, 99},
      {"unreadable meanwhile", [](const fs::path& p) { test::write_file(p, "this is [not toml"); }, false, std::nullopt, 0},
      {"removed meanwhile", [](const fs::path& p) { fs::remove(p); }, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "config.toml";
    ASSERT_TRUE(save_config(stored_config(), path));
    test::add_owner_keys(path);
    // Stands for the text start-up loaded. It is taken before `meanwhile` runs, so the rewrite can
    // tell from it whether the file has changed since.
    const std::string loaded_text = test::read_file(path);
    Config in_memory = *config_from_toml(loaded_text);
    // A change held in memory only. It reaches the file when the file is unchanged; when another
    // record was written meanwhile, the region stays unset and just the node id is carried over.
    in_memory.region = "DE";
    in_memory.node.id = "n-1";

    c.meanwhile(path);
    // Taken after `meanwhile`, so a refused rewrite is held to what that left: a removed file must
    // not come back.
    const bool existed = fs::exists(path);
    const std::string before = existed ? test::read_file(path) : "";
    const Status saved = save_config_at_start(in_memory, path, loaded_text);
    if (!c.written) {
      EXPECT_FALSE(saved);
      EXPECT_EQ(fs::exists(path), existed);
      if (existed) {
        EXPECT_EQ(test::read_file(path), before);
      }
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    const Config after = *load_config(path);
    EXPECT_EQ(after.node.id, "n-1");
    EXPECT_EQ(after.region, c.region);
    EXPECT_EQ(after.daemon.heartbeat_interval_secs, c.heartbeat);
    test::expect_owner_keys(path);
  }
}

TEST(StartUpRewrite, TheKeysOfASweepBandGoWithItsRange) {
  const BandRange a{700000000, 710000000, 1000000}, b{800000000, 810000000, 1000000},
      c{900000000, 910000000, 1000000};
  struct Case {
    const char* name;
    std::vector<BandRange> read;
    std::vector<std::string> notes;  // per band read, "" for none
    std::vector<BandRange> written;
    std::vector<std::string> expected;  // per band written
  };
  // Follow "moved and added": a is read at index 0 with a note, b at 1 without one. Writing {c, b,
  // a} must put the note at index 2 and leave 0 and 1 bare. With equal ranges, position among the
  // equals decides.
  const Case cases[] = {
      {"the same bands", {a, b}, {"a", "b"}, {a, b}, {"a", "b"}},
      {"moved and added", {a, b}, {"a", ""}, {c, b, a}, {"", "", "a"}},
      {"a band dropped takes its keys along", {a, b}, {"a", "b"}, {b}, {"b"}},
      {"equal ranges keep their order", {a, a}, {"first", "second"}, {b, a, a}, {"", "first", "second"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir;
    const auto path = dir / "config.toml";
    Config stored = stored_config();
    stored.scanning->lte.sweep_bands = k.read;
    OtherKeys notes;
    for (std::size_t i = 0; i < k.notes.size(); ++i) {
      // The key names a band by its index in the list read. The value is TOML text, hence the
      // quotes inside it.
      if (!k.notes[i].empty()) notes["scanning.lte.sweep_bands." + std::to_string(i)] = {{"note", '"' + k.notes[i] + '"'}};
    }
    ASSERT_TRUE(save_config(stored, path, notes));
    const std::string loaded_text = test::read_file(path);
    Config in_memory = *config_from_toml(loaded_text);
    in_memory.scanning->lte.sweep_bands = k.written;

    ASSERT_TRUE(save_config_at_start(in_memory, path, loaded_text));
    EXPECT_EQ(load_config(path)->scanning->lte.sweep_bands, k.written);
    const auto doc = toml::parse_file(path.string());
    // A band without a note is expected to give "", so a note left behind at an old index fails
    // too.
    for (std::size_t i = 0; i < k.expected.size(); ++i) {
      EXPECT_EQ(test::toml_at(doc, "scanning/lte/sweep_bands/" + std::to_string(i) + "/note"),
                k.expected[i].empty() ? "" : test::toml_value('"' + k.expected[i] + '"'))
          << "band " << i << " in\n"
          << test::read_file(path);
    }
  }
}

}  // namespace
}  // namespace zilvane
