/*
 * Opens dongles through the platform's driver and keeps them in the manager's two lists: `devices`
 * while open, `lost` after a failed reopen. open_device is the one path from a driver index to a
 * configured handle, shared by startup and the reopen functions. Recovery takes a device out,
 * closes it, opens it again with the kept settings and puts it back. The recovery functions find a
 * device by driver index, because list positions shift whenever one is taken out.
 */
#include "sdr/sdr.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <fmt/format.h>

#include "logging.hpp"
#include "sdr/driver_install.hpp"
#include "sdr/platform.hpp"

namespace zilvane::sdr {
namespace {

using namespace std::chrono_literals;

spdlog::logger& lg() { return log::get("zilvane_daemon::sdr"); }

// Closes and releases the device's handle.
void close_and_release(SdrDevice& d) {
  close_device(d);
  d.handle.reset();
}

// Removes the device at `pos`, which must be a valid position, and closes it. The result holds the
// settings that a later open_device call needs.
ClosedSdrDevice take_out(SdrManager& m, std::size_t pos) {
  SdrDevice& d = m.devices[pos];
  // The label and port have to be copied here, before the move below takes them out of `d`.
  ClosedSdrDevice c{pos, d.manual_gain, d.gain, d.sample_rate, d.ppm, d.label, d.port, d.index};
  SdrDevice removed = std::move(d);
  m.devices.erase(m.devices.begin() + static_cast<std::ptrdiff_t>(pos));
  close_and_release(removed);
  return c;
}

// The clamp covers a list that has shrunk since the position was noted: with position 2 and one
// device left, the device goes in at position 1.
void put_back(SdrManager& m, std::size_t pos, SdrDevice d) {
  pos = std::min(pos, m.devices.size());
  m.devices.insert(m.devices.begin() + static_cast<std::ptrdiff_t>(pos), std::move(d));
}

// Keeps one record per driver index. A newer loss replaces the older record, so reopen_lost does
// not try the same index twice in a pass.
void remember_lost(SdrManager& m, ClosedSdrDevice c) {
  for (auto& l : m.lost) {
    if (l.index == c.index) {
      l = std::move(c);
      return;
    }
  }
  m.lost.push_back(std::move(c));
}

// Pads to four uppercase digits: 0x0bda gives "0BDA".
std::string hex4(std::uint16_t v) { return fmt::format("{:04X}", v); }

}  // namespace

SdrManager::~SdrManager() { release(); }

// The source gives up `owns_`, so its destructor closes and logs nothing. The new manager owns
// through the member's default of true.
SdrManager::SdrManager(SdrManager&& other) noexcept
    : devices(std::move(other.devices)), lost(std::move(other.lost)) {
  other.devices.clear();
  other.lost.clear();
  other.owns_ = false;
}

// The devices held so far are closed before the others are taken over. Without the self-check, a
// self-assignment would close its own devices.
SdrManager& SdrManager::operator=(SdrManager&& other) noexcept {
  if (this != &other) {
    release();
    devices = std::move(other.devices);
    lost = std::move(other.lost);
    other.devices.clear();
    other.lost.clear();
    owns_ = true;
    other.owns_ = false;
  }
  return *this;
}

// Clearing the flag first makes a second call return at once. Records in `lost` have no handle, so
// they are simply dropped.
void SdrManager::release() {
  if (!owns_) return;
  owns_ = false;
  log::info(lg(), "Dropping SDR manager and connected devices", {{"count", devices.size()}});
  for (auto& d : devices) close_and_release(d);
  devices.clear();
  lost.clear();
}

nlohmann::ordered_json to_json(const SdrUsbDevice& d) {
  nlohmann::ordered_json j;
  j["index"] = d.index;
  j["vendor_id"] = d.vendor_id;
  j["product_id"] = d.product_id;
  j["product_name"] = d.product_name;
  j["serial"] = d.serial ? nlohmann::ordered_json(*d.serial) : nlohmann::ordered_json(nullptr);
  j["bus"] = d.bus;
  j["address"] = d.address;
  return j;
}

// The label follows the machine and the driver index, not the dongle's own serial. A fingerprint
// starting with "ab12cd34" and index 3 give "SDR-ab12cd34-0003".
std::string device_label(std::uint32_t index) {
  const std::string fp = platform().fingerprint();
  return fmt::format("SDR-{}-{:04}", fp.substr(0, 8), index);
}

// Configures the new handle step by step and returns the first failure with its step named. `gain`
// is stored in any case but reaches the tuner only with `manual_gain`. `last_tuned_hz` stays
// empty, so a reopened device carries no earlier tuning.
Result<SdrDevice> open_device(std::uint32_t index, std::uint32_t sample_rate, bool manual_gain,
                              std::int32_t gain, std::int32_t ppm) {
  auto opened = platform().driver->open(index);
  if (!opened) return opened.error().context(fmt::format("open device {}", index));
  std::unique_ptr<RtlDevice> h = std::move(*opened);
  // On a failed step the handle is released when `h` goes out of scope.
  if (auto s = h->set_sample_rate(sample_rate); !s)
    return s.error().context(fmt::format("set_sample_rate({} Hz)", sample_rate));
  if (auto s = h->set_freq_correction(ppm); !s)
    return s.error().context(fmt::format("set_freq_correction({} ppm)", ppm));
  std::optional<int> tenths;
  if (manual_gain) {
    // Whole dB become tenths, 25 giving 250. The product is taken in 64 bits because 300,000,000
    // dB would be 3,000,000,000 tenths, which is then held at the int maximum.
    const std::int64_t t = static_cast<std::int64_t>(gain) * 10;
    tenths = static_cast<int>(std::min<std::int64_t>(t, std::numeric_limits<int>::max()));
  }
  if (auto s = h->set_tuner_gain(tenths); !s) return s.error().context("set_tuner_gain");
  if (auto s = h->reset_buffer(); !s) return s.error().context("reset_buffer");
  SdrDevice d;
  d.manual_gain = manual_gain;
  d.gain = gain;
  d.sample_rate = sample_rate;
  d.ppm = ppm;
  d.handle = std::move(h);
  d.label = device_label(index);
  d.index = index;
  // Where the dongle sits on the bus, so that a bus reset or a power cycle
  // hits this dongle and not another one.
  d.port = platform().usb->locate(index);
  return d;
}

// An empty manager is the answer for every failure here, not an error. Devices that fail to open
// are skipped, so position and driver index can differ: if index 1 of three fails, index 2 sits at
// position 1.
SdrManager open_sdr_devices(std::optional<std::uint32_t> device_index, std::uint32_t sample_rate,
                            std::int32_t gain) {
  SdrManager manager;
  if (check_driver_status().kind == DriverStatus::Kind::NeedsInstall) {
    log::warn(lg(), "RTL2832U detected without driver — attempting WinUSB install");
    const auto answer = install_winusb_driver();
    if (answer.kind == DriverStatus::Kind::Installed) {
      log::info(lg(), "WinUSB driver installed successfully — waiting for device");
    } else {
      log::warn(lg(), "Driver install did not succeed", {{"other", to_string(answer)}});
    }
    // The wait follows a failed install as well as a successful one, before the dongles are
    // counted.
    pause_for(3s);
  }
  auto count = platform().driver->device_count();
  if (!count) {
    log::warn(lg(), "Failed to enumerate SDR devices", {{"error", count.error().message()}});
    return manager;
  }
  log::info(lg(), "RTL-SDR devices found", {{"count", *count}});
  if (*count == 0) {
    log::warn(lg(), "No RTL-SDR devices found — running in stub mode");
    return manager;
  }
  // A gain of 0 or below leaves `manual_gain` false, and open_device then passes the driver an
  // empty gain.
  const bool manual_gain = gain > 0;
  std::vector<std::uint32_t> indices;
  if (device_index) {
    indices.push_back(*device_index);
  } else {
    for (std::uint32_t i = 0; i < *count; ++i) indices.push_back(i);
  }
  for (auto i : indices) {
    auto dev = open_device(i, sample_rate, manual_gain, gain, 0);
    if (!dev) {
      log::warn(lg(), "Failed to open SDR device", {{"index", i}, {"error", dev.error().message()}});
      continue;
    }
    log::info(lg(), "SDR device opened", {{"index", i}, {"serial", dev->label}});
    manager.devices.push_back(std::move(*dev));
  }
  if (manager.devices.empty()) log::warn(lg(), "No SDR devices successfully opened — running in stub mode");
  return manager;
}

// Needs a device with an open handle. The result may hold fewer than `n` bytes, so callers must
// check its size.
Result<std::vector<std::uint8_t>> read_samples(SdrDevice& device, std::size_t n, std::vector<std::uint8_t> buf) {
  // Unlike in open_device, a failed buffer reset is only logged and the read still goes ahead.
  if (auto s = device.handle->reset_buffer(); !s) {
    log::warn(lg(), "reset_buffer before read failed", {{"error", s.error().message()}});
  }
  buf.resize(n);
  auto r = device.handle->read(buf);
  if (!r) return r.error().context("read_sync");
  // Cuts the buffer to what arrived, so stale bytes of a reused buffer do not pass as samples. The
  // minimum keeps a larger reported count from growing it.
  buf.resize(std::min(*r, n));
  return buf;
}

// Failures are logged and not returned, so a caller can go on with its teardown. The handle object
// itself stays in place; close_and_release frees it.
void close_device(SdrDevice& device) {
  log::info(lg(), "Closing SDR device", {{"index", device.index}, {"serial", device.label}});
  if (!device.handle) return;
  if (device.handle->read_pending() && device.port) {
    // A bus reset ends every transfer pending on the dongle, so the read
    // returns and the handle can be freed.
    log::info(lg(), "Cancelling stalled read with a USB reset",
              {{"index", device.index}, {"serial", device.label}, {"port", *device.port}});
    if (auto s = platform().usb->reset(*device.port); !s) {
      log::warn(lg(), "USB reset to cancel a stalled read failed",
                {{"index", device.index}, {"serial", device.label}, {"error", s.error().message()}});
    }
  }
  if (auto s = device.handle->close(); !s) {
    log::warn(lg(), "Failed to close SDR device cleanly",
              {{"index", device.index}, {"serial", device.label}, {"error", s.error().message()}});
  }
}

std::optional<std::size_t> position_of(const SdrManager& manager, std::uint32_t index) {
  for (std::size_t i = 0; i < manager.devices.size(); ++i) {
    if (manager.devices[i].index == index) return i;
  }
  return std::nullopt;
}

// An empty result means no open device has this index, and nothing was changed. Otherwise the
// caller must keep the record, since the device is in neither list until reopen_device receives
// it.
std::optional<ClosedSdrDevice> close_for_recovery(SdrManager& manager, std::uint32_t index) {
  const auto pos = position_of(manager, index);
  if (!pos) return std::nullopt;
  auto closed = take_out(manager, *pos);
  log::info(lg(), "SDR device closed for recovery", {{"index", index}, {"serial", closed.label}});
  return closed;
}

// `index` may differ from `closed.index`. It is the one opened, and on failure it is written into
// the lost record so that reopen_lost tries the same one.
Status reopen_device(SdrManager& manager, std::uint32_t index, const ClosedSdrDevice& closed) {
  const std::string label = device_label(index);
  log::info(lg(), "Reopening SDR device", {{"index", index}, {"serial", label}});
  pause_for(500ms);
  auto dev = open_device(index, closed.sample_rate, closed.manual_gain, closed.gain, closed.ppm);
  if (!dev) {
    ClosedSdrDevice gone = closed;
    gone.index = index;
    remember_lost(manager, std::move(gone));
    return dev.error().context(fmt::format("Reopen device {}", index));
  }
  // If the port could not be located this time, the earlier one is kept, so that close_device can
  // still reset the dongle.
  if (!dev->port) dev->port = closed.port;
  put_back(manager, closed.position, std::move(*dev));
  log::info(lg(), "SDR device reopened successfully", {{"index", index}, {"serial", label}});
  return {};
}

// Does the close and the reopen in one call under an unchanged index. An unknown index fails
// before anything is closed.
Status reopen_after_pipe_errors(SdrManager& manager, std::uint32_t index) {
  const auto pos = position_of(manager, index);
  if (!pos) return Error(fmt::format("Device index {} not found for reopen", index));
  const auto kept = take_out(manager, *pos);
  log::info(lg(), "Reopening SDR device after repeated pipe errors", {{"index", index}, {"serial", kept.label}});
  pause_for(500ms);
  auto dev = open_device(index, kept.sample_rate, kept.manual_gain, kept.gain, kept.ppm);
  if (!dev) {
    remember_lost(manager, kept);
    return dev.error().context(fmt::format("Reopen device {}", index));
  }
  if (!dev->port) dev->port = kept.port;
  put_back(manager, kept.position, std::move(*dev));
  log::info(lg(), "SDR device reopened successfully", {{"index", index}, {"serial", kept.label}});
  return {};
}

std::size_t reopen_lost(SdrManager& manager) {
  std::size_t back = 0;
  // The loop header does not advance: a failed entry is stepped over in the body, and erase
  // returns the next one after a success.
  for (auto it = manager.lost.begin(); it != manager.lost.end();) {
    auto dev = open_device(it->index, it->sample_rate, it->manual_gain, it->gain, it->ppm);
    if (!dev) {
      log::debug(lg(), "Lost SDR device still cannot be opened",
                 {{"index", it->index}, {"serial", it->label}, {"error", dev.error().message()}});
      ++it;
      continue;
    }
    if (!dev->port) dev->port = it->port;
    // The stored position is not used, since the list may have changed in the meantime. With
    // indices 0 and 3 open, a returning index 2 goes in at position 1.
    std::size_t pos = 0;
    while (pos < manager.devices.size() && manager.devices[pos].index < it->index) ++pos;
    log::info(lg(), "Lost SDR device opened again", {{"index", it->index}, {"serial", dev->label}});
    put_back(manager, pos, std::move(*dev));
    it = manager.lost.erase(it);
    ++back;
  }
  return back;
}

std::vector<std::string> device_labels(const SdrManager& manager) {
  std::vector<std::string> out;
  out.reserve(manager.devices.size());
  for (const auto& d : manager.devices) out.push_back(d.label);
  return out;
}

Result<std::vector<SdrUsbDevice>> list_devices() {
  auto listed = platform().usb->list_dongles();
  if (!listed) return listed.error();
  std::vector<SdrUsbDevice> out;
  for (const auto& d : *listed) {
    SdrUsbDevice u;
    // The index is the place in the listing, which matches the driver's index as far as
    // list_dongles follows the driver's order.
    u.index = out.size();
    u.vendor_id = hex4(d.vendor_id);
    u.product_id = hex4(d.product_id);
    u.product_name = d.product_id == kRtlProductV4 ? "RTL2832U V4" : "RTL2832U V3";
    // An empty serial counts as absent and so becomes null in the reply.
    if (d.serial && !d.serial->empty()) u.serial = d.serial;
    u.bus = d.bus;
    u.address = d.address;
    out.push_back(std::move(u));
  }
  return out;
}

// Runs the whole startup path, driver check and possible install included. The local manager
// closes the dongle again on return.
Result<bool> test_device(std::uint32_t index) {
  SdrManager manager = open_sdr_devices(index, 2400000, 0);
  return !manager.devices.empty();
}

}  // namespace zilvane::sdr
