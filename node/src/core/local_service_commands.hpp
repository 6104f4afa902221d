// The commands that query and steer the daemon through its local interface
// (status, GPS, RTK, serial ports, the scanner switch, the SDR list and
// test), and those that install, start, stop and watch the partner
// programs: the VPN node (myst, myst_supervisor) and the partner browser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "dispatcher.hpp"
#include "http_client.hpp"
#include "json_value.hpp"
#include "partner_settings.hpp"
#include "records.hpp"

namespace zilvane::node {

// get_daemon_status, start_daemon_scanning, stop_daemon_scanning,
// get_gps_status, get_rtk_status, list_serial_ports, list_sdr_devices,
// test_sdr_device, send_to_daemon. get_daemon_status also says when
// `config_file`'s status_bind is out of the window's reach (see
// daemon_reach.hpp).
void install_daemon_commands(Dispatcher& dispatcher, const PartnerSettings& settings,
                             const std::optional<std::filesystem::path>& config_file = std::nullopt);
// install_mysterium_supervisor, start_mysterium_node, stop_mysterium_node,
// get_mysterium_status.
void install_mysterium_commands(Dispatcher& dispatcher, const PartnerSettings& settings);
// install_olostep, is_olostep_installed, get_olostep_status, start_olostep,
// stop_olostep, get_olostep_first_run, set_olostep_first_run.
void install_olostep_commands(Dispatcher& dispatcher, const PartnerSettings& settings);

// ---- pieces shared by these commands ----------------------------------------------------

// A reply body read as any JSON value; "error decoding response body: ..."
// when it is not JSON or could not be read in full.
Result<JsonValue> json_body(const HttpResponse& reply);

// GET `url` with a client limited to `limit` for the whole exchange; the
// reply's JSON whatever its status, written anew. `own_peer_only`: only
// from a program of this user (HttpClient::only_to_own_peer).
Result<std::string> read_json(const std::string& url, std::chrono::milliseconds limit, bool own_peer_only = false);

// One element of the daemon's "/sdr/list" array as the front end sees it.
SdrDeviceInfo sdr_device_from_json(const JsonValue& element);

// How a failed get_daemon_status starts while the owner's daemon runs:
// "The daemon runs but does not answer (<why>): <sign>. <the failure>",
// <why> one of "timed out", "reply too long", "empty reply", "unreadable
// reply", "no reply" and "serves elsewhere" (the daemon's program listens,
// but not where the window calls: what it is told then follows on a line
// of its own, as the word on an out-of-reach bind does).
inline constexpr std::string_view kNotAnswering = "The daemon runs but does not answer";

// The owner's daemon found running, answering or not: what shows it
// (`sign`), and the process when it was found by its program file rather
// than on the port.
struct RunningDaemon {
  std::string sign;
  std::optional<pid_t> pid;
};
std::optional<RunningDaemon> running_daemon(const PartnerSettings& settings, std::uint16_t port);

// What shows that the owner's daemon runs, answering or not: a program of
// this user (or of root) listening where a call to 127.0.0.1:`port` goes,
// or a process of this user running the daemon's program file from the
// settings' program folder (the side program). Nothing when neither is
// found; tables that cannot be read show nothing.
std::optional<std::string> daemon_running_sign(const PartnerSettings& settings, std::uint16_t port);
// The same at the port of the settings' daemon_base_url.
std::optional<std::string> daemon_running_sign(const PartnerSettings& settings);

// get_gps_status's answer while the daemon cannot be reached: no receiver.
const std::string& gps_fallback_json();

}  // namespace zilvane::node
