// Keys that an owner (or the desktop application) puts into config.toml and
// the daemon does not read, and how a test finds a key in a written file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace zilvane::test {

// What a document holds at a key path ("/"-separated keys, array entries by
// number), printed by toml++ so that two forms of the same value compare
// equal; empty when nothing is there.
std::string toml_at(const toml::table& doc, std::string_view path);
// A value's TOML text, printed the same way.
std::string toml_value(const std::string& text);

struct OwnerKey {
  const char* name;
  const char* after;  // the line it is written after: a table header, "" for the top of the file
  const char* lines;  // appended at the end of the file when `after` is null
  const char* path;   // where it stands, as toml_at takes it
  const char* value;  // its value as TOML
};

// An unknown top-level key, table and array of tables, unknown keys in
// known tables, with values of every kind.
const std::vector<OwnerKey>& owner_keys();

// Adds the owner's keys to a config.toml that save_config wrote.
void add_owner_keys(const std::filesystem::path& config_path);

// Each owner key holds its value in the file (one failure per key that does
// not).
void expect_owner_keys(const std::filesystem::path& config_path);

}  // namespace zilvane::test
