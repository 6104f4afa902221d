/*
 * Builds the table of routes the local status server answers and does the work behind the larger
 * ones. A handler decodes its body first and sends a rejection if that fails; then it reads or
 * changes the shared AppState, or calls one of the RouteServices, and fills the response. Handlers
 * that may take long are held back by a dongle mutex, a slot gate for RTK tests or an answer
 * shared between readers. These objects sit behind shared pointers captured by the handlers, so
 * they live as long as the routes do. A config write goes furthest: it holds the config file's
 * mutex from reading the old file to saving the new one, and updates the in-memory key and status
 * after a successful save.
 */
#include "local_interface/status_routes.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include <fmt/format.h>

#include "bounds.hpp"
#include "config/config_rewrite.hpp"
#include "local_interface/dashboard.hpp"
#include "logging.hpp"
#include "gnss/ntrip.hpp"
#include "numfmt.hpp"
#include "backend/observation.hpp"
#include "timefmt.hpp"
#include "toml_text.hpp"
#include "zilvane_common.hpp"

namespace zilvane {
namespace {

using namespace std::chrono;

spdlog::logger& lg() { return log::get("zilvane_daemon::status_server"); }

const char* boolean(bool b) { return b ? "true" : "false"; }

// An absent value becomes a bare null, which a client can tell from a present but empty string,
// sent as quotes with nothing between them.
std::string opt_string(const std::optional<std::string>& s) { return s ? json_string(*s) : std::string("null"); }

std::string opt_time(const std::optional<system_clock::time_point>& t) {
  if (!t) return "null";
  return json_string(timefmt::rfc3339_auto(*t, timefmt::Offset::PlusZero));
}

// Floats have their own formatter because widening one to double first would bring its rounding
// error into the text: 0.1f as a double is about 0.100000001.
std::string opt_f32(const std::optional<float>& v) { return v ? numfmt::json_f32(*v) : std::string("null"); }
std::string opt_f64(const std::optional<double>& v) { return v ? numfmt::json(*v) : std::string("null"); }

void reply_json(HttpResponse& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void reply_message(HttpResponse& res, int status, const std::string& message) {
  reply_json(res, status, message_response_json(message));
}

// A counting gate for the handlers that may take long.
class Slots {
 public:
  // Zero is raised to one: with no free slot to begin with, the first Held would wait for a
  // release that cannot come.
  explicit Slots(unsigned n) : free_(n == 0 ? 1 : n) {}
  // One slot, held for the object's lifetime. The constructor blocks until a slot is free and the
  // destructor gives it back, also when the handler leaves by an exception. The Slots object must
  // outlive it, since it is kept by reference.
  class Held {
   public:
    explicit Held(Slots& s) : s_(s) {
      std::unique_lock l(s_.m_);
      // The count is tested again after each wakeup, so a spurious one, or a slot taken by a
      // newcomer in between, sends this thread back to waiting instead of taking free_ below zero.
      s_.cv_.wait(l, [&] { return s_.free_ > 0; });
      --s_.free_;
    }
    ~Held() {
      {
        std::lock_guard l(s_.m_);
        ++s_.free_;
      }
      // Notified after the lock is dropped, so the woken thread does not run straight into a held
      // mutex. One release makes room for one waiter, so waking one is enough.
      s_.cv_.notify_one();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Slots& s_;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  unsigned free_;
};

// One answer that takes time to make, shared by its readers: a reader that
// comes while it is being made waits for it, and one made less than
// `fresh` ago is given again. However many readers arrive at once, at most
// one makes it.
class SharedAnswer {
 public:
  SharedAnswer(std::function<std::string()> make, milliseconds fresh) : make_(std::move(make)), fresh_(fresh) {}

  // The answer when it is made and fresh; nothing when get() would wait.
  std::optional<std::string> made() {
    std::lock_guard l(m_);
    if (made_ && steady_clock::now() - made_at_ < fresh_) return answer_;
    return std::nullopt;
  }

  // Returns the fresh answer, or waits for the one being made, or makes it on the calling thread.
  // An exception from the maker reaches the reader that ran it, while those waiting wake up and go
  // on to make their own.
  std::string get() {
    std::unique_lock l(m_);
    if (made_ && steady_clock::now() - made_at_ < fresh_) return answer_;
    if (making_) {
      // Waiting for the round to change, rather than for making_ to fall, keeps a slow waker from
      // missing its answer. A reader that came in round 4 goes on once round_ is 5, even if
      // another reader has set making_ again by then.
      const std::uint64_t round = round_;
      cv_.wait(l, [&] { return round_ != round; });
      // Age is not checked here: the answer was finished after this reader arrived, so it is
      // recent enough for it however short fresh_ is.
      if (made_) return answer_;
      // The maker failed: this reader makes its own.
    }
    making_ = true;
    // The maker runs without the lock; otherwise made() would block for the whole time it takes,
    // and later readers could not get as far as the wait.
    l.unlock();
    std::string made;
    try {
      made = make_();
    } catch (...) {
      // A failure has to be finished too, or making_ would stay true and later readers would wait
      // for a round that does not end. The rethrown exception ends in RequestFlow::run_handler,
      // which answers 500.
      finish(nullptr);
      throw;
    }
    finish(&made);
    return made;
  }

 private:
  // Closes a round; a null pointer means the maker failed. A failure clears made_, so an older
  // answer is not handed out in its place.
  void finish(const std::string* made) {
    {
      std::lock_guard l(m_);
      making_ = false;
      ++round_;
      made_ = made != nullptr;
      if (made != nullptr) {
        answer_ = *made;
        // Freshness counts from the end of the making, so a slow maker does not use up the time
        // its answer may be shared.
        made_at_ = steady_clock::now();
      }
    }
    // Everyone who waited on this round can go on, so all are woken, not one.
    cv_.notify_all();
  }

  const std::function<std::string()> make_;
  const milliseconds fresh_;
  std::mutex m_;
  std::condition_variable cv_;
  bool making_ = false;
  bool made_ = false;
  std::uint64_t round_ = 0;  // answers made (or failed) so far
  std::string answer_;
  steady_clock::time_point made_at_;
};

bool has_control_char(const std::optional<std::string>& s) {
  if (!s) return false;
  // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 text, stay above 0x20; as a
  // signed char they would be negative and be taken for control characters.
  for (unsigned char c : *s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string rtk_test_reply(bool ok, const std::string& text) {
  if (ok) return "{\"ok\":true,\"status_line\":" + json_string(text) + "}";
  return "{\"ok\":false,\"error\":" + json_string(text) + "}";
}

// Indexes count from 0, so with two devices connected 0 and 1 are held and 2 is not. Stands in for
// RouteServices::holds_sdr_index when none is given, and answers for the record while the scanner
// runs.
bool default_holds_index(const DaemonStatus& s, std::uint32_t index) {
  return s.sdr_connected && s.device_count > index;
}

}  // namespace

// Copies what it needs in one read of the status and builds the text afterwards, so the fields of
// a reply belong together and the formatting stays out of the read callback.
std::string gps_status_json(const AppState& state) {
  struct Copy {
    bool detected;
    std::optional<std::string> port, device_name, last_fix;
    std::uint8_t fix_quality, satellites;
    std::optional<float> hdop, speed, lat_err, lon_err;
    std::optional<double> lat, lon, alt;
    std::vector<gps::AccuracySample> history;
  };
  const Copy c = state.status->read([](const DaemonStatus& s) {
    // Filled by position: the order has to follow the fields of Copy. Several neighbours share a
    // type, so two swapped values, such as latitude and longitude, would still compile.
    Copy c{s.gps_detected,   s.gps_port,      s.gps_device_name, s.gps_last_fix,    s.gps_fix_quality,
           s.gps_satellites, s.gps_hdop,      s.gps_speed_knots, s.gps_lat_error_m, s.gps_lon_error_m,
           s.gps_latitude,   s.gps_longitude, s.gps_altitude_m,  {}};
    c.history.reserve(s.accuracy_history.size());
    for (const auto& a : s.accuracy_history) {
      c.history.push_back({a.timestamp, a.hdop, a.fix_quality, a.lat_error_m, a.lon_error_m});
    }
    return c;
  });
  std::string o = "{\"detected\":";
  o += boolean(c.detected);
  o += ",\"port\":" + opt_string(c.port);
  o += ",\"device_name\":" + opt_string(c.device_name);
  o += ",\"fix_quality\":" + std::to_string(c.fix_quality);
  o += ",\"satellites\":" + std::to_string(c.satellites);
  o += ",\"hdop\":" + opt_f32(c.hdop);
  o += ",\"latitude\":" + opt_f64(c.lat);
  o += ",\"longitude\":" + opt_f64(c.lon);
  o += ",\"altitude_m\":" + opt_f64(c.alt);
  o += ",\"speed_knots\":" + opt_f32(c.speed);
  o += ",\"lat_error_m\":" + opt_f32(c.lat_err);
  o += ",\"lon_error_m\":" + opt_f32(c.lon_err);
  o += ",\"last_fix\":" + opt_string(c.last_fix);
  o += ",\"accuracy_history\":[";
  for (std::size_t i = 0; i < c.history.size(); ++i) {
    if (i) o += ',';
    o += gps::accuracy_sample_to_json(c.history[i]);
  }
  o += "]}";
  return o;
}

// Works from a copy like gps_status_json. The caster's address and login in ntrip_config are not
// among the copied fields, so they do not appear in the reply.
std::string rtk_status_json(const AppState& state) {
  struct Copy {
    bool enabled, connected;
    std::optional<std::string> provider;
    std::uint64_t messages;
    std::optional<system_clock::time_point> last;
  };
  const Copy c = state.status->read([](const DaemonStatus& s) {
    return Copy{s.rtk_enabled, s.rtk_connected, s.rtk_provider, s.rtk_messages_received, s.rtk_last_correction};
  });
  std::string o = "{\"enabled\":";
  o += boolean(c.enabled);
  o += std::string(",\"connected\":") + boolean(c.connected);
  o += ",\"provider\":" + opt_string(c.provider);
  o += ",\"messages_received\":" + std::to_string(c.messages);
  o += ",\"last_correction\":" + opt_time(c.last);
  o += "}";
  return o;
}

// Runs inside the status write of its route, so it changes the record directly and returns the
// reply's message. Fields left out keep what was there: a request with just enabled set to false
// switches RTK off and leaves provider and caster settings in place.
std::string apply_rtk_config(DaemonStatus& s, const RtkConfigRequest& req) {
  s.rtk_enabled = req.enabled;
  if (req.provider) s.rtk_provider = *req.provider;
  // The caster settings are replaced as a whole or not at all. A URL without a mountpoint, or an
  // empty string for either, leaves the earlier ntrip_config standing, though enabled and provider
  // still take effect.
  const bool usable = req.caster_url && !req.caster_url->empty() && req.mountpoint && !req.mountpoint->empty();
  if (usable) {
    NtripConfig n;
    n.caster_url = *req.caster_url;
    n.port = req.port.value_or(DEFAULT_NTRIP_PORT);
    n.mountpoint = *req.mountpoint;
    n.username = req.username;
    n.password = req.password;
    // The logger is given the password before the settings are stored; a request without one
    // passes an empty string.
    log::set_secret("caster_password", req.password.value_or(""));
    n.gga_interval_secs = 10;
    n.serial_port.reset();
    n.baud_rate = 115200;
    // Replaces the whole record, so a username or password missing from this request is not
    // carried over from the previous caster.
    s.ntrip_config = std::move(n);
  }
  // Switching off clears the connected flag here at once; switching on does not set it, because a
  // new setting is not yet a connection.
  if (!req.enabled) s.rtk_connected = false;
  log::info(lg(), "RTK config updated via HTTP",
            {{"enabled", req.enabled},
             {"provider", req.provider ? fmt::format("Some(\"{}\")", *req.provider) : std::string("None")}});
  return std::string("RTK ") + (req.enabled ? "enabled" : "disabled");
}

// Tries a caster up to its status line without touching the daemon's own RTK state. Input it
// refuses gives 400; a test that was carried out and failed gives 200 with ok false and the
// reason, so a client has to look at ok and not just at the HTTP status.
JsonReply run_rtk_test(const RtkTestRequest& req, const RouteServices& services) {
  if (!req.caster_url || req.caster_url->empty()) return {400, rtk_test_reply(false, "Missing caster_url")};
  if (!req.mountpoint || req.mountpoint->empty()) return {400, rtk_test_reply(false, "Missing mountpoint")};
  // A control character would end the request line or a header early and
  // let the rest of the value speak to the caster as request text.
  if (has_control_char(req.caster_url)) {
    return {400, rtk_test_reply(false, "Invalid caster_url: contains a control character")};
  }
  // "user:password@host" would put the password into the caster log lines
  // and is not a host name; the client refuses it as well.
  if (req.caster_url->find('@') != std::string::npos) {
    return {400, rtk_test_reply(false, "Invalid caster_url: contains '@'")};
  }
  if (has_control_char(req.mountpoint)) {
    return {400, rtk_test_reply(false, "Invalid mountpoint: contains a control character")};
  }
  if (has_control_char(req.username)) {
    return {400, rtk_test_reply(false, "Invalid username: contains a control character")};
  }

  NtripConfig cfg;
  cfg.caster_url = *req.caster_url;
  cfg.port = req.port.value_or(DEFAULT_NTRIP_PORT);
  cfg.mountpoint = *req.mountpoint;
  cfg.username = req.username;
  cfg.password = req.password;
  // A name of its own keeps the password of a test apart from the configured caster's, which
  // apply_rtk_config registers.
  log::set_secret("caster_test_password", req.password.value_or(""));

  const auto start = steady_clock::now();
  // One deadline for the whole test: time spent connecting is taken from what is left for reading
  // the status line.
  const auto deadline = start + services.rtk_test_limit;
  // Logs the caster, port and mountpoint but leaves out username and password.
  const auto fields_fail = [&](const std::string& error) {
    log::warn(lg(), "RTK test connection failed",
              {{"caster", cfg.caster_url}, {"port", cfg.port}, {"mountpoint", cfg.mountpoint}, {"error", error}});
    return JsonReply{200, rtk_test_reply(false, error)};
  };
  const auto whole_timeout = [&] {
    log::warn(lg(), "RTK test connection timeout",
              {{"caster", cfg.caster_url}, {"port", cfg.port}, {"mountpoint", cfg.mountpoint}});
    return JsonReply{200, rtk_test_reply(false, "Connection timeout (>20s)")};
  };

  // Connecting may not outlast the test: with a connect limit of 30 s and a test limit of 20 s, 20
  // s applies.
  const auto connect_limit = std::min(services.rtk_connect_limit, services.rtk_test_limit);
  // The name lookup counts against the connect limit too.
  auto c = ntrip::CasterConnection::connect(cfg.caster_url, cfg.port, connect_limit, std::stop_token{});
  if (!c.conn) {
    if (c.failure == ntrip::CasterConnection::ConnectFailure::Failed) {
      return fields_fail("Connection failed: " + c.error);
    }
    // Decides which timeout to report. If connecting gave up after 5 s of a 20 s test, it is a
    // connection timeout; if the connect limit was as long as the test's, the deadline has passed
    // too and the whole test timed out.
    if (steady_clock::now() >= deadline) return whole_timeout();
    return fields_fail("Connection timeout");
  }
  if (auto w = c.conn->write_all(ntrip::build_ntrip_request(cfg, std::nullopt)); !w) {
    return fields_fail(w.error().message());
  }
  const auto line = ntrip::read_status_line(*c.conn, deadline, std::stop_token{});
  switch (line.kind) {
    case ntrip::ReplyLine::Kind::Ok: break;
    case ntrip::ReplyLine::Kind::TooLong: return fields_fail("Status line too long");
    case ntrip::ReplyLine::Kind::ReadError: return fields_fail("Read error: " + line.text);
    case ntrip::ReplyLine::Kind::Closed: return fields_fail("Read error: early eof");
    case ntrip::ReplyLine::Kind::Timeout:
    // The stop_token passed in is default-constructed and cannot be signalled, so Stopped is
    // listed to complete the switch and shares the timeout's answer.
    case ntrip::ReplyLine::Kind::Stopped: return whole_timeout();
  }
  const auto parsed = ntrip::parse_status_line(line.text);
  if (!parsed) return fields_fail("Invalid status line: " + line.text);
  // Anything but 200 is a failed test. The caster's own line goes into the error, so a 401, for
  // example, shows the user what the caster objected to.
  if (parsed->code != 200) {
    return fields_fail(fmt::format("NTRIP caster returned status {}: {}", parsed->code, line.text));
  }
  log::info(lg(), "RTK test connection succeeded",
            {{"caster", cfg.caster_url}, {"port", cfg.port}, {"mountpoint", cfg.mountpoint}});
  return {200, rtk_test_reply(true, line.text)};
}

// A BodyRejection means the file was not touched. A JsonReply is 200 after a save, or 500 when the
// existing file could not be read or the new one not written. The API key and the status change
// after a successful save, so a failed request leaves the running daemon as it was.
std::variant<JsonReply, BodyRejection> write_config(AppState& state, Config config, const OtherKeys& other,
                                                    const RouteServices& services) {
  const std::filesystem::path path = state.config_path;
  const auto refuse = [&](const std::string& reason) {
    log::warn(lg(), "Config write refused", {{"path", path.string()}, {"reason", reason}});
    return shape_rejection(reason);
  };
  Status saved;
  {
    // The lookup of the old id and bind and the write form one
    // load-modify-save.
    std::lock_guard file_lock(config_file_mutex());
    // A file that is missing or does not load is not an error here: the bind check then gets an
    // empty old address, and the node id is looked for through find_identity.
    const Result<Config> old = load_config(path);
    // The server reads this address only at its next start; one it cannot
    // bind or serve from would leave the window without its daemon.
    if (Status bindable = check_bind_text(config.daemon.status_bind, old ? old->daemon.status_bind : "");
        !bindable) {
      return refuse(fmt::format("daemon.status_bind: {} is not an address the status server can bind: {}",
                                toml_text::debug_quoted(config.daemon.status_bind), bindable.error().message()));
    }
    // An id in the posted config wins. An empty one is filled from the old file, unless that id is
    // empty or a placeholder, and otherwise from find_identity when that service is set. If
    // neither has one, it stays empty and the write goes on.
    if (config.node.id.empty()) {
      std::optional<std::string> carried;
      if (old && !old->node.id.empty() && !old->node.id.starts_with(common::kPlaceholderPrefix)) {
        carried = old->node.id;
      } else if (services.find_identity) {
        if (auto identity = services.find_identity(path)) carried = identity->node_id;
      }
      if (carried) {
        log::info(lg(), "Preserving existing node identity through config write", {{"node_id", *carried}});
        config.node.id = *carried;
      }
    }
    // A file the daemon could not start from is not written: the old one
    // stays, and the owner learns why.
    std::string key_of_value;
    // Done even when the existing text will be edited instead, because a config that cannot be put
    // into text is refused here. key_of_value, when filled, goes in front of the reason, so the
    // message names the setting at fault.
    Result<std::string> text = config_file_text(config, other, &key_of_value);
    if (!text) {
      const std::string reason = text.error().message();
      return refuse(key_of_value.empty() ? reason : key_of_value + ": " + reason);
    }
    // The file as it is now, changed only where the posted record differs
    // from it: the owner's comments and hand edits stay.
    Result<std::string> written_text = std::move(text);
    // An error from the existence check counts as a file being there. Writing the complete new
    // text is left for a path known to be empty; in doubt the file is read first, and if that
    // fails it is kept.
    if (std::error_code ec; std::filesystem::exists(path, ec) || ec) {
      Result<std::string> now = read_config_text(path);
      written_text = now ? config_text_for_write(*now, config, other)
                         : Result<std::string>(Error("config.toml was left as it is: it could not be read: " +
                                                     now.error().message()));
    }
    // A lookup above that found no room read nothing: the id it would have
    // carried over is not known.
    if (refused_for_room()) return no_room_rejection();
    // Copied rather than moved out of config, because the key is read again below for the status
    // text.
    std::string key = config.api.key;
    // A failed merge is passed on as a failed save, so both end in the same log line and 500
    // reply.
    saved = written_text ? write_config_file(path, *written_text) : Status(written_text.error());
    if (saved) {
      log::info(lg(), "Config written from HTTP request", {{"path", path.string()}});
      // Set while the file mutex is still held: of two writes close together, the one that saved
      // last also sets the key last, and memory and file agree.
      state.api_key->set(std::move(key));
    }
  }
  if (!saved) {
    const std::string error = saved.error().full();
    log::warn(lg(), "Failed to write config", {{"path", path.string()}, {"error", error}});
    return JsonReply{500, message_response_json("Failed to write config: " + error)};
  }
  // The start-up's configuration problem was about the file just replaced:
  // what is reported now is the written configuration's own.
  auto problem = config_error_text({}, validate_config(config), config.api.key);
  state.status->write([&](DaemonStatus& s) {
    s.auth_error.reset();
    s.config_error = std::move(problem);
  });
  return JsonReply{200, message_response_json("Config written")};
}

// Of the two flags after a handler, the first is set on the routes that read req.body and the
// second on those that may wait for a lock, a slot, a device or the file. A new route has to
// follow this, since a handler not marked as blocking is run directly by RequestFlow and holds up
// whoever called it.
std::vector<Route> route_table(const std::shared_ptr<AppState>& state, RouteServices services) {
  // Filled in before the services become const and shared; the SDR test calls it without checking
  // whether it is set.
  if (!services.holds_sdr_index) services.holds_sdr_index = default_holds_index;
  auto svc = std::make_shared<const RouteServices>(std::move(services));
  auto rtk_slots = std::make_shared<Slots>(svc->rtk_test_slots);
  // One dongle operation at a time: two tests of the same dongle at once
  // would make the second fail and report a working dongle as unavailable.
  auto device_lock = std::make_shared<std::mutex>();

  using Req = const HttpRequest&;
  using Res = HttpResponse&;
  std::vector<Route> routes;

  routes.push_back({HttpMethod::Get, "/", [](Req, Res res) { serve_dashboard(res); }});

  routes.push_back({HttpMethod::Get, "/status", [state](Req, Res res) { handle_status(*state, res); }});

  routes.push_back({HttpMethod::Get, "/sdr/list", [svc, device_lock](Req, Res res) {
                      // The lambda confines the lock to the listing itself, so building the JSON
                      // does not keep an SDR test waiting.
                      Result<std::vector<sdr::SdrUsbDevice>> listed = [&] {
                        std::lock_guard l(*device_lock);
                        return svc->list_sdr_devices();
                      }();
                      if (!listed) {
                        const std::string error = listed.error().message();
                        log::warn(lg(), "Failed to enumerate SDR devices", {{"error", error}});
                        reply_message(res, 500, "Enumeration failed: " + error);
                        return;
                      }
                      std::string o = "[";
                      for (std::size_t i = 0; i < listed->size(); ++i) {
                        if (i) o += ',';
                        o += sdr::to_json((*listed)[i]).dump();
                      }
                      reply_json(res, 200, o + "]");
                    },
                    false, true});

  routes.push_back({HttpMethod::Post, "/sdr/test",
                    [state, svc, device_lock](Req req, Res res) {
                      auto body = extract_json_body<SdrTestRequest>(req.body);
                      if (auto* r = std::get_if<BodyRejection>(&body)) return send_rejection(*r, res);
                      const std::uint32_t index = std::get<SdrTestRequest>(body).index;
                      const auto reply = [&](bool opened) {
                        reply_json(res, 200,
                                   fmt::format("{{\"index\":{},\"opened\":{}}}", index, boolean(opened)));
                      };
                      // While the scanner is enabled the dongle is not opened at all and the
                      // record alone answers: with one device connected, index 0 gives true and
                      // index 1 gives false. Otherwise a held dongle counts as opened, and one not
                      // held is really tested.
                      const bool scanning = state->scanning_enabled->load();
                      // The record answers for dongles the daemon holds open: a
                      // second open of the same dongle always fails.
                      const auto [record_opened, held] = state->status->read([&](const DaemonStatus& s) {
                        return std::pair{default_holds_index(s, index), svc->holds_sdr_index(s, index)};
                      });
                      if (scanning) return reply(record_opened);
                      if (held) return reply(true);
                      Result<bool> tested = [&] {
                        std::lock_guard l(*device_lock);
                        return svc->test_sdr_device(index);
                      }();
                      // A test that could not be carried out gives 400 with its error; one that
                      // ran and did not open the dongle gives 200 with opened false.
                      if (!tested) {
                        const std::string error = tested.error().message();
                        log::warn(lg(), "SDR test failed", {{"index", index}, {"error", error}});
                        return reply_message(res, 400, "SDR test failed: " + error);
                      }
                      reply(*tested);
                    },
                    true, true});

  routes.push_back({HttpMethod::Post, "/config/write",
                    [state, svc](Req req, Res res) {
                      auto body = extract_config_body(req.body);
                      if (auto* r = std::get_if<BodyRejection>(&body)) return send_rejection(*r, res);
                      auto& posted = std::get<ConfigBody>(body);
                      const auto out = write_config(*state, std::move(posted.config), posted.other, *svc);
                      if (const auto* refused = std::get_if<BodyRejection>(&out)) return send_rejection(*refused, res);
                      const auto& written = std::get<JsonReply>(out);
                      reply_json(res, written.status, written.body);
                    },
                    true, true});

  routes.push_back({HttpMethod::Post, "/scanner/start", [state](Req, Res res) {
                      // Sets the flag and replies without waiting for the scanner to act on it, so
                      // the message confirms the request and not a running scan. Repeating the
                      // call changes nothing.
                      state->scanning_enabled->store(true);
                      log::info(lg(), "Scanner enabled via HTTP request");
                      reply_message(res, 200, "Scanner started");
                    }});

  routes.push_back({HttpMethod::Post, "/scanner/stop", [state](Req, Res res) {
                      state->scanning_enabled->store(false);
                      log::info(lg(), "Scanner disabled via HTTP request");
                      reply_message(res, 200, "Scanner stopped");
                    }});

  routes.push_back({HttpMethod::Post, "/network-support",
                    [state](Req req, Res res) {
                      auto body = extract_json_body<NetworkSupportRequest>(req.body);
                      if (auto* r = std::get_if<BodyRejection>(&body)) return send_rejection(*r, res);
                      const bool enabled = std::get<NetworkSupportRequest>(body).enabled;
                      state->status->write([&](DaemonStatus& s) {
                        s.network_support_enabled = enabled;
                        log::info(lg(), "Network support toggled via HTTP", {{"enabled", enabled}});
                      });
                      reply_message(res, 200, std::string("Network support ") + (enabled ? "enabled" : "disabled"));
                    },
                    true});

  routes.push_back({HttpMethod::Post, "/rtk-config",
                    [state](Req req, Res res) {
                      auto body = extract_json_body<RtkConfigRequest>(req.body);
                      if (auto* r = std::get_if<BodyRejection>(&body)) return send_rejection(*r, res);
                      const auto& request = std::get<RtkConfigRequest>(body);
                      // The whole request is applied in one write call, whose result is the
                      // message to send back.
                      const std::string message =
                          state->status->write([&](DaemonStatus& s) { return apply_rtk_config(s, request); });
                      reply_message(res, 200, message);
                    },
                    true});

  routes.push_back({HttpMethod::Get, "/rtk/status",
                    [state](Req, Res res) { reply_json(res, 200, rtk_status_json(*state)); }});

  routes.push_back({HttpMethod::Post, "/rtk/test",
                    [svc, rtk_slots](Req req, Res res) {
                      auto body = extract_json_body<RtkTestRequest>(req.body);
                      if (auto* r = std::get_if<BodyRejection>(&body)) return send_rejection(*r, res);
                      // Taken after the body is decoded, so a malformed request is refused without
                      // queuing. The time limit of the test starts inside run_rtk_test, so waiting
                      // for a slot does not count against it.
                      Slots::Held slot(*rtk_slots);
                      const JsonReply out = run_rtk_test(std::get<RtkTestRequest>(body), *svc);
                      reply_json(res, out.status, out.body);
                    },
                    true, true});

  routes.push_back({HttpMethod::Get, "/gps/status",
                    [state](Req, Res res) { reply_json(res, 200, gps_status_json(*state)); }});

  // Listing the ports reads the whole device tree: readers at once share
  // one listing.
  auto serial_ports = std::make_shared<SharedAnswer>(
      [svc] {
        // Runs on the thread of whichever reader found no fresh listing; the others get a copy of
        // the finished text.
        const auto ports = svc->serial_ports();
        std::string o = "[";
        for (std::size_t i = 0; i < ports.size(); ++i) {
          if (i) o += ',';
          o += gps::serial_port_record_to_json(ports[i]);
        }
        return o + "]";
      },
      milliseconds(bounds::kDaemonSharedAnswerMs));
  routes.push_back({HttpMethod::Get, "/serial/ports",
                    [serial_ports](Req, Res res) { reply_json(res, 200, serial_ports->get()); }, false, true,
                    // A listing made already is given on the event thread: one
                    // other user's keep-alive flood of 512 connections, 4
                    // requests in flight on each, queued its requests on the
                    // worker pool ahead of the owner's, whose p99 was 71 ms.
                    [serial_ports](Req, Res res) {
                      auto made = serial_ports->made();
                      // The response is filled just when there is a listing. Returning false
                      // leaves it untouched, and RequestFlow then sends the request to the worker
                      // pool, where get() may wait or make a new one.
                      if (made) reply_json(res, 200, std::move(*made));
                      return made.has_value();
                    }});

  return routes;
}

}  // namespace zilvane
