/*
 * Finds RTL2832U dongles through sysfs, orders them by libusb's device list, and resets, detaches
 * or deauthorizes them by port. The port name, such as "1-1.4", joins the two views: sysfs uses it
 * as a directory name, and the libusb side rebuilds it from the bus number and port chain. reset
 * and detach_kernel_driver look the port up afresh through with_usb_device, while set_authorized
 * writes to sysfs directly.
 */
#include "sdr/usb_platform.hpp"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "sdr/rtl_driver.hpp"

namespace zilvane::sdr {
namespace fs = std::filesystem;

namespace {

// Returns the first line without trailing blanks. A file that cannot be opened gives nothing,
// while an empty one gives an empty string.
std::optional<std::string> read_attr(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Accepts the whole text or nothing: "0bda" in base 16 parses, but "0x0bda" stops at the x and is
// refused. So is a value too large for T, such as "300" for an 8-bit number.
template <class T>
std::optional<T> parse_num(const std::optional<std::string>& s, int base) {
  if (!s || s->empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v, base);
  if (ec != std::errc() || p != s->data() + s->size()) return std::nullopt;
  return v;
}

// "1-1.4" -> {1, 1, 4}; root hubs ("usb1") and interfaces ("1-1:1.0") give
// nothing.
std::optional<std::vector<unsigned>> port_key(const std::string& name) {
  const auto dash = name.find('-');
  if (dash == std::string::npos || name.find(':') != std::string::npos) return std::nullopt;
  std::vector<unsigned> key;
  std::size_t start = 0;
  std::string s = name;
  // With the dash turned into a dot, "1-1.4" becomes "1.1.4" and one loop splits the bus and the
  // ports alike.
  s[dash] = '.';
  // The loop also runs when `start` equals the size, so a trailing dot yields an empty last part
  // and the name is refused.
  while (start <= s.size()) {
    auto end = s.find('.', start);
    if (end == std::string::npos) end = s.size();
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + end, v);
    if (ec != std::errc() || p != s.data() + end || end == start) return std::nullopt;
    // Stored as numbers, so that port 10 sorts after port 2.
    key.push_back(v);
    start = end + 1;
  }
  return key;
}

// Names the driver bound to the device's first interface, or nothing when none is bound or the
// directory cannot be read.
std::optional<std::string> interface_driver(const fs::path& dev_dir, const std::string& name) {
  std::error_code ec;
  std::vector<std::string> ifaces;
  for (const auto& e : fs::directory_iterator(dev_dir, ec)) {
    const auto n = e.path().filename().string();
    // The colon in the prefix matters: for "1-1" it admits "1-1:1.0" but not the child device
    // "1-1.4:1.0".
    if (n.rfind(name + ":", 0) == 0) ifaces.push_back(n);
  }
  // Directory iteration has no defined order, so sorting decides which interface is first.
  std::sort(ifaces.begin(), ifaces.end());
  for (const auto& n : ifaces) {
    const auto link = dev_dir / n / "driver";
    if (fs::is_symlink(link, ec)) return fs::read_symlink(link, ec).filename().string();
    if (fs::exists(link, ec)) return fs::canonical(link, ec).filename().string();
    return std::nullopt;  // only the first interface counts
  }
  return std::nullopt;
}

// Runs `fn` on the libusb device at `port`; NOT_FOUND when none is there.
Status with_usb_device(const std::string& port, const std::function<Status(libusb_device*)>& fn) {
  // Each call has its own context and list, both freed before it returns. `fn` must therefore not
  // keep the device pointer.
  libusb_context* ctx = nullptr;
  if (int rc = libusb_init(&ctx); rc < 0) return usb_error(rc);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) {
    libusb_exit(ctx);
    return usb_error(static_cast<int>(n));
  }
  Status result = usb_error(kUsbErrorNotFound);
  for (ssize_t i = 0; i < n; ++i) {
    // USB allows at most seven ports in a chain, so eight entries are enough.
    std::uint8_t ports[8];
    const int np = libusb_get_port_numbers(list[i], ports, 8);
    // Root hubs have no port numbers and give 0; negative values are errors. Neither can match a
    // port.
    if (np <= 0) continue;
    std::string name = fmt::format("{}-{}", libusb_get_bus_number(list[i]), ports[0]);
    for (int k = 1; k < np; ++k) name += fmt::format(".{}", ports[k]);
    if (name == port) {
      result = fn(list[i]);
      break;
    }
  }
  // The 1 also drops the list's reference on each device, which has to happen before the context
  // is closed.
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return result;
}

bool safe_port_name(const std::string& port) {
  return !port.empty() && port.find_first_not_of("0123456789-.") == std::string::npos;
}

}  // namespace

bool is_rtl2832u(std::uint16_t vendor_id, std::uint16_t product_id) {
  return vendor_id == kRtlVendorId && (product_id == kRtlProductV4 || product_id == kRtlProductV3);
}

LinuxUsb::LinuxUsb(fs::path sysfs_root) : root_(std::move(sysfs_root)) {}

fs::path LinuxUsb::devices_dir() const { return root_ / "bus" / "usb" / "devices"; }

// An unreadable devices directory is an error. Entries without readable ids are skipped, and a
// missing bus number or address becomes 0.
Result<std::vector<UsbDongle>> LinuxUsb::list_dongles() {
  std::error_code ec;
  fs::directory_iterator it(devices_dir(), ec);
  if (ec) return Error(fmt::format("Cannot list USB devices in {}: {}", devices_dir().string(), ec.message()));
  std::vector<std::pair<std::vector<unsigned>, UsbDongle>> found;
  for (const auto& e : it) {
    const auto name = e.path().filename().string();
    auto key = port_key(name);
    if (!key) continue;
    const auto vid = parse_num<std::uint16_t>(read_attr(e.path() / "idVendor"), 16);
    const auto pid = parse_num<std::uint16_t>(read_attr(e.path() / "idProduct"), 16);
    if (!vid || !pid || !is_rtl2832u(*vid, *pid)) continue;
    UsbDongle d;
    d.port = name;
    d.vendor_id = *vid;
    d.product_id = *pid;
    d.bus = parse_num<std::uint8_t>(read_attr(e.path() / "busnum"), 10).value_or(0);
    d.address = parse_num<std::uint8_t>(read_attr(e.path() / "devnum"), 10).value_or(0);
    d.serial = read_attr(e.path() / "serial");
    d.description = read_attr(e.path() / "product");
    d.driver = interface_driver(e.path(), name);
    found.emplace_back(std::move(*key), std::move(d));
  }
  // The driver's numbering first, so that the index shown for a dongle is
  // the one that opens it; dongles the driver's list lacks come last, in
  // bus order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UsbDongle> out;
  // With driver order "1-3", "1-1" and a further "1-2" known only to sysfs, the result is "1-3",
  // "1-1", "1-2".
  for (const auto& port : driver_order()) {
    auto it = std::find_if(found.begin(), found.end(), [&](const auto& f) { return !port.empty() && f.second.port == port; });
    if (it == found.end()) continue;
    out.push_back(std::move(it->second));
    // Taking the match out leaves just the unmatched dongles for the loop below, so none is listed
    // twice.
    found.erase(it);
  }
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// The place of a name in the result serves as the driver index. When libusb cannot start or list
// devices, the result is empty, and list_dongles falls back to bus order.
std::vector<std::string> LinuxUsb::driver_order() {
  std::vector<std::string> out;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) < 0) return out;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) < 0) continue;
    if (!is_rtl2832u(desc.idVendor, desc.idProduct)) continue;
    std::uint8_t ports[8];
    const int np = libusb_get_port_numbers(list[i], ports, 8);
    std::string name;
    if (np > 0) {
      name = fmt::format("{}-{}", libusb_get_bus_number(list[i]), ports[0]);
      for (int k = 1; k < np; ++k) name += fmt::format(".{}", ports[k]);
    }
    // Added even when the port is unknown and the name is empty, so that the dongles after it keep
    // their index. locate turns the empty name into nothing.
    out.push_back(std::move(name));
  }
  // A negative count means no list was handed out, so there is nothing to free.
  if (n >= 0) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return out;
}

std::optional<std::string> LinuxUsb::locate(std::uint32_t driver_index) {
  const auto order = driver_order();
  if (driver_index >= order.size() || order[driver_index].empty()) return std::nullopt;
  return order[driver_index];
}

Status LinuxUsb::reset(const std::string& port) {
  return with_usb_device(port, [](libusb_device* dev) -> Status {
    libusb_device_handle* h = nullptr;
    if (int rc = libusb_open(dev, &h); rc < 0) return usb_error(rc);
    const int rc = libusb_reset_device(h);
    // Closed before `rc` is examined, so the handle is released whether or not the reset worked.
    libusb_close(h);
    if (rc < 0) return usb_error(rc);
    return {};
  });
}

// Writing 0 makes the kernel drop the device's configuration, and writing 1 lets it be configured
// again. The process needs write access to the attribute.
Status LinuxUsb::set_authorized(const std::string& port, bool on) {
  if (!safe_port_name(port)) return Error(fmt::format("Invalid USB port name '{}'", port));
  const auto path = devices_dir() / port / "authorized";
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)));
  const char* value = on ? "1\n" : "0\n";
  const ssize_t w = ::write(fd, value, 2);
  // Saved at once, because the close that follows may overwrite errno.
  const int werr = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (w != 2) return Error(fmt::format("Cannot write {}: {}", path.string(), std::strerror(w < 0 ? werr : EIO)));
  return {};
}

// Detaches interface by interface and stops at the first failure, leaving earlier ones detached. A
// dongle with no kernel driver attached succeeds unchanged.
Status LinuxUsb::detach_kernel_driver(const std::string& port) {
  return with_usb_device(port, [](libusb_device* dev) -> Status {
    libusb_config_descriptor* cfg = nullptr;
    if (int rc = libusb_get_active_config_descriptor(dev, &cfg); rc < 0) return usb_error(rc);
    // Copied out so that the descriptor can be freed before the open, whose early return would
    // otherwise leak it.
    const int ifaces = cfg->bNumInterfaces;
    libusb_free_config_descriptor(cfg);
    libusb_device_handle* h = nullptr;
    if (int rc = libusb_open(dev, &h); rc < 0) return usb_error(rc);
    Status result;
    for (int i = 0; i < ifaces && result.ok(); ++i) {
      if (libusb_kernel_driver_active(h, i) == 1) {
        if (int rc = libusb_detach_kernel_driver(h, i); rc < 0) result = usb_error(rc);
      }
    }
    libusb_close(h);
    return result;
  });
}

}  // namespace zilvane::sdr
