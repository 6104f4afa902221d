// The handlers of the local HTTP interface and its route table.
//
// Every handler works on the shared AppState; the status record's lock is
// held only while fields are copied or changed, never across device, file
// or network work. Handlers that do such work (dongle listing and test,
// configuration write, caster test, serial-port listing) are marked
// blocking and run off the server's event thread; caster tests run under a
// small number of slots, so a flood of them cannot take every worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gnss/gps.hpp"
#include "backend/identity.hpp"
#include "local_interface/request_bodies.hpp"
#include "result.hpp"
#include "sdr/sdr.hpp"
#include "runtime/status.hpp"
#include "local_interface/status_server.hpp"

namespace zilvane {

inline constexpr std::uint16_t DEFAULT_NTRIP_PORT = 2101;
inline constexpr int RTK_TEST_CONNECT_LIMIT_SECS = 15;
inline constexpr int RTK_TEST_LIMIT_SECS = 20;

// The services the routes call, replaceable in tests.
struct RouteServices {
  std::function<Result<std::vector<sdr::SdrUsbDevice>>()> list_sdr_devices = sdr::list_devices;
  std::function<Result<bool>(std::uint32_t)> test_sdr_device = sdr::test_device;
  std::function<std::vector<gps::SerialPortRecord>()> serial_ports = gps::enumerate_serial_ports;
  std::function<std::optional<NodeIdentity>(const std::filesystem::path&)> find_identity = load_identity;
  // Whether the daemon itself holds the dongle with this index open; by
  // default the first device_count indexes while sdr_connected is set.
  std::function<bool(const DaemonStatus&, std::uint32_t)> holds_sdr_index;
  std::chrono::milliseconds rtk_connect_limit{RTK_TEST_CONNECT_LIMIT_SECS * 1000};
  std::chrono::milliseconds rtk_test_limit{RTK_TEST_LIMIT_SECS * 1000};
  // Caster tests that may run at once; more wait for a free slot.
  unsigned rtk_test_slots = 8;
};

// The thirteen routes in registration order.
std::vector<Route> route_table(const std::shared_ptr<AppState>& state, RouteServices services = {});

// Reply bodies (compact JSON, keys in their fixed order).
std::string gps_status_json(const AppState& state);
std::string rtk_status_json(const AppState& state);

struct JsonReply {
  int status = 200;
  std::string body;
};

// The caster connection test for an already decoded request.
JsonReply run_rtk_test(const RtkTestRequest& request, const RouteServices& services);

// Applies an RTK settings push to the record; returns the reply message.
std::string apply_rtk_config(DaemonStatus& status, const RtkConfigRequest& request);

// Writes the posted configuration with the keys it carries that the record
// does not hold (node id carried over when the posted one is empty), then
// swaps the API key and clears the authentication error. A configuration
// the daemon could not start from (see config_file_text; a status_bind that
// check_bind_text refuses) is refused with 422, and nothing changes.
std::variant<JsonReply, BodyRejection> write_config(AppState& state, Config config, const OtherKeys& other,
                                                    const RouteServices& services);

}  // namespace zilvane
