// The daemon's status, scanner, receiver and SDR commands: one request to
// its local interface each, with a client made for the call.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "backend_frame.hpp"
#include "config_mirror.hpp"
#include "daemon_reach.hpp"
#include "fsutil.hpp"
#include "json_write.hpp"
#include "local_service_commands.hpp"
#include "peer_owner.hpp"
#include "process.hpp"
#include "toml_text.hpp"

namespace zilvane::node {
namespace {

using namespace std::chrono_literals;

// The reads answer within this limit, so a hung daemon cannot hold the
// dashboard's polls for long.
constexpr std::chrono::milliseconds kReadLimit = 5s;

// "<words> failed (<status>): <message>", as a rejected backend call's.
Error status_failure(std::string_view words, const HttpResponse& reply) {
  return Error(rejection_text(std::string(words) + " failed", reply));
}

// One request with the standard client, to the owner's daemon only (its
// answers show as the node's). A status outside 200..299 is
// "<words> failed (<status>): <message>"; a success's body is read as JSON.
Result<JsonValue> call_daemon(const std::string& method, const std::string& url, std::string_view words,
                              const std::vector<std::string>& headers = {},
                              const std::optional<std::string>& body = std::nullopt) {
  auto client = http_client();
  if (!client) return client.error();
  client->only_to_own_peer(PeerUse::read);
  client->max_body(bounds::kSmallRecordBytes);
  auto reply = client->send(method, url, headers, body);
  if (!reply) return reply.error();
  if (!reply->success()) return status_failure(words, *reply);
  return json_body(*reply);
}

// The routes of the page's own requests to the daemon: the two settings
// pushes, the caster test and the configuration holding a new API key.
constexpr std::array<std::string_view, 4> kPageRoutes{"/network-support", "/rtk-config", "/rtk/test",
                                                      "/config/write"};
// The caster test alone may take its caster's whole connection limit.
constexpr std::chrono::milliseconds kPageRequestLimit = 60s;
// The daemon takes a settings push into memory at once: one that has not
// answered in this time is said to be unconfirmed rather than waited for.
constexpr std::chrono::milliseconds kSettingsPushLimit = 10s;

// One of the page's requests, sent by this side so that it goes only to a
// daemon of this user: they carry the caster's password and the API key.
// The reply's status and text, whatever the status.
CommandResult send_to_daemon(const PartnerSettings& s, const std::string& route, const std::string& body) {
  if (std::find(kPageRoutes.begin(), kPageRoutes.end(), route) == kPageRoutes.end()) {
    return Error("send_to_daemon: the route is not one the page may post to");
  }
  if (!parse_json(body)) return Error("send_to_daemon: the body is not JSON text");
  const bool push = route == "/rtk-config" || route == "/network-support";
  HttpClient client(push ? kSettingsPushLimit : kPageRequestLimit);
  client.only_to_own_peer(PeerUse::settings);
  // Each route answers a short message or a small record; the reply's text
  // may be made six times as long, so a longer body is not read.
  client.max_body(bounds::kSmallRecordBytes);
  auto reply = client.send("POST", s.daemon_base_url + route, {}, body);
  if (!reply) return reply.error();
  // A body that found no room, or was cut off, is no answer to pass on.
  if (reply->body_unreadable) return Error("error decoding response body: " + reply->body_error);
  const Result<std::string> text = reply->text();
  if (!text) return text.error();
  // {"body":<text>,"status":<status>}, its length charged before it is made.
  const std::string status = std::to_string(reply->status);
  const std::size_t size = 8 + json_string_size(*text) + 10 + status.size() + 1;
  if (!http::charge_text(size)) {
    return Error("error decoding response body: " + http::text_refusal());
  }
  std::string out;
  out.reserve(size);
  out += "{\"body\":";
  append_json_string(out, *text);
  out += ",\"status\":";
  out += status;
  out += '}';
  return out;
}

CommandResult scanner_switch(const PartnerSettings& s, std::string_view route, std::string_view words) {
  // No body, and no content type for it (curl would label it a form).
  auto value = call_daemon("POST", s.daemon_base_url + std::string(route), words, {"Content-Type:"});
  if (!value) return value.error();
  return to_json_text(*value);
}

CommandResult list_sdr_devices(const PartnerSettings& s) {
  auto value = call_daemon("GET", s.daemon_base_url + "/sdr/list", "List SDR devices");
  if (!value) return value.error();
  SdrDeviceList list;
  if (value->is_array()) {
    for (const JsonValue& element : *value) list.devices.push_back(sdr_device_from_json(element));
  }
  return sdr_device_list_to_json(list);
}

CommandResult test_sdr_device(const PartnerSettings& s, std::uint32_t index) {
  auto value = call_daemon("POST", s.daemon_base_url + "/sdr/test", "Test SDR device", {},
                           "{\"index\":" + std::to_string(index) + "}");
  if (!value) return value.error();
  DeviceTestResult result;
  if (value->is_object()) {
    auto it = value->find("opened");
    result.ok = it != value->end() && it->is_boolean() && it->get<bool>();
  }
  result.message = result.ok ? "Device opened successfully" : "Device unavailable — it may be in use";
  return device_test_result_to_json(result);
}

// config.toml's status_bind; nothing when there is no file or it cannot be
// read. The dashboard asks every few seconds and the file seldom changes,
// so the bind of the last reading is kept while the file is the one read
// then: same device, inode, size and change time. The change time is the
// kernel's own, which no tool can set back (a modification time can be, by
// `touch -r` and tools that keep timestamps, and an inode number is reused),
// so a file rewritten in place or replaced is read again. Callers at once
// wait for one reading.
std::optional<std::string> configured_bind(const std::filesystem::path& config_file) {
  struct Kept {
    std::filesystem::path path;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec ctime;
    std::optional<std::string> bind;
  };
  static std::mutex mutex;
  static std::optional<Kept> kept;
  struct stat st {};
  if (::stat(config_file.c_str(), &st) != 0) return std::nullopt;
  const auto same = [&](const Kept& k) {
    return k.path == config_file && k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size &&
           k.ctime.tv_sec == st.st_ctim.tv_sec && k.ctime.tv_nsec == st.st_ctim.tv_nsec;
  };
  std::lock_guard lock(mutex);
  if (kept && same(*kept)) return kept->bind;
  std::optional<std::string> bind;
  if (auto text = fsutil::read_config_file(config_file)) {
    auto config = config_from_toml(*text);
    if (config) {
      bind = std::move(config->daemon.status_bind);
    } else if (config.error().message() == toml_text::kNoRoomToRead) {
      return std::nullopt;  // not the file's fault: read it again next time
    }
  }
  kept = Kept{config_file, st.st_dev, st.st_ino, st.st_size, st.st_ctim, bind};
  return bind;
}

// What the owner is told of config.toml's status_bind, seen from the
// window's calls to 127.0.0.1:`port`: that it is out of reach of them, and
// that machines on the network can read the daemon. Nothing when there is
// no file to read it from or the file cannot be read (the screens say what
// else is wrong). No file: the daemon serves at its default, which the
// window reaches and the network does not.
struct BindWords {
  std::optional<std::string> out_of_reach;
  std::optional<std::string> open_to_network;
};

BindWords configured_bind_words(const std::optional<std::filesystem::path>& config_file, std::uint16_t port) {
  if (!config_file) return {};
  const auto window = parse_host_port("127.0.0.1:" + std::to_string(port));
  if (!window) return {};
  const auto bind = configured_bind(*config_file);
  if (!bind) return {};
  return {bind_out_of_reach(*bind, *window), bind_open_to_network(*bind, *window)};
}

// The port of the settings' daemon address ("http://127.0.0.1:8420").
std::optional<std::uint16_t> base_port(const PartnerSettings& s) {
  std::string_view url = s.daemon_base_url;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  const auto at = parse_host_port(url);
  if (!at) return std::nullopt;
  return at->port;
}

// What the owner is told when the daemon `pid` serves where the window
// does not look (see daemon_serves_elsewhere); nothing when it does not,
// or when its sockets cannot be read.
std::optional<std::string> serves_elsewhere(pid_t pid, const std::optional<std::filesystem::path>& config_file,
                                            std::uint16_t port) {
  const auto window = parse_host_port("127.0.0.1:" + std::to_string(port));
  if (!window) return std::nullopt;
  auto listeners = net::process_listeners(pid);
  if (!listeners) return std::nullopt;
  return daemon_serves_elsewhere(pid, *listeners, *window,
                                 config_file ? configured_bind(*config_file) : std::optional<std::string>());
}

// Why a daemon that runs gave no status record, in the owner's words, from
// the client's failure: libcurl's own texts for a time-out and a closed or
// reset connection, the transfer's for a body over its bound.
std::string_view why_unanswered(std::string_view failure) {
  if (failure.find("timed out") != std::string_view::npos) return "timed out";
  if (failure.find("reply body larger than") != std::string_view::npos) return "reply too long";
  // A connection closed with the request unread is reset rather than ended.
  if (failure.find("Empty reply from server") != std::string_view::npos ||
      failure.find("Server returned nothing") != std::string_view::npos ||
      failure.find("Connection reset by peer") != std::string_view::npos) {
    return "empty reply";
  }
  if (failure.starts_with("error decoding response body: ")) return "unreadable reply";
  return "no reply";
}

// The daemon's status record, as get_daemon_status answers it: with the
// window's words on config.toml's bind, in the record as
// "bind_out_of_reach" and "bind_open_to_network"; on a failure, the first
// on a line of its own after the failure's text (the second is said of a
// daemon that answers). A failed call while the owner's daemon still runs
// says so on its first line: a daemon that does not answer is not a
// stopped one.
CommandResult daemon_status(const PartnerSettings& s, const std::optional<std::filesystem::path>& config_file,
                            std::uint16_t port) {
  auto status = read_json("http://127.0.0.1:" + std::to_string(port) + "/status", kReadLimit, true);
  BindWords words = configured_bind_words(config_file, port);
  if (!status) {
    std::string failure = status.error().message();
    if (!names_port_holder(failure)) {
      if (const auto runs = running_daemon(s, port)) {
        // A daemon found by its program rather than on the port may serve
        // at the bind config.toml held when it started; that is said in
        // place of the file's word, which then holds no news.
        std::optional<std::string> elsewhere;
        if (!words.out_of_reach && runs->pid) elsewhere = serves_elsewhere(*runs->pid, config_file, port);
        const std::string_view why = elsewhere ? "serves elsewhere" : why_unanswered(failure);
        failure = std::string(kNotAnswering) + " (" + std::string(why) + "): " + runs->sign + ". " + failure;
        if (elsewhere) words.out_of_reach = std::move(elsewhere);
      }
    }
    if (words.out_of_reach) failure += "\n" + *words.out_of_reach;
    return Error(std::move(failure));
  }
  if (!words.out_of_reach && !words.open_to_network) return CommandResult(std::move(*status));
  auto value = parse_json(*status);
  if (!value || !value->is_object()) return std::move(*status);
  if (words.out_of_reach) (*value)["bind_out_of_reach"] = *words.out_of_reach;
  if (words.open_to_network) (*value)["bind_open_to_network"] = *words.open_to_network;
  return to_json_text(*value);
}

}  // namespace

std::optional<RunningDaemon> running_daemon(const PartnerSettings& settings, std::uint16_t port) {
  if (auto listens = own_program_listens("127.0.0.1", port); listens && *listens) {
    return RunningDaemon{"a program of yours listens on port " + std::to_string(port), std::nullopt};
  }
  // The side program may be starting, or serving at a bind the window does
  // not reach.
  auto folder = program_folder(settings);
  if (!folder) return std::nullopt;
  auto running = process::find_processes(
      process::Executables::at(process::program_file_candidates(*folder, {"zilvane-daemon"})));
  if (!running || running->empty()) return std::nullopt;
  return RunningDaemon{"the daemon's program runs (pid " + std::to_string(running->front()) + ")", running->front()};
}

std::optional<std::string> daemon_running_sign(const PartnerSettings& settings, std::uint16_t port) {
  auto runs = running_daemon(settings, port);
  if (!runs) return std::nullopt;
  return std::move(runs->sign);
}

std::optional<std::string> daemon_running_sign(const PartnerSettings& settings) {
  const auto port = base_port(settings);
  return port ? daemon_running_sign(settings, *port) : std::nullopt;
}

Result<JsonValue> json_body(const HttpResponse& reply) {
  if (reply.body_unreadable) return Error("error decoding response body: " + reply.body_error);
  auto value = parse_json(reply.body);
  if (!value) return Error("error decoding response body: " + value.error().located_message());
  return std::move(*value);
}

Result<std::string> read_json(const std::string& url, std::chrono::milliseconds limit, bool own_peer_only) {
  HttpClient client(limit);
  if (own_peer_only) client.only_to_own_peer(PeerUse::read);
  // A status record: its values are built, so a long reply is not read.
  client.max_body(bounds::kSmallRecordBytes);
  auto reply = client.send("GET", url);
  if (!reply) return reply.error();
  auto value = json_body(*reply);
  if (!value) return value.error();
  return to_json_text(*value);
}

SdrDeviceInfo sdr_device_from_json(const JsonValue& element) {
  SdrDeviceInfo info;
  auto text_or = [&](const char* key, const char* fallback) -> std::string {
    if (!element.is_object()) return fallback;
    auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  if (element.is_object()) {
    auto index = element.find("index");
    if (index != element.end() && index->is_number_integer() &&
        (index->is_number_unsigned() || index->get<std::int64_t>() >= 0)) {
      // Its low 32 bits, as a larger index would be cut to the field's width.
      info.index = static_cast<std::uint32_t>(index->get<std::uint64_t>() & 0xFFFF'FFFFu);
    }
    auto serial = element.find("serial");
    if (serial != element.end() && serial->is_string()) info.serial = serial->get<std::string>();
  }
  info.name = "RTL-SDR " + text_or("vendor_id", "0BDA") + ":" + text_or("product_id", "2832");
  return info;
}

const std::string& gps_fallback_json() {
  static const std::string text =
      R"({"detected":false,"port":null,"device_name":null,"fix_quality":0,"fix_type":"No Fix","satellites":0,)"
      R"("hdop":null,"latitude":null,"longitude":null,"altitude_m":null,"speed_knots":null,"lat_error_m":null,)"
      R"("lon_error_m":null,"last_fix":null,"accuracy_history":[]})";
  return text;
}

void install_daemon_commands(Dispatcher& d, const PartnerSettings& settings,
                             const std::optional<std::filesystem::path>& config_file) {
  const PartnerSettings s = settings;
  // Another user's program on the port is not the owner's daemon: no
  // answer of its is shown as the node's, and none counts as a daemon that
  // came up and must be told the owner's settings.
  d.set_body("get_daemon_status", [s, config_file](const Args& a, const AppHandle&) -> CommandResult {
    return daemon_status(s, config_file, a.u16("port"));
  });
  d.set_body("get_rtk_status", [s](const Args&, const AppHandle&) -> CommandResult {
    return read_json(s.daemon_base_url + "/rtk/status", kReadLimit, true);
  });
  d.set_body("list_serial_ports", [s](const Args&, const AppHandle&) -> CommandResult {
    return read_json(s.daemon_base_url + "/serial/ports", kReadLimit, true);
  });
  d.set_body("get_gps_status", [s](const Args&, const AppHandle&) -> CommandResult {
    HttpClient client(kReadLimit);
    client.only_to_own_peer(PeerUse::read);
    client.max_body(bounds::kSmallRecordBytes);
    auto reply = client.send("GET", s.daemon_base_url + "/gps/status");
    // Only an unreachable daemon reads as "no receiver"; another user's
    // program on the port, a daemon of the owner's that runs but does not
    // answer (the receiver it last reported stays shown), or a daemon that
    // answers something other than JSON, is still an error.
    if (!reply) {
      if (names_port_holder(reply.error().message())) return reply.error();
      if (daemon_running_sign(s)) return reply.error();
      return gps_fallback_json();
    }
    auto value = json_body(*reply);
    if (!value) return value.error();
    return to_json_text(*value);
  });
  d.set_body("start_daemon_scanning", [s](const Args&, const AppHandle&) {
    return scanner_switch(s, "/scanner/start", "Start scanning");
  });
  d.set_body("stop_daemon_scanning", [s](const Args&, const AppHandle&) {
    return scanner_switch(s, "/scanner/stop", "Stop scanning");
  });
  d.set_body("send_to_daemon", [s](const Args& a, const AppHandle&) {
    return send_to_daemon(s, a.text("route"), a.text("body"));
  });
  d.set_body("list_sdr_devices", [s](const Args&, const AppHandle&) { return list_sdr_devices(s); });
  d.set_body("test_sdr_device",
             [s](const Args& a, const AppHandle&) { return test_sdr_device(s, a.u32("index")); });
}

}  // namespace zilvane::node
