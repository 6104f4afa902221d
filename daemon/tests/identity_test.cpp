/*
 * Checks how a node's identity record is located, written, read back and refused, and how the
 * machine fingerprint inside it is made. The smaller functions are tested on plain values, while
 * save_identity and load_identity run against real files in temporary folders. Both find their
 * files through the ProgramData variable and the folder of the configuration path, so a test sets
 * that variable with ScopedEnv before it calls them. Their decisions are read from the log as well
 * as from the files and return values. The environment belongs to the whole process, so these
 * tests must not run beside others in threads of one process.
 */
#include "backend/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "logging.hpp"
#include "support/log_events.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

namespace fs = std::filesystem;
// The log target whose events the save and load tests compare; lines logged under another target
// do not count.
constexpr const char* kTarget = "zilvane_daemon::identity";

// Sets or unsets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer getenv returned may not outlive
  // a setenv of the same name. A null value unsets the variable, which is not the same as setting
  // it to "": the path test below expects different results for the two.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object. The callers here pass string literals.
  const char* name_;
  // Empty when the variable was not set; an old value of "" is held as a string.
  std::optional<std::string> old_;
};

// The expected lists are compared in order, since the order decides which file is written or read
// first. An empty ProgramData still counts as set and gives the relative path
// "Zilvane/node-identity.json". A configuration path of "/" names no file, so nothing is looked
// for beside it; with ProgramData unset as well, the list is empty.
TEST(IdentityPaths, MachineWideFirstThenBesideTheConfiguration) {
  struct Case {
    const char* program_data;  // nullptr: unset
    const char* config;
    std::vector<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "config.toml", {"node-identity.json"}},
      {nullptr, "/etc/zilvane/config.toml", {"/etc/zilvane/node-identity.json"}},
      {nullptr, "/", {}},
      {"/srv/pd", "sub/dir/c.toml", {"/srv/pd/Zilvane/node-identity.json", "sub/dir/node-identity.json"}},
      {"", "config.toml", {"Zilvane/node-identity.json", "node-identity.json"}},
      {"/srv/pd", "/", {"/srv/pd/Zilvane/node-identity.json"}},
  };
  for (const auto& c : cases) {
    // The null pointer is replaced first, since a std::string must not be built from one.
    SCOPED_TRACE(std::string(c.program_data ? c.program_data : "(unset)") + " " + c.config);
    ScopedEnv env("ProgramData", c.program_data);
    EXPECT_EQ(identity_paths(c.config), c.expected);
  }
}

// The two fixed digests pin the formula. If it changed, records already saved would no longer
// match their own machine, and load_identity would warn of a changed fingerprint. Empty inputs
// still give a digest. The rest of the test works out the machine id and the computer name by
// itself and checks that the fingerprint is built from these two.
TEST(MachineFingerprint, HashOfMachineIdAndComputerName) {
  EXPECT_EQ(fingerprint_of("abc", "def"), "0def6826e591afbb7b4431daaa6f2a78c1e5af533cb94b6db1635efbf255cb16");
  EXPECT_EQ(fingerprint_of("", ""), "cbe5cfdf7c2118a9c3d78ef1d684f3afa089201352886449a06a6511cfef74a7");

  std::string id;
  // The first file that holds more than whitespace gives the expected id; an empty one falls
  // through to the next. If neither gives anything, machine_guid() has to return an empty string
  // too.
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (fs::exists(p)) {
      // The trailing whitespace goes because such a file usually ends in a line feed, which would
      // change the hash. The cast below is needed since isspace is undefined for negative char
      // values.
      id = test::read_file(p);
      while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
      if (!id.empty()) break;
    }
  }
  EXPECT_EQ(machine_guid(), id);
  {
    // COMPUTERNAME, when set, is taken in place of the host name.
    ScopedEnv env("COMPUTERNAME", "NODE-7");
    EXPECT_EQ(computer_name(), "NODE-7");
    EXPECT_EQ(machine_fingerprint(), fingerprint_of(id, "NODE-7"));
  }
  {
    ScopedEnv env("COMPUTERNAME", nullptr);
    // The zeroed array and the length of one byte less keep a terminator at the end, since
    // gethostname need not write one when it cuts a long name.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(machine_fingerprint(), fingerprint_of(id, host));
  }
  EXPECT_TRUE(std::regex_match(machine_fingerprint(), std::regex("[0-9a-f]{64}")));
}

// The rows follow one rule: take the first line that contains "MachineGuid" and return its last
// word. So "x MachineGuid" gives "MachineGuid" itself, and the better line after it is not tried.
// Words are split at Unicode spaces too, here an em space and a no-break space, and a byte that is
// not UTF-8 becomes the replacement character U+FFFD.
TEST(MachineFingerprint, GuidFromRegistryToolOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::string guid;
  };
  const std::vector<Case> cases = {
      {"usual output",
       "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
       "    MachineGuid    REG_SZ    6F1C2A3B-aaaa-4bbb-8ccc-0123456789AB\r\n\r\n",
       "6F1C2A3B-aaaa-4bbb-8ccc-0123456789AB"},
      {"tabs and odd spacing", "MachineGuid\tREG_SZ \t  g-1  \n", "g-1"},
      {"first matching line only", "x MachineGuid\nMachineGuid REG_SZ second\n", "MachineGuid"},
      {"case-sensitive name", "machineguid REG_SZ nope\n", ""},
      {"no matching line", "ERROR: The system was unable to find the key\n", ""},
      {"empty output", "", ""},
      {"unicode spaces split", "MachineGuid\xE2\x80\x83REG_SZ\xC2\xA0g-2", "g-2"},
      {"invalid UTF-8 kept as replacement", "MachineGuid REG_SZ g\xff", "g\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guid_from_reg_output(c.output), c.guid);
  }
}

TEST(IdentityFile, PrettyTextInMemberOrder) {
  // The quotes in the id show that values are escaped. The initialiser follows the order of the
  // members: version, node_id, machine_fingerprint, created_at. The expected text has no line feed
  // after the closing brace.
  NodeIdentity id{1, "node-\"1\"", "ab12", "2026-01-02T03:04:05.120+00:00"};
  EXPECT_EQ(identity_file_text(id),
            "{\n  \"version\": 1,\n  \"node_id\": \"node-\\\"1\\\"\",\n  \"machine_fingerprint\": \"ab12\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05.120+00:00\"\n}");
}

class SaveIdentityTest : public ::testing::Test {
 protected:
  // One folder serves all rows of the test, so the loop has to clear what a row before it left.
  test::TempDir dir;
};

// The log lines show which path was taken. Each candidate that fails gives one warning. If a later
// one then takes the file, a second kind of warning says that a fallback was used; if none does,
// the last warning says that nothing was saved. With ProgramData unset the file beside the
// configuration is the first candidate, so writing it is no fallback and gives only the debug
// line.
TEST_F(SaveIdentityTest, WritesTheFirstWritableCandidate) {
  // Root ignores folder permissions, so an unwritable place is a path under
  // a regular file.
  test::write_file(dir / "blocker", "");
  struct Case {
    const char* name;
    std::optional<fs::path> program_data;
    fs::path config;
    // Without a value no file is expected, and the row ends after its log lines.
    std::optional<fs::path> written;
    // Level and beginning of each line, in the order logged; the path that follows "path=" is not
    // compared.
    std::vector<std::pair<spdlog::level::level_enum, std::string>> logs;
  };
  const std::string fallback_warning =
      "Node identity saved to FALLBACK location \xE2\x80\x94 machine-scoped dir was not writable; "
      "identity may diverge between install variants on this machine";
  const std::string nowhere =
      "Node identity could NOT be persisted anywhere \xE2\x80\x94 duplicate registration possible after reinstall";
  const std::vector<Case> cases = {
      {"machine-wide folder created", dir / "pd", dir / "cfg/config.toml", dir / "pd/Zilvane/node-identity.json",
       {{spdlog::level::debug, "Node identity saved path="}}},
      {"ProgramData unset: the fallback is first", std::nullopt, dir / "cfg/config.toml",
       dir / "cfg/node-identity.json", {{spdlog::level::debug, "Node identity saved path="}}},
      {"machine-wide unwritable", dir / "blocker", dir / "cfg/config.toml", dir / "cfg/node-identity.json",
       {{spdlog::level::warn, "Could not write identity file, trying fallback path="},
        {spdlog::level::warn, fallback_warning}}},
      {"nothing writable", dir / "blocker", dir / "blocker/config.toml", std::nullopt,
       {{spdlog::level::warn, "Could not write identity file, trying fallback path="},
        {spdlog::level::warn, "Could not write identity file, trying fallback path="},
        {spdlog::level::warn, nowhere}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by an earlier row would pass for one written now. "pd" is not created again,
    // because the first row is to show that save_identity makes the machine-wide folder itself.
    fs::remove_all(dir / "pd");
    fs::remove_all(dir / "cfg");
    fs::create_directories(dir / "cfg");
    ScopedEnv env("ProgramData", c.program_data ? c.program_data->c_str() : nullptr);
    test::LogEvents logs({kTarget});
    const auto before = std::chrono::system_clock::now();
    save_identity(c.config, "node-7");

    std::vector<std::pair<spdlog::level::level_enum, std::string>> got;
    for (const auto& e : logs.events()) {
      if (e.target == kTarget) got.emplace_back(e.level, e.text);
    }
    // The loop below indexes both lists, so a difference in length has to end the test here.
    ASSERT_EQ(got.size(), c.logs.size()) << logs.dump();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.logs[i].first);
      // rfind from position 0 can match only at the start, which makes this a test for a prefix.
      EXPECT_EQ(got[i].second.rfind(c.logs[i].second, 0), 0u) << got[i].second;
    }
    if (!c.written) continue;
    const std::string text = test::read_file(*c.written);
    std::smatch m;
    // The pattern has to match the whole file. Its second group is the time without the offset,
    // with no fraction or one of 3, 6 or 9 digits.
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex("\\{\n  \"version\": 1,\n  \"node_id\": \"node-7\",\n  \"machine_fingerprint\": \"([0-9a-f]{64})\",\n"
                   "  \"created_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?)\\+00:00\"\n\\}")))
        << text;
    EXPECT_EQ(m[1].str(), machine_fingerprint());
    // The time is now, in UTC.
    std::tm tm{};
    // strptime stops after the seconds and leaves a fraction unread; it returns null only when the
    // part before does not fit. timegm then takes the fields as UTC, where mktime would shift them
    // by the local time zone.
    ASSERT_NE(::strptime(m[2].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    const auto written_at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    // The dropped fraction can put the written time before `before`: a file saved at 12:00:00.900
    // reads as 12:00:00. Hence the absolute difference and the slack of some seconds.
    EXPECT_LE(std::chrono::abs(written_at - before), std::chrono::seconds(5));
  }
}

// A record is an object with all four members or an array of exactly four values in member order.
// Unknown members are passed over, but a repeated one is refused. The version must be a whole
// number that fits 32 unsigned bits, so 4294967296, which is 2^32, is the first one too large;
// other than that its value does not matter here, as 7 is taken. Whitespace may surround the
// record, other text may not.
TEST(IdentityFile, StrictReading) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<NodeIdentity> expected;  // nullopt: refused
  };
  const NodeIdentity plain{1, "n-1", "fp", "t"};
  const std::vector<Case> cases = {
      {"pretty form", identity_file_text(plain), plain},
      {"any layout, other version, extra members",
       R"( {"extra":{"x":[1,2]},"created_at":"t","machine_fingerprint":"fp","node_id":"n-1","version":7} )" "\n",
       NodeIdentity{7, "n-1", "fp", "t"}},
      {"array form", R"([1,"n-1","fp","t"])", plain},
      {"array too short", R"([1,"n-1","fp"])", std::nullopt},
      {"array too long", R"([1,"n-1","fp","t","x"])", std::nullopt},
      {"missing created_at", R"({"version":1,"node_id":"n-1","machine_fingerprint":"fp"})", std::nullopt},
      {"duplicate member", R"({"version":1,"node_id":"a","node_id":"b","machine_fingerprint":"fp","created_at":"t"})",
       std::nullopt},
      {"negative version", R"({"version":-1,"node_id":"n","machine_fingerprint":"fp","created_at":"t"})", std::nullopt},
      {"version over 32 bits", R"({"version":4294967296,"node_id":"n","machine_fingerprint":"fp","created_at":"t"})",
       std::nullopt},
      {"fractional version", R"({"version":1.5,"node_id":"n","machine_fingerprint":"fp","created_at":"t"})",
       std::nullopt},
      {"trailing text", identity_file_text(plain) + " x", std::nullopt},
      {"not JSON", "node_id=n-1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_identity(c.text);
    // The message is asked for only when there is an error to read.
    ASSERT_EQ(r.ok(), c.expected.has_value()) << (r ? "" : r.error().message());
    if (c.expected) {
      EXPECT_EQ(*r, *c.expected);
    } else {
      // A refusal must give a reason, since the warnings of load_identity name one after the path.
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

// The refusal names the first offending byte, with offsets counted from 0: in "n/../1" that is the
// '/' at offset 1. Dots are refused only when they are the whole id, as "." or "..", which would
// change the meaning of a path; "..." and ".n" pass. 128 bytes are the most that is taken. Bytes
// past ASCII are refused one at a time, so a two-byte letter is reported by its first byte, 0xc3.
TEST(NodeIdCheck, IdsTheServiceHandsOutPassAndNothingElse) {
  struct Case {
    std::string id;
    std::string refusal;  // empty when taken
  };
  const std::vector<Case> cases = {
      {"n-1", ""},
      {"node-registered", ""},
      {"placeholder-0b6c1c1e-7d1a-4c39-9a4e-1f2d3c4b5a69", ""},
      {"NODE_7.eu:west", ""},
      {std::string(128, 'a'), ""},
      {"", "the node id is empty"},
      {".", "the node id is a dot segment (\".\" or \"..\")"},
      {"..", "the node id is a dot segment (\".\" or \"..\")"},
      {"...", ""},
      {".n", ""},
      {std::string(129, 'a'), "the node id is 129 bytes long; at most 128 are taken"},
      {std::string(300 * 1024, 'a'), "the node id is 307200 bytes long; at most 128 are taken"},
      {"n\n1", "the node id holds a control character (byte 0x0a at offset 1)"},
      {std::string("n\0", 2), "the node id holds a control character (byte 0x00 at offset 1)"},
      {"n\x1b[31m", "the node id holds a control character (byte 0x1b at offset 1)"},
      {"n\x7f", "the node id holds a control character (byte 0x7f at offset 1)"},
      {"n/../1", "the node id holds '/' at offset 1, which does not belong in an id (letters, digits, '-', '_', "
                 "'.' and ':' do)"},
      {"n 1", "the node id holds ' ' at offset 1, which does not belong in an id (letters, digits, '-', '_', "
              "'.' and ':' do)"},
      {"n\"1", "the node id holds '\"' at offset 1, which does not belong in an id (letters, digits, '-', '_', "
               "'.' and ':' do)"},
      {"n?x=1", "the node id holds '?' at offset 1, which does not belong in an id (letters, digits, '-', '_', "
                "'.' and ':' do)"},
      {"n\xc3\xa9", "the node id holds byte 0xc3 at offset 1, which does not belong in an id (letters, digits, "
                    "'-', '_', '.' and ':' do)"},
  };
  for (const auto& c : cases) {
    // The ids are cleaned for the trace because some hold control characters and one is 307200
    // bytes long.
    SCOPED_TRACE(log::clean_value(c.id, 64));
    const Status checked = check_node_id(c.id);
    // Success is turned into an empty string, so one comparison covers both outcomes and the exact
    // wording.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.refusal);
  }
}

// Each row puts one kind of file at the machine-wide place and one at the fallback, then checks
// the record returned, the debug line that names its source and the warnings in order. A file that
// is present but unusable costs one warning and the next candidate is tried; a missing one costs
// nothing. A record with another machine's fingerprint is still used, with a warning.
TEST(LoadIdentity, MachineWideAndFallbackFiles) {
  enum class State {
    missing, valid, empty_id, not_json, not_utf8, other_fingerprint, long_id, control_id,
    // Files that cannot be read at all:
    fifo, device, too_large, folder, dangling_link, link_loop, unreadable,
  };
  struct Case {
    const char* name;
    State machine_wide;
    State fallback;
    std::optional<std::string> id;  // "mw" or "fb" when a record is returned
    // Beginnings of the expected lines. {mw} and {fb} stand for the two paths, which are known
    // only once the row has its temporary folder.
    std::vector<std::string> warnings;
  };
  const std::string ignoring = "Ignoring identity file path=";
  const std::string unreadable = ignoring + "{mw} reason=cannot read identity file: ";
  const std::string changed =
      "Machine fingerprint changed (container recreated or host re-imaged) \xE2\x80\x94 keeping the saved node identity "
      "node_id=mw";
  const std::vector<Case> cases = {
      {"both valid: machine-wide wins, fallback unread", State::valid, State::not_json, "mw", {}},
      {"only fallback: a missing file is no news", State::missing, State::valid, "fb", {}},
      {"machine-wide without node id", State::empty_id, State::valid, "fb",
       {ignoring + "{mw} reason=identity file has no node_id"}},
      // An id no service hands out is not carried into config.toml and /status.
      {"machine-wide id of 300 KiB", State::long_id, State::valid, "fb",
       {ignoring + "{mw} reason=identity file's node_id is refused: the node id is 307200 bytes long; at most 128 "
                   "are taken"}},
      {"machine-wide id with a line feed", State::control_id, State::valid, "fb",
       {ignoring + "{mw} reason=identity file's node_id is refused: the node id holds a control character (byte "
                   "0x0a at offset 2)"}},
      {"machine-wide not JSON", State::not_json, State::valid, "fb",
       {ignoring + "{mw} reason=unparseable identity file: "}},
      {"machine-wide not UTF-8", State::not_utf8, State::valid, "fb",
       {ignoring + "{mw} reason=identity file is not valid UTF-8"}},
      // Read only when a regular file of configuration size: a FIFO would
      // block the start for good, a device never ends.
      {"machine-wide FIFO is skipped at once", State::fifo, State::valid, "fb",
       {unreadable + "not a regular file (a FIFO)"}},
      {"machine-wide device is skipped at once", State::device, State::valid, "fb",
       {unreadable + "not a regular file (a character device)"}},
      {"machine-wide file over the size limit", State::too_large, State::valid, "fb",
       {unreadable + "larger than the limit of 1048576 bytes"}},
      {"machine-wide folder", State::folder, State::valid, "fb", {unreadable + "Is a directory (os error 21)"}},
      {"machine-wide link to nothing", State::dangling_link, State::valid, "fb",
       {unreadable + "No such file or directory (os error 2)"}},
      {"machine-wide link loop", State::link_loop, State::valid, "fb",
       {unreadable + "Too many levels of symbolic links (os error 40)"}},
      {"machine-wide file without read permission", State::unreadable, State::valid, "fb",
       {unreadable + "Permission denied (os error 13)"}},
      {"other machine", State::other_fingerprint, State::missing, "mw", {changed}},
      {"nothing there", State::missing, State::missing, std::nullopt, {}},
      // The caller then registers the node as new.
      {"nothing usable", State::not_json, State::empty_id, std::nullopt,
       {ignoring + "{mw} reason=unparseable identity file: ", ignoring + "{fb} reason=identity file has no node_id"}},
      {"nothing readable", State::fifo, State::missing, std::nullopt, {unreadable + "not a regular file (a FIFO)"}},
  };

  const std::string current = machine_fingerprint();
  // Gives the text to write for a state, wrong in just the one respect that the state names. No
  // value means that no text is written: the file stays missing, or the switch in the loop below
  // makes something else in its place.
  const auto content = [&](State s, const std::string& id) -> std::optional<std::string> {
    switch (s) {
      case State::valid: return identity_file_text({1, id, current, "2026-01-01T00:00:00+00:00"});
      case State::empty_id: return identity_file_text({1, "", current, "2026-01-01T00:00:00+00:00"});
      // At about 300 KiB the file stays below the limit of 1048576 bytes, so it is the check of
      // the id that refuses it and not the one of the size.
      case State::long_id:
        return identity_file_text({1, std::string(300 * 1024, 'n'), current, "2026-01-01T00:00:00+00:00"});
      // "mw" fills offsets 0 and 1, so the line feed sits at offset 2, as the expected warning
      // says.
      case State::control_id: return identity_file_text({1, id + "\n1", current, "2026-01-01T00:00:00+00:00"});
      case State::not_json: return std::string("{\"node_id\":");
      // Written by hand to get the raw byte 0xff into the text; the record is otherwise complete,
      // so only its encoding can be the reason.
      case State::not_utf8:
        return "{\"version\":1,\"node_id\":\"mw\xff\",\"machine_fingerprint\":\"" + current + "\",\"created_at\":\"t\"}";
      case State::other_fingerprint: return identity_file_text({1, id, "old-fp", "2020-05-05T05:05:05+00:00"});
      // A valid record followed by 1048576 spaces. Whitespace after the record is allowed, which
      // leaves the size as the only reason to refuse it.
      case State::too_large:
        return identity_file_text({1, id, current, "2026-01-01T00:00:00+00:00"}) + std::string(1024 * 1024, ' ');
      case State::unreadable: return identity_file_text({1, id, current, "2026-01-01T00:00:00+00:00"});
      default: return std::nullopt;
    }
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner does not get to read every file, whoever runs the test.
    if (c.machine_wide == State::unreadable && ::geteuid() == 0) continue;
    test::TempDir dir;
    // The path is outside text in the log: a line feed in it stays escaped.
    const fs::path mw = dir / "pd\nx/Zilvane/node-identity.json";
    const fs::path fb = dir / "cfg/node-identity.json";
    // Both folders exist in each row, so a missing file is tested apart from a missing folder, and
    // the FIFO and the links have a place to be made in.
    fs::create_directories(mw.parent_path());
    fs::create_directories(fb.parent_path());
    // For the states without text this leaves the name free; mkfifo and the calls that make links
    // fail on a name already in use.
    if (auto t = content(c.machine_wide, "mw")) test::write_file(mw, *t);
    if (auto t = content(c.fallback, "fb")) test::write_file(fb, *t);
    switch (c.machine_wide) {
      case State::fifo: ASSERT_EQ(::mkfifo(mw.c_str(), 0600), 0); break;
      // The link is followed to a device that yields zeros without end, so reading it to its end
      // would never return.
      case State::device: fs::create_symlink("/dev/zero", mw); break;
      case State::folder: fs::create_directory(mw); break;
      case State::dangling_link: fs::create_symlink(dir / "gone.json", mw); break;
      // The target is the bare file name, which is looked up in the link's own folder and so leads
      // back to the link.
      case State::link_loop: fs::create_symlink(mw.filename(), mw); break;
      // The permission is taken away only now, after the text has been written.
      case State::unreadable: ASSERT_EQ(::chmod(mw.c_str(), 0), 0); break;
      default: break;
    }
    std::error_code ec;
    // Only a regular file is read, since opening the FIFO here would block the test itself. The
    // error_code form keeps the link loop from throwing.
    const std::string mw_before = fs::is_regular_file(mw, ec) ? test::read_file(mw) : "";

    // The path is a temporary, which is enough because setenv copies the value.
    ScopedEnv env("ProgramData", (dir / "pd\nx").c_str());
    test::LogEvents logs({kTarget});
    auto loaded = load_identity(dir / "cfg/config.toml");

    ASSERT_EQ(loaded.has_value(), c.id.has_value());
    if (loaded) {
      EXPECT_EQ(loaded->node_id, *c.id);
      // In the row of the other machine the file says "old-fp", so this shows that the record
      // returned carries the current fingerprint, while its id and created_at are those of the
      // file.
      EXPECT_EQ(loaded->machine_fingerprint, current);
      const fs::path& from = *c.id == "mw" ? mw : fb;
      EXPECT_EQ(logs.find(spdlog::level::debug, kTarget,
                          "Loaded node identity path=" + log::clean_value(from.string()) + " node_id=" + *c.id).size(), 1u)
          << logs.dump();
    }
    auto warnings = logs.find(spdlog::level::warn, kTarget, "");
    // The count is compared as well, so a warning that the row does not expect fails the test.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << logs.dump();
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      // A copy, since the table is const. The machine-wide path goes through clean_value because
      // its folder name holds a line feed, which the log shows escaped.
      std::string want = c.warnings[i];
      if (auto p = want.find("{mw}"); p != std::string::npos) want.replace(p, 4, log::clean_value(mw.string()));
      if (auto p = want.find("{fb}"); p != std::string::npos) want.replace(p, 4, fb.string());
      EXPECT_EQ(warnings[i].text.rfind(want, 0), 0u) << warnings[i].text;
      // A raw line feed from the path or the id would split one event into two lines of the log.
      EXPECT_EQ(warnings[i].text.find('\n'), std::string::npos) << warnings[i].text;
    }
    if (c.machine_wide == State::other_fingerprint) {
      EXPECT_EQ(loaded->created_at, "2020-05-05T05:05:05+00:00");
      EXPECT_EQ(test::read_file(mw), mw_before);  // the file is not rewritten
    }
  }
}

// With ProgramData unset, saving and loading both use the one file beside the configuration, and
// the test stays out of any machine-wide folder. The two calls get the same configuration path,
// from which that file's place is worked out each time.
TEST(LoadIdentity, ReadsBackWhatWasSaved) {
  test::TempDir dir;
  ScopedEnv env("ProgramData", nullptr);
  const fs::path config = dir / "config.toml";
  save_identity(config, "node-77");
  auto loaded = load_identity(config);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, 1u);
  EXPECT_EQ(loaded->node_id, "node-77");
  EXPECT_EQ(loaded->machine_fingerprint, machine_fingerprint());
}

}  // namespace
}  // namespace zilvane
