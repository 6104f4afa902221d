// The command dispatcher: names, argument decoding and how calls run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher.hpp"
#include "json_write.hpp"
#include "stop_scope.hpp"
#include "support/test_env.hpp"

namespace zilvane::node {
namespace {

using namespace std::chrono_literals;

// A body that answers with the arguments it was given, as JSON.
CommandResult echo(const CommandSpec& spec, const Args& args) {
  // Keys come out in the order of the command table, not the caller's, and keys the table does not
  // know are dropped: {"apiKey":"k","apiUrl":"u","other":1} sent to check_auth comes back as
  // {"apiUrl":"u","apiKey":"k"}.
  std::string out = "{";
  for (const ArgSpec& a : spec.args) {
    // The string is one character long, the opening brace, until the first argument is written, so
    // no comma goes before that one.
    if (out.size() > 1) out += ',';
    out += json_string(std::string(a.key)) + ":";
    switch (a.type) {
      case ArgType::text: out += json_string(args.text(a.key)); break;
      case ArgType::optional_text:
        // A key that is absent and a key sent as null both read as no value, so both print null.
        out += args.optional_text(a.key) ? json_string(*args.optional_text(a.key)) : "null";
        break;
      case ArgType::u16: out += std::to_string(args.u16(a.key)); break;
      case ArgType::u32: out += std::to_string(args.u32(a.key)); break;
      case ArgType::boolean: out += args.boolean(a.key) ? "true" : "false"; break;
      case ArgType::config: out += config_to_json(args.config(a.key)); break;
      // Tells only whether the changes equal a default-built ConfigChanges; what they hold is not
      // shown.
      case ArgType::config_changes: out += args.config_changes(a.key) == ConfigChanges{} ? "{}" : "\"changes\""; break;
      case ArgType::node_update: out += node_update_to_json(args.node_update(a.key)); break;
      case ArgType::rtk_config: out += rtk_config_to_json(args.rtk_config(a.key)); break;
      case ArgType::setup: {
        const SetupConfig& s = args.setup(a.key);
        // A handful of the setup's fields, enough to see that they landed in the right members.
        // std::to_string writes a floating-point number with six decimals, so a latitude of 48
        // appears as 48.000000 in the expected replies.
        out += json_string(s.api_key + "|" + s.node_name + "|" + std::to_string(s.latitude) + "|" +
                           std::to_string(s.sdr_device_index) + "|" + s.gain_mode);
        break;
      }
    }
  }
  return out + "}";
}

// Each body keeps a reference to its table entry, so command_table() has to return a table that
// outlives the dispatcher. A table returned by value would leave the bodies with dangling
// references.
void install_echo_bodies(Dispatcher& d) {
  for (const CommandSpec& spec : command_table()) {
    d.set_body(spec.name, [&spec](const Args& a, const AppHandle&) { return echo(spec, a); });
  }
}

// Turns the callback interface into a blocking one. The promise is shared with the reply function,
// so a reply that comes after the wait has given up still has somewhere to go, and not a stack
// frame that is gone.
Outcome call(Dispatcher& d, std::string_view name, std::string args) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto f = done->get_future();
  // invoke rather than dispatch: invoke also answers for a name it does not know, where dispatch
  // returns false and leaves the reply uncalled.
  d.invoke(name, std::move(args), [done](Outcome o) { done->set_value(std::move(o)); });
  // A reply that is lost shows up as a failed comparison with "no reply" instead of a test run
  // that hangs.
  if (f.wait_for(60s) != std::future_status::ready) return Outcome{false, "no reply"};
  return f.get();
}

TEST(Dispatcher, TheCommandTable) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 50u);
  // A set folds equal names together, so its size matching the table's proves that no name occurs
  // twice.
  std::set<std::string_view> names;
  for (const CommandSpec& c : table) {
    names.insert(c.name);
    // The bounds are those of real names: check_auth has 10 characters,
    // install_mysterium_supervisor has 28.
    EXPECT_GE(c.name.size(), 10u);
    EXPECT_LE(c.name.size(), 28u);
    // Compares addresses, not contents: the lookup must return the table's own entry and not a
    // copy.
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(names.size(), 50u);
  // Collected in table order and compared as a list, so moving a settings command within the table
  // fails here as well as adding or removing one.
  std::vector<std::string_view> settings;
  for (const CommandSpec& c : table)
    if (c.mode == Mode::settings) settings.push_back(c.name);
  EXPECT_EQ(settings, (std::vector<std::string_view>{"set_rtk_config", "get_rtk_config", "set_rtk_enabled",
                                                     "get_rtk_enabled"}));

  // Until a command has a body, its name is known and says so (after its
  // arguments, if it takes any, were decoded).
  Dispatcher d;
  for (const CommandSpec& c : table) {
    SCOPED_TRACE(std::string(c.name));
    const Outcome o = call(d, c.name, "{}");
    EXPECT_FALSE(o.ok);
    // An empty object satisfies a command with no arguments, or with a single optional one, so the
    // call gets as far as the missing body. For the others decoding fails first, and the message
    // names the first argument.
    if (c.args.empty() || (c.args.size() == 1 && c.args[0].type == ArgType::optional_text)) {
      EXPECT_EQ(o.value, "Command " + std::string(c.name) + " is not available");
    } else {
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      // The reason after the prefix differs from command to command and is left open.
      EXPECT_EQ(o.value.rfind("invalid args `" + std::string(c.args[0].key) + "` for command `" + std::string(c.name) + "`", 0), 0u)
          << o.value;
    }
  }
}

TEST(Dispatcher, UnknownNames) {
  Dispatcher d;
  install_echo_bodies(d);
  // Names must match exactly: another case, a space or newline at either end, a mere prefix, the
  // empty string and one letter too many are all refused.
  for (std::string name : {"check_Auth", "check_auth ", " check_auth", "check", "", "CHECK_AUTH",
                           "install_mysterium_supervisorx", "plugin:app|version", "check_auth\n"}) {
    SCOPED_TRACE(name);
    // An unknown name must be reported by the return value alone; a reply on top of it would
    // answer the caller twice.
    EXPECT_FALSE(d.dispatch(name, "{}", [](Outcome) { ADD_FAILURE() << "no reply expected"; }));
    const Outcome o = call(d, name, "{}");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "Command " + name + " not found");
  }
  // The longest name is known.
  EXPECT_TRUE(call(d, "install_mysterium_supervisor", "{}").ok);
}

TEST(Dispatcher, ArgumentDecoding) {
  Dispatcher d;
  install_echo_bodies(d);
  // The fields without their braces, so that a case can append a field, or cut the text before
  // gain_value, and still close the object properly.
  const std::string setup =
      R"("api_key":"k","api_url":"u","node_name":"n","latitude":48,"longitude":2,"altitude_m":0,)"
      R"("sdr_device_index":0,"gain_mode":"agc","gain_value":25)";
  // Every field is acceptable but device_index: 4294967296 is 2^32, one more than a u32 holds. The
  // write_config case therefore shows that a bad number deep inside the object is reported under
  // the outer argument, config.
  const std::string config =
      R"({"api":{"url":"u","key":"k"},"node":{"id":"","hardware_type":"h","label":"l",)"
      R"("location":{"latitude":1,"longitude":2,"altitude_m":3}},)"
      R"("daemon":{"heartbeat_interval_secs":15,"submit_interval_secs":30,"status_bind":"b"},)"
      R"("sdr":{"device_index":4294967296,"sample_rate":2048000,"center_frequency":100000000,"gain":40}})";
  struct Case {
    std::string name;
    std::string args;
    std::string reply;  // the JSON reply, or the error text
    bool ok;
  };
  auto invalid = [](std::string key, std::string cmd, std::string why) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + why;
  };
  // Numbers are tried at their limits: 4294967295 passes as u32 and 4294967296 does not. Decoding
  // stops at the first fault, so a repeated sdr_device_index is called a duplicate and its -1 is
  // not mentioned. A struct may also come as an array in field order, but then it must be
  // complete: 9 elements for the setup, 6 for a node update. In a node update null means absent,
  // so [null,"L",1,2,0,{"m":1}] comes back without a status.
  const std::vector<Case> cases = {
      {"get_daemon_status", R"({"port":8420})", R"({"port":8420})", true},
      {"get_daemon_status", R"({"port":70000})",
       invalid("port", "get_daemon_status", "invalid value: integer `70000`, expected u16"), false},
      {"get_daemon_status", R"({"port":-1})",
       invalid("port", "get_daemon_status", "invalid value: integer `-1`, expected u16"), false},
      {"get_daemon_status", R"({"port":"8420"})",
       invalid("port", "get_daemon_status", "invalid type: string \"8420\", expected u16"), false},
      {"get_daemon_status", R"({"port":8420.0})",
       invalid("port", "get_daemon_status", "invalid type: floating point `8420.0`, expected u16"), false},
      {"get_daemon_status", "{}",
       invalid("port", "get_daemon_status", "command get_daemon_status missing required key port"), false},
      {"get_daemon_status", "[8420]",
       invalid("port", "get_daemon_status", "invalid type: sequence, expected a map of arguments"), false},
      {"get_daemon_status", "@", invalid("port", "get_daemon_status", "expected value"), false},
      {"check_auth", R"({"apiUrl":"u"})",
       invalid("apiKey", "check_auth", "command check_auth missing required key apiKey"), false},
      {"check_auth", R"({"apiKey":"k","apiUrl":"u","other":1})", R"({"apiUrl":"u","apiKey":"k"})", true},
      {"check_auth", R"({"apiUrl":null,"apiKey":"k"})",
       invalid("apiUrl", "check_auth", "invalid type: null, expected a string"), false},
      // No arguments at all, and arguments that are not an object, are
      // fine for a command that takes none.
      {"get_api_key", "", "{}", true},
      {"get_api_key", "[1,2]", "{}", true},
      {"fetch_observations", R"({"apiUrl":"u","apiKey":"k","limit":10,"offset":0})",
       R"({"apiUrl":"u","apiKey":"k","nodeId":null,"limit":10,"offset":0})", true},
      {"fetch_observations", R"({"apiUrl":"u","apiKey":"k","nodeId":null,"limit":10,"offset":0})",
       R"({"apiUrl":"u","apiKey":"k","nodeId":null,"limit":10,"offset":0})", true},
      {"fetch_observations", R"({"apiUrl":"u","apiKey":"k","nodeId":"n 1","limit":10,"offset":4294967295})",
       R"({"apiUrl":"u","apiKey":"k","nodeId":"n 1","limit":10,"offset":4294967295})", true},
      {"fetch_observations", R"({"apiUrl":"u","apiKey":"k","limit":10,"offset":4294967296})",
       invalid("offset", "fetch_observations", "invalid value: integer `4294967296`, expected u32"), false},
      {"fetch_observations", R"({"apiUrl":"u","apiKey":"k","nodeId":5,"limit":10,"offset":0})",
       invalid("nodeId", "fetch_observations", "invalid type: integer `5`, expected a string"), false},
      {"set_rtk_enabled", R"({"enabled":"true"})",
       invalid("enabled", "set_rtk_enabled", "invalid type: string \"true\", expected a boolean"), false},
      {"set_rtk_enabled", R"({"enabled":true})", R"({"enabled":true})", true},
      {"set_rtk_config", R"({"config":{"caster_url":"c","port":65536,"mountpoint":"m","username":"","password":""}})",
       invalid("config", "set_rtk_config", "invalid value: integer `65536`, expected u16"), false},
      {"set_rtk_config", R"({"config":{"caster_url":"c","port":"2101","mountpoint":"m","username":"","password":""}})",
       invalid("config", "set_rtk_config", "invalid type: string \"2101\", expected u16"), false},
      {"set_rtk_config",
       R"({"config":{"caster_url":"c","port":2101,"mountpoint":"m","username":"u","password":"p","enabled":true}})",
       R"({"config":{"caster_url":"c","port":2101,"mountpoint":"m","username":"u","password":"p"}})", true},
      {"set_rtk_config", R"({"config":["c",2101,"m","u","p"]})",
       R"({"config":{"caster_url":"c","port":2101,"mountpoint":"m","username":"u","password":"p"}})", true},
      {"set_rtk_config", R"({"config":"c"})",
       invalid("config", "set_rtk_config", "invalid type: string \"c\", expected struct RtkConfig"), false},
      {"save_setup_config", "{\"setup\":{" + setup + "}}", R"({"setup":"k|n|48.000000|0|agc","path":null})", true},
      {"save_setup_config", "{\"setup\":{" + setup + "},\"path\":\"/c.toml\"}",
       R"({"setup":"k|n|48.000000|0|agc","path":"/c.toml"})", true},
      {"save_setup_config", R"({"setup":{"api_url":"u"}})",
       invalid("setup", "save_setup_config", "missing field `api_key`"), false},
      {"save_setup_config", "{\"setup\":{" + setup.substr(0, setup.find(",\"gain_value\"")) + "}}",
       invalid("setup", "save_setup_config", "missing field `gain_value`"), false},
      {"save_setup_config", "{\"setup\":{" + setup + ",\"sdr_device_index\":-1}}",
       invalid("setup", "save_setup_config", "duplicate field `sdr_device_index`"), false},
      {"save_setup_config", R"({"setup":["k","u","n",1,2,0,-1,"agc",25]})",
       invalid("setup", "save_setup_config", "invalid value: integer `-1`, expected u32"), false},
      {"save_setup_config", R"({"setup":["k","u","n",1,2,0,1.5,"agc",25]})",
       invalid("setup", "save_setup_config", "invalid type: floating point `1.5`, expected u32"), false},
      {"save_setup_config", R"({"setup":["k","u","n",1,2,0,1,"agc"]})",
       invalid("setup", "save_setup_config", "invalid length 8, expected struct SetupConfig with 9 elements"), false},
      {"update_node", R"({"apiUrl":"u","apiKey":"k","nodeId":"n","updates":{"label":null,"status":"s"}})",
       R"({"apiUrl":"u","apiKey":"k","nodeId":"n","updates":{"status":"s"}})", true},
      {"update_node", R"({"apiUrl":"u","apiKey":"k","nodeId":"n","updates":{}})",
       R"({"apiUrl":"u","apiKey":"k","nodeId":"n","updates":{}})", true},
      {"update_node", R"({"apiUrl":"u","apiKey":"k","nodeId":"n","updates":[null,"L",1,2,0,{"m":1}]})",
       R"({"apiUrl":"u","apiKey":"k","nodeId":"n","updates":{"label":"L","latitude":1.0,"longitude":2.0,"altitude_m":0.0,"metadata":{"m":1}}})",
       true},
      {"update_node", R"({"apiUrl":"u","apiKey":"k","nodeId":"n","updates":[null,"L"]})",
       invalid("updates", "update_node", "invalid length 2, expected struct NodeUpdate with 6 elements"), false},
      {"write_config", R"({"path":"/x","config":)" + config + "}",
       invalid("config", "write_config", "invalid value: integer `4294967296`, expected u32"), false},
      {"test_sdr_device", R"({"index":4294967295})", R"({"index":4294967295})", true},
      {"update_node_split",
       R"({"apiUrl":"u","apiKey":"k","nodeId":"n","splitPct":-1,"recipientEmail":"e","label":"l"})",
       invalid("splitPct", "update_node_split", "invalid value: integer `-1`, expected u32"), false},
      {"start_olostep", "{}", invalid("hidden", "start_olostep", "command start_olostep missing required key hidden"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const Outcome o = call(d, c.name, c.args);
    EXPECT_EQ(o.ok, c.ok);
    // The whole text is compared, so a change in the wording of an error or in the order of reply
    // keys fails here.
    EXPECT_EQ(o.value, c.reply);
  }
}

TEST(Dispatcher, BodyErrorsAndFailuresReachTheCaller) {
  Dispatcher d;
  // An error that a body returns reaches the caller word for word, while one that it throws is
  // caught and gets the command's name in front. An exception that left a thread's own function
  // would end the whole process.
  d.set_body("check_auth", [](const Args&, const AppHandle&) -> CommandResult { return Error("Login failed (401 Unauthorized): no"); });
  d.set_body("get_api_key", [](const Args&, const AppHandle&) -> CommandResult { throw std::runtime_error("boom"); });
  const Outcome e = call(d, "check_auth", R"({"apiUrl":"u","apiKey":"k"})");
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.value, "Login failed (401 Unauthorized): no");
  const Outcome t = call(d, "get_api_key", "{}");
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.value, "Command get_api_key failed: boom");
  // A body can be set only for a name in the table, and a misspelt one is told by the false
  // result.
  EXPECT_FALSE(d.set_body("no_such_command", [](const Args&, const AppHandle&) { return reply_null(); }));
}

// A gate that bodies wait at until the test opens it.
class Gate {
 public:
  // The arrival is counted under the same lock that the wait gives up, so a test that sees the
  // count knows the body has reached the gate. After 60 seconds the body goes on even if the gate
  // is still shut, so a failed test ends in the end.
  void wait() {
    std::unique_lock lock(m_);
    ++waiting_;
    // Bodies and the test sleep on the same condition variable for different conditions, so all
    // are woken and each checks its own.
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [this] { return open_; });
  }
  // Counts arrivals since the gate was made, not bodies waiting now. A test that has waited for 1
  // and expects two more asks for 3. False means that they did not come within the time.
  bool wait_for_waiters(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(m_);
    // Once open the gate stays open, and a body that comes later passes straight through.
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both waiting_ and open_.
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(Dispatcher, SlowCommandsHoldUpNothing) {
  // The gate, the mutex and the replies are declared outside the inner block because bodies and
  // reply functions refer to them until the dispatcher has gone.
  Gate gate;
  std::mutex m;
  std::vector<std::string> replies;
  auto record = [&](std::string name) {
    return [&, name](Outcome) {
      std::lock_guard lock(m);
      replies.push_back(name);
    };
  };
  {
    Dispatcher d;
    d.set_body("install_olostep", [&](const Args&, const AppHandle&) {
      gate.wait();
      return reply_null();
    });
    d.set_body("check_auth", [&](const Args&, const AppHandle&) {
      gate.wait();
      return reply_bool(true);
    });
    d.set_body("get_api_key", [](const Args&, const AppHandle&) { return reply_text("key"); });

    // The slow command is called first and blocks in its body; the call
    // itself returned at once.
    ASSERT_TRUE(d.dispatch("install_olostep", "{}", record("install_olostep")));
    // Makes sure that the slow body is really running before anything else is called; otherwise
    // the later calls might simply have come first.
    ASSERT_TRUE(gate.wait_for_waiters(1));
    // Two calls of one command run at the same time.
    d.dispatch("check_auth", R"({"apiUrl":"u","apiKey":"k"})", record("check_auth"));
    d.dispatch("check_auth", R"({"apiUrl":"u","apiKey":"k"})", record("check_auth"));
    // The first body and both check_auth bodies are at the gate together. If calls of one command
    // took turns, the count would stop at 2.
    ASSERT_TRUE(gate.wait_for_waiters(3));
    // A fast command called last answers first.
    const Outcome fast = call(d, "get_api_key", "{}");
    EXPECT_EQ(fast.value, R"("key")");
    {
      std::lock_guard lock(m);
      // The fast call has been answered by now, and none of the three held at the gate has.
      EXPECT_TRUE(replies.empty());
    }
    // Has to come before the end of the block: the dispatcher waits there for bodies that would
    // otherwise sit at the gate until its time limit.
    gate.open();
  }  // the dispatcher waits for its running commands before it goes
  // Read without the lock, since no body or reply function can still be running once the
  // dispatcher is gone.
  EXPECT_EQ(replies.size(), 3u);
}

TEST(Dispatcher, SettingsCommandsRunInOrderOnTheirOwnWorker) {
  Gate gate;
  std::mutex m;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  std::vector<std::string> replies;
  // Declared after everything the bodies refer to. Locals are destroyed in reverse order, so the
  // dispatcher finishes its commands while the gate, the mutex and the lists still exist.
  Dispatcher d;
  for (const char* name : {"set_rtk_config", "get_rtk_config", "set_rtk_enabled", "get_rtk_enabled"}) {
    // Each body needs its own copy of the name; a reference to the loop variable would dangle once
    // the loop moves on.
    d.set_body(name, [&, name = std::string(name)](const Args&, const AppHandle&) {
      // The wait comes before the lock is taken. The other way round, the body would hold the
      // mutex at the gate and the test could not look at the list before opening it.
      if (name == "set_rtk_enabled") gate.wait();  // a store waiting for an unlock
      std::lock_guard lock(m);
      ran.emplace_back(name, std::this_thread::get_id());
      return reply_null();
    });
  }
  d.set_body("get_api_key", [](const Args&, const AppHandle&) { return reply_null(); });
  auto record = [&](std::string name) {
    return [&, name](Outcome o) {
      EXPECT_TRUE(o.ok) << o.value;
      std::lock_guard lock(m);
      replies.push_back(name);
    };
  };
  // This call occupies the settings worker at the gate, so the three after it have to queue.
  d.dispatch("set_rtk_enabled", R"({"enabled":true})", record("set_rtk_enabled"));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  d.dispatch("get_rtk_enabled", "{}", record("get_rtk_enabled"));
  d.dispatch("set_rtk_config", R"({"config":["c",1,"m","u","p"]})", record("set_rtk_config"));
  d.dispatch("get_rtk_config", "{}", record("get_rtk_config"));
  // Other commands go on while the settings worker waits.
  EXPECT_TRUE(call(d, "get_api_key", "{}").ok);
  {
    std::lock_guard lock(m);
    // Neither the held call nor any queued behind it has got through, though another command was
    // answered in the meantime.
    EXPECT_TRUE(ran.empty());
  }
  gate.open();
  // Waits for replies and not for entries in ran: a reply follows its body, so with four replies
  // the four entries are there too.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return replies.size() == 4;
  }));
  std::lock_guard lock(m);
  // The order of the calls above, which is not the order of the table, where set_rtk_config comes
  // first.
  const std::vector<std::string> order = {"set_rtk_enabled", "get_rtk_enabled", "set_rtk_config", "get_rtk_config"};
  EXPECT_EQ(replies, order);
  ASSERT_EQ(ran.size(), 4u);
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].first, order[i]);
    // One thread ran them all, and the next check shows that it is not the caller's.
    EXPECT_EQ(ran[i].second, ran[0].second);
    EXPECT_NE(ran[i].second, std::this_thread::get_id());
  }
}

// At quit every command in flight is asked to stop. One that stops answers
// within the wait; one that cannot (a credential store waiting for its
// keyring) is left behind: its reply function is released on the quitting
// thread and never called, a settings call queued behind it never runs, and
// nothing a body sends after the quit reaches the application.
TEST(Dispatcher, QuittingStopsWhatItCanAndLeavesTheRest) {
  // Held by shared pointer in every body and reply function, because bodies left behind at the
  // quit may still write to it when wait_for_all has returned.
  struct Seen {
    std::mutex m;
    std::vector<std::string> replies;
    std::vector<std::pair<std::string, std::thread::id>> released;
    std::vector<std::string> events;
    std::vector<std::string> ran;
    // Counts the deaf bodies that got past the gate; the counter below it counts the stoppable
    // bodies that have started.
    int stuck_done = 0;
    int stoppable_waiting = 0;
  };
  auto seen = std::make_shared<Seen>();
  struct Tracker {
    std::shared_ptr<Seen> seen;
    std::string name;
    // Runs when the last copy of a reply function is destroyed and notes on which thread. It takes
    // the mutex, so a reply function must not be released by a thread that already holds it.
    ~Tracker() {
      std::lock_guard lock(seen->m);
      seen->released.emplace_back(name, std::this_thread::get_id());
    }
  };
  auto reply_for = [&](const std::string& name) {
    // Built in place, because a temporary Tracker would record a release of its own when it died.
    // The shared pointer lets the reply function be copied and still counts one release.
    auto tracker = std::shared_ptr<Tracker>(new Tracker{seen, name});
    return [tracker](Outcome o) {
      std::lock_guard lock(tracker->seen->m);
      tracker->seen->replies.push_back(tracker->name + ": " + o.value);
    };
  };
  auto gate = std::make_shared<Gate>();

  AppHandle app;
  app.emit = [seen](std::string_view event, std::string) {
    std::lock_guard lock(seen->m);
    seen->events.emplace_back(event);
  };
  Dispatcher d(app);
  auto stuck = [seen, gate](const char* name) {
    return [seen, gate, name](const Args&, const AppHandle&) {
      {
        std::lock_guard lock(seen->m);
        // Noted before the wait, so ran lists the bodies that began, whether or not they ended.
        seen->ran.emplace_back(name);
      }
      gate->wait();  // deaf to the stop
      std::lock_guard lock(seen->m);
      ++seen->stuck_done;
      return reply_null();
    };
  };
  d.set_body("fetch_nodes", stuck("fetch_nodes"));
  // Both of these are settings commands and share one worker, so the second stays in the queue
  // while the first is deaf at the gate.
  d.set_body("set_rtk_enabled", stuck("set_rtk_enabled"));
  d.set_body("get_rtk_enabled", stuck("get_rtk_enabled"));
  auto waiting = [seen] {
    std::lock_guard lock(seen->m);
    ++seen->stoppable_waiting;
  };
  d.set_body("check_auth", [waiting](const Args&, const AppHandle&) -> CommandResult {
    waiting();
    // True would mean that the full minute passed without a stop, so the reply "stopped" proves
    // that the stop arrived.
    if (pause_unless_stopped(60s)) return reply_bool(true);
    return Error("stopped");
  });
  d.set_body("install_olostep", [waiting](const Args&, const AppHandle& app) -> CommandResult {
    waiting();
    (void)pause_unless_stopped(60s);
    // Sent after the stop, through the handle given to the body. The reply below still gets
    // through, but this event must not.
    app.emit("olostep-install-progress", "{}");
    return Error("stopped too");
  });

  d.dispatch("fetch_nodes", R"({"apiUrl":"u","apiKey":"k"})", reply_for("fetch_nodes"));
  d.dispatch("set_rtk_enabled", R"({"enabled":true})", reply_for("set_rtk_enabled"));
  d.dispatch("get_rtk_enabled", "{}", reply_for("get_rtk_enabled"));
  d.dispatch("check_auth", R"({"apiUrl":"u","apiKey":"k"})", reply_for("check_auth"));
  d.dispatch("install_olostep", "{}", reply_for("install_olostep"));
  // Two and not three: get_rtk_enabled is queued behind set_rtk_enabled and does not reach the
  // gate.
  ASSERT_TRUE(gate->wait_for_waiters(2));
  // Both stoppable bodies must be running before the quit, or the test would show only that
  // unstarted calls are dropped.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(seen->m);
    return seen->stoppable_waiting == 2;
  }));

  // The wait ends at its limit: the deaf bodies never end by themselves,
  // and the stoppable ones, had they not been stopped, would wait a minute.
  const auto start = std::chrono::steady_clock::now();
  // The result is the number of calls left behind: fetch_nodes, set_rtk_enabled and the queued
  // get_rtk_enabled.
  EXPECT_EQ(d.wait_for_all(300ms), 3u);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s);
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lock(seen->m);
    // The two stopped commands run side by side and may answer in either order.
    std::sort(seen->replies.begin(), seen->replies.end());
    EXPECT_EQ(seen->replies, (std::vector<std::string>{"check_auth: stopped", "install_olostep: stopped too"}));
    EXPECT_TRUE(seen->events.empty());
    for (const char* name : {"fetch_nodes", "set_rtk_enabled", "get_rtk_enabled"}) {
      // Each reply left behind was released exactly once, on this thread, and before wait_for_all
      // returned.
      EXPECT_EQ(std::count(seen->released.begin(), seen->released.end(), std::pair{std::string(name), me}), 1)
          << name << " is released here";
    }
  }
  // Later calls are not run.
  const Outcome late = call(d, "get_api_key", "{}");
  // No body was set for get_api_key here, so this text also shows that the quit is checked before
  // a missing body is.
  EXPECT_EQ(late.value, "Command get_api_key was not run: the application is quitting");

  // The commands left behind end some time later; their replies go nowhere.
  gate->open();
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(seen->m);
    return seen->stuck_done == 2;
  }));
  // There is no condition to wait on for something that must not happen. The pause gives a wrong
  // late reply, or the queued command, time to show itself.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->replies.size(), 2u);
  std::sort(seen->ran.begin(), seen->ran.end());
  EXPECT_EQ(seen->ran, (std::vector<std::string>{"fetch_nodes", "set_rtk_enabled"}));
  // Three released at the quit and two after their answers; the bodies that ended late add none.
  EXPECT_EQ(seen->released.size(), 5u);
}

struct CmdRun {
  // Stays -1 if the program could not be started, and is set to -1 if it did not exit by itself,
  // for instance when a signal ended it.
  int status = -1;
  std::string output;
};

CmdRun run_cmd(const std::vector<std::string>& args, const std::string& env = "") {
  // env goes in front of the program unquoted, so it must be valid shell text and end with a
  // space.
  std::string command = env + ZILVANE_NODE_CMD_BIN;
  for (const std::string& a : args) {
    std::string quoted = "'";
    // Inside single quotes the shell takes everything literally except the quote itself. That one
    // is written as a closing quote, an escaped quote and an opening one: it's becomes 'it'\''s'.
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  // popen reads standard output alone, so error text has to be joined to it to be seen.
  command += " 2>&1";
  CmdRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(ConsoleRunner, DispatchesOneCall) {
  // A command run as a task, one of the settings worker's, the shortest and
  // the longest name: each reaches its body.
  // Every name of the table dispatches the same way (TheCommandTable above).
  const struct {
    const char* name;
    int status;
    std::string output;
  } cases[] = {
      {"login_user", 1, "builder error: relative URL without a base or invalid URL (u/api/auth/login)\n"},
      // No Secret Service answers here (never the user's own): the RTK
      // settings are not known, which is not the same as empty ones.
      {"get_rtk_config", 1,
       "Couldn't access platform secure storage: Could not connect: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases get the same arguments: login_user needs them and get_rtk_config, which takes
    // none, ignores them. The URL "u" has no scheme, so the login fails before anything is sent.
    const CmdRun r = run_cmd({c.name, R"({"email":"e","password":"p","apiUrl":"u"})"},
                             "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus ");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
  }
  // Installed bodies answer (no partner program is packaged beside the
  // console runner; the installed marker is the system's own).
  const CmdRun supervisor = run_cmd({"install_mysterium_supervisor", "{}"});
  // The outcome depends on the machine, so either is accepted, but each with its exact text. A
  // result is printed as JSON, with its quotes, and an error as plain text.
  if (supervisor.status == 0) {
    EXPECT_EQ(supervisor.output, "\"already installed\"\n");
  } else {
    EXPECT_EQ(supervisor.output, "myst_supervisor binary not found next to app\n");
  }
  const CmdRun unknown = run_cmd({"Check_auth", "{}"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.output, "Command Check_auth not found\n");
  const CmdRun bad = run_cmd({"get_daemon_status", R"({"port":70000})"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.output,
            "invalid args `port` for command `get_daemon_status`: invalid value: integer `70000`, expected u16\n");
  // A call without a command name ends with 2, which tells wrong usage from a command that failed,
  // where the status is 1.
  EXPECT_EQ(run_cmd({}).status, 2);
}

}  // namespace
}  // namespace zilvane::node
