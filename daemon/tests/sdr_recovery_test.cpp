// The recovery ladder: its counters and the actions of each level.
#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <functional>

#include "sdr/recovery.hpp"
#include "support/sdr_testing.hpp"
#include "support/test_env.hpp"

namespace zilvane::sdr {
namespace {

using test::LogCapture;
using test::ScriptedDriver;
using test::SleepLog;
using L = RecoveryLevel;

TEST(RecoveryLevel, TextForms) {
  EXPECT_EQ(to_string(L::reopen_handle()), "ReopenHandle");
  EXPECT_EQ(to_string(L::usb_bus_reset()), "UsbBusReset");
  EXPECT_EQ(to_string(L::os_device_restart()), "OsDeviceRestart");
  // The only level with a value of its own, the exit code, which is part of the text.
  EXPECT_EQ(to_string(L::process_exit(42)), "ProcessExit(42)");
}

// Events: 'P' a pipe fault, '1'..'3' a failure of that level, 'X' a failure
// of ProcessExit(7), 'S' a success.
TEST(RecoveryCounters, Sequences) {
  // One run of events from a given start. The four numbers of a RecoveryState are, in order, the
  // consecutive pipe errors and the failures of levels 1, 2 and 3.
  struct Case {
    RecoveryState start;
    std::string events;
    std::vector<std::optional<L>> results;  // one per non-'S' event
    RecoveryState end;
    std::vector<std::string> logs;  // exact messages with fields, in order
  };
  const std::optional<L> none;
  // Each stage has a threshold of 3: the first two faults give no result, the third returns the
  // next level and clears that stage's own counter. Other counters stay, so {0, 2, 1, 0} after two
  // level 2 failures ends as {0, 2, 0, 0}. A failed process exit returns the same level again,
  // with no change and no log line, and a success with all counters at zero is silent too.
  const Case cases[] = {
      {{},
       "PP",
       {none, none},
       {2, 0, 0, 0},
       {"SDR pipe error recorded consecutive_pipe_errors=1 threshold=3",
        "SDR pipe error recorded consecutive_pipe_errors=2 threshold=3"}},
      {{},
       "PPP",
       {none, none, L::reopen_handle()},
       {},
       {"SDR pipe error recorded consecutive_pipe_errors=1 threshold=3",
        "SDR pipe error recorded consecutive_pipe_errors=2 threshold=3",
        "SDR pipe error recorded consecutive_pipe_errors=3 threshold=3",
        "Pipe-error threshold reached; escalating to Level 1 (reopen handle)"}},
      {{},
       "111",
       {none, none, L::usb_bus_reset()},
       {},
       {"Level 1 recovery (reopen handle) failed level1_failures=1 threshold=3",
        "Level 1 recovery (reopen handle) failed level1_failures=2 threshold=3",
        "Level 1 recovery (reopen handle) failed level1_failures=3 threshold=3",
        "Level 1 failure threshold reached; escalating to Level 2 (USB bus reset)"}},
      {{0, 2, 1, 0},
       "22",
       {none, L::os_device_restart()},
       {0, 2, 0, 0},
       {"Level 2 recovery (USB bus reset) failed level2_failures=2 threshold=3",
        "Level 2 recovery (USB bus reset) failed level2_failures=3 threshold=3",
        "Level 2 failure threshold reached; escalating to Level 3 (OS device restart)"}},
      {{0, 0, 0, 2},
       "3",
       {L::process_exit(42)},
       {},
       {"Level 3 recovery (OS device restart) failed level3_failures=3 threshold=3",
        "Level 3 failure threshold reached; escalating to Level 4 (process exit)"}},
      {{1, 2, 0, 1}, "X", {L::process_exit(7)}, {1, 2, 0, 1}, {}},
      {{},
       "1S",
       {none},
       {},
       {"Level 1 recovery (reopen handle) failed level1_failures=1 threshold=3",
        "Recovery succeeded; resetting all counters consecutive_pipe_errors=0 level1_failures=1 "
        "level2_failures=0 level3_failures=0"}},
      {{}, "S", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    // Created per case, so the messages compared below come from this run alone.
    LogCapture logs;
    RecoveryState st = c.start;
    std::vector<std::optional<L>> got;
    for (char e : c.events) {
      switch (e) {
        case 'P': got.push_back(record_pipe_error(st)); break;
        case '1': got.push_back(record_recovery_failure(st, L::reopen_handle())); break;
        case '2': got.push_back(record_recovery_failure(st, L::usb_bus_reset())); break;
        case '3': got.push_back(record_recovery_failure(st, L::os_device_restart())); break;
        case 'X': got.push_back(record_recovery_failure(st, L::process_exit(7))); break;
        // A success returns no level, so it adds nothing to got; that is why results has no entry
        // for it.
        case 'S': record_recovery_success(st); break;
      }
    }
    EXPECT_EQ(got, c.results);
    EXPECT_EQ(st, c.end);
    std::vector<std::string> msgs;
    // Cuts off the severity and the logger name at the first colon followed by a space. The double
    // colons inside a logger name have no space after them and are passed over.
    for (const auto& l : logs.lines()) msgs.push_back(l.substr(l.find(": ") + 2));
    EXPECT_EQ(msgs, c.logs);
  }
}

// A scripted dongle (driver index 0 at "1-1", index 1 at "1-2") on a fake
// sysfs tree.
struct Rig {
  // Stands for the root of sysfs; the level 3 tests read and change the files below it.
  test::TempDir sysfs;
  std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
  std::shared_ptr<test::RecordingUsb> usb;
  SleepLog sleeps;
  std::optional<ScopedPlatform> scope;
  // Declared last and so destroyed first: its dongles are closed while the scripted platform is
  // still in place.
  SdrManager manager;

  using UsbFactory = std::function<std::shared_ptr<test::RecordingUsb>(const std::filesystem::path&)>;
  // A test may pass a factory to supply its own kind of USB layer, which needs the path of the
  // fake tree; without one, the plain recording layer is used.
  explicit Rig(const UsbFactory& make_usb = nullptr) {
    for (const char* port : {"1-1", "1-2"}) {
      const auto dir = sysfs / ("bus/usb/devices/" + std::string(port));
      std::filesystem::create_directories(dir);
      // The IDs 0bda and 2838 mark the directory as an RTL-SDR dongle.
      test::write_file(dir / "idVendor", "0bda\n");
      test::write_file(dir / "idProduct", "2838\n");
      test::write_file(dir / "busnum", "1\n");
      // The last character of the port decides the address: "1-1" gets 5 and "1-2" gets 6, the
      // address the bus reset test expects in its log line.
      test::write_file(dir / "devnum", port[2] == '1' ? "5\n" : "6\n");
      // This file is the kernel's switch for a single USB device: 0 takes it out of use, 1 brings
      // it back.
      test::write_file(dir / "authorized", "1\n");
    }
    usb = make_usb ? make_usb(sysfs.path()) : std::make_shared<test::RecordingUsb>(sysfs.path());
    usb->located = {{0, "1-1"}, {1, "1-2"}};
    driver->count = 2;
    scope.emplace(Platform{driver, usb, sleeps.fn(), [] { return std::string("3f9a12bc"); }});
    // Opens both dongles with a manual gain of 20 dB, which a reopen has to restore.
    manager = open_sdr_devices(std::nullopt, 2048000, 20);
    // Opening has already left pauses and driver calls behind. Both records are emptied so that a
    // test sees the recovery alone.
    sleeps.clear();
    driver->calls->ops.clear();
  }
  // The text comes back with its newline, so an enabled dongle reads "1\n".
  std::string authorized(const char* port) {
    return test::read_file(sysfs / ("bus/usb/devices/" + std::string(port) + "/authorized"));
  }
};

TEST(ExecuteRecovery, ReopenPutsTheDongleBackInPlaceWithItsSettings) {
  Rig rig;
  LogCapture logs;
  ASSERT_TRUE(execute_recovery(rig.manager, 0, L::reopen_handle()).ok());
  EXPECT_EQ(rig.sleeps.ms(), (std::vector<long>{500, 500}));
  ASSERT_EQ(rig.manager.devices.size(), 2u);
  EXPECT_EQ(rig.manager.devices[0].index, 0u);
  EXPECT_EQ(rig.manager.devices[1].index, 1u);
  // The new handle has not been tuned yet. If the old value stayed, a caller could take the dongle
  // for already tuned.
  EXPECT_FALSE(rig.manager.devices[0].last_tuned_hz.has_value());
  const auto& ops = rig.driver->calls->ops;
  // The old handle is closed before the new one is opened, then rate, correction and gain are set
  // again and the buffer is reset. The gain of 20 dB appears as 200 tenths.
  EXPECT_EQ(ops, (std::vector<std::string>{"close 0", "open 0", "sample_rate 0 2048000", "freq_correction 0 0",
                                           "gain 0 200", "reset 0"}));
  EXPECT_TRUE(logs.has("Executing Level 1 recovery: reopen handle device=0"));
  EXPECT_TRUE(logs.has("Reopening SDR device after repeated pipe errors index=0 serial=SDR-3f9a12bc-0000"));
  EXPECT_TRUE(logs.has("SDR device reopened successfully index=0 serial=SDR-3f9a12bc-0000"));
}

TEST(ExecuteRecovery, BusResetTargetsTheRecordedDongle) {
  Rig rig;
  LogCapture logs;
  ASSERT_TRUE(execute_recovery(rig.manager, 1, L::usb_bus_reset()).ok());
  // Device 1 must lead to port "1-2"; a reset of the first dongle found would hit its healthy
  // neighbour.
  EXPECT_EQ(rig.usb->actions, (std::vector<std::string>{"reset 1-2"}));
  // The pause of 200 ms belongs to the reset; the two of 500 ms are the same pair as in a plain
  // reopen.
  EXPECT_EQ(rig.sleeps.ms(), (std::vector<long>{200, 500, 500}));
  ASSERT_EQ(rig.manager.devices.size(), 2u);
  EXPECT_EQ(rig.manager.devices[1].index, 1u);
  EXPECT_TRUE(logs.has("Resetting USB bus for RTL-SDR device device_index=1 bus=1 addr=6 port=1-2"));
  EXPECT_TRUE(logs.has("USB bus reset completed device_index=1"));
}

TEST(ExecuteRecovery, BusResetOutcomes) {
  // Describes what goes wrong and what must be left afterwards: the dongles still open, those kept
  // as lost, and whether an open was tried.
  struct Case {
    const char* name;
    std::uint32_t device;
    bool drop_first;       // device 0 left the list earlier
    bool unlocatable;      // the driver index names no dongle on the bus
    int reset_code;
    int reopen_code;
    std::string error;     // empty: success
    std::vector<std::string> actions;
    std::size_t devices_after;
    std::vector<std::uint32_t> lost_after;
    bool reopened;
  };
  const Case cases[] = {
      {"device not open: reset still runs, no reopen", 0, true, false, 0, 0, "", {"reset 1-1"}, 1, {}, false},
      // A dongle left closed would be lost to the scan while still counted.
      {"reset fails: the dongle is opened again, the level still fails", 0, false, false, -5, 0, "Entity not found",
       {"reset 1-1"}, 2, {}, true},
      {"reset and reopen fail: the dongle is kept as lost", 0, false, false, -5, -4, "Entity not found", {"reset 1-1"},
       1, {0}, true},
      {"reset works, reopen fails", 1, false, false, 0, -4, "Reopen device 1: open device 1: No such device (it may have been disconnected)",
       {"reset 1-2"}, 1, {1}, true},
      {"no dongle to reset", 0, true, true, 0, 0, "No RTL-SDR device at index 0 (VID=0BDA, PID=2832 or 2838)", {}, 1,
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Dongle 1 now sits at position 0, so the request for device 0 also shows that the lookup goes
    // by driver index and not by position.
    if (c.drop_first) rig.manager.devices.erase(rig.manager.devices.begin());
    if (c.unlocatable) rig.usb->located.clear();
    // In libusb's numbering -5 is "entity not found" and -4 "no such device", which is where the
    // expected error texts come from.
    if (c.reset_code) rig.usb->reset_results = {c.reset_code};
    // The Rig has opened the dongles by now, so this failure hits the reopen and not the first
    // open.
    if (c.reopen_code) rig.driver->scripts[c.device].open = {c.reopen_code};
    rig.driver->calls->ops.clear();
    auto s = execute_recovery(rig.manager, c.device, L::usb_bus_reset());
    EXPECT_EQ(s.ok(), c.error.empty());
    if (!s.ok()) {
      EXPECT_EQ(s.error().full(), c.error);
    }
    EXPECT_EQ(rig.usb->actions, c.actions);
    EXPECT_EQ(rig.manager.devices.size(), c.devices_after);
    std::vector<std::uint32_t> lost;
    // A dongle that cannot be opened again moves from devices to lost: the first list shrinks from
    // 2 to 1 and the second gains its driver index, so it is not forgotten.
    for (const auto& l : rig.manager.lost) lost.push_back(l.index);
    EXPECT_EQ(lost, c.lost_after);
    const auto& ops = rig.driver->calls->ops;
    // Counts the attempts, including a failed one: a reopen is tried once, or not at all if the
    // dongle was not open.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "open " + std::to_string(c.device)), c.reopened ? 1 : 0);
  }
}

TEST(ExecuteRecovery, PowerCycleSwitchesTheDongleOffAndOn) {
  Rig rig;
  LogCapture logs;
  ASSERT_TRUE(execute_recovery(rig.manager, 0, L::os_device_restart()).ok());
  // The dongle must end up switched on, whatever happened in between.
  EXPECT_EQ(rig.authorized("1-1"), "1\n");
  // The waits of 2 s come from switching the dongle off and on, and the last 500 ms from opening
  // it again.
  EXPECT_EQ(rig.sleeps.ms(), (std::vector<long>{2000, 2000, 500}));
  EXPECT_TRUE(logs.has("Disabling USB device for hard reset instance_id=1-1"));
  EXPECT_TRUE(logs.has("Device disabled, waiting before re-enable instance_id=1-1"));
  EXPECT_TRUE(logs.has("USB device re-enabled successfully instance_id=1-1"));
  ASSERT_EQ(rig.manager.devices.size(), 2u);
  EXPECT_EQ(rig.manager.devices[0].index, 0u);
}

// Records every authorized write; fails the first `enable_failures` enables.
struct FlakyUsb : test::RecordingUsb {
  using test::RecordingUsb::RecordingUsb;
  // Counts down with each refused enable; at 0 the writes go through. Switching off is never
  // refused here.
  int enable_failures = 0;
  std::vector<std::string> writes;
  // Notes the attempt before deciding its outcome, so refused writes are in the list too. Writes
  // that are let through go straight to LinuxUsb and change the file in the fake tree.
  Status set_authorized(const std::string& port, bool on) override {
    writes.push_back(port + (on ? "=1" : "=0"));
    if (on && enable_failures > 0) {
      --enable_failures;
      return Error("Device or resource busy");
    }
    return LinuxUsb::set_authorized(port, on);
  }
};

TEST(ExecuteRecovery, PowerCycleRetriesEnablingRatherThanLeavingTheDongleOff) {
  struct Case {
    int enable_failures;
    bool ok;
    std::vector<std::string> writes;
    std::string authorized;
  };
  // One refusal costs one more attempt, and the level succeeds. After three refusals the level
  // gives up, so the list ends with three enables after the single disable.
  const Case cases[] = {
      {1, true, {"1-1=0", "1-1=1", "1-1=1"}, "1\n"},
      {3, false, {"1-1=0", "1-1=1", "1-1=1", "1-1=1"}, "0\n"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<FlakyUsb> usb;
    // Keeps a pointer of the derived type, since the Rig holds the object by its base type and
    // could not reach enable_failures or writes.
    Rig rig([&](const std::filesystem::path& root) { return usb = std::make_shared<FlakyUsb>(root); });
    usb->enable_failures = c.enable_failures;
    usb->writes.clear();
    auto s = execute_recovery(rig.manager, 0, L::os_device_restart());
    EXPECT_EQ(s.ok(), c.ok);
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), "Enabling USB device 1-1 failed");
    }
    // The level may fail, but the dongle must not drop out of the list because of it.
    EXPECT_EQ(rig.manager.devices.size(), 2u);  // opened again either way
    EXPECT_EQ(usb->writes, c.writes);
  }
}

TEST(ExecuteRecovery, PowerCycleWithoutSwitchFails) {
  Rig rig;
  // Without the file there is no switch to write to, so the level fails at its first step, before
  // the dongle has been turned off.
  std::filesystem::remove(rig.sysfs / "bus/usb/devices/1-1/authorized");
  auto s = execute_recovery(rig.manager, 0, L::os_device_restart());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Disabling USB device 1-1 failed");
  // The dongle was closed for the attempt and is back at its old position, so scanning could go on
  // with it.
  EXPECT_EQ(rig.manager.devices.size(), 2u);
  EXPECT_EQ(rig.manager.devices[0].index, 0u);
}

TEST(ExecuteRecoveryDeathTest, LastLevelFlushesLogsAndExits42) {
  // This style runs the test binary again for the child process instead of carrying on from a bare
  // fork, which matters if threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stderr sink is added inside the child, because the pattern is matched against the child's
  // stderr. The manager is empty, as the last level needs no dongle. If execute_recovery returned
  // instead of ending the process, the test would fail.
  EXPECT_EXIT(
      {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        log::add_sink(err);
        SdrManager manager;
        (void)execute_recovery(manager, 0, L::process_exit(RESTART_EXIT_CODE));
      },
      testing::ExitedWithCode(42),
      "zilvane_daemon::sdr::scanner.*Executing Level 4 recovery: process exit exit_code=42");
}

}  // namespace
}  // namespace zilvane::sdr
