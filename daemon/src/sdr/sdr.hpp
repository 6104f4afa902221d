// The device layer: the only owner of the RTL2832U dongles. It checks the
// dongle's driver, opens and configures dongles, labels them, reads I/Q
// samples, closes and reopens them for fault recovery, and lists the
// dongles on the USB bus.
//
// Every call blocks the calling thread. A manager and its devices have one
// user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"
#include "sdr/rtl_driver.hpp"

namespace zilvane::sdr {

// One open dongle.
struct SdrDevice {
  std::optional<std::uint64_t> last_tuned_hz;
  bool manual_gain = false;
  std::int32_t gain = 0;  // whole dB
  std::uint32_t sample_rate = 0;
  std::int32_t ppm = 0;
  std::unique_ptr<RtlDevice> handle;
  std::string label;
  std::uint32_t index = 0;           // the driver's index the dongle was opened with
  std::optional<std::string> port;   // its place on the USB bus, when known

  SdrDevice() = default;
  SdrDevice(SdrDevice&&) = default;
  SdrDevice& operator=(SdrDevice&&) = default;
};

// What close_for_recovery keeps of a closed device.
struct ClosedSdrDevice {
  std::size_t position = 0;
  bool manual_gain = false;
  std::int32_t gain = 0;
  std::uint32_t sample_rate = 0;
  std::int32_t ppm = 0;
  std::string label;
  std::optional<std::string> port;
  std::uint32_t index = 0;
};

// The open dongles in opening order; empty is stub mode. Destroying the
// manager closes every device in it.
//
// A dongle that recovery closed and could not open again is kept in `lost`
// until reopen_lost brings it back, so that it is neither used nor
// forgotten.
class SdrManager {
 public:
  SdrManager() = default;
  ~SdrManager();
  SdrManager(SdrManager&& other) noexcept;
  SdrManager& operator=(SdrManager&& other) noexcept;
  SdrManager(const SdrManager&) = delete;
  SdrManager& operator=(const SdrManager&) = delete;

  std::vector<SdrDevice> devices;
  std::vector<ClosedSdrDevice> lost;

 private:
  void release();
  bool owns_ = true;
};

// One RTL2832U dongle on the USB bus, as "/sdr/list" reports it.
struct SdrUsbDevice {
  std::uint64_t index = 0;
  std::string vendor_id;   // "0BDA"
  std::string product_id;  // "2832" or "2838"
  std::string product_name;
  std::optional<std::string> serial;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  bool operator==(const SdrUsbDevice&) const = default;
};

// The reply object of "/sdr/list" for one dongle (keys in field order; an
// absent serial is null).
nlohmann::ordered_json to_json(const SdrUsbDevice& d);

SdrManager open_sdr_devices(std::optional<std::uint32_t> device_index, std::uint32_t sample_rate,
                            std::int32_t gain);
Result<SdrDevice> open_device(std::uint32_t index, std::uint32_t sample_rate, bool manual_gain,
                              std::int32_t gain, std::int32_t ppm);
// "SDR-" + the first 8 characters of the machine fingerprint + "-" + index
// (at least 4 digits).
std::string device_label(std::uint32_t index);
// `buffer` is storage to read into (its capacity is reused), so a caller that
// hands back the last capture allocates nothing.
Result<std::vector<std::uint8_t>> read_samples(SdrDevice& device, std::size_t byte_count,
                                               std::vector<std::uint8_t> buffer = {});
// A read left pending by a stalled dongle is cancelled first, by a bus reset
// of the dongle, since the driver cannot free a handle under a transfer.
void close_device(SdrDevice& device);

// The position in the list of the first device opened with driver index
// `index`.
std::optional<std::size_t> position_of(const SdrManager& manager, std::uint32_t index);

std::optional<ClosedSdrDevice> close_for_recovery(SdrManager& manager, std::uint32_t index);
// A failed reopen puts the device into the manager's `lost` list.
Status reopen_device(SdrManager& manager, std::uint32_t index, const ClosedSdrDevice& closed);
Status reopen_after_pipe_errors(SdrManager& manager, std::uint32_t index);
// Opens the lost devices again with their settings, each back among the
// open ones in driver index order; returns how many came back.
std::size_t reopen_lost(SdrManager& manager);

// The labels of the open devices, in list order.
std::vector<std::string> device_labels(const SdrManager& manager);

Result<std::vector<SdrUsbDevice>> list_devices();
// Whether the dongle with this driver index opens; never an error.
Result<bool> test_device(std::uint32_t index);

}  // namespace zilvane::sdr
