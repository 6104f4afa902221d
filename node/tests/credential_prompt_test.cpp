// Credential-store entries while the keyring is locked: the Secret Service
// asks the owner for the keyring's password, and the owner takes longer to
// type it than the keyring takes to answer. The prompter is gcr's mock,
// which answers with the password after a set delay; the private keyring
// (keyring_session.sh) is replaced by one that prompts through it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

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

void lock_login_collection() {
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                        ">/dev/null"),
            0);
  ASSERT_NE(output_of("gdbus call --session --dest org.freedesktop.secrets "
                      "--object-path /org/freedesktop/secrets/collection/login "
                      "--method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked")
                .find("true"),
            std::string::npos);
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

TEST(CredentialPrompt, ACallWaitsForTheOwnerAtTheUnlockPromptAndOthersGoOn) {
  // The keyring is replaced before this process first talks to it: the
  // store's client keeps to the keyring it first reached.
  MockPrompter prompter;
  ASSERT_TRUE(prompter.load()) << ::dlerror();
  const std::string prompter_name = prompter.start();
  // The owner types the password 15 s after the prompt shows: longer than a
  // keyring that answers is given.
  prompter.set_delay_msec(15000);
  // The keyring that keyring_session.sh started goes, and one that prompts
  // through the mock takes its place, its login collection locked.
  unsigned old_pid = 0;
  ASSERT_EQ(std::sscanf(keyring_pid().c_str(), "(uint32 %u,)", &old_pid), 1);
  ASSERT_EQ(::kill(static_cast<pid_t>(old_pid), SIGTERM), 0);
  auto wait_for = [](auto&& done) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  ASSERT_TRUE(wait_for([] { return keyring_pid().empty(); }));
  const std::string start = "GNOME_KEYRING_TEST_PROMPTER='" + prompter_name +
                            "' gnome-keyring-daemon --daemonize --components=secrets >/dev/null";
  ASSERT_EQ(std::system(start.c_str()), 0);
  ASSERT_TRUE(wait_for([] { return !keyring_pid().empty(); }));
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

}  // namespace
}  // namespace zilvane::node
