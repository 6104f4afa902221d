// The daemon's reading of config.toml on arbitrary text: no crash, no
// sanitizer report, however deep the text nests, and every refusal says
// what went wrong; what it reads, it can write back. The nesting measured before parsing is checked against
// the tree the parser builds: text that passes never nests much deeper.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "config/config.hpp"
#include "config/config_json.hpp"
#include "toml_text.hpp"
#include "unicode_text.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The depth of the parsed tree, walked without recursion.
std::size_t depth_of(const toml::node& root) {
  std::vector<std::pair<const toml::node*, std::size_t>> todo{{&root, 0}};
  std::size_t deepest = 0;
  while (!todo.empty()) {
    const auto [n, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    if (const toml::table* t = n->as_table()) {
      for (auto&& [k, v] : *t) todo.emplace_back(&v, d + 1);
    } else if (const toml::array* a = n->as_array()) {
      for (const toml::node& v : *a) todo.emplace_back(&v, d + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // load_config refuses text that is not UTF-8 before it is parsed.
  if (!zilvane::text::is_valid_utf8(text)) return 0;
  const bool too_deep = zilvane::toml_text::nesting_fault(text).has_value();
  const auto config = zilvane::config_from_toml(text);
  check(config || !config.error().full().empty());
  check(!(config && too_deep));
  if (config) {
    (void)zilvane::validate_config(*config);
    // The daemon rewrites a file it has read (to store its node id) with the
    // file's other keys: that text must read back, or the rewrite would be
    // refused and the id lost. Small texts only: a rewrite may be longer
    // than the file it came from.
    if (size < 4096) {
      const auto other = zilvane::other_config_keys_of_toml(text);
      check(other.ok());
      const auto rewritten = zilvane::config_file_text(*config, *other);
      check(rewritten.ok());
      // And the rewrite of the rewrite is the same text.
      const auto again = zilvane::config_from_toml(*rewritten);
      check(again.ok());
      const auto second = zilvane::config_file_text(*again, *other);
      check(second.ok() && *second == *rewritten);
    }
  }

  if (!too_deep) {
    // Each level counted may hide one more: the table inside an array of
    // tables.
    try {
      check(depth_of(toml::parse(text)) <= 2 * zilvane::toml_text::kMaxNesting + 2);
    } catch (const toml::parse_error&) {
    }
  }
  return 0;
}
