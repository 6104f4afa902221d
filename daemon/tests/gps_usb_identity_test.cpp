// Serial port listing and receiver detection by USB identity, black-box: the
// test runs itself again under umockdev, which presents a u-blox receiver
// (ttyACM0, replaying a script of sentences) and an FTDI adapter without
// strings (ttyUSB0) in a private sysfs and /dev.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "gnss/gps.hpp"
#include "support/gnss_support.hpp"

namespace zilvane {
namespace {

using namespace std::chrono_literals;

bool inside_testbed() { return std::getenv("UMOCKDEV_DIR") != nullptr; }

// Runs this test binary's `test_name` inside umockdev's testbed; the test
// passes when the inner run does.
void run_inside_testbed(const std::string& test_name) {
  ASSERT_TRUE(test::have_program("umockdev-run")) << "umockdev is not installed (scripts/deps/gnss.txt)";
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  test::TempDir dir;
  const auto out = test::run_filter(
      {"sh", "-c",
       // umockdev's preload library comes before a sanitizer runtime.
       "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" "
       "umockdev-run -d \"$1\" -s /dev/ttyACM0=\"$2\" -- \"$3\" --gtest_filter=\"$4\" >\"$5\" 2>&1; echo rc=$?",
       "sh", test::data_path("gnss/usb-serial-ports.umockdev").string(), test::data_path("gnss/ublox7.script").string(),
       self, test_name, (dir / "inner.log").string()},
      "");
  EXPECT_EQ(out, "rc=0\n") << test::read_file(dir / "inner.log");
}

TEST(UsbIdentity, PortsAreListedWithTheirDescriptors) {
  if (!inside_testbed()) return run_inside_testbed("UsbIdentity.PortsAreListedWithTheirDescriptors");
  const auto ports = gps::enumerate_serial_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], (gps::SerialPortRecord{"/dev/ttyACM0", "usb", 0x1546, 0x01a7, "u-blox AG - www.u-blox.com",
                                             "u-blox 7 - GPS/GNSS Receiver", "UBX123"}));
  EXPECT_EQ(gps::serial_port_record_to_json(ports[1]),
            "{\"port_name\":\"/dev/ttyUSB0\",\"port_type\":\"usb\",\"vid\":1027,\"pid\":24577,"
            "\"manufacturer\":null,\"product\":null,\"serial_number\":null}");
  EXPECT_EQ(gps::find_gps_port(), (gps::Candidate{"/dev/ttyACM0", "u-blox 7 - GPS/GNSS Receiver"}));
}

TEST(UsbIdentity, TheReceiverIsFoundAndRead) {
  if (!inside_testbed()) return run_inside_testbed("UsbIdentity.TheReceiverIsFoundAndRead");
  test::LockedRecord record;
  auto [tx, rx] = make_rtcm_channel();
  gps::GpsLoopOptions o;  // the real port listing and the real serial layer
  o.rescan_wait = 200ms;
  test::LogCapture logs;
  std::jthread task([&, rx = std::move(rx)](std::stop_token st) mutable {
    gps::run_gps_task(st, record.gps_writer(), std::move(rx), o);
  });
  ASSERT_TRUE(test::wait_until([&] { return record.with([](auto& g, auto&) { return g.gps_fix_quality == 5; }); }))
      << logs.dump();
  record.with([](auto& g, auto&) {
    EXPECT_EQ(g.gps_port, "/dev/ttyACM0");
    EXPECT_EQ(g.gps_device_name, "u-blox 7 - GPS/GNSS Receiver");
    EXPECT_EQ(g.gps_satellites, 9);
  });
  EXPECT_TRUE(logs.contains("GPS connection established port=/dev/ttyACM0 baud=9600"));
}

}  // namespace
}  // namespace zilvane
