// The command dispatcher: the front end calls one of the application's 49
// commands by name with one JSON object of arguments and gets back either a
// JSON reply or an error text.
//
// dispatch() never blocks its caller. It matches the name exactly, then
// hands the call to a thread of its own (so a slow command never holds up a
// later one; replies come in the order the commands finish), where the
// arguments are decoded and the command's body runs. The four RTK settings
// commands instead run in the order they were called, one at a time, on one
// worker of their own: their bodies talk to the credential store, which may
// wait for the user to unlock it.
//
// Bodies are installed by name (set_body); a command whose body is not
// installed still dispatches and answers "Command <name> is not available".
// The reply callback may run on any thread.
//
// Each body runs inside a StopScope (stop_scope.hpp). When the application
// quits, stop_all() asks every command in flight to stop, so transfers,
// pauses and process waits end at once, and wait_for_all() gives them a
// bounded time to answer; a body that cannot be stopped is left behind, and
// its late reply is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "config_mirror.hpp"
#include "http_transfer.hpp"
#include "records.hpp"
#include "result.hpp"

namespace zilvane::node {

enum class ArgType { text, optional_text, u16, u32, boolean, config, config_changes, setup, node_update, rtk_config };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

enum class Mode {
  task,      // a thread of its own
  settings,  // the RTK settings worker, in call order
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
  // The body gets the application's handle (events to the front end).
  bool app_handle = false;
};

// The 49 commands.
const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive match; nothing for any other name.
const CommandSpec* find_command(std::string_view name);

// "Command <name> not found"
std::string unknown_command_text(std::string_view name);

// A command's decoded arguments, by key. Each getter must be used with the
// key and type of the command's table row.
class Args {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, std::uint16_t, std::uint32_t, bool, Config,
                             ConfigChanges, SetupConfig, NodeUpdate, RtkConfig>;

  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  const std::optional<std::string>& optional_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  std::uint16_t u16(std::string_view key) const { return get<std::uint16_t>(key); }
  std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  const Config& config(std::string_view key) const { return get<Config>(key); }
  const ConfigChanges& config_changes(std::string_view key) const { return get<ConfigChanges>(key); }
  const SetupConfig& setup(std::string_view key) const { return get<SetupConfig>(key); }
  const NodeUpdate& node_update(std::string_view key) const { return get<NodeUpdate>(key); }
  const RtkConfig& rtk_config(std::string_view key) const { return get<RtkConfig>(key); }

  void set(std::string key, Value v) { values_.insert_or_assign(std::move(key), std::move(v)); }

 private:
  template <class T>
  const T& get(std::string_view key) const {
    return std::get<T>(values_.find(key)->second);
  }
  std::map<std::string, Value, std::less<>> values_;
};

// Decodes a call's arguments for its command. The error is the
// invalid-arguments text: "invalid args `<key>` for command `<name>`: <why>".
Result<Args> decode_args(const CommandSpec& command, std::string_view args_json);

// The invalid-arguments text, for a body that refuses a value its type
// allows.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why);

// What the application hands to the bodies that need it.
struct AppHandle {
  // Sends an event with a JSON payload to the front end.
  std::function<void(std::string_view event, std::string payload_json)> emit;
};

// A body's answer: its reply as compact JSON text, or its error text
// (Error::message()), passed to the front end unchanged.
using CommandResult = Result<std::string>;
using Body = std::function<CommandResult(const Args&, const AppHandle&)>;

// Reply helpers for bodies.
inline CommandResult reply_null() { return std::string("null"); }
CommandResult reply_bool(bool v);
CommandResult reply_text(std::string_view text);

struct Outcome {
  bool ok = false;
  std::string value;  // the JSON reply, or the error text
};
using ReplyFn = std::function<void(Outcome)>;

class Dispatcher {
 public:
  explicit Dispatcher(AppHandle app = {});
  // stop_all(), then waits for every command still running, however long.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the body of one command; false for a name not in the table.
  bool set_body(std::string_view name, Body body);

  // Starts the call and returns at once: false (nothing else happens) for
  // an unknown name, true when `reply` will be called exactly once (unless
  // wait_for_all() drops it). After stop_all() a call is not run: `reply`
  // gets quitting_text() at once. A stop requested on `cancel` stops this
  // call alone, as stop_all() stops them all: its transfers, pauses and
  // process waits end at once, and it answers as its body then does. The
  // body's transfers ask `charge` (when given) before their replies take
  // memory; it is let go before `reply` is called.
  bool dispatch(std::string_view name, std::string args_json, ReplyFn reply, std::stop_token cancel = {},
                std::shared_ptr<http::MemoryCharge> charge = nullptr);

  // dispatch(), answering an unknown name with unknown_command_text().
  void invoke(std::string_view name, std::string args_json, ReplyFn reply, std::stop_token cancel = {},
              std::shared_ptr<http::MemoryCharge> charge = nullptr);

  // The application is quitting: every command in flight is asked to stop
  // (its StopScope's token), later calls are not run, and the bodies' events
  // no longer reach the AppHandle. Returns at once.
  void stop_all();

  // stop_all(), then waits up to `limit` for the commands that were
  // dispatched to answer (queued RTK settings calls still run meanwhile).
  // Those that have not answered by then are left to end on their own:
  // their replies are dropped and their reply functions destroyed here, on
  // the calling thread, so nothing of the caller's is reached from a
  // command's thread once this returns. Returns how many were left.
  std::size_t wait_for_all(std::chrono::milliseconds limit);

  // "Command <name> was not run: the application is quitting"
  static std::string quitting_text(std::string_view name);

 private:
  struct Call;
  struct State;
  struct Task {
    std::thread thread;
    std::shared_ptr<Call> call;
  };
  std::size_t wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  void reap_finished();

  std::shared_ptr<State> state_;
  std::mutex tasks_mutex_;
  std::list<Task> tasks_;
  std::thread settings_worker_;
};

}  // namespace zilvane::node
