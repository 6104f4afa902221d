// Credential-store entries against a real Secret Service (a private
// gnome-keyring; see keyring_session.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "credential_entry.hpp"

namespace zilvane::node {
namespace {

std::string stored_by_name(const std::string& user) {
  // What another client of the store finds under the service and name.
  const std::string cmd = "secret-tool lookup service zilvane-node user '" + user + "' 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "?";
  char buf[256];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(CredentialEntry, StoreReadAndDelete) {
  auto entry = credential_entry("api-key");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->name(), "api-key");

  // Missing: told apart from a failure.
  auto missing = entry->get();
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
  auto removed_nothing = entry->remove();
  ASSERT_TRUE(removed_nothing.ok());
  EXPECT_FALSE(*removed_nothing);
  EXPECT_EQ(read_credential_value("api-key"), "");

  ASSERT_TRUE(entry->set("zv_live_ключ").ok());
  EXPECT_EQ(entry->get()->value_or(""), "zv_live_ключ");
  EXPECT_EQ(stored_by_name("api-key"), "zv_live_ключ");

  // A second entry of the same name addresses the same secret; another
  // name does not.
  auto same = credential_entry("api-key");
  EXPECT_EQ(same->get()->value_or(""), "zv_live_ключ");
  ASSERT_TRUE(same->set("second").ok());
  EXPECT_EQ(entry->get()->value_or(""), "second");
  EXPECT_FALSE(credential_entry("email")->get()->has_value());
  EXPECT_EQ(read_credential_value("api-key"), "second");

  auto removed = entry->remove();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(same->get()->has_value());
  EXPECT_EQ(stored_by_name("api-key"), "");

  // A NUL cannot be stored whole: refused, and the stored value kept.
  ASSERT_TRUE(entry->set("kept").ok());
  auto cut = entry->set(std::string("a\0b", 3));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "Attribute api-key is invalid: the value contains a NUL character");
  EXPECT_EQ(entry->get()->value_or(""), "kept");

  // An empty text is a stored value, not a missing one.
  ASSERT_TRUE(entry->set("").ok());
  auto empty = entry->get();
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");
}

// Stores a value under this application's service and an entry name with
// another client of the store: under another schema's name, or none.
void store_as_stranger(const std::string& schema, const std::string& user, const std::string& value) {
  const std::string attrs = (schema.empty() ? "" : "xdg:schema " + schema + " ") + "service zilvane-node user " + user;
  const std::string cmd = "printf %s '" + value + "' | secret-tool store --label=stranger " + attrs;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(CredentialEntry, AStrangersEntryOfTheSameNameNeitherShowsNorStays) {
  // What another program stored under the same service and name is not
  // this application's entry: it is not read, and it cannot shadow what
  // this application writes, so a write always replaces what a read gives.
  const struct {
    const char* schema;
    const char* name;
  } strangers[] = {
      {"org.example.Other", "rtk-enabled"},
      {"", "auto-update"},  // secret-tool's own entries carry no schema
  };
  for (const auto& s : strangers) {
    SCOPED_TRACE(s.schema);
    store_as_stranger(s.schema, s.name, "false");
    auto entry = credential_entry(s.name);
    ASSERT_TRUE(entry.ok());
    EXPECT_FALSE(entry->get()->has_value());
    ASSERT_TRUE(entry->set("true").ok());
    EXPECT_EQ(entry->get()->value_or(""), "true");
    ASSERT_TRUE(entry->set("false").ok());
    ASSERT_TRUE(entry->set("true").ok());
    EXPECT_EQ(read_credential_value(s.name), "true");
    EXPECT_TRUE(*entry->remove());
    EXPECT_FALSE(entry->get()->has_value());
    EXPECT_FALSE(*entry->remove());
  }
}

TEST(CredentialEntry, CommandsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      const std::string name = "rtk-" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string value = name + "=" + std::to_string(i);
        auto e = credential_entry(name);
        if (e.ok() && e->set(value).ok() && e->get().ok() && e->get()->value_or("") == value) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 5) << t;
}

}  // namespace
}  // namespace zilvane::node
