#include "config/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "backend/identity.hpp"
#include "support/stand_in_backend.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

using test::StandInBackend;

class SetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StandInBackend::trust_test_ca(); }

  void SetUp() override {
    // A test that sets no reply of its own gets this one, and expected_config() relies on its node
    // id. The failure test needs other replies and therefore creates a backend for each case.
    backend.reply("/api/nodes/register", {201, R"({"node_id":"node-42","status":"new"})"});
  }

  // Runs the setup with `input` as standard input; returns the error text
  // ("" on success) and keeps the output in `out`.
  std::string run(SetupOptions options, const std::string& input) {
    options.api_base_url = backend.url();
    std::istringstream in(input);
    // The output is emptied first, so a test that runs the setup several times sees only the last
    // transcript. The status is turned into text with full(), and an empty string means success.
    out.str("");
    Status s = run_setup(options, Console{in, out});
    return s ? std::string() : s.error().full();
  }

  // The output with the stand-in's address replaced by "{origin}".
  std::string transcript() const {
    std::string t = out.str();
    const std::string url = backend.url();
    // The search starts from the beginning after each replacement. It ends because the replacement
    // text does not contain the address, so each round leaves one occurrence fewer. The port
    // differs between runs, which is why the golden files cannot hold the address itself.
    for (auto p = t.find(url); p != std::string::npos; p = t.find(url)) t.replace(p, url.size(), "{origin}");
    return t;
  }

  Config expected_config(const std::string& key, const std::string& name, double lat, double lon,
                         std::int32_t gain, const std::string& mode) const {
    // The record starts from the daemon's defaults and changes only what the setup is meant to
    // set. Comparing whole records therefore also catches a value the setup altered without being
    // asked to.
    Config c = default_daemon_config();
    c.api.url = backend.url();
    c.api.key = key;
    c.node.id = "node-42";
    c.node.hardware_type = "tier1_rtlsdr";
    c.node.label = name;
    c.node.location = {lat, lon, 0.0};
    c.sdr.gain = gain;
    // The scanning part is optional and has to be filled before its mode can be set through the
    // arrow operator.
    c.scanning = default_scanning_config();
    c.scanning->mode = mode;
    return c;
  }

  StandInBackend backend;
  test::TempDir dir;
  std::ostringstream out;
};

TEST_F(SetupTest, UnattendedRunAsksNothingAndWritesTheConfiguration) {
  const auto path = dir / "config.toml";
  SetupOptions o;
  o.config_path = path;
  o.api_key = "key-abcdefgh";
  o.node_name = "Roof";
  o.lat = 1.5;
  o.lon = -2.25;
  ASSERT_EQ(run(o, ""), "");

  const std::string p = path.string();
  // The expected text is put together from two golden files with the path line between them, since
  // the temporary folder's name differs in each run.
  EXPECT_EQ(transcript(), test::read_file(test::data_path("setup/unattended.txt")) + "  Config written to: " + p +
                              " \xE2\x9C\x93\n" + test::read_file(test::data_path("setup/closing.txt")));
  auto reg = backend.requests_to("/api/nodes/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].header("Authorization"), "Bearer key-abcdefgh");
  // The body is compared as text, so the order of the members and the way numbers are written
  // count too: the altitude, which is never asked for, goes out as 0.0 and not as 0.
  EXPECT_EQ(reg[0].body, R"({"hardware_type":"tier1_rtlsdr","label":"Roof","latitude":1.5,"longitude":-2.25,)"
                         R"("altitude_m":0.0,"machine_fingerprint":")" + machine_fingerprint() + R"("})");

  auto saved = load_config(path);
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(*saved, expected_config("key-abcdefgh", "Roof", 1.5, -2.25, 0, "both"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the API key, so only its owner may read or write it. The mask drops the
  // file-type bits that stat also returns.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupTest, InteractiveRunThroughAPipeMatchesTheTranscript) {
  const auto path = dir / "config.toml";
  // The old file carries another address and an NTRIP section. The loaded record is later compared
  // with one built from the defaults, so a confirmed overwrite has to replace the file and must
  // not merge the two.
  test::write_file(path, "[api]\nurl = \"https://elsewhere.example\"\n[ntrip]\ncaster_url = \"x\"\n");
  SetupOptions o;
  o.config_path = path;
  // Overwrite, key, name (default), latitude (unparsable), longitude, gain
  // mode, gain (unparsable), scan mode.
  ASSERT_EQ(run(o, "Yes\n  the-key \n\n51.5N\n13.4\n 2 \nabc\n2\n"), "");

  // How the answers come out: the blanks around the key are trimmed, the empty name gives
  // my-zilvane-node, "51.5N" gives latitude 0, " 2 " chooses a manual gain, "abc" gives gain 40,
  // and the final 2 gives the sweep mode. An unreadable number takes the default and is not asked
  // again.
  std::string golden = test::read_file(test::data_path("setup/interactive.txt"));
  for (auto p = golden.find("{path}"); p != std::string::npos; p = golden.find("{path}"))
    golden.replace(p, 6, path.string());
  EXPECT_EQ(transcript(), golden + test::read_file(test::data_path("setup/closing.txt")));

  auto saved = load_config(path);
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(*saved, expected_config("the-key", "my-zilvane-node", 0.0, 13.4, 40, "sweep"));
}

TEST_F(SetupTest, GainAndScanAnswers) {
  struct Case {
    const char* answers;  // after key, name, latitude, longitude
    std::int32_t gain;
    const char* mode;
  };
  // Gain mode 2 leads to one more question, for the gain itself; other answers skip it. So "2, 99,
  // 1" is gain 99 and mode config, while "02, 13" is not mode 2: the gain stays 0, and 13 is taken
  // as the scan answer and falls back to both. A gain of 99999999999 does not fit 32 bits and
  // becomes 40. Input that has ended gives the defaults.
  const std::vector<Case> cases = {
      {"2\n99\n1\n", 99, "config"},     {"2\n75\n3\n", 75, "both"},   {"2\n-5\n\n", -5, "both"},
      {"2\n\n4\n", 40, "both"},         {"2\n+7\nboth\n", 7, "both"}, {"02\n13\n", 0, "both"},
      {"1\n 2 \n", 0, "sweep"},         {"manual\n1\n", 0, "config"}, {"2\n99999999999\n2\n", 40, "sweep"},
      {"", 0, "both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    const auto path = dir / "config.toml";
    // The file of the previous case must go, or the setup would first ask about overwriting it and
    // take the "k" meant as the key for that answer.
    std::filesystem::remove(path);
    SetupOptions o;
    o.config_path = path;
    ASSERT_EQ(run(o, std::string("k\nn\n1\n2\n") + c.answers), "");
    auto saved = load_config(path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->sdr.gain, c.gain);
    EXPECT_EQ(saved->scanning->mode, c.mode);
  }
}

TEST_F(SetupTest, ApiKeyAloneStillAsksNameAndLocation) {
  SetupOptions o;
  o.config_path = dir / "config.toml";
  o.api_key = "abc";
  ASSERT_EQ(run(o, "Base\n-33.9\n151.2\n"), "");
  const std::string t = out.str();
  EXPECT_NE(t.find("  API key: ****abc\n"), std::string::npos);
  EXPECT_NE(t.find("  Node name [my-zilvane-node]: "), std::string::npos);
  // Input from a string is not echoed, so the line break after the typed latitude is missing from
  // the output and the two prompts stand on one line.
  EXPECT_NE(t.find("  Step 3/4: Node Location\n  Latitude [0]:   Longitude [0]: "), std::string::npos);
  // With the key given as an option the gain and scan questions are left out, although name and
  // location are still asked. The record then has gain 0 and mode both.
  EXPECT_EQ(t.find("Gain mode"), std::string::npos);
  EXPECT_EQ(t.find("Scan mode"), std::string::npos);
  auto saved = load_config(o.config_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, expected_config("abc", "Base", -33.9, 151.2, 0, "both"));
}

TEST_F(SetupTest, LatitudeGivenSkipsTheLocationHeading) {
  SetupOptions o;
  o.config_path = dir / "config.toml";
  o.lat = 48.0;
  // The answers are the key, the name and the longitude. Here the key is not an option, so gain
  // and scan are asked as well; they meet the end of the input and take their defaults.
  ASSERT_EQ(run(o, "k\nn\n7\n"), "");
  const std::string t = out.str();
  EXPECT_NE(t.find("  Latitude: 48\n  Longitude [0]: "), std::string::npos) << t;
  EXPECT_EQ(t.find("Step 3/4"), std::string::npos);
}

TEST_F(SetupTest, FailuresEndTheSetupAndLeaveTheFileAlone) {
  const std::string old_content = "[api]\nkey = \"old\"\n";
  struct Case {
    const char* name;
    bool existing;
    std::string input;
    StandInBackend::Reply reply;
    std::string error;
    bool registers;
  };
  const std::vector<Case> cases = {
      {"declined by empty answer", true, "\n", {}, "Config file exists \xE2\x80\x94 user declined overwrite", false},
      {"declined at end of input", true, "", {}, "Config file exists \xE2\x80\x94 user declined overwrite", false},
      {"declined by other answer", true, "nope\nkey\n", {}, "Config file exists \xE2\x80\x94 user declined overwrite",
       false},
      {"end of input at key", false, "", {}, "API key cannot be empty", false},
      {"blank key", false, "   \t\n", {}, "API key cannot be empty", false},
      {"key not UTF-8", false, "k\xff\n", {}, "stream did not contain valid UTF-8", false},
      {"refused key", true, "y\nbad-key\nn\n1\n2\n", {401, "invalid key", "text/plain"},
       "Node registration failed: HTTP 401: Node registration failed: invalid key. Check your API key and try again.",
       true},
      {"undecodable reply", false, "k\nn\n1\n2\n", {200, "{}"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend per case starts with an empty request list, so the count below is exactly what
    // this one setup sent.
    StandInBackend b;
    b.reply("/api/nodes/register", c.reply);
    const auto path = dir / "config.toml";
    std::filesystem::remove(path);
    if (c.existing) test::write_file(path, old_content);
    SetupOptions o;
    o.config_path = path;
    o.api_base_url = b.url();
    std::istringstream in(c.input);
    std::ostringstream o_out;
    Status s = run_setup(o, Console{in, o_out});
    ASSERT_FALSE(s);
    // An empty expected text means that only the beginning of the message is checked; what follows
    // it describes why the reply could not be decoded.
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().full(), c.error);
    } else {
      EXPECT_EQ(s.error().full().rfind("Node registration failed: ", 0), 0u) << s.error().full();
    }
    // Only the rows that get past the key question reach the backend. A declined overwrite or an
    // unusable key ends the setup before a node is registered.
    EXPECT_EQ(b.requests().size(), c.registers ? 1u : 0u);
    if (c.existing) {
      EXPECT_EQ(test::read_file(path), old_content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    if (c.error.find("declined") != std::string::npos) {
      EXPECT_NE(o_out.str().find("  Overwrite? [y/N]: "), std::string::npos);
      EXPECT_NE(o_out.str().find("  Setup cancelled.\n"), std::string::npos);
    }
  }
}

TEST_F(SetupTest, FolderAtTheConfigPathIsAskedAboutThenFailsToWrite) {
  const auto path = dir / "cfg";
  std::filesystem::create_directory(path);
  SetupOptions o;
  o.config_path = path;
  o.api_key = "k";
  o.node_name = "n";
  o.lat = 0;
  o.lon = 0;
  const std::string err = run(o, "y\n");
  EXPECT_FALSE(err.empty());
  EXPECT_NE(out.str().find("  Config file already exists: " + path.string()), std::string::npos);
  EXPECT_NE(out.str().find("  Step 5/5: Writing Configuration\n"), std::string::npos);
  EXPECT_EQ(out.str().find("Config written"), std::string::npos);
  // The registration comes before the file is written, so the backend has recorded the node even
  // though this setup fails at its last step.
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// On a terminal the typed key must not appear on screen.
TEST_F(SetupTest, KeyTypedOnATerminalIsNotEchoed) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The flags are read from the terminal itself each time, so both the typing thread and the test
  // see what the setup has changed.
  const auto echo_on = [&] {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echo_on());
  const auto wait_for_echo = [&](bool on) {
    // It polls for about two seconds and then gives up, returning whether the wanted state was
    // reached.
    for (int i = 0; i < 2000 && echo_on() != on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return echo_on() == on;
  };

  std::jthread typist([&] {
    // Types even when echo never goes off, so a fault fails instead of hanging.
    wait_for_echo(false);
    const std::string key = "typed-secret-9\n";
    (void)!::write(master, key.data(), key.size());
    // The remaining answers, gain mode 1 and scan mode 3, are typed only after echo has been
    // switched back on, so they belong to the questions after the key.
    wait_for_echo(true);
    const std::string rest = "1\n3\n";
    (void)!::write(master, rest.data(), rest.size());
  });

  // The stream buffer takes over the slave descriptor and closes it when it is destroyed. That is
  // why only the master is closed by hand at the end.
  __gnu_cxx::stdio_filebuf<char> buf(slave, std::ios::in);
  std::istream in(&buf);
  SetupOptions o;
  o.config_path = dir / "config.toml";
  o.node_name = "n";
  o.lat = 1;
  o.lon = 2;
  o.api_base_url = backend.url();
  Status s = run_setup(o, Console{in, out, slave});
  // Both writes must be finished before the screen is read below. The thread also uses the lambdas
  // and descriptors of this function by reference.
  typist.join();
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_TRUE(echo_on());
  EXPECT_NE(out.str().find("  Paste API key: \n  Verifying API key..."), std::string::npos) << out.str();
  EXPECT_EQ(backend.requests().at(0).header("Authorization"), "Bearer typed-secret-9");

  // Everything the terminal showed back.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string screen;
  char chunk[256];
  // The master is non-blocking by now, so the read fails once everything shown has been taken and
  // the loop ends. A blocking read would wait forever, because the slave is still open.
  for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) screen.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(screen.find("typed-secret"), std::string::npos) << screen;
  ::close(master);
}

TEST(SetupPrompts, AnswersAndDefaults) {
  struct Case {
    const char* input;
    bool def;
    bool expected;
  };
  // Only an empty answer takes the default. Otherwise y and yes, in either case and with blanks or
  // a carriage return around them, mean yes, and the rest means no: "ok" gives false even where
  // the default is true.
  for (const Case& c : std::vector<Case>{{"", false, false}, {"", true, true}, {"y", false, true},
                                         {"Yes", false, true}, {"yeah", false, true}, {" YES \r", false, true},
                                         {"n", true, false}, {"no", true, false}, {"ok", true, false}}) {
    SCOPED_TRACE(c.input);
    std::istringstream in(std::string(c.input) + "\n");
    std::ostringstream o;
    Console con{in, o};
    auto r = prompt_confirm(con, "  Sure?", c.def);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(o.str(), c.def ? "  Sure? [Y/n]: " : "  Sure? [y/N]: ");
  }

  struct NumCase {
    const char* input;
    double expected;
  };
  // The whole trimmed answer has to be a decimal number, otherwise the default 7.5 is used:
  // "51.5N", "0x10" and "1,5" all give 7.5. The sixth input has a no-break space before the 3 and
  // an em space after it. Its literal is split because the digit would otherwise be read as part
  // of the hex escape.
  for (const NumCase& c : std::vector<NumCase>{{"51.5N", 7.5}, {"", 7.5}, {"-2.5", -2.5}, {"+4", 4.0},
                                               {"1e3", 1000.0}, {"\xC2\xA0" "3\xE2\x80\x83", 3.0}, {"0x10", 7.5},
                                               {"1,5", 7.5}}) {
    SCOPED_TRACE(c.input);
    std::istringstream in(std::string(c.input) + "\n");
    std::ostringstream o;
    Console con{in, o};
    auto r = prompt_f64(con, "  Latitude", 7.5);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(o.str(), "  Latitude [7.5]: ");
  }
}

}  // namespace
}  // namespace zilvane
