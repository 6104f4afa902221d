// The device layer on the simulated dongle, through the same librtlsdr
// calls the daemon makes on real hardware.
#include <gtest/gtest.h>

#include <rtl-sdr.h>

#include <cstdlib>

#include "fake_rtlsdr.h"
#include "sdr/scan_cycle.hpp"
#include "sdr/scanner.hpp"
#include "sdr/sdr.hpp"
#include "support/sdr_testing.hpp"
#include "support/test_env.hpp"

namespace zilvane::sdr {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// Puts the simulated dongle, a recording USB layer and a sleep log in place of the real platform
// for the length of a test. The scope is declared last and so ends first, while the objects it
// refers to still exist. Tests create their SdrManager after the Rig, so the devices are closed
// before the platform goes.
struct Rig {
  test::TempDir dir;
  std::shared_ptr<test::RecordingUsb> usb;
  test::SleepLog sleeps;
  std::optional<ScopedPlatform> scope;

  // Reads of the simulated dongle compute their samples, which can take a
  // while on a busy machine, so the read limit is wide unless a test is about
  // the limit itself.
  explicit Rig(const std::string& scene, std::chrono::milliseconds read_limit = 30s) {
    std::filesystem::create_directories(dir / "sys/bus/usb/devices");
    // The scene has to be on disk, and the variable has to name it, before a test counts or opens
    // dongles.
    test::write_file(dir / "scene.txt", scene);
    ::setenv("FAKE_RTLSDR_SCENE", (dir / "scene.txt").c_str(), 1);
    usb = std::make_shared<test::RecordingUsb>(dir / "sys");
    // Pauses go through the sleep log, and the fixed machine fingerprint makes the device labels
    // predictable: its first eight characters give "SDR-3f9a12bc-0000".
    scope.emplace(Platform{make_librtlsdr_driver(read_limit), usb, sleeps.fn(), [] { return std::string("3f9a12bc99ff"); }});
  }
  ~Rig() { ::unsetenv("FAKE_RTLSDR_SCENE"); }
};

// Asks the simulator itself, not the device layer, so a test can compare what the layer reports
// with what reached the driver. The state can also be read while the dongle is closed.
fake_rtlsdr_state state_of(std::uint32_t index) {
  fake_rtlsdr_state st{};
  EXPECT_EQ(fake_rtlsdr_get_state(index, &st), 0);
  return st;
}

TEST(OpenSdrDevices, GainSettings) {
  struct Case {
    std::int32_t gain;
    bool manual;
    int driver_gain;  // tenths of a dB, manual only
  };
  // Both -1 and 0 select automatic gain. Positive values are whole dB and reach the driver as
  // tenths, so 50 becomes 500.
  const Case cases[] = {{-1, false, 0}, {0, false, 0}, {1, true, 10}, {50, true, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    // A new Rig for each case, so no gain mode is left over from the case before.
    Rig rig("devices 1\n");
    SdrManager m = open_sdr_devices(std::nullopt, 2048000, c.gain);
    ASSERT_EQ(m.devices.size(), 1u);
    const auto& d = m.devices[0];
    EXPECT_EQ(d.manual_gain, c.manual);
    EXPECT_EQ(d.gain, c.gain);
    EXPECT_EQ(d.sample_rate, 2048000u);
    EXPECT_EQ(d.ppm, 0);  // the driver's "unchanged" answer is no failure
    EXPECT_FALSE(d.last_tuned_hz);
    const auto st = state_of(0);
    EXPECT_EQ(st.gain_mode, c.manual ? 1 : 0);
    // In automatic mode the driver's gain figure has no meaning here, so it is compared for manual
    // gain alone.
    if (c.manual) {
      EXPECT_EQ(st.gain, c.driver_gain);
    }
    EXPECT_EQ(st.sample_rate, 2048000u);
  }
}

TEST(OpenSdrDevices, ConfiguredIndexThatDoesNotExist) {
  Rig rig("devices 1\n");
  LogCapture logs;
  // An index that does not exist is not replaced by the dongle that does: the list stays empty and
  // the failure shows in the log.
  SdrManager m = open_sdr_devices(5u, 2048000, -1);
  EXPECT_TRUE(m.devices.empty());
  std::vector<std::string> sdr_lines;
  for (const auto& l : logs.lines())
    if (l.find(" zilvane_daemon::sdr: ") != std::string::npos) sdr_lines.push_back(l);
  // The whole list is compared, so a missing, additional or reordered line from this logger fails
  // the test.
  EXPECT_EQ(sdr_lines, (std::vector<std::string>{
                           "info zilvane_daemon::sdr: RTL-SDR devices found count=1",
                           "warning zilvane_daemon::sdr: Failed to open SDR device index=5 error=open device 5",
                           "warning zilvane_daemon::sdr: No SDR devices successfully opened — running in stub mode",
                       }));
}

TEST(OpenSdrDevices, FirstOfTwoFailingLeavesTheSecondAtPositionZero) {
  Rig rig("devices 2\n");
  rtlsdr_dev_t* held = nullptr;  // someone else has the first dongle
  // Opened directly through the library, which makes the manager's own attempt on dongle 0 fail.
  ASSERT_EQ(rtlsdr_open(&held, 0), 0);
  LogCapture logs;
  {
    SdrManager m = open_sdr_devices(std::nullopt, 2048000, -1);
    ASSERT_EQ(m.devices.size(), 1u);
    // The position in the list and the driver index differ here: position 0 holds dongle 1. Code
    // that takes one for the other would address the wrong dongle.
    EXPECT_EQ(m.devices[0].index, 1u);
    EXPECT_EQ(m.devices[0].label, "SDR-3f9a12bc-0001");
    EXPECT_TRUE(logs.has("Failed to open SDR device index=0 error=open device 0"));
    EXPECT_TRUE(logs.has("SDR device opened index=1 serial=SDR-3f9a12bc-0001"));
  }
  EXPECT_EQ(state_of(1).open, 0);  // released with its manager
  rtlsdr_close(held);
}

TEST(OpenSdrDevices, NoDonglesAndFailures) {
  {
    Rig rig("devices 0\n");
    LogCapture logs;
    SdrManager m = open_sdr_devices(std::nullopt, 2048000, -1);
    EXPECT_TRUE(m.devices.empty());
    EXPECT_TRUE(logs.has("No RTL-SDR devices found — running in stub mode"));
    EXPECT_FALSE(logs.has("Failed to open"));
  }
  {
    Rig rig("devices 1\n");
    LogCapture logs;
    auto d = open_device(0, 100, false, 0, 0);  // a rate no dongle runs at
    ASSERT_FALSE(d.ok());
    // The error names the step that failed, with the rate that was asked for.
    EXPECT_EQ(d.error().message(), "set_sample_rate(100 Hz)");
    EXPECT_EQ(state_of(0).open, 0);  // the half-opened handle was released
  }
  {
    // The driver's count fails: no stub-mode message.
    auto driver = std::make_shared<test::ScriptedDriver>();
    // The code -1 is libusb's input/output error, which the log line below spells out.
    driver->count_error = -1;
    Rig rig("");
    // Laid over the Rig's own platform until the end of this block, so the calls go to the
    // scripted driver.
    ScopedPlatform scripted(Platform{driver, nullptr, nullptr, nullptr});
    LogCapture logs;
    SdrManager m = open_sdr_devices(std::nullopt, 2048000, -1);
    EXPECT_TRUE(m.devices.empty());
    EXPECT_TRUE(logs.has("Failed to enumerate SDR devices error=Input/Output Error"));
    // A count that fails is kept apart from a count of zero; only the latter is reported as "No
    // RTL-SDR devices found".
    EXPECT_FALSE(logs.has("stub mode"));
  }
}

TEST(DeviceLabel, FingerprintPrefixAndPaddedIndex) {
  Rig rig("");
  EXPECT_EQ(device_label(0), "SDR-3f9a12bc-0000");
  EXPECT_EQ(device_label(12), "SDR-3f9a12bc-0012");
  // Four digits are the minimum width, not a limit: a longer index is written out in full.
  EXPECT_EQ(device_label(12345), "SDR-3f9a12bc-12345");
}

TEST(ReadSamples, ShortReadsAndAFailingBufferReset) {
  auto driver = std::make_shared<test::ScriptedDriver>();
  Rig rig("");
  ScopedPlatform scripted(Platform{driver, nullptr, nullptr, nullptr});
  SdrManager m = open_sdr_devices(std::nullopt, 2048000, -1);
  ASSERT_EQ(m.devices.size(), 1u);
  // Scripted only now that the dongle is open, because opening also resets the buffer and would
  // have used up the failure meant for the read.
  driver->scripts[0].read_sizes = {131072};
  // The code -9 is libusb's pipe error. A reset that fails before a read is logged, and the read
  // goes ahead.
  driver->scripts[0].reset = {-9};
  LogCapture logs;
  auto got = read_samples(m.devices[0], 262144);
  ASSERT_TRUE(got.ok());
  // Half of the 262144 bytes asked for arrive. A short read is a success with a smaller buffer, so
  // callers must go by its size.
  EXPECT_EQ(got->size(), 131072u);
  EXPECT_TRUE(logs.has("reset_buffer before read failed error=Pipe error"));
}

TEST(Manager, ReleaseRecoveryLookupsAndTestDevice) {
  Rig rig("devices 1\n");
  {
    LogCapture logs;
    { SdrManager empty; }
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "info zilvane_daemon::sdr: Dropping SDR manager and connected devices count=0"}));
  }
  {
    SdrManager m = open_sdr_devices(std::nullopt, 2048000, -1);
    LogCapture logs;
    // An index that is not in the list closes nothing and logs nothing, and the open dongle keeps
    // its place. The reopen below, in contrast, reports an error.
    EXPECT_FALSE(close_for_recovery(m, 3).has_value());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(m.devices.size(), 1u);
    auto s = reopen_after_pipe_errors(m, 3);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().full(), "Device index 3 not found for reopen");
  }
  {
    LogCapture logs;
    // A dongle that cannot be opened is a valid answer, false, and not an error.
    auto r = test_device(9);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(logs.has("Failed to open SDR device index=9"));
    EXPECT_TRUE(logs.has("Dropping SDR manager and connected devices count=0"));
  }
  // Dongle 0 is free again, as the manager of the block above has already released it.
  auto r = test_device(0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(state_of(0).open, 0);  // closed again at once
  EXPECT_EQ(state_of(0).sample_rate, 2400000u);
}

TEST(Capture, PipeFaultsRecoverThroughAReopen) {
  // Each newly opened handle delivers one good read, and the reads after it fail with a pipe
  // error.
  Rig rig("rate 2048000\nnoise 3\nfault 0 pipe-after 1\n");
  SdrManager m = open_sdr_devices(std::nullopt, 2048000, -1);
  ASSERT_EQ(m.devices.size(), 1u);
  ScanPlan plan = build_scan_plan(default_scanning_config(), -30.0f);
  // Without retries each capture call below makes one read, so the calls can be matched to the
  // faults one by one.
  plan.capture_retries = 0;
  ASSERT_TRUE(tune_with_recovery(plan, m, 0, 98000000));
  EXPECT_TRUE(capture_with_recovery(plan, m, 0, 98000000).has_value());   // read 1
  EXPECT_FALSE(capture_with_recovery(plan, m, 0, 98000000).has_value());  // pipe fault 1
  EXPECT_FALSE(capture_with_recovery(plan, m, 0, 98000000).has_value());  // pipe fault 2
  LogCapture logs;
  // The third fault in a row reaches the threshold of 3. The same call then reopens the dongle and
  // reads again, so its caller gets a full buffer and never sees the fault.
  auto got = capture_with_recovery(plan, m, 0, 98000000);                 // 3: reopen, read again
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kCaptureBytes);
  EXPECT_TRUE(logs.has("Capture succeeded after recovery device=0 freq=98000000"));
  // The successful capture has cleared the counters, so a later fault starts counting from one.
  EXPECT_EQ(plan.recovery_state, RecoveryState{});
  EXPECT_EQ(state_of(0).reads, 1u);  // a fresh handle
  const float dbm = capture_power_dbm(*got, -30.0f);
  EXPECT_NEAR(dbm, -30.0f + 10.0f * std::log10(2.0f * (9.0f + 1.0f / 12.0f) / (127.5f * 127.5f)), 0.3f);
}

TEST(Tune, AFrequencyTheTunerRefusesIsSkippedAndTheDongleScansOn) {
  // An R82xx tuner finds no PLL setting above about 1.766 GHz.
  Rig rig("rate 2048000\nnoise 3\nfault 0 tune-fail-above 1766000000\n");
  SdrManager m = open_sdr_devices(std::nullopt, 2048000, -1);
  ASSERT_EQ(m.devices.size(), 1u);
  ScanningConfig s = default_scanning_config();
  s.weight_fm = s.weight_dtv = 0;
  s.weight_lte = 1;
  // The first frequency lies below the limit of 1766 MHz set in the scene, the second above it.
  s.lte.frequencies = {796000000, 1805000000};
  s.capture_retries = 0;
  ScanPlan plan = build_scan_plan(s, -30.0f);
  LogCapture logs;
  // Four cycles are more than the three faults that start a recovery, so refused frequencies
  // wrongly counted as pipe errors would show up here.
  for (int cycle = 0; cycle < 4; ++cycle) {
    const auto batch = run_scan_cycle(plan, m);
    ASSERT_EQ(batch.size(), 1u) << "cycle " << cycle;
    EXPECT_EQ(batch[0].frequency_hz, 796000000u);
  }
  // One line per cycle: the refused frequency is tried anew each time and stays in the plan.
  EXPECT_EQ(logs.matching("Failed to tune device device=0 freq=1805000000 error=set_center_freq(1805000000 Hz)").size(), 4u);
  EXPECT_FALSE(logs.has("pipe error"));
  EXPECT_FALSE(logs.has("recovery"));
  EXPECT_EQ(plan.recovery_state, RecoveryState{});
  // Never closed: the same handle has done every read.
  EXPECT_EQ(state_of(0).open, 1);
  EXPECT_EQ(state_of(0).reads, 8u);  // a prime and a capture per cycle
  // The refused 1805 MHz is not recorded as tuned; the last good frequency stands.
  EXPECT_EQ(m.devices[0].last_tuned_hz, 796000000u);
}

TEST(Capture, AStalledDongleIsResetFreedAndOpenedAgain) {
  // No sources and no noise: a read costs next to nothing, so only the
  // stall runs into the read limit.
  Rig rig("rate 2048000\nfault 0 stall-after 1\n", 1s);
  // Tells the USB layer which port driver index 0 sits on. Without it there would be no port to
  // reset.
  rig.usb->located = {{0, "1-1"}};
  // Passes the reset on to the simulator, which ends the hanging read there. The check on the port
  // makes sure that only the right dongle is freed.
  rig.usb->on_reset = [](const std::string& port) {
    if (port == "1-1") fake_rtlsdr_bus_reset(0);
  };
  SdrManager m = open_sdr_devices(std::nullopt, 2048000, -1);
  ASSERT_EQ(m.devices.size(), 1u);
  ScanPlan plan = build_scan_plan(default_scanning_config(), -30.0f);
  plan.capture_retries = 0;
  ASSERT_TRUE(capture_with_recovery(plan, m, 0, 98000000).has_value());  // read 1
  LogCapture logs;
  // The stall: a time-out, then failures at once while the read hangs; the
  // third counts as the third fault and the dongle is reopened.
  EXPECT_FALSE(capture_with_recovery(plan, m, 0, 98000000).has_value());
  EXPECT_FALSE(capture_with_recovery(plan, m, 0, 98000000).has_value());
  auto got = capture_with_recovery(plan, m, 0, 98000000);
  ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(got->size(), kCaptureBytes);
  // There is exactly one reset, the one that cancels the stalled read.
  EXPECT_EQ(rig.usb->actions, (std::vector<std::string>{"reset 1-1"}));
  EXPECT_TRUE(logs.has("Cancelling stalled read with a USB reset index=0 serial=SDR-3f9a12bc-0000 port=1-1"));
  EXPECT_TRUE(logs.has("Capture succeeded after recovery device=0 freq=98000000"));
  EXPECT_FALSE(logs.has("Failed to close SDR device cleanly"));
  EXPECT_EQ(plan.recovery_state, RecoveryState{});
  ASSERT_EQ(m.devices.size(), 1u);
  const auto st = state_of(0);
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.reads, 1u);  // a fresh handle
  // The old handle was closed only once its read had come back, not underneath it.
  EXPECT_EQ(st.closed_mid_read, 0u);
}

TEST(Capture, AStalledDongleEndsAsATimeOutNotAHang) {
  // The first read already hangs, and no port is registered for the dongle, so no USB reset can
  // free it.
  Rig rig("fault 0 stall-after 0\n", 200ms);
  LogCapture logs;
  {
    SdrManager m = open_sdr_devices(std::nullopt, 2048000, -1);
    ASSERT_EQ(m.devices.size(), 1u);
    // The first call runs into the limit of 200 ms. The second finds that read still pending and
    // fails with the same error, without starting another.
    for (int k = 0; k < 2; ++k) {
      auto r = read_samples(m.devices[0], 4096);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().full(), "read_sync: Operation timed out");
      EXPECT_FALSE(is_pipe_error(r.error()));
    }
    EXPECT_EQ(state_of(0).reads, 1u);  // no second read under a hanging one
  }
  // Checked after the block, since it is the manager's destruction that tries to close the dongle.
  // With a read still running, the handle is given up.
  EXPECT_TRUE(logs.has("Failed to close SDR device cleanly index=0 serial=SDR-3f9a12bc-0000 "
                       "error=sample read still pending — handle abandoned"));
}

}  // namespace
}  // namespace zilvane::sdr
