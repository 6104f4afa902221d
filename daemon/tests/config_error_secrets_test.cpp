// What the daemon shows of a broken config.toml (log and "/status") must not
// reveal the API key or the caster password written in it.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

// The same marker word sits in a different broken spot in each text: an open string, junk after a
// closed one, a key given twice, a list or table where text belongs, a bad escape. Parser messages
// tend to quote such places.
TEST(ConfigErrorText, NeverContainsTheKeyOrThePassword) {
  const char* const cases[] = {
      "[api]\nurl = \"https://x\"\nkey = \"sekrit-key-1\n",
      "[api]\nurl = \"https://x\"\nkey = \"sekrit-key-1\" junk\n",
      "[api]\nurl = \"https://x\"\nkey = \"sekrit-key-1\"\nkey = \"sekrit-key-1\"\n",
      "[api]\nurl = \"https://x\"\nkey = [\"sekrit-key-1\"]\n",
      "[api]\nurl = \"https://x\"\nkey = { v = \"sekrit-key-1\" }\n",
      "[api]\nurl = \"https://x\"\nkey = 'sekrit-key-1\n",
      "[api]\nurl = \"https://x\"\nkey = \"sekrit-key-1\\q\"\n",
      "[api]\nurl = \"https://x\"\nkey = \"\"\"sekrit-key-1\n",
      "[ntrip]\ncaster_url = \"c\"\nmountpoint = \"m\"\npassword = \"sekrit-key-1\" x\n",
      "[ntrip]\ncaster_url = \"c\"\nmountpoint = \"m\"\npassword = 5\nusername = \"u\"\n# sekrit-key-1\n",
      "[ntrip]\ncaster_url = \"c\"\nmountpoint = \"m\"\npassword = [\"sekrit-key-1\"]\n",
      "key = \"sekrit-key-1\"\n[api]\nurl = 5\n",
  };
  test::TempDir dir;
  for (const char* text : cases) {
    test::write_file(dir / "config.toml", text);
    const auto loaded = load_config(dir / "config.toml");
    // A text that loads has no error to inspect, so the loop passes over it.
    if (loaded) continue;
    // Searching for the marker's first part also catches an excerpt cut short in the middle of the
    // value.
    EXPECT_EQ(loaded.error().full().find("sekrit"), std::string::npos) << text << "\n--> " << loaded.error().full();
  }
}

}  // namespace
}  // namespace zilvane
