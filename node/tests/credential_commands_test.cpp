// The settings commands against a real Secret Service (a private
// gnome-keyring; see keyring_session.sh), and against a session without
// one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "command_runner.hpp"
#include "credential_entry.hpp"
#include "support/test_env.hpp"

namespace zilvane::node {

bool operator==(const Outcome& a, const Outcome& b) { return a.ok == b.ok && a.value == b.value; }
void PrintTo(const Outcome& o, std::ostream* os) { *os << (o.ok ? "ok " : "error ") << o.value; }

namespace {

class CredentialCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a store without this application's entries.
    for (const char* name : {"api-key", "email", "auto-update", "network-support", "rtk-caster-url", "rtk-port",
                             "rtk-mountpoint", "rtk-username", "rtk-password", "rtk-enabled"}) {
      ASSERT_TRUE(credential_entry(name)->remove().ok());
    }
  }

  static void store(const std::string& name, const std::string& text) {
    ASSERT_TRUE(credential_entry(name)->set(text).ok());
  }
  static std::optional<std::string> stored(const std::string& name) { return *credential_entry(name)->get(); }

  CommandRunner run;
};

const Outcome kNull{true, "null"};

TEST_F(CredentialCommandsTest, AFreshStore) {
  EXPECT_EQ(run("get_api_key"), kNull);
  EXPECT_EQ(run("get_stored_email"), kNull);
  for (const char* getter : {"get_auto_update", "get_network_support", "get_rtk_enabled"}) {
    EXPECT_EQ(run(getter), (Outcome{true, "false"})) << getter;
  }
  EXPECT_EQ(run("get_rtk_config"),
            (Outcome{true, R"({"caster_url":"","port":2101,"mountpoint":"","username":"","password":""})"}));
  EXPECT_EQ(run("clear_api_key"), kNull);
}

TEST_F(CredentialCommandsTest, KeyAndEmailUntilSignOut) {
  EXPECT_EQ(run("store_api_key", R"({"key":"zv_live_1","email":"owner@example.org"})"), kNull);
  EXPECT_EQ(stored("api-key"), "zv_live_1");
  EXPECT_EQ(stored("email"), "owner@example.org");
  EXPECT_EQ(run("get_api_key"), (Outcome{true, R"("zv_live_1")"}));
  EXPECT_EQ(run("get_stored_email"), (Outcome{true, R"("owner@example.org")"}));

  // A bad argument writes nothing, not even the key that came with it.
  const Outcome refused = run("store_api_key", R"({"key":"other","email":null})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.rfind("invalid args `email` for command `store_api_key`", 0), 0u) << refused.value;
  EXPECT_EQ(stored("api-key"), "zv_live_1");

  // An empty key is a stored key, not a missing one.
  EXPECT_EQ(run("store_api_key", R"({"key":"","email":"e"})"), kNull);
  EXPECT_EQ(run("get_api_key"), (Outcome{true, R"("")"}));

  EXPECT_EQ(run("clear_api_key"), kNull);
  EXPECT_EQ(stored("api-key"), std::nullopt);
  EXPECT_EQ(stored("email"), std::nullopt);
  EXPECT_EQ(run("get_api_key"), kNull);
  EXPECT_EQ(run("clear_api_key"), kNull);
}

TEST_F(CredentialCommandsTest, SwitchesAreOnOnlyForExactlyTrue) {
  const struct {
    const char* setter;
    const char* getter;
    const char* entry;
  } switches[] = {
      {"set_auto_update", "get_auto_update", "auto-update"},
      {"set_network_support", "get_network_support", "network-support"},
      {"set_rtk_enabled", "get_rtk_enabled", "rtk-enabled"},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.entry);
    // Another program's entry of the same name (under a schema of its own)
    // neither shows nor shadows the switch.
    const std::string stranger = std::string("printf true | secret-tool store --label=stranger xdg:schema "
                                             "org.example.Other service zilvane-node user ") + s.entry;
    ASSERT_EQ(std::system(stranger.c_str()), 0);
    EXPECT_EQ(run(s.getter), (Outcome{true, "false"}));
    EXPECT_EQ(run(s.setter, R"({"enabled":false})"), kNull);
    EXPECT_EQ(run(s.getter), (Outcome{true, "false"}));

    EXPECT_EQ(run(s.setter, R"({"enabled":true})"), kNull);
    EXPECT_EQ(stored(s.entry), "true");
    EXPECT_EQ(run(s.getter), (Outcome{true, "true"}));
    // Off is the stored text "false", not a missing entry.
    EXPECT_EQ(run(s.setter, R"({"enabled":false})"), kNull);
    EXPECT_EQ(stored(s.entry), "false");
    EXPECT_EQ(run(s.getter), (Outcome{true, "false"}));
    // Only a JSON boolean switches.
    EXPECT_FALSE(run(s.setter, R"({"enabled":"true"})").ok);
    EXPECT_EQ(stored(s.entry), "false");

    for (const char* text : {"TRUE", "True", "1", "true ", " true", "yes", ""}) {
      store(s.entry, text);
      EXPECT_EQ(run(s.getter), (Outcome{true, "false"})) << '"' << text << '"';
    }
    store(s.entry, "true");
    EXPECT_EQ(run(s.getter), (Outcome{true, "true"}));
  }
}

TEST_F(CredentialCommandsTest, RtkSettingsAndThePortText) {
  EXPECT_EQ(run("set_rtk_config",
                R"({"config":{"caster_url":"rtk2go.example","port":0,"mountpoint":"M1","username":"","password":""}})"),
            kNull);
  EXPECT_EQ(stored("rtk-port"), "0");
  // Empty texts are stored values, not deletions.
  EXPECT_EQ(stored("rtk-username"), "");
  EXPECT_EQ(stored("rtk-password"), "");
  EXPECT_EQ(
      run("get_rtk_config"),
      (Outcome{true, R"({"caster_url":"rtk2go.example","port":0,"mountpoint":"M1","username":"","password":""})"}));

  EXPECT_EQ(run("set_rtk_config", R"({"config":["c",65535,"m","u","p\"w"]})"), kNull);
  EXPECT_EQ(stored("rtk-port"), "65535");
  EXPECT_EQ(run("get_rtk_config"),
            (Outcome{true, R"({"caster_url":"c","port":65535,"mountpoint":"m","username":"u","password":"p\"w"})"}));

  const struct {
    const char* text;
    int port;
  } ports[] = {
      {"8080", 8080},  {"+8080", 8080}, {"02101", 2101}, {"0", 0},      {"65535", 65535},
      {"65536", 2101}, {"-1", 2101},    {"+", 2101},     {"", 2101},    {" 2101", 2101},
      {"2101 ", 2101}, {"++1", 2101},   {"0x10", 2101},  {"80a", 2101},
  };
  for (const auto& p : ports) {
    store("rtk-port", p.text);
    EXPECT_EQ(run("get_rtk_config").value, R"({"caster_url":"c","port":)" + std::to_string(p.port) +
                                               R"(,"mountpoint":"m","username":"u","password":"p\"w"})")
        << '"' << p.text << '"';
  }
}

// What another program of the user's session left under our names.
TEST_F(CredentialCommandsTest, AStoredValueThatIsNotText) {
  // Stored as this application's entries (its schema's name among the
  // attributes), since only those are read.
  const std::string ours = "secret-tool store --label=x xdg:schema org.zilvane.Node.Credential service zilvane-node";
  ASSERT_EQ(std::system(("printf 'k\\377\\376' | " + ours + " user api-key").c_str()), 0);
  ASSERT_EQ(std::system(("printf '\\377' | " + ours + " user rtk-mountpoint").c_str()), 0);
  EXPECT_EQ(run("get_api_key"), (Outcome{false, "Data is not UTF-8 encoded"}));
  // A setting that cannot be read fails the RTK settings: an empty form
  // from it would be saved, or sent to the daemon, as the owner's.
  EXPECT_EQ(run("get_rtk_config"), (Outcome{false, "Data is not UTF-8 encoded"}));
  // Signing out clears it.
  EXPECT_EQ(run("clear_api_key"), kNull);
  EXPECT_EQ(run("get_api_key"), kNull);
}

// The console runner in a session where no Secret Service answers; the
// error goes to standard error, the reply to standard output.
Outcome run_without_store(const std::string& session, const std::string& name, const std::string& args) {
  zilvane::test::TempDir dir;
  const std::string out = (dir / "out").string(), err = (dir / "err").string();
  // Only the runner's own output is kept; the bus daemon's goes nowhere.
  const std::string cmd = session + " sh -c 'exec \"$0\" \"$1\" \"$2\" >\"$3\" 2>\"$4\"' " + ZILVANE_NODE_CMD_BIN +
                          " " + name + " '" + args + "' " + out + " " + err + " 2>/dev/null";
  const int status = std::system(cmd.c_str());
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string text = zilvane::test::read_file(ok ? out : err);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return Outcome{ok, text};
}

TEST_F(CredentialCommandsTest, AStoreThatCannotBeReached) {
  zilvane::test::TempDir dir;
  // A session bus of its own that knows no Secret Service.
  zilvane::test::write_file(dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" + dir.path().string() + R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  const struct {
    std::string session;
    std::string reason;
  } sessions[] = {
      {"dbus-run-session --config-file=" + (dir / "bus.conf").string() + " --",
       "The name org.freedesktop.secrets was not provided by any .service files"},
      {"env DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(), "Could not connect: "},
  };
  const std::string unreachable = "Couldn't access platform secure storage: ";
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.session);
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"get_api_key", "{}"},
             {"store_api_key", R"({"key":"k","email":"e"})"},
             // Signing out must not look done while the key may still be stored.
             {"clear_api_key", "{}"},
             {"get_network_support", "{}"},
             {"set_rtk_enabled", R"({"enabled":true})"},
             {"set_rtk_config", R"({"config":["c",1,"m","u","p"]})"},
             // Not read is not empty.
             {"get_rtk_config", "{}"}}) {
      const Outcome out = run_without_store(s.session, name, args);
      EXPECT_FALSE(out.ok) << name;
      EXPECT_EQ(out.value.rfind(unreachable + s.reason, 0), 0u) << name << ": " << out.value;
    }
  }
}

}  // namespace
}  // namespace zilvane::node
