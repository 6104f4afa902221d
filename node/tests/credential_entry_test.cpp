// Credential-store entries against a real Secret Service (a private
// gnome-keyring; see keyring_session.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "credential_entry.hpp"
#include "stop_scope.hpp"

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

// The process that answers for the Secret Service on the test's bus.
pid_t keyring_pid() {
  FILE* p = ::popen("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                    "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null",
                    "r");
  if (p == nullptr) return 0;
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  unsigned pid = 0;
  return std::sscanf(std::string(buf, n).c_str(), "(uint32 %u,)", &pid) == 1 ? static_cast<pid_t>(pid) : 0;
}

TEST(CredentialEntry, AKeyringThatStopsAnsweringHoldsEachCallForItsLimitAtMost) {
  using Clock = std::chrono::steady_clock;
  auto entry = credential_entry("api-key");
  ASSERT_TRUE(entry->set("kept").ok());  // the store is reached and the session open
  const pid_t keyring = keyring_pid();
  ASSERT_GT(keyring, 0);
  ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{keyring};

  struct Outcome {
    std::string error;
    double seconds = 0;
  };
  auto timed = [&](auto&& call) {
    const auto start = Clock::now();
    Outcome out;
    auto r = call();
    out.error = r.ok() ? "" : r.error().message();
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
  };
  // Sign-outs' deletions, ten at once; the first its command stops.
  std::vector<Outcome> outcomes(10);
  std::vector<std::thread> calls;
  std::stop_source stop;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    calls.emplace_back([&, i] {
      StopScope scope(i == 0 ? stop.get_token() : std::stop_token());
      outcomes[i] = timed([&] { return entry->remove(); });
    });
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop.request_stop();
  // Once one call has waited a while, the next fails at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const Outcome later = timed([&] { return entry->get(); });
  for (auto& t : calls) t.join();

  EXPECT_LT(later.seconds, 1.0);
  EXPECT_EQ(later.error.rfind("Couldn't access platform secure storage: the keyring has not answered for ", 0), 0U)
      << later.error;
  // How many of the other nine wait depends on when their threads get to
  // run: seven find the places the stopped call leaves over, and one that
  // comes after the stopped call has left takes its place too; one that
  // comes after 2 s is told the keyring is stuck. Never do more than 8
  // wait, so at least one of the nine is turned away.
  int stopped = 0, waited = 0, turned_away = 0;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.error);
    if (o.error == "Couldn't access platform secure storage: the call was stopped") {
      ++stopped;
      EXPECT_LT(o.seconds, 3.0);
    } else if (o.error == "Couldn't access platform secure storage: the keyring did not answer within 10 s") {
      ++waited;
      EXPECT_GT(o.seconds, 9.0);
      EXPECT_LT(o.seconds, 15.0);
    } else {
      ++turned_away;
      if (o.error.rfind("Couldn't access platform secure storage: the keyring has not answered for ", 0) != 0) {
        EXPECT_EQ(o.error, "Couldn't access platform secure storage: 8 calls wait for the keyring already");
      }
      EXPECT_LT(o.seconds, 1.5);
    }
  }
  EXPECT_EQ(stopped, 1);
  EXPECT_LE(waited, 8);
  EXPECT_GE(turned_away, 1);
  EXPECT_EQ(stopped + waited + turned_away, 10);

  // Answering again, the store is used again.
  ASSERT_EQ(::kill(keyring, SIGCONT), 0);
  const auto until = Clock::now() + std::chrono::seconds(10);
  Result<std::optional<std::string>> value = entry->get();
  while (!value.ok() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    value = entry->get();
  }
  ASSERT_TRUE(value.ok()) << value.error().message();
  ASSERT_TRUE(entry->set("again").ok());
  EXPECT_EQ(entry->get()->value_or(""), "again");
  ASSERT_TRUE(entry->remove().ok());
}

}  // namespace
}  // namespace zilvane::node
