// Credential-store entries while the keyring is locked: the Secret Service
// asks the owner for the keyring's password, and the owner takes longer to
// type it than the keyring takes to answer. The prompter is gcr's mock,
// which answers with the password after a set delay; the private keyring
// (keyring_session.sh) is replaced by one that prompts through it, started
// on the same file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "credential_entry.hpp"

namespace zilvane::node {
namespace {

using Clock = std::chrono::steady_clock;

// gcr's mock prompter, which ships in its base library without a header.
struct MockPrompter {
  const char* (*start)() = nullptr;
  void (*set_delay_msec)(unsigned) = nullptr;
  void (*expect_password_ok)(const char*, const char*, ...) = nullptr;
  void (*expect_password_cancel)() = nullptr;
  int (*is_expecting)() = nullptr;
  bool load() {
    void* lib = ::dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) return false;
    start = reinterpret_cast<const char* (*)()>(::dlsym(lib, "gcr_mock_prompter_start"));
    set_delay_msec = reinterpret_cast<void (*)(unsigned)>(::dlsym(lib, "gcr_mock_prompter_set_delay_msec"));
    expect_password_ok =
        reinterpret_cast<void (*)(const char*, const char*, ...)>(::dlsym(lib, "gcr_mock_prompter_expect_password_ok"));
    expect_password_cancel = reinterpret_cast<void (*)()>(::dlsym(lib, "gcr_mock_prompter_expect_password_cancel"));
    is_expecting = reinterpret_cast<int (*)()>(::dlsym(lib, "gcr_mock_prompter_is_expecting"));
    return start != nullptr && expect_password_cancel != nullptr && is_expecting != nullptr && set_delay_msec != nullptr && expect_password_ok != nullptr;
  }
};

std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// "(uint32 PID,)" of the process that answers for the Secret Service;
// empty while none does. Asking does not have the bus start one.
std::string keyring_pid() {
  return output_of(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null");
}

bool login_collection_locked() {
  return output_of("gdbus call --session --dest org.freedesktop.secrets "
                   "--object-path /org/freedesktop/secrets/collection/login "
                   "--method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked")
             .find("true") != std::string::npos;
}

void lock_login_collection() {
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                        ">/dev/null"),
            0);
  ASSERT_TRUE(login_collection_locked());
}

template <class Done>
bool wait_for(Done&& done) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

struct Outcome {
  std::string error;
  double seconds = 0;
};

template <class Call>
Outcome timed(Call&& call) {
  const auto start = Clock::now();
  auto r = call();
  return {r.ok() ? "" : r.error().message(), std::chrono::duration<double>(Clock::now() - start).count()};
}

class CredentialPrompt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(prompter.load()) << ::dlerror();
    prompter_name = prompter.start();
  }

  // The running keyring goes, and one that prompts through the mock takes
  // its place on the same file: its login collection loaded locked, as
  // after a login without a password, or unlocked with the password.
  static void restart_keyring(bool unlocked) {
    unsigned old_pid = 0;
    ASSERT_EQ(std::sscanf(keyring_pid().c_str(), "(uint32 %u,)", &old_pid), 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(old_pid), SIGTERM), 0);
    ASSERT_TRUE(wait_for([] { return keyring_pid().empty(); }));
    const std::string start = std::string(unlocked ? "printf pass | " : "") + "GNOME_KEYRING_TEST_PROMPTER='" +
                              prompter_name + "' gnome-keyring-daemon --daemonize " +
                              (unlocked ? "--unlock " : "") + "--components=secrets >/dev/null";
    ASSERT_EQ(std::system(start.c_str()), 0);
    ASSERT_TRUE(wait_for([] { return !keyring_pid().empty(); }));
    // The store's client keeps to the keyring it first reached (and to its
    // session there); the next call reaches the new one as a program
    // started now would.
    using Disconnect = void (*)();
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(RTLD_DEFAULT, "secret_service_disconnect"));
    ASSERT_NE(disconnect, nullptr);
    disconnect();
  }

  static inline MockPrompter prompter;
  static inline std::string prompter_name;
};

TEST_F(CredentialPrompt, ACallWaitsForTheOwnerAtTheUnlockPromptAndOthersGoOn) {
  // The owner types the password 15 s after the prompt shows: longer than a
  // keyring that answers is given.
  prompter.set_delay_msec(15000);
  ASSERT_NO_FATAL_FAILURE(restart_keyring(false));
  auto key = credential_entry("api-key");
  auto other = credential_entry("email");

  // What prompts: a write, and a lookup of an entry that is there. A deletion meanwhile
  // does not prompt and is not held up by the call at the prompt.
  const struct {
    const char* what;
    std::function<Status()> call;
  } prompting[] = {
      {"set", [&] { return key->set("written at the prompt"); }},
      {"get",
       [&]() -> Status {
         auto v = key->get();
         if (!v.ok()) return v.error();
         if (v->value_or("") != "written at the prompt") return Error("read " + v->value_or("nothing"));
         return {};
       }},
  };
  for (const auto& c : prompting) {
    SCOPED_TRACE(c.what);
    lock_login_collection();
    prompter.expect_password_ok("pass", nullptr);
    Outcome at_prompt;
    std::thread waiting([&] { at_prompt = timed(c.call); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Outcome meanwhile = timed([&] { return other->remove(); });
    waiting.join();
    EXPECT_EQ(meanwhile.error, "");
    EXPECT_LT(meanwhile.seconds, 1.5);
    EXPECT_EQ(at_prompt.error, "");
    EXPECT_GT(at_prompt.seconds, 14.0);  // it did wait for the owner
    EXPECT_LT(at_prompt.seconds, 30.0);
  }
  // The owner dismisses the prompt: the read fails, and the keyring is not
  // asked to prompt again within the same read.
  lock_login_collection();
  prompter.set_delay_msec(500);
  prompter.expect_password_cancel();
  const Outcome dismissed = timed([&] { return key->get(); });
  EXPECT_EQ(dismissed.error, "Platform secure storage failure: the keyring was not unlocked");
  EXPECT_FALSE(prompter.is_expecting());

  prompter.expect_password_ok("pass", nullptr);
  auto last = key->get();
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->value_or(""), "written at the prompt");
}

// After a login without a password the keyring loads its login collection
// locked from its file. A stored entry is still found there: the read opens
// the unlock prompt, says so, and answers once the owner has unlocked, or
// fails as dismissed.
TEST_F(CredentialPrompt, AReadOnACollectionLoadedLockedWaitsForTheOwner) {
  auto key = credential_entry("api-key");
  const struct {
    const char* owner;
    unsigned delay_ms;
    bool unlocks;
  } cases[] = {
      {"unlocks after 5 s", 5000, true},
      {"unlocks after 25 s", 25000, true},
      {"dismisses the prompt", 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    ASSERT_NO_FATAL_FAILURE(restart_keyring(true));
    Status stored = key->set("kept across the login");
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    ASSERT_NO_FATAL_FAILURE(restart_keyring(false));
    ASSERT_TRUE(login_collection_locked());

    prompter.set_delay_msec(c.delay_ms);
    if (c.unlocks) {
      prompter.expect_password_ok("pass", nullptr);
    } else {
      prompter.expect_password_cancel();
    }
    std::atomic<int> prompts = 0;
    std::optional<std::string> read;
    const Outcome outcome = timed([&]() -> Status {
      auto v = key->get([&] { ++prompts; });
      if (!v.ok()) return v.error();
      read = *v;
      return {};
    });
    EXPECT_EQ(prompts, 1);
    EXPECT_FALSE(prompter.is_expecting());
    if (c.unlocks) {
      EXPECT_EQ(outcome.error, "");
      EXPECT_EQ(read.value_or("(no entry)"), "kept across the login");
      EXPECT_GT(outcome.seconds, c.delay_ms / 1000.0 - 0.5);  // it did wait for the owner
      EXPECT_LT(outcome.seconds, c.delay_ms / 1000.0 + 15.0);
      EXPECT_FALSE(login_collection_locked());
    } else {
      EXPECT_EQ(outcome.error, "Platform secure storage failure: the keyring was not unlocked");
    }
  }
}

}  // namespace
}  // namespace zilvane::node
