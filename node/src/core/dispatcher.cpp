#include "dispatcher.hpp"

#include <algorithm>
#include <exception>

#include "json_write.hpp"

namespace zilvane::node {

// ---- the command table ------------------------------------------------------

const std::vector<CommandSpec>& command_table() {
  using A = ArgType;
  constexpr Mode T = Mode::task;
  constexpr Mode S = Mode::settings;
  const ArgSpec api_url{"apiUrl", A::text};
  const ArgSpec api_key{"apiKey", A::text};
  const ArgSpec node_id{"nodeId", A::text};
  static const std::vector<CommandSpec> table = {
      {"login_user", T, {{"email", A::text}, {"password", A::text}, api_url}},
      {"check_auth", T, {api_url, api_key}},
      {"read_config", T, {{"path", A::text}}},
      {"get_api_key", T, {}},
      {"fetch_nodes", T, {api_url, api_key}},
      {"update_node", T, {api_url, api_key, node_id, {"updates", A::node_update}}},
      {"write_config", T, {{"path", A::text}, {"config", A::config}}},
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
    case ArgType::config: {
      auto tree = parse_json(text);
      if (!tree) return tree.error().message;
      Result<Config> c = config_from_json(*tree);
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

Result<Args> decode_args(const CommandSpec& command, std::string_view args_json) {
  Args args;
  if (command.args.empty()) return args;
  auto invalid = [&](std::string_view key, const std::string& why) {
    return Error(invalid_args_text(key, command.name, why));
  };
  // No arguments at all reads as the empty object.
  const bool blank = args_json.find_first_not_of(" \t\r\n") == std::string_view::npos;
  auto split = split_arguments(blank ? std::string_view("{}") : args_json);
  if (!split) return invalid(command.args.front().key, split.error().message);
  for (const ArgSpec& spec : command.args) {
    auto it = split->find(spec.key);
    if (it == split->end()) {
      if (spec.type == ArgType::optional_text) {
        args.set(std::string(spec.key), std::optional<std::string>());
        continue;
      }
      return invalid(spec.key,
                     "command " + std::string(command.name) + " missing required key " + std::string(spec.key));
    }
    if (auto why = decode_one(spec.type, it->second, args, spec.key)) return invalid(spec.key, *why);
  }
  return args;
}

// ---- dispatching ------------------------------------------------------------

Dispatcher::Dispatcher(AppHandle app) : app_(std::move(app)) {
  settings_worker_ = std::jthread([this](std::stop_token st) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(settings_mutex_);
        settings_cv_.wait(lock, st, [this] { return !settings_queue_.empty(); });
        // Calls queued before the end still get their replies.
        if (settings_queue_.empty()) return;
        job = std::move(settings_queue_.front());
        settings_queue_.pop_front();
      }
      job();
    }
  });
}

Dispatcher::~Dispatcher() {
  settings_worker_.request_stop();
  settings_worker_.join();
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins each
}

bool Dispatcher::set_body(std::string_view name, Body body) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  std::lock_guard lock(bodies_mutex_);
  bodies_.insert_or_assign(std::string(spec->name), std::move(body));
  return true;
}

void Dispatcher::run(const CommandSpec& spec, const std::string& args_json, const ReplyFn& reply) {
  Outcome out;
  try {
    Result<Args> args = decode_args(spec, args_json);
    if (!args) {
      out.value = args.error().message();
    } else {
      Body body;
      {
        std::lock_guard lock(bodies_mutex_);
        auto it = bodies_.find(spec.name);
        if (it != bodies_.end()) body = it->second;
      }
      if (!body) {
        out.value = "Command " + std::string(spec.name) + " is not available";
      } else {
        CommandResult r = body(*args, app_);
        out.ok = r.ok();
        out.value = r.ok() ? std::move(r.value()) : r.error().message();
      }
    }
  } catch (const std::exception& e) {
    out = Outcome{false, "Command " + std::string(spec.name) + " failed: " + e.what()};
  }
  reply(std::move(out));
}

void Dispatcher::reap_finished() {
  std::list<Task> finished;
  {
    std::lock_guard lock(tasks_mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  // Joined here, outside the lock: each has already sent its reply.
}

bool Dispatcher::dispatch(std::string_view name, std::string args_json, ReplyFn reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::settings) {
    {
      std::lock_guard lock(settings_mutex_);
      settings_queue_.push_back([this, spec, a = std::move(args_json), r = std::move(reply)] { run(*spec, a, r); });
    }
    settings_cv_.notify_one();
    return true;
  }
  reap_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, spec, done, a = std::move(args_json), r = std::move(reply)] {
    run(*spec, a, r);
    done->store(true);
  });
  std::lock_guard lock(tasks_mutex_);
  tasks_.push_back(Task{std::move(thread), std::move(done)});
  return true;
}

void Dispatcher::invoke(std::string_view name, std::string args_json, ReplyFn reply) {
  if (!dispatch(name, args_json, reply)) reply(Outcome{false, unknown_command_text(name)});
}

}  // namespace zilvane::node
