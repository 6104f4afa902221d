// The real zilvane-daemon binary on a free port, against the stand-in backend.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.hpp"
#include "config/config_regional.hpp"
#include "backend/identity.hpp"
#include "support/daemon_process.hpp"
#include "support/local_http.hpp"
#include "support/owner_keys.hpp"
#include "support/stand_in_backend.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::StandInBackend;
using Reply = StandInBackend::Reply;

// Expected as the last " | " part of config_error in two tests. It must match the daemon's wording
// byte for byte, dash and quotes included.
const char* const kKeyMissing = "api.key is not configured — run 'zilvane-daemon --setup' to configure";

using test::eventually;

// Returns a null value when the status is not 200, and a discarded value when the body is not
// JSON, because the last argument of parse turns exceptions off. Neither is an object, so polling
// callers test is_object() before they index the result.
nlohmann::json get_status(const std::string& addr) {
  const auto r = test::http_get("http://" + addr + "/status");
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Listening sockets on `port` (IPv4 and IPv6) in this network namespace.
int listeners_on(std::uint16_t port) { return static_cast<int>(test::listen_queues(port).size()); }

// Each test gets its own directory, backend, port and configuration. The configuration lives in
// memory until write_config(), so a test changes its fields first, then writes, then calls
// start(). Replies are set on the backend before the start as well, since the daemon may ask as
// soon as it is up.
class DaemonBinaryTest : public ::testing::Test {
 protected:
  // The port has to be chosen before addr() is used for status_bind, since addr() reads the
  // member.
  void SetUp() override {
    port = test::free_loopback_port();
    config = default_daemon_config();
    config.api.url = backend.url();
    config.api.key = "k-1";
    config.node.label = "Roof";
    config.node.location = {52.5, 13.25, 34.0};
    config.daemon.status_bind = addr();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // The ASSERT makes this a void helper, and a failure leaves only the helper: the calling test is
  // marked as failed but its body goes on.
  void write_config() { ASSERT_TRUE(save_config(config, config_path)); }
  // Runs the daemon on the fixture's config file with extra_args after --config. NO_COLOR keeps
  // colour codes out of the log, which the tests search for plain text. A test that starts several
  // daemons gives each its own log name.
  std::unique_ptr<DaemonProcess> start(const std::string& log_name = "daemon.log",
                                       std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args{"--config", config_path.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return std::make_unique<DaemonProcess>(
        args,
        std::vector<std::string>{StandInBackend::ca_bundle_env(), "NO_COLOR=1"}, dir / log_name);
  }

  test::TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path config_path = dir / "config.toml";
  StandInBackend backend;
  std::uint16_t port = 0;
  Config config;
};

// Bypasses start(), since the point is a daemon with no configuration from the fixture: neither
// its port nor its backend address is passed on.
TEST_F(DaemonBinaryTest, WithoutAConfigFileItServesDefaultsAndShowsWhy) {
  // Without a file the daemon takes the built-in address.
  // Only a listener stands in the way: the connections the window suites
  // just closed linger on the port for a minute, and the daemon binds past them.
  if (listeners_on(8420) > 0) GTEST_SKIP() << "127.0.0.1:8420 is in use";
  // The parent directory is absent too, so the last check would also notice a daemon that creates
  // the path for itself.
  const auto missing = dir / "none" / "config.toml";
  DaemonProcess daemon({"--config", missing.string()}, {"NO_COLOR=1"}, dir / "daemon.log");
  nlohmann::json status;
  ASSERT_TRUE(eventually([&] {
    status = get_status("127.0.0.1:8420");
    return status.is_object() && status["sdr_name"] != "No device";  // start-up has reached the devices
  })) << daemon.output();

  // The expected text is put together from validate_config() itself, joined with "; ", so a new or
  // reworded validation message needs no change here.
  std::string validation;
  for (const auto& m : validate_config(default_daemon_config())) validation += (validation.empty() ? "" : "; ") + m;
  // Three parts joined with " | ": the load failure with the system's reason, the validation
  // messages for the defaults, and the missing key.
  EXPECT_EQ(status["config_error"],
            "Config load failed: Failed to read config at " + missing.string() +
                ": No such file or directory (os error 2) | Validation failed: " + validation + " | " + kKeyMissing);
  const std::string node_id = status["node_id"];
  // 48 characters are the 12 of "placeholder-" and 36 more after it.
  EXPECT_EQ(node_id.size(), 48u);
  // rfind with position 0 can only match at the very start, so a result of 0 means "begins with".
  EXPECT_EQ(node_id.rfind("placeholder-", 0), 0u);
  EXPECT_EQ(status["sdr_connected"], false);
  EXPECT_EQ(status["device_count"], 0);
  EXPECT_EQ(status["sdr_name"], "RTL-SDR");
  EXPECT_FALSE(status.contains("auth_error"));
  EXPECT_FALSE(std::filesystem::exists(missing));  // nothing is written without a registration
}

// The daemons here fall back to the built-in defaults, so they run one at a time: each is local to
// its loop pass and goes out of scope before the next one starts.
TEST_F(DaemonBinaryTest, ConfigFilesThatWouldCrashOrHangItAreRefusedAtOnce) {
  // Each of these once overflowed the parser's stack, blocked the start
  // for good or grew without bound; now the load fails at once with the
  // reason, and the daemon goes on with its defaults.
  const auto repeated = [](std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Turns fixed content into a maker function. The content is captured by value because the maker
  // runs later, in the loop, when the parameter is long gone.
  const auto text = [](std::string content) {
    return [content](const std::filesystem::path& p) { test::write_file(p, content); };
  };
  // The three text cases nest 40000 deep, far past the limit of 128, each through a different
  // piece of TOML syntax. Opening a FIFO for reading blocks while nobody writes, and /dev/zero has
  // no end. The symlink case also shows that the check looks at the target, not at the link: the
  // reason names a character device.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    // Looked for anywhere in the daemon's output, not compared with the whole line.
    const char* why;
  } cases[] = {
      {"dotted keys", text("a" + repeated(".a", 40000) + " = 1\n"), "tables and arrays nested deeper than 128 levels"},
      {"arrays", text("x = " + repeated("[", 40000) + repeated("]", 40000) + "\n"),
       "tables and arrays nested deeper than 128 levels"},
      {"inline tables", text("x = " + repeated("{a=", 40000) + "1" + repeated("}", 40000) + "\n"),
       "tables and arrays nested deeper than 128 levels"},
      {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (a FIFO)"},
      {"/dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file (a character device)"},
  };
  // Numbers the files from 1, as in config-1.toml and daemon-1.log. The paths must differ: mkfifo
  // and create_symlink both fail on a path that exists.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / ("config-" + std::to_string(++n) + ".toml");
    c.make(path);
    DaemonProcess daemon({"--config", path.string()}, {"NO_COLOR=1"}, dir / ("daemon-" + std::to_string(n) + ".log"));
    // The time limit is what turns a blocked or endless load into a failure. The loop then
    // continues, so one bad case does not hide the others, and the output is cut to 2000
    // characters to keep the report readable.
    if (!daemon.wait_for_output("Config load failed", 10s)) {
      ADD_FAILURE() << "no load error in time: " << daemon.output().substr(0, 2000);
      continue;
    }
    EXPECT_NE(daemon.output().find(c.why), std::string::npos) << daemon.output().substr(0, 2000);
  }
}

// The sample text for the key has to count as no key at all: the daemon serves its status under a
// placeholder, and neither registers nor sends heartbeats.
TEST_F(DaemonBinaryTest, AnUnconfiguredKeyContactsNobody) {
  config.api.key = "YOUR_API_KEY_HERE";
  // Short enough that a heartbeat sent by mistake would fall within the 1.5 s wait below.
  config.daemon.heartbeat_interval_secs = 1;
  write_config();
  auto daemon = start();
  nlohmann::json status;
  ASSERT_TRUE(eventually([&] {
    status = get_status(addr());
    // The id reads "pending" until start-up has settled on one, so any other value means the
    // decision has been made.
    return status.is_object() && status["node_id"] != "pending";
  })) << daemon->output();
  // This file loads, so there is no load failure part. The key is named twice, once by the
  // validation and once by the closing message.
  EXPECT_EQ(status["config_error"], std::string("Validation failed: api.key: not configured — run 'zilvane-daemon "
                                                "--setup' to configure | ") + kKeyMissing);
  EXPECT_EQ(status["node_id"].get<std::string>().rfind("placeholder-", 0), 0u);
  std::this_thread::sleep_for(1500ms);  // more than one heartbeat interval
  EXPECT_TRUE(backend.requests().empty());
  // The placeholder shows in the status only; the file keeps its empty id.
  EXPECT_EQ(load_config(config_path)->node.id, "");
}

// One pass through a first registration: the new id has to reach the status, config.toml,
// node-identity.json and the heartbeat path, while the rewrite of config.toml keeps the keys the
// daemon does not know.
TEST_F(DaemonBinaryTest, RegistersAnEmptyNodeIdAndStoresItEverywhere) {
  backend.reply("/api/nodes/register", {201, R"({"node_id":"n-1"})"});
  backend.reply("/api/nodes/n-1/heartbeat", {200, ""});
  // The region's plan keeps one of the file's sweep bands, at another place,
  // and drops the other: the keys of a band go with it.
  Config plan = config;
  // Applied to a copy, to learn what the daemon should arrive at. The file itself is written
  // without the region, which comes from --region on the command line.
  plan.region = "DE";
  apply_regional_plan(plan);
  const std::vector<BandRange> planned = plan.scanning->lte.sweep_bands;
  // Fatal, because planned[1] is read next.
  ASSERT_GE(planned.size(), 2u);
  // The file's band 0 equals the plan's band 1, so its note has to move from index 0 to index 1.
  // The second band is meant to match nothing in the plan, and its note has to vanish with it.
  config.scanning->lte.sweep_bands = {planned[1], {1000, 2000, 1}};
  // The third argument adds keys to the table at a dotted path. The values are TOML source, hence
  // the quotes inside the raw strings.
  ASSERT_TRUE(save_config(config, config_path,
                          {{"scanning.lte.sweep_bands.0", {{"note", R"("kept")"}}},
                           {"scanning.lte.sweep_bands.1", {{"note", R"("dropped")"}}}}));
  test::add_owner_keys(config_path);
  // Copies that a crashed writer left between writing and renaming hold the
  // key; the next start removes them.
  const pid_t dead = ::fork();
  // The child leaves with _exit, which skips the exit handlers and stream flushing it inherited
  // from the test process. Once waitpid has collected it, its number stands for a writer that no
  // longer runs.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // One leftover for each file the daemon writes. The name holds the target's name, the writer's
  // process number and a suffix, so a dead number marks the copy as abandoned.
  const std::vector<std::filesystem::path> leftovers{
      dir / (".config.toml." + std::to_string(dead) + ".0123456789abcdef.part"),
      dir / (".node-identity.json." + std::to_string(dead) + ".0123456789abcdef.part")};
  for (const auto& l : leftovers) test::write_file(l, "[api]\nkey = \"k-1\"\n");
  auto daemon = start("daemon.log", {"--region", "DE"});
  ASSERT_TRUE(eventually([&] {
    const auto s = get_status(addr());
    return s.is_object() && s["node_id"] == "n-1";
  })) << daemon->output();

  const auto reg = backend.requests_to("/api/nodes/register");
  ASSERT_EQ(reg.size(), 1u);
  // Compared as text, so the order of the members and the number format count as well. No node_id
  // is sent, since neither file held one.
  EXPECT_EQ(reg[0].body, R"({"hardware_type":"tier1_rtlsdr","label":"Roof","latitude":52.5,"longitude":13.25,)"
                         R"("altitude_m":34.0,"machine_fingerprint":")" +
                             machine_fingerprint() + R"("})");
  EXPECT_EQ(reg[0].header("Authorization"), "Bearer k-1");
  // The file is rewritten from memory: the region and its plan go with the id.
  const Config saved = *load_config(config_path);
  EXPECT_EQ(saved.node.id, "n-1");
  EXPECT_EQ(saved.region, "DE");
  ASSERT_TRUE(saved.scanning.has_value());
  EXPECT_EQ(saved.scanning->lte.sweep_bands, planned);
  // The keys the daemon does not read stay where they were.
  test::expect_owner_keys(config_path);
  const auto doc = toml::parse_file(config_path.string());
  for (std::size_t i = 0; i < planned.size(); ++i) {
    // With i == 1 the note is "kept"; at every other index an empty string is expected, meaning
    // that the band has no note.
    EXPECT_EQ(test::toml_at(doc, "scanning/lte/sweep_bands/" + std::to_string(i) + "/note"),
              i == 1 ? test::toml_value(R"("kept")") : "")
        << "band " << i;
  }
  const auto identity = nlohmann::json::parse(test::read_file(dir / "node-identity.json"));
  EXPECT_EQ(identity["node_id"], "n-1");
  for (const auto& l : leftovers) EXPECT_FALSE(std::filesystem::exists(l)) << l;

  // The heartbeat starts at once under the new id.
  ASSERT_TRUE(backend.wait_for_requests("/api/nodes/n-1/heartbeat", 1, 30s));
  EXPECT_EQ(backend.requests_to("/api/nodes/n-1/heartbeat")[0].body,
            R"({"device_count":0,"device_serials":[],"metadata":{"daemon_version":"0.3.3"}})");
  // A null reply does no harm here: indexing a non-const null value turns it into an object with a
  // null member, is_string() is false, and the polling goes on.
  EXPECT_TRUE(eventually([&] { return get_status(addr())["last_heartbeat"].is_string(); }));
}

// config.toml has no id but node-identity.json does. The stored id is offered for reclaim, the
// service answers 401, and the daemon goes on under that id and writes it into config.toml.
TEST_F(DaemonBinaryTest, RegistrationRefusedWithAStoredIdentityAdoptsIt) {
  save_identity(config_path, "n-stored");
  backend.reply("/api/nodes/register", {401, "who?"});
  backend.reply("/api/nodes/n-stored/heartbeat", {200, ""});
  write_config();
  test::add_owner_keys(config_path);
  auto daemon = start();
  ASSERT_TRUE(eventually([&] {
    const auto s = get_status(addr());
    return s.is_object() && s["node_id"] == "n-stored";
  })) << daemon->output();
  const auto reg = backend.requests_to("/api/nodes/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reg[0].body)["node_id"], "n-stored");
  EXPECT_EQ(load_config(config_path)->node.id, "n-stored");
  test::expect_owner_keys(config_path);
  // The log line must carry the service's own reason, here the status 401 and the body "who?",
  // next to the adopted id.
  EXPECT_TRUE(daemon->wait_for_output(
      "Registration unreachable — adopting persisted node identity; if this machine changed accounts, re-run "
      "'zilvane-daemon --setup' error=HTTP 401: Node registration failed: who? node_id=n-stored",
      5s)) << daemon->output();
  EXPECT_TRUE(backend.wait_for_requests("/api/nodes/n-stored/heartbeat", 1, 30s));
}

TEST_F(DaemonBinaryTest, IdsNoServiceHandsOutAreNeitherTakenNorKept) {
  // config.toml and node-identity.json hold ids the service never gave, and
  // the service then names a 300 KiB one: each is refused with its reason,
  // and the node runs under a placeholder.
  const std::string huge(300 * 1024, 'n');
  config.node.id = "m" + huge;
  write_config();
  // The escape character follows "n" and "-", so it sits at offset 2, as the expected message
  // says. The fingerprint is this machine's own, which leaves the id as the part to refuse.
  const std::string identity = identity_file_text({1, "n-\x1b[2J", machine_fingerprint(), "2026-01-01T00:00:00+00:00"});
  test::write_file(dir / "node-identity.json", identity);
  backend.reply("/api/nodes/register", {201, R"({"node_id":")" + huge + R"("})"});
  // Read before the start, so the comparison at the end catches any rewrite by the daemon.
  const std::string config_text = test::read_file(config_path);
  auto daemon = start();

  std::string node_id;
  ASSERT_TRUE(eventually([&] {
    const auto s = get_status(addr());
    node_id = s.is_object() && s["node_id"].is_string() ? s["node_id"].get<std::string>() : "";
    return node_id.starts_with("placeholder-");
  })) << daemon->output().substr(0, 4000);
  EXPECT_EQ(node_id.size(), 48u);
  EXPECT_TRUE(daemon->wait_for_output(
      "Ignoring node_id in config.toml reason=the node id is 307201 bytes long; at most 128 are taken", 5s));
  EXPECT_TRUE(daemon->wait_for_output("reason=identity file's node_id is refused: the node id holds a control "
                                      "character (byte 0x1b at offset 2)",
                                      5s));
  EXPECT_TRUE(daemon->wait_for_output(
      "Node registration failed — will use placeholder and retry in background error=the service's registration "
      "reply names a node id that is refused: the node id is 307200 bytes long; at most 128 are taken",
      5s));
  // The refused ids are long runs of "n", so eight in a row would mean that the log repeats one
  // instead of giving only its length.
  EXPECT_EQ(daemon->output().find("nnnnnnnn"), std::string::npos);
  // Registered as a new node: nothing refused is offered for reclaim.
  const auto reg = backend.requests_to("/api/nodes/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_FALSE(nlohmann::json::parse(reg[0].body).contains("node_id"));
  // Neither file takes the refused id; a placeholder is written to neither.
  EXPECT_EQ(test::read_file(config_path), config_text);
  EXPECT_EQ(test::read_file(dir / "node-identity.json"), identity);
}

// Registration is slow while the owner saves through /config/write. The daemon must add the new id
// to the file as it then stands, not write back the settings it loaded at the start.
TEST_F(DaemonBinaryTest, AConfigurationWrittenWhileRegisteringIsKeptWithTheNewId) {
  // The last field holds the answer back for 1.5 s, the window in which the write below has to
  // land.
  backend.reply("/api/nodes/register", Reply{201, R"({"node_id":"n-1"})", "application/json", {}, 1500ms});
  backend.reply("/api/nodes/n-1/heartbeat", {200, ""});
  write_config();
  auto daemon = start();
  // The request must have arrived first: only then is the registration under way with the old
  // settings in memory.
  ASSERT_TRUE(backend.wait_for_requests("/api/nodes/register", 1, 30s)) << daemon->output();
  ASSERT_TRUE(test::wait_for_http_ok("http://" + addr() + "/status", 30s)) << daemon->output();
  // The owner saves the settings while the backend has not yet answered.
  const std::string body =
      R"({"api":{"url":")" + backend.url() + R"(","key":"k-1"},)"
      R"("node":{"id":"","hardware_type":"tier1_rtlsdr","label":"Mast","location":{"latitude":1.5,"longitude":2.5,"altitude_m":3.0}},)"
      R"("daemon":{"heartbeat_interval_secs":77,"submit_interval_secs":30,"status_bind":")" + addr() + R"("},)"
      R"("sdr":{"sample_rate":2048000,"gain":-1,"tuner":"R820T"},"site":{"mast":"north"}})";
  // The body carries an empty node id, so the "n-1" found in the file later can only have come
  // from the registration.
  const auto written = test::local_http({"POST", "http://" + addr() + "/config/write",
                                         {"Content-Type: application/json"}, body});
  ASSERT_EQ(written.status, 200) << written.body;
  ASSERT_TRUE(eventually([&] {
    const auto s = get_status(addr());
    return s.is_object() && s["node_id"] == "n-1";
  })) << daemon->output();
  const Config saved = *load_config(config_path);
  EXPECT_EQ(saved.node.id, "n-1");
  // "Mast" and 77 differ from what the daemon loaded at its start, so either would show a save
  // from stale memory.
  EXPECT_EQ(saved.node.label, "Mast");
  EXPECT_EQ(saved.daemon.heartbeat_interval_secs, 77u);
  // Read as plain TOML rather than through Config, to see keys in the file itself, such as
  // sdr.tuner and the site table.
  const auto doc = toml::parse_file(config_path.string());
  EXPECT_EQ(test::toml_at(doc, "sdr/tuner"), test::toml_value(R"("R820T")"));
  EXPECT_EQ(test::toml_at(doc, "site"), test::toml_value(R"({ mast = "north" })"));
}

// An id in config.toml skips registration, so the first the daemon hears of the bad key is the
// answer to its heartbeat. It keeps running and reports the refusal in its status.
TEST_F(DaemonBinaryTest, ARejectedHeartbeatShowsAuthErrorInStatus) {
  config.node.id = "n-5";
  write_config();
  backend.reply("/api/nodes/n-5/heartbeat", {401, "bad key"});
  auto daemon = start();
  ASSERT_TRUE(eventually([&] {
    const auto s = get_status(addr());
    return s.is_object() && s.contains("auth_error");
  })) << daemon->output();
  const auto s = get_status(addr());
  EXPECT_EQ(s["auth_error"].get<std::string>().rfind("API key rejected by server (401).", 0), 0u);
  EXPECT_TRUE(s["last_heartbeat"].is_null());
  EXPECT_TRUE(backend.requests_to("/api/nodes/register").empty());  // a configured id is kept
  // The configured id is also copied to the identity file, although the heartbeat was refused.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(dir / "node-identity.json"))["node_id"], "n-5");
}

TEST_F(DaemonBinaryTest, ExitCodesOfTheShortRuns) {
  // The setup case depends on this file: without it there would be nothing to overwrite and
  // nothing to decline.
  write_config();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {"setup declined", {"--setup", "--config", config_path.string()}, 1,
       "Error: Config file exists — user declined overwrite\n"},
      {"help", {"--help"}, 0, "--config"},
      {"unknown option", {"--no-such-option"}, 2, "--no-such-option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProcess p(c.args, {"NO_COLOR=1"}, dir / "short.log");
    // Holds no value if the process is still running after 10 s; the ASSERT keeps *code from being
    // read in that case.
    const auto code = p.wait_exit(10s);
    ASSERT_TRUE(code.has_value()) << p.output();
    EXPECT_EQ(*code, c.code) << p.output();
    EXPECT_NE(p.output().find(c.output), std::string::npos) << p.output();
  }
  EXPECT_EQ(load_config(config_path)->api.key, "k-1");  // the declined setup left the file alone
}

// Both outcomes of a busy port at once, since each waits out the full back-off
// (about 26 s): a foreign holder ends the newcomer with 42, a running daemon
// ends it with 0 and stays the only listener.
TEST_F(DaemonBinaryTest, BusyPortEndsWith42ForAForeignHolderAnd0ForADaemon) {
  // A fixed id keeps registration out of this test, and the long interval below leaves room for no
  // more than the first heartbeat.
  config.node.id = "n-first";
  config.daemon.heartbeat_interval_secs = 3600;
  write_config();
  backend.reply("/api/nodes/n-first/heartbeat", {200, ""});
  auto first = start("first.log");
  ASSERT_TRUE(test::wait_for_http_ok("http://" + addr() + "/status", 30s)) << first->output();

  // A foreign holder: a socket that listens but never answers.
  const int foreign = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the kernel picks a free port on bind; getsockname then reads it
  // back for foreign_addr. With listen but no accept, the kernel completes connections while a
  // request gets no reply.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(foreign, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(foreign, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string foreign_addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // A copy of the first configuration, so it asks for the same status_bind and meets the running
  // daemon. The third differs from it only in the address, which points at the foreign socket.
  Config second_config = config;
  second_config.node.id = "n-second";
  // Each newcomer gets a directory of its own, because node-identity.json lies next to the config
  // file.
  const auto second_path = dir / "second" / "config.toml";
  ASSERT_TRUE(save_config(second_config, second_path));
  Config third_config = second_config;
  third_config.daemon.status_bind = foreign_addr;
  const auto third_path = dir / "third" / "config.toml";
  ASSERT_TRUE(save_config(third_config, third_path));

  // Both are started before either is waited for, so the two back-offs overlap instead of adding
  // up.
  DaemonProcess second({"--config", second_path.string()}, {StandInBackend::ca_bundle_env(), "NO_COLOR=1"},
                       dir / "second.log");
  DaemonProcess third({"--config", third_path.string()}, {StandInBackend::ca_bundle_env(), "NO_COLOR=1"},
                      dir / "third.log");
  // The foreign socket stays open until both have ended, since closing it earlier would free the
  // port for a retry. It is closed before the ASSERTs, which could otherwise return and leave it
  // open.
  const auto second_code = second.wait_exit(60s);
  const auto third_code = third.wait_exit(60s);
  ::close(foreign);

  ASSERT_TRUE(second_code.has_value()) << second.output();
  EXPECT_EQ(*second_code, 0) << second.output();
  EXPECT_NE(second.output().find("Another Zilvane daemon already serves this port — exiting (it stays in charge)"),
            std::string::npos);
  ASSERT_TRUE(third_code.has_value()) << third.output();
  EXPECT_EQ(*third_code, 42) << third.output();
  EXPECT_NE(third.output().find("Port is held by a non-Zilvane process — exiting 42 for service restart"),
            std::string::npos);
  for (const auto* out : {&second, &third}) {
    const std::string text = out->output();
    std::size_t warnings = 0;
    // Counts the occurrences: each search starts one character after the previous hit and ends at
    // npos.
    for (auto p = text.find("Status server bind failed, retrying"); p != std::string::npos;
         p = text.find("Status server bind failed, retrying", p + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 9u);
    // The ninth and last warning carries a wait of 5000 ms.
    EXPECT_NE(text.find("attempt=9 backoff_ms=5000"), std::string::npos);
  }

  // The newcomers must not have disturbed the first daemon: it still runs, answers under its own
  // id and is the one listener on the port.
  EXPECT_TRUE(first->running());
  EXPECT_EQ(get_status(addr())["node_id"], "n-first");
  EXPECT_EQ(listeners_on(port), 1);
}

}  // namespace
}  // namespace zilvane
