// The dongle listing and the driver check against a sysfs tree built here.
#include <gtest/gtest.h>

#include "sdr/driver_install.hpp"
#include "sdr/sdr.hpp"
#include "support/sdr_testing.hpp"
#include "support/test_env.hpp"

namespace zilvane::sdr {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

struct FakeSysfs {
  test::TempDir root;
  // Leaves an empty bus rather than a missing one: list_devices reports no dongles for the first
  // and an error for the second.
  FakeSysfs() { fs::create_directories(root / "bus/usb/devices"); }

  // A USB device as the kernel shows it, with its first interface bound to
  // `driver` when one is given.
  void add(const std::string& name, const char* vid, const char* pid, int bus, int devnum,
           std::optional<std::string> serial = std::nullopt, std::optional<std::string> driver = std::nullopt) {
    const auto dir = root / ("bus/usb/devices/" + name);
    fs::create_directories(dir);
    // Attribute files end in a newline as in the real sysfs, so the reader has to strip it before
    // comparing ids or parsing numbers.
    test::write_file(dir / "idVendor", std::string(vid) + "\n");
    test::write_file(dir / "idProduct", std::string(pid) + "\n");
    test::write_file(dir / "busnum", std::to_string(bus) + "\n");
    test::write_file(dir / "devnum", std::to_string(devnum) + "\n");
    test::write_file(dir / "product", "RTL2838UHIDIR\n");
    test::write_file(dir / "authorized", "1\n");
    // No serial file and an empty one are different inputs, although both are listed as no serial.
    if (serial) test::write_file(dir / "serial", *serial + "\n");
    const auto iface = dir / (name + ":1.0");
    fs::create_directories(iface);
    // An unbound interface has no driver link at all. When there is one, the driver's name is the
    // last part of the link's target, so the directory has to carry that name.
    if (driver) {
      const auto drv = root / ("bus/usb/drivers/" + *driver);
      fs::create_directories(drv);
      fs::create_directory_symlink(drv, iface / "driver");
    }
    // sysfs lists interfaces next to devices; they are not devices.
    fs::create_directory_symlink(iface, root / ("bus/usb/devices/" + name + ":1.0"));
  }
};

// Member order matters: usb is built from the path of sysfs, and scope takes driver, usb and
// sleeps, so these have to be declared before it.
struct Rig {
  FakeSysfs sysfs;
  std::shared_ptr<test::RecordingUsb> usb = std::make_shared<test::RecordingUsb>(sysfs.root.path());
  std::shared_ptr<test::ScriptedDriver> driver = std::make_shared<test::ScriptedDriver>();
  test::SleepLog sleeps;
  ScopedPlatform scope{Platform{driver, usb, sleeps.fn(), [] { return std::string("3f9a12bc"); }}};
};

// The devices are added out of order, and the root hub and the 8153 product must drop out before
// numbering, so the indexes run 0, 1, 2 without gaps. The order follows the place on the bus, 1-1,
// 1-1.4, 1-2, and not the addresses, which come out as 5, 9, 7. Ids are shown in upper case though
// sysfs holds them in lower case.
TEST(ListDevices, OnlyRtlDonglesInBusOrder) {
  Rig rig;
  rig.sysfs.add("usb1", "1d6b", "0002", 1, 1);
  rig.sysfs.add("1-2", "0bda", "2838", 1, 7);
  rig.sysfs.add("1-1", "0bda", "2832", 1, 5, "00000001", "dvb_usb_rtl28xxu");
  rig.sysfs.add("1-1.4", "0bda", "2838", 1, 9, "", "usbfs");
  rig.sysfs.add("2-1", "0bda", "8153", 2, 2, "123");  // another Realtek product
  auto listed = list_devices();
  ASSERT_TRUE(listed.ok()) << listed.error().full();
  const std::vector<SdrUsbDevice> want{
      {0, "0BDA", "2832", "RTL2832U V4", "00000001", 1, 5},
      {1, "0BDA", "2838", "RTL2832U V3", std::nullopt, 1, 9},  // empty serial string
      {2, "0BDA", "2838", "RTL2832U V3", std::nullopt, 1, 7},
  };
  EXPECT_EQ(*listed, want);
  EXPECT_EQ(to_json(want[1]).dump(),
            R"({"index":1,"vendor_id":"0BDA","product_id":"2838","product_name":"RTL2832U V3","serial":null,"bus":1,"address":9})");
}

TEST(ListDevices, NumberedAsTheDriverNumbersThem) {
  // Two dongles whose places on the bus sort the other way round from the
  // driver's list: the index shown must be the one that opens the dongle.
  Rig rig;
  rig.sysfs.add("1-1", "0bda", "2838", 1, 5, "00000001");
  rig.sysfs.add("1-2", "0bda", "2838", 1, 6, "00000002");
  // The driver's index 0 sits at 1-2, which sorts second on the bus. Its serial 00000002 must
  // therefore come first in the list.
  rig.usb->located = {{0, "1-2"}, {1, "1-1"}};
  auto listed = list_devices();
  ASSERT_TRUE(listed.ok()) << listed.error().full();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].index, 0u);
  EXPECT_EQ((*listed)[0].serial, "00000002");
  EXPECT_EQ((*listed)[0].address, 6u);
  EXPECT_EQ((*listed)[1].index, 1u);
  EXPECT_EQ((*listed)[1].serial, "00000001");
  // Listing must agree with locate(), or a user would pick one dongle and open another.
  for (std::uint32_t i = 0; i < 2; ++i) EXPECT_EQ(rig.usb->locate(i), i == 0 ? "1-2" : "1-1");
}

TEST(ListDevices, EmptyBusIsNoErrorMissingSysfsIs) {
  Rig rig;
  auto empty = list_devices();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Without the tree nothing can be said about the dongles, so this is a failure and not an empty
  // list.
  fs::remove_all(rig.sysfs.root / "bus");
  EXPECT_FALSE(list_devices().ok());
}

// What counts is whether the dongle can be used. One with no kernel driver or with usbfs passes as
// installed; one held by the TV driver needs the install, even though the log then says "without
// driver". A single usable dongle is enough for Installed, also when a blocked one comes before it
// on the bus. The pids are logged in decimal: 0x2832 is 10290 and 0x2838 is 10296.
TEST(DriverCheck, Table) {
  struct Dev {
    const char* name;
    const char* pid;
    std::optional<std::string> driver;
  };
  struct Case {
    const char* title;
    std::vector<Dev> devs;
    DriverStatus status;
    std::string log;
  };
  const Case cases[] = {
      {"nothing attached", {}, DriverStatus::device_not_found(),
       "info zilvane_daemon::sdr::driver_install: No RTL2832U device found (VID_0BDA PID_{0x2832 or 0x2838})"},
      {"TV driver holds a V3", {{"1-2", "2838", "dvb_usb_rtl28xxu"}}, DriverStatus::needs_install(),
       "RTL2832U found without driver desc=RTL2838UHIDIR pid=10296 product=V3"},
      {"unbound V4", {{"1-1", "2832", std::nullopt}}, DriverStatus::installed(),
       "RTL2832U has driver installed driver=none pid=10290 product=V4"},
      {"usbfs V4", {{"1-1", "2832", "usbfs"}}, DriverStatus::installed(),
       "RTL2832U has driver installed driver=usbfs pid=10290 product=V4"},
      {"a usable V4 hides a blocked V3",
       {{"1-1", "2838", "dvb_usb_rtl28xxu"}, {"1-2", "2832", "usbfs"}},
       DriverStatus::installed(), "product=V4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Rig rig;
    int addr = 3;
    for (const auto& d : c.devs) rig.sysfs.add(d.name, "0bda", d.pid, 1, addr++, std::nullopt, d.driver);
    LogCapture logs;
    EXPECT_EQ(check_driver_status(), c.status);
    // One check writes exactly one line, so the second dongle of the last case must not add its
    // own.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find(c.log), std::string::npos) << logs.lines()[0];
  }
  Rig rig;
  fs::remove_all(rig.sysfs.root / "bus");
  LogCapture logs;
  const auto failed = check_driver_status();
  EXPECT_EQ(failed.kind, DriverStatus::Kind::CheckFailed);
  EXPECT_TRUE(logs.has("warning zilvane_daemon::sdr::driver_install: libwdi device enumeration failed error=Cannot list"));
}

// The reason of a failed check is printed as a quoted string, with inner quotes and backslashes
// escaped, so a reason holding quotes still has a clear end.
TEST(DriverStatusText, Forms) {
  EXPECT_EQ(to_string(DriverStatus::installed()), "Installed");
  EXPECT_EQ(to_string(DriverStatus::needs_install()), "NeedsInstall");
  EXPECT_EQ(to_string(DriverStatus::device_not_found()), "DeviceNotFound");
  EXPECT_EQ(to_string(DriverStatus::check_failed("NeedsAdmin")), "CheckFailed(\"NeedsAdmin\")");
  EXPECT_EQ(to_string(DriverStatus::check_failed(R"(a "b" \c)")), R"(CheckFailed("a \"b\" \\c"))");
}

// The two product ids are tried in turn, 2832 first. No such dongle is attached, so that try fails
// with "No such device" and is merely logged; the next id finds the V3 and detaches its driver.
// The recorded actions show that the failed try touched no device.
TEST(DriverInstall, DetachesTheTvDriverFromTheBlockedDongle) {
  Rig rig;
  rig.sysfs.add("1-2", "0bda", "2838", 1, 4, std::nullopt, "dvb_usb_rtl28xxu");
  LogCapture logs;
  EXPECT_EQ(install_winusb_driver(), DriverStatus::installed());
  EXPECT_EQ(rig.usb->actions, (std::vector<std::string>{"detach 1-2"}));
  EXPECT_TRUE(logs.has("Attempting WinUSB driver installation for RTL2832U via libwdi"));
  EXPECT_TRUE(logs.has("WinUSB driver installation failed for this PID, trying next pid=10290 product=V4 "
                       "error=No such device (it may have been disconnected)"));
  EXPECT_TRUE(logs.has("WinUSB driver installed successfully desc=RTL2838UHIDIR pid=10296 product=V3"));
}

TEST(DriverInstall, NothingToDoOrNothingWorks) {
  {
    Rig rig;
    rig.sysfs.add("1-1", "0bda", "2832", 1, 4, std::nullopt, "usbfs");
    LogCapture logs;
    // A usable dongle ends the install before any attempt, so nothing is detached and no attempt
    // is logged.
    EXPECT_EQ(install_winusb_driver(), DriverStatus::installed());
    EXPECT_TRUE(rig.usb->actions.empty());
    EXPECT_FALSE(logs.has("Attempting"));
  }
  {
    Rig rig;
    EXPECT_EQ(install_winusb_driver(), DriverStatus::device_not_found());
    EXPECT_TRUE(rig.usb->actions.empty());
  }
  {
    Rig rig;
    rig.sysfs.add("1-1", "0bda", "2832", 1, 4, std::nullopt, "dvb_usb_rtl28xxu");
    rig.usb->detach_results = {-3};
    LogCapture logs;
    EXPECT_EQ(install_winusb_driver(), DriverStatus::check_failed("install failed for all PID variants"));
    // Both product ids fail, for different reasons: the V4 refuses the detach with code -3, and no
    // V3 is attached. The warning says "trying next" after the last id as well, hence two lines.
    EXPECT_EQ(logs.matching("trying next").size(), 2u);
    EXPECT_TRUE(logs.has("error=Access denied (insufficient permissions)"));
    EXPECT_TRUE(logs.has("error zilvane_daemon::sdr::driver_install: WinUSB driver installation failed for all RTL2832U variants"));
  }
}

// The three-second pause follows any install attempt, also one that failed; without an attempt
// there is none. A failed install does not stop the opening, which goes on to look for dongles in
// every case.
TEST(OpenDevices, DriverCheckDecidesTheInstallAndThePause) {
  struct Case {
    const char* title;
    std::optional<std::string> driver;  // of the one V4 dongle; absent: no dongle
    std::deque<int> detach;
    std::vector<long> pauses;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"install works", "dvb_usb_rtl28xxu", {}, {3000},
       {"warning zilvane_daemon::sdr: RTL2832U detected without driver — attempting WinUSB install",
        "info zilvane_daemon::sdr: WinUSB driver installed successfully — waiting for device"}},
      {"install fails", "dvb_usb_rtl28xxu", {-3}, {3000},
       {"warning zilvane_daemon::sdr: Driver install did not succeed other=CheckFailed(\"install failed for all PID variants\")"}},
      {"usable already", "usbfs", {}, {}, {}},
      {"no dongle", std::nullopt, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Rig rig;
    if (c.driver) rig.sysfs.add("1-1", "0bda", "2832", 1, 4, std::nullopt, c.driver);
    rig.usb->detach_results = c.detach;
    // The driver reports no dongles, so the opening ends in stub mode and the recorded pauses come
    // from the install step alone.
    rig.driver->count = 0;
    LogCapture logs;
    { auto m = open_sdr_devices(std::nullopt, 2048000, -1); }
    EXPECT_EQ(rig.sleeps.ms(), c.pauses);
    for (const auto& l : c.logs) EXPECT_TRUE(logs.has(l)) << l;
    if (c.logs.empty()) {
      EXPECT_FALSE(logs.has("zilvane_daemon::sdr: RTL2832U detected without driver"));
    }
    EXPECT_TRUE(logs.has("No RTL-SDR devices found — running in stub mode"));
  }
}

TEST(UsbSwitch, WritesOnlyToTheDonglesOwnAttribute) {
  Rig rig;
  rig.sysfs.add("1-1", "0bda", "2832", 1, 4);
  LinuxUsb usb(rig.sysfs.root.path());
  ASSERT_TRUE(usb.set_authorized("1-1", false).ok());
  EXPECT_EQ(test::read_file(rig.sysfs.root / "bus/usb/devices/1-1/authorized"), "0\n");
  EXPECT_FALSE(usb.set_authorized("../../../etc", false).ok());
  EXPECT_FALSE(usb.set_authorized("", true).ok());
}

}  // namespace
}  // namespace zilvane::sdr
