/*
 * Plants a fixed set of TOML entries in a config file and later checks that they still hold their
 * values. add_owner_keys splices the entries into the file's text, and expect_owner_keys parses
 * the file again and compares them path by path. Both sides of that comparison are printed by
 * toml_at, so the layout of a table makes no difference.
 */
#include "support/owner_keys.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <sstream>

#include "support/test_env.hpp"

namespace zilvane::test {

std::string toml_at(const toml::table& doc, std::string_view path) {
  toml::node_view<const toml::node> at(doc);
  for (const auto part : std::views::split(path, '/')) {
    const std::string key(part.begin(), part.end());
    // A missing key gives an empty view, and looking further into that stays empty. In
    // "antennas/1" the second part meets an array, so it is read as the index of the second entry.
    at = at.is_array() ? at[std::stoul(key)] : at[key];
  }
  // The value is copied under the key "v", so every kind of value prints the same way and the
  // inlining below leaves the caller's document alone.
  toml::table holder;
  if (const toml::node* n = at.node()) n->visit([&](const auto& v) { holder.insert("v", v); });
  // A table written under its own header and the same table written inline
  // hold the same value: both print inline.
  const auto inline_all = [](auto& self, toml::node& n) -> void {
    if (auto* t = n.as_table()) {
      t->is_inline(true);
      for (auto&& [k, v] : *t) self(self, v);
    } else if (auto* a = n.as_array()) {
      for (auto& v : *a) self(self, v);
    }
  };
  if (toml::node* v = holder.get("v")) inline_all(inline_all, *v);
  std::ostringstream out;
  out << holder;
  return out.str();
}

std::string toml_value(const std::string& text) { return toml_at(toml::parse("v = " + text), "v"); }

const std::vector<OwnerKey>& owner_keys() {
  // A bare key belongs to the header above it, so these entries need a place in `after`. Entries
  // that bring their own header can go at the end of the file.
  static const std::vector<OwnerKey> keys{
      {"top-level key", "", "owner = \"Ann\"\n", "owner", R"("Ann")"},
      {"key in [node]", "[node]\n", "serial = \"RX-7\"\n", "node/serial", R"("RX-7")"},
      {"key in [node.location]", "[node.location]\n", "datum = 'WGS84'\n", "node/location/datum", R"("WGS84")"},
      {"table in [sdr]", "[sdr]\n", "tuner = { model = \"R820T\", xtal_hz = 0x1B77400 }\n", "sdr/tuner",
       R"({ model = "R820T", xtal_hz = 28800000 })"},
      {"table", nullptr,
       "\n[site]\nmast = \"north\"\nheight_m = 12.5\ninstalled = 2026-11-02T09:00:00.25+01:00\n"
       "checked = 2026-12-01\n\"tags \\u00e9\" = [1, \"two\", true, nan]\n",
       "site",
       R"({ mast = "north", height_m = 12.5, installed = 2026-11-02T09:00:00.25+01:00, checked = 2026-12-01,)"
       R"( "tags é" = [1, "two", true, nan] })"},
      {"array of tables", nullptr, "\n[[antennas]]\nmodel = \"A1\"\n\n[[antennas]]\nmodel = \"B2\"\ngain_dbi = -inf\n",
       "antennas", R"([{ model = "A1" }, { model = "B2", gain_dbi = -inf }])"},
      {"array of tables in [sdr]", nullptr, "\n[[sdr.filters]]\nat = 07:30:00\n", "sdr/filters",
       R"([{ at = 07:30:00 }])"},
  };
  return keys;
}

void add_owner_keys(const std::filesystem::path& config_path) {
  std::string text = read_file(config_path);
  for (const auto& k : owner_keys()) {
    if (k.after == nullptr) {
      text += k.lines;
      continue;
    }
    // The search runs on the text as it has grown so far, so earlier insertions cannot make the
    // position stale. "[node]\n" is 7 characters long: found at 40, its key goes in at 47.
    const auto at = std::string_view(k.after).empty() ? 0 : text.find(k.after);
    ASSERT_NE(at, std::string::npos) << k.after << " in\n" << text;
    text.insert(at + std::string_view(k.after).size(), k.lines);
  }
  // A failed assertion returns from the function here, before the file is written.
  ASSERT_NO_THROW(toml::parse(text)) << text;
  write_file(config_path, text);
}

void expect_owner_keys(const std::filesystem::path& config_path) {
  const std::string text = read_file(config_path);
  toml::table doc;
  ASSERT_NO_THROW(doc = toml::parse(text)) << text;
  for (const auto& k : owner_keys()) {
    EXPECT_EQ(toml_at(doc, k.path), toml_value(k.value)) << k.name << " in\n" << text;
  }
}

}  // namespace zilvane::test
