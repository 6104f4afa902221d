// config.toml for the front end: read it whole, replace it whole or change
// a few of its keys in place, and hand the setup wizard's answers to the
// daemon, which writes the file itself.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>

#include "backend_config_bodies.hpp"
#include "backend_frame.hpp"
#include "config_mirror.hpp"
#include "config_scope.hpp"
#include "daemon_endpoint.hpp"
#include "fsutil.hpp"
#include "json_write.hpp"
#include "numfmt.hpp"
#include "records.hpp"
#include "toml_text.hpp"
#include "toml_value.hpp"
#include "unicode_text.hpp"
#include "zilvane_common.hpp"

namespace zilvane::node {
namespace fs = std::filesystem;
namespace {

// The file a command's `path` names: within the folder the commands were
// installed with (reached only through it), or any.
struct Target {
  fs::path path;
  std::optional<ScopedFile> scoped;
};

Result<Target> target_of(const std::string& path, const ConfigScope& scope) {
  if (!scope.folder) {
    auto p = config_path_unscoped(path);
    if (!p) return p.error();
    return Target{std::move(*p), std::nullopt};
  }
  auto f = config_file_in_scope(path, *scope.folder);
  if (!f) return f.error();
  return Target{f->path(), std::move(*f)};
}

// The file's text; nothing when there is no file. A path that cannot be
// followed to a file says why.
Result<std::optional<std::string>> read_target(const Target& t) {
  if (t.scoped) return read_scoped_file(*t.scoped);
  struct stat st {};
  if (::stat(t.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fsutil::os_error(errno);
  }
  auto text = fsutil::read_config_file(t.path);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

CommandResult read_config(const Args& a, const ConfigScope& scope) {
  auto target = target_of(a.text("path"), scope);
  if (!target) return target.error();
  auto text = read_target(*target);
  if (!text) return text.error();
  // Nothing there: the defaults, and nothing is created.
  if (!*text) return config_to_json(default_config());
  if (!text::is_valid_utf8(**text)) return Error("stream did not contain valid UTF-8");
  auto config = config_from_toml(**text);
  if (!config) return config.error();
  return config_to_json(*config);
}

// Writes of one file follow each other inside this process; the file holds
// the API key, so it is replaced whole and stays the owner's alone.
std::mutex& write_lock_for(const fs::path& path) {
  static std::array<std::mutex, 16> locks;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  return locks[std::hash<std::string>{}(ec ? path.string() : absolute.string()) % locks.size()];
}

// Writes the file text `text` where `target` names, folders made on the way.
Status replace_target(const Target& target, std::string_view text) {
  if (target.scoped) return replace_scoped_file(*target.scoped, text);
  if (target.path.has_parent_path()) {
    Status made = fsutil::create_dir_chain(target.path.parent_path());
    if (!made) return made;
  }
  return fsutil::replace_file(target.path, text);
}

CommandResult write_config(const Args& a, const ConfigScope& scope) {
  auto target = target_of(a.text("path"), scope);
  if (!target) return target.error();
  const fs::path& path = target->path;
  auto text = config_file_text(a.config("config"));
  if (!text) return text.error();
  std::lock_guard lock(write_lock_for(path));
  Status written = replace_target(*target, *text);
  if (!written) return written.error();
  return reply_null();
}

// Changes the keys a screen changed in the file as it is now, and nothing
// else of it. The read and the write are one step for every writer in this
// process, so two screens saving one after the other keep both changes.
// A file that cannot be read now is not written: what it holds is unknown,
// so no text of ours may replace it. Without a file, the defaults with the
// changes made become the file, as the screen showed the defaults.
CommandResult update_config(const Args& a, const ConfigScope& scope) {
  const std::string& path = a.text("path");
  auto target = target_of(path, scope);
  if (!target) return target.error();
  const ConfigChanges& changes = a.config_changes("changes");
  std::lock_guard lock(write_lock_for(target->path));
  auto unreadable = [&](const std::string& why) {
    return Error("Nothing was written: " + path + " cannot be read: " + why);
  };
  auto text = read_target(*target);
  if (!text) return unreadable(text.error().message());
  if (!*text) {
    const Config wanted = with_changes(default_config(), changes);
    auto fresh = config_file_text(wanted);
    if (!fresh) return fresh.error();
    Status written = replace_target(*target, *fresh);
    if (!written) return written.error();
    return config_to_json(wanted);
  }
  if (!text::is_valid_utf8(**text)) return unreadable("stream did not contain valid UTF-8");
  auto current = config_from_toml(**text);
  if (!current) return unreadable(current.error().message());
  auto edited = edit_config_text(**text, *current, changes);
  if (!edited) return Error("Nothing was written to " + path + ": " + edited.error().message());
  if (*edited != **text) {
    Status written = replace_target(*target, *edited);
    if (!written) return written.error();
  }
  return config_to_json(with_changes(std::move(*current), changes));
}

// The wizard's gain: automatic gain is 0; a fixed gain is truncated toward
// zero and held within a signed 32-bit integer.
std::int32_t setup_gain(const SetupConfig& s) {
  if (s.gain_mode == "agc") return 0;
  const double g = std::trunc(s.gain_value);
  if (std::isnan(g)) return 0;
  if (g <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (g >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(g);
}

// The configuration the wizard sets, which the daemon writes as its new
// config.toml. The empty node id keeps the one the daemon already has.
std::string setup_body(const SetupConfig& s) {
  auto text = [](const std::string& v) { return json_string(v); };
  std::string out;
  out += "{\"api\":{\"url\":" + text(s.api_url) + ",\"key\":" + text(s.api_key) + "}";
  out += ",\"node\":{\"id\":\"\",\"hardware_type\":" + text(common::kHardwareType) + ",\"label\":" + text(s.node_name) +
         ",\"location\":{\"latitude\":" + numfmt::json(s.latitude) + ",\"longitude\":" + numfmt::json(s.longitude) +
         ",\"altitude_m\":" + numfmt::json(s.altitude_m) + "}}";
  out += ",\"daemon\":{\"heartbeat_interval_secs\":15,\"submit_interval_secs\":30,\"status_bind\":" +
         text(common::kDaemonAddress) + "}";
  out += ",\"sdr\":{\"device_index\":" + std::to_string(s.sdr_device_index) +
         ",\"sample_rate\":2400000,\"center_frequency\":100000000,\"gain\":" + std::to_string(setup_gain(s)) +
         ",\"dbm_offset\":" + numfmt::json(-30.0) + "}";
  out +=
      ",\"scanning\":{\"mode\":\"both\",\"interval_seconds\":30,\"weight_lte\":3,\"weight_dtv\":2,\"weight_fm\":1,"
      "\"retune_delay_ms\":100,\"capture_retries\":3,\"max_observations_per_cycle\":20}}";
  return out;
}

// The settings a setup replaces: config.toml at `path` as a JSON object, or
// nothing when there is no file. Read as plain TOML rather than through the
// mirror, so that every key comes along, also from a file the mirror would
// refuse but the daemon reads (one without sdr.device_index). Read as
// read_config reads: a regular file of bounded size and nesting.
Result<std::optional<JsonValue>> current_settings(const Target& target) {
  auto read = read_target(target);
  if (!read) return read.error();
  if (!*read) return std::optional<JsonValue>();
  const std::string& content = **read;
  if (!text::is_valid_utf8(content)) return Error("stream did not contain valid UTF-8");
  if (auto deep = toml_text::nesting_fault(content)) {
    return Error(toml_text::place_line(deep->line, deep->column) + "\n" + deep->problem);
  }
  // toml++'s tree, the values made of it, their JSON text and the JSON
  // value read back from that: four trees' worth, paid for first; only the
  // last is kept.
  toml_text::TreeCharge paid;
  if (auto refused = paid.take(content, 4, 1)) return Error(*refused);
  toml::table doc;
  try {
    doc = toml::parse(content);
  } catch (const toml::parse_error& e) {
    std::uint32_t column = e.source().begin.column;
    std::string problem = toml_text::syntax_problem(content, e.source().begin.line, column, e.description());
    return Error(toml_text::place_line(e.source().begin.line, column) + "\n" + problem);
  }
  std::string json;
  append_toml_value_json(json, toml_value_from_node(doc));
  auto parsed = parse_json(json);
  if (!parsed) return Error(parsed.error().display());
  return std::optional<JsonValue>(std::move(*parsed));
}

// A second setup changes what the wizard sets and keeps everything else of
// the current file: the region, the NTRIP and GPS sections, the scanning
// plans, keys this program does not know. The wizard asks for no altitude,
// so the file's stands.
std::string keep_current_settings(JsonValue current, const std::string& body) {
  JsonValue patch = JsonValue::parse(body);
  if (current.contains(JsonValue::json_pointer("/node/location/altitude_m"))) {
    patch["node"]["location"].erase("altitude_m");
  }
  current.merge_patch(patch);
  return to_json_text(current);
}

CommandResult save_setup_config(const Args& a, const ConfigScope& scope) {
  std::string body = setup_body(a.setup("setup"));
  if (const auto& path = a.optional_text("path")) {
    // The file is read, so the page reaches only what read_config reaches.
    auto target = target_of(*path, scope);
    if (!target) return target.error();
    auto current = current_settings(*target);
    // Unreadable settings are not replaced unseen: the owner learns which
    // file stands in the way, and it stays as it is.
    if (!current) {
      return Error("Save setup config failed: cannot read " + *path + " to keep its settings: " +
                   current.error().message());
    }
    if (*current) body = keep_current_settings(std::move(**current), body);
  }
  // The configuration holds the API key: it goes to the owner's daemon only.
  auto reply = call_backend(
      {"POST", daemon_base_url() + "/config/write", nullptr, std::move(body), "Save setup config failed", true});
  if (!reply) return reply.error();
  return reply_null();
}

}  // namespace

void install_config_bodies(Dispatcher& d, const ConfigScope& scope) {
  d.set_body("read_config", [scope](const Args& a, const AppHandle&) { return read_config(a, scope); });
  d.set_body("write_config", [scope](const Args& a, const AppHandle&) { return write_config(a, scope); });
  d.set_body("update_config", [scope](const Args& a, const AppHandle&) { return update_config(a, scope); });
  d.set_body("save_setup_config", [scope](const Args& a, const AppHandle&) { return save_setup_config(a, scope); });
}

}  // namespace zilvane::node
