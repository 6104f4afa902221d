/*
 * Runs named commands on background threads and hands their outcomes to reply functions. A call is
 * matched against a static table, listed as unanswered, then run on a thread of its own or on the
 * single settings worker: run() decodes and executes, answer() replies. The threads co-own the
 * State, so one that does not end can be abandoned at shutdown. Shutdown goes through stop_all()
 * and then wait_until(), which reads the flags in each Call to tell which replies it may still
 * take back. Where both locks are needed, tasks_mutex_ is taken before State::mutex.
 */
#include "dispatcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>

#include "json_write.hpp"
#include "stop_scope.hpp"

namespace zilvane::node {

// ---- the command table ------------------------------------------------------

const std::vector<CommandSpec>& command_table() {
  using A = ArgType;
  constexpr Mode T = Mode::task;
  constexpr Mode S = Mode::settings;
  const ArgSpec api_url{"apiUrl", A::text};
  const ArgSpec api_key{"apiKey", A::text};
  const ArgSpec node_id{"nodeId", A::text};
  // Built once, on first use, and never changed, so pointers to its rows stay valid. The order of
  // the rows does not matter to the lookup, but the order of arguments within a row decides which
  // fault is reported first.
  static const std::vector<CommandSpec> table = {
      {"login_user", T, {{"email", A::text}, {"password", A::text}, api_url}},
      {"check_auth", T, {api_url, api_key}},
      {"read_config", T, {{"path", A::text}}},
      {"get_api_key", T, {}},
      {"fetch_nodes", T, {api_url, api_key}},
      {"update_node", T, {api_url, api_key, node_id, {"updates", A::node_update}}},
      {"write_config", T, {{"path", A::text}, {"config", A::config}}},
      {"update_config", T, {{"path", A::text}, {"changes", A::config_changes}}},
      {"fetch_points", T, {api_url, api_key}},
      {"stop_olostep", T, {}},
      {"register_user", T, {{"email", A::text}, {"password", A::text}, api_url}},
      {"store_api_key", T, {{"key", A::text}, {"email", A::text}}},
      {"clear_api_key", T, {}},
      {"fetch_rewards", T, {api_url, api_key}},
      {"start_olostep", T, {{"hidden", A::boolean}}},
      {"rotate_api_key", T, {api_url, api_key}},
      {"set_rtk_config", S, {{"config", A::rtk_config}}},
      {"get_rtk_config", S, {}},
      {"get_rtk_status", T, {}},
      {"get_gps_status", T, {}},
      {"set_auto_update", T, {{"enabled", A::boolean}}},
      {"get_auto_update", T, {}},
      {"test_sdr_device", T, {{"index", A::u32}}},
      {"install_olostep", T, {}, true},
      {"set_rtk_enabled", S, {{"enabled", A::boolean}}},
      {"get_rtk_enabled", S, {}},
      {"get_stored_email", T, {}},
      {"fetch_node_split", T, {api_url, api_key, node_id}},
      {"list_sdr_devices", T, {}},
      {"get_daemon_status", T, {{"port", A::u16}}},
      {"send_to_daemon", T, {{"route", A::text}, {"body", A::text}}},
      {"update_node_split",
       T,
       {api_url, api_key, node_id, {"splitPct", A::u32}, {"recipientEmail", A::text}, {"label", A::text}}},
      {"delete_node_split", T, {api_url, api_key, node_id}},
      {"save_setup_config", T, {{"setup", A::setup}, {"path", A::optional_text}}},
      {"list_serial_ports", T, {}},
      {"fetch_observations",
       T,
       {api_url, api_key, {"nodeId", A::optional_text}, {"limit", A::u32}, {"offset", A::u32}}},
      {"get_olostep_status", T, {}},
      {"fetch_network_stats", T, {api_url}},
      {"set_network_support", T, {{"enabled", A::boolean}}},
      {"get_network_support", T, {}},
      {"stop_mysterium_node", T, {}, true},
      {"exchange_google_code", T, {{"code", A::text}, api_url}},
      {"stop_daemon_scanning", T, {}},
      {"start_mysterium_node", T, {}, true},
      {"get_mysterium_status", T, {}},
      {"is_olostep_installed", T, {}},
      {"start_daemon_scanning", T, {}},
      {"get_olostep_first_run", T, {}},
      {"set_olostep_first_run", T, {{"done", A::boolean}}},
      {"install_mysterium_supervisor", T, {}, true},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

CommandResult reply_bool(bool v) { return std::string(v ? "true" : "false"); }

CommandResult reply_text(std::string_view text) { return json_string(std::string(text)); }

// ---- argument decoding ------------------------------------------------------

namespace {

// The call's top-level object split into each key's value text; a key
// given twice keeps its last value, as a parsed object would.
json::ReadResult<std::map<std::string, std::string_view, std::less<>>> split_arguments(std::string_view text) {
  // The views in the map point into `text`, which must outlive them. For {"a":1,"a":2} the map
  // ends up with the single entry a -> 2, still as undecoded text.
  return json::parse(text, [text](json::Reader& r) {
    std::map<std::string, std::string_view, std::less<>> out;
    r.begin_object("a map of arguments");
    while (auto key = r.next_key()) {
      r.peek();
      const std::size_t start = r.offset();
      r.skip_value();
      out.insert_or_assign(std::move(*key), text.substr(start, r.offset() - start));
    }
    r.end_object();
    return out;
  });
}

// Returns the error text, or nothing on success. T must be exactly the type that the matching Args
// getter asks for, since the getter picks the variant's alternative by type.
template <class T>
std::optional<std::string> decode_as(std::string_view text, Args& args, std::string_view key) {
  json::ReadResult<T> v = json::read<T>(text);
  if (!v) return v.error().message;
  args.set(std::string(key), std::move(*v));
  return std::nullopt;
}

std::optional<std::string> decode_one(ArgType type, std::string_view text, Args& args, std::string_view key) {
  switch (type) {
    case ArgType::text: return decode_as<std::string>(text, args, key);
    case ArgType::optional_text: return decode_as<std::optional<std::string>>(text, args, key);
    case ArgType::u16: return decode_as<std::uint16_t>(text, args, key);
    case ArgType::u32: return decode_as<std::uint32_t>(text, args, key);
    case ArgType::boolean: return decode_as<bool>(text, args, key);
    case ArgType::setup: return decode_as<SetupConfig>(text, args, key);
    case ArgType::node_update: return decode_as<NodeUpdate>(text, args, key);
    case ArgType::rtk_config: return decode_as<RtkConfig>(text, args, key);
    // Decoded in two steps, each with its own error: the text must first be valid JSON, then the
    // tree must convert to a Config.
    case ArgType::config: {
      auto tree = parse_json(text);
      if (!tree) return tree.error().message;
      Result<Config> c = config_from_json(*tree);
      if (!c) return c.error().message();
      args.set(std::string(key), std::move(*c));
      return std::nullopt;
    }
    case ArgType::config_changes: {
      auto tree = parse_json(text);
      if (!tree) return tree.error().message;
      Result<ConfigChanges> c = config_changes_from_json(*tree);
      if (!c) return c.error().message();
      args.set(std::string(key), std::move(*c));
      return std::nullopt;
    }
  }
  return std::string("unsupported argument type");
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// Checks the arguments in table order and stops at the first fault. Keys the command does not list
// are ignored, and a command without arguments never has its text parsed.
Result<Args> decode_args(const CommandSpec& command, std::string_view args_json) {
  Args args;
  if (command.args.empty()) return args;
  auto invalid = [&](std::string_view key, const std::string& why) {
    return Error(invalid_args_text(key, command.name, why));
  };
  // No arguments at all reads as the empty object.
  const bool blank = args_json.find_first_not_of(" \t\r\n") == std::string_view::npos;
  auto split = split_arguments(blank ? std::string_view("{}") : args_json);
  // A fault in the object as a whole belongs to no key, so the command's first one is named. There
  // is one, because commands without arguments have already returned.
  if (!split) return invalid(command.args.front().key, split.error().message);
  for (const ArgSpec& spec : command.args) {
    auto it = split->find(spec.key);
    if (it == split->end()) {
      // An absent optional argument is stored as an empty optional, so that its getter still finds
      // an entry under the key.
      if (spec.type == ArgType::optional_text) {
        args.set(std::string(spec.key), std::optional<std::string>());
        continue;
      }
      // fetch_points called with {"apiUrl":"x"} gives "invalid args `apiKey` for command
      // `fetch_points`: command fetch_points missing required key apiKey".
      return invalid(spec.key,
                     "command " + std::string(command.name) + " missing required key " + std::string(spec.key));
    }
    if (auto why = decode_one(spec.type, it->second, args, spec.key)) return invalid(spec.key, *why);
  }
  return args;
}

// ---- dispatching ------------------------------------------------------------

// One dispatched call. Its reply function is taken once: by the thread that
// answers, or by wait_for_all() when the call is left behind.
struct Dispatcher::Call {
  // Points into the static command table, so it needs no owner.
  const CommandSpec* spec = nullptr;
  std::string args;
  ReplyFn reply;
  std::stop_token cancel;  // stops this call alone
  std::shared_ptr<http::MemoryCharge> charge;  // until the body has run
  // This flag and the two after it are read and written only under State::mutex.
  bool answering = false;  // its reply function is running
  bool dropped = false;    // left behind by wait_for_all()
  bool done = false;       // its thread has nothing more to do with it
};

// What the commands' threads share with the dispatcher; a thread that is
// left behind keeps it alive.
struct Dispatcher::State {
  std::mutex bodies_mutex;
  std::map<std::string, Body, std::less<>> bodies;

  // The bodies' events go out only while `open`.
  std::mutex emit_mutex;
  AppHandle app;
  bool open = true;
  AppHandle guarded;  // what the bodies get

  std::stop_source stop;

  // Guards the members below it and the flags of every Call.
  std::mutex mutex;
  // Both the settings worker and wait_until() wait on this, for different conditions, so it is
  // signalled with notify_all().
  std::condition_variable changed;
  // Holds calls of both modes, from dispatch() until they are answered or dropped.
  std::list<std::shared_ptr<Call>> unanswered;
  std::deque<std::shared_ptr<Call>> settings_queue;
  std::shared_ptr<Call> settings_current;  // the settings worker's call
  bool closed = false;

  Outcome run(Call& call);
  void answer(const std::shared_ptr<Call>& call, Outcome out);
};

// Turns every ending it handles into an Outcome: bad arguments, no body, the body's own result or
// a standard exception. `ok` starts out false, so the failing branches only set the text.
Outcome Dispatcher::State::run(Call& call) {
  const CommandSpec& spec = *call.spec;
  // Let go when the body has run, before its reply goes out.
  const std::shared_ptr<http::MemoryCharge> charge = std::move(call.charge);
  Outcome out;
  try {
    Result<Args> args = decode_args(spec, call.args);
    if (!args) {
      out.value = args.error().message();
    } else {
      Body body;
      {
        std::lock_guard lock(bodies_mutex);
        auto it = bodies.find(spec.name);
        // Copied under the lock and run outside it, so a slow body does not hold up set_body() and
        // replacing a body does not destroy one that is running.
        if (it != bodies.end()) body = it->second;
      }
      if (!body) {
        out.value = "Command " + std::string(spec.name) + " is not available";
      } else {
        // The body stops when the application quits or when its caller
        // gives the call up, whichever comes first.
        std::stop_source own;
        // A callback registered after the stop was requested runs at once, so a settings call
        // still queued when the application quits starts with its token already stopped. Both
        // callbacks are declared after `own` and so are destroyed before it.
        std::stop_callback on_quit(stop.get_token(), [&own] { own.request_stop(); });
        std::stop_callback on_cancel(call.cancel, [&own] { own.request_stop(); });
        StopScope scope(own.get_token());
        http::ChargeScope charged(charge);
        CommandResult r = body(*args, guarded);
        out.ok = r.ok();
        out.value = r.ok() ? std::move(r.value()) : r.error().message();
      }
    }
  } catch (const std::exception& e) {
    out = Outcome{false, "Command " + std::string(spec.name) + " failed: " + e.what()};
  }
  return out;
}

// The reply runs with no lock held, so it may dispatch further calls. It must not call
// wait_for_all(), which would wait for this very reply to finish. If the call was dropped
// meanwhile, the outcome is discarded.
void Dispatcher::State::answer(const std::shared_ptr<Call>& call, Outcome out) {
  ReplyFn reply;
  {
    std::lock_guard lock(mutex);
    if (call->dropped) return;
    reply = std::move(call->reply);
    call->answering = true;
  }
  reply(std::move(out));
  reply = nullptr;  // released before the call counts as answered
  std::lock_guard lock(mutex);
  call->answering = false;
  unanswered.remove(call);
  changed.notify_all();
}

Dispatcher::Dispatcher(AppHandle app) : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.app = std::move(app);
  if (st.app.emit) {
    // A plain reference is enough because the function is stored in the state it refers to; a
    // shared pointer here would keep the state alive forever. The lock is held while the event is
    // sent, so once stop_all() has closed the gate no event is still on its way.
    st.guarded.emit = [&st](std::string_view event, std::string payload) {
      std::lock_guard lock(st.emit_mutex);
      if (st.open) st.app.emit(event, std::move(payload));
    };
  }
  settings_worker_ = std::thread([state = state_] {
    State& st = *state;
    for (;;) {
      std::shared_ptr<Call> call;
      {
        std::unique_lock lock(st.mutex);
        // Cleared under the lock before waiting, so that wait_until() can tell an idle worker from
        // one stuck in a call.
        st.settings_current = nullptr;
        // Calls queued before the end still run, until wait_for_all()
        // drops them.
        st.changed.wait(lock, [&] { return !st.settings_queue.empty() || st.closed; });
        // The wait ended with nothing queued, so the dispatcher is closed and the worker is
        // finished.
        if (st.settings_queue.empty()) return;
        call = std::move(st.settings_queue.front());
        st.settings_queue.pop_front();
        st.settings_current = call;
      }
      st.answer(call, st.run(*call));
    }
  });
}

// Without a deadline this waits for every unanswered call. Calls already dropped by wait_for_all()
// are no longer listed, so they are not waited for again.
Dispatcher::~Dispatcher() { wait_until(std::nullopt); }

bool Dispatcher::set_body(std::string_view name, Body body) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  std::lock_guard lock(state_->bodies_mutex);
  state_->bodies.insert_or_assign(std::string(spec->name), std::move(body));
  return true;
}

std::string Dispatcher::quitting_text(std::string_view name) {
  return "Command " + std::string(name) + " was not run: the application is quitting";
}

// Called before each new task thread, so that finished threads do not pile up until shutdown.
void Dispatcher::reap_finished() {
  std::list<Task> finished;
  {
    std::lock_guard lock(tasks_mutex_);
    std::lock_guard state_lock(state_->mutex);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, which moves the node to the other list; stepping on from `it`
      // afterwards would walk that list instead.
      auto next = std::next(it);
      if (it->call->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  // Joined here, outside the locks: each has already sent its reply.
  for (Task& t : finished) t.thread.join();
}

bool Dispatcher::dispatch(std::string_view name, std::string args_json, ReplyFn reply, std::stop_token cancel,
                          std::shared_ptr<http::MemoryCharge> charge) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  State& st = *state_;
  auto call = std::make_shared<Call>();
  call->spec = spec;
  call->args = std::move(args_json);
  call->reply = std::move(reply);
  call->cancel = std::move(cancel);
  call->charge = std::move(charge);
  // Must come before tasks_mutex_ is locked below, because it takes that mutex itself.
  if (spec->mode == Mode::task) reap_finished();
  // Held until the thread is listed, so that wait_for_all() sees it.
  std::unique_lock tasks_lock(tasks_mutex_);
  bool taken = false;
  {
    std::lock_guard lock(st.mutex);
    // Testing `closed` and listing the call under one lock means that a call is either seen by
    // wait_until() or refused, never lost between the two.
    if (!st.closed) {
      taken = true;
      st.unanswered.push_back(call);
      if (spec->mode == Mode::settings) st.settings_queue.push_back(call);
    }
  }
  if (!taken) {
    // Unlocked first, so that the reply function may call dispatch() again without blocking on
    // this mutex.
    tasks_lock.unlock();
    ReplyFn r = std::move(call->reply);
    r(Outcome{false, quitting_text(spec->name)});
    return true;
  }
  if (spec->mode == Mode::settings) {
    st.changed.notify_all();
    return true;
  }
  // `done` is set as the last step, after the reply, so reap_finished() joins only threads that
  // are about to exit.
  std::thread thread([state = state_, call] {
    state->answer(call, state->run(*call));
    std::lock_guard lock(state->mutex);
    call->done = true;
  });
  tasks_.push_back(Task{std::move(thread), call});
  return true;
}

void Dispatcher::invoke(std::string_view name, std::string args_json, ReplyFn reply, std::stop_token cancel,
                        std::shared_ptr<http::MemoryCharge> charge) {
  // The arguments are handed on, not copied: a call's text runs to megabytes.
  if (find_command(name) == nullptr) return reply(Outcome{false, unknown_command_text(name)});
  // The name was checked first because dispatch() takes the reply by value: after a false return
  // there would be nothing left to answer with.
  dispatch(name, std::move(args_json), std::move(reply), std::move(cancel), std::move(charge));
}

void Dispatcher::stop_all() {
  State& st = *state_;
  {
    std::lock_guard lock(st.emit_mutex);
    st.open = false;
  }
  {
    std::lock_guard lock(st.mutex);
    st.closed = true;
  }
  // Stop callbacks run on this thread inside the request, so neither lock is held here.
  st.stop.request_stop();
  st.changed.notify_all();
}

std::size_t Dispatcher::wait_for_all(std::chrono::milliseconds limit) {
  return wait_until(std::chrono::steady_clock::now() + limit);
}

// Works in stages: wait for answers, take back the replies of calls that are late, let replies
// already running finish, then join or detach the threads. With one call answered, one replying
// and one stuck at the deadline, it returns 1.
std::size_t Dispatcher::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  stop_all();
  State& st = *state_;
  std::vector<ReplyFn> dropped;
  bool settings_left_behind = false;
  {
    std::unique_lock lock(st.mutex);
    auto all_answered = [&] { return st.unanswered.empty(); };
    if (deadline) {
      st.changed.wait_until(lock, *deadline, all_answered);
    } else {
      st.changed.wait(lock, all_answered);
    }
    for (auto& call : st.unanswered) {
      // Its reply function has already been moved out by answer(), so there is nothing to take
      // back.
      if (call->answering) continue;
      call->dropped = true;
      dropped.push_back(std::move(call->reply));
    }
    // A reply that is being given right now is let finish.
    st.changed.wait(lock, [&] {
      return std::none_of(st.unanswered.begin(), st.unanswered.end(),
                          [](const std::shared_ptr<Call>& c) { return c->answering; });
    });
    st.unanswered.clear();
    st.settings_queue.clear();
    // Read only after the wait above, which releases the lock: the worker may have picked up a
    // queued call that was just dropped.
    settings_left_behind = st.settings_current != nullptr && st.settings_current->dropped;
  }
  st.changed.notify_all();
  const std::size_t left = dropped.size();
  // The caller's reply functions are destroyed here with no lock held, as their destructors may
  // run code of the caller's.
  dropped.clear();

  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    // Taken out of the member list so that the joins below do not hold tasks_mutex_.
    tasks.swap(tasks_);
  }
  // A thread left behind holds nothing but the shared state and its call;
  // every other one has answered and is joined.
  for (Task& t : tasks) {
    bool left_behind = false;
    {
      std::lock_guard lock(st.mutex);
      left_behind = t.call->dropped;
    }
    if (left_behind) {
      // Joining would wait for the body that missed the deadline. The detached thread co-owns the
      // state and its call, and answer() returns early once it sees the call was dropped.
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
  // False on a second pass, as when the destructor follows wait_for_all(), because the worker has
  // already been joined or detached.
  if (settings_worker_.joinable()) {
    if (settings_left_behind) {
      settings_worker_.detach();
    } else {
      settings_worker_.join();
    }
  }
  return left;
}

}  // namespace zilvane::node
