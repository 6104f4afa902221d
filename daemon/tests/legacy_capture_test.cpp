// The legacy loop's single power observation.
#include <gtest/gtest.h>

#include "runtime/legacy_capture.hpp"
#include "support/sdr_testing.hpp"
#include "support/signal_driver.hpp"

namespace zilvane {
namespace {

using test::LogCapture;
using test::SignalDriver;

struct Rig {
  std::shared_ptr<SignalDriver> driver;
  test::SleepLog sleeps;
  std::optional<sdr::ScopedPlatform> scope;
  sdr::SdrManager manager;

  Rig(std::uint32_t devices, std::vector<std::uint8_t> bytes)
      : driver(std::make_shared<SignalDriver>(devices, [bytes](std::uint32_t, std::uint32_t) { return bytes; })) {
    scope.emplace(sdr::Platform{driver, nullptr, sleeps.fn(), [] { return std::string("0123456789ab"); }});
    manager = sdr::open_sdr_devices(std::nullopt, 2048000, -1);
    driver->log->tunes.clear();
  }
};

TEST(LegacyCapture, PowerOfTheCapture) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string logged;
    double dbm;
  };
  const double quiet = -30.0 + 10 * std::log10(2 * (0.5 / 127.5) * (0.5 / 127.5));
  const Case cases[] = {
      {"all 127", {127}, "samples=2048 db_fs=-45.1 signal_dbm=-75.1 freq_hz=100000000", quiet},
      {"all 128", {128}, "samples=2048 db_fs=-45.1 signal_dbm=-75.1 freq_hz=100000000", quiet},
      {"all 0", {0}, "samples=2048 db_fs=3.0 signal_dbm=-27.0 freq_hz=100000000", -30.0 + 10 * std::log10(2.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig(1, c.bytes);
    const auto batch = capture_iq_batch(rig.manager, 100000000, -30.0f);
    ASSERT_EQ(batch.size(), 1u);
    const Observation& o = batch[0];
    EXPECT_EQ(o.signal_type, "fm_rds");
    EXPECT_EQ(o.frequency_hz, 100000000u);
    EXPECT_NEAR(*o.signal_strength_dbm, c.dbm, 1e-9);
    EXPECT_FALSE(o.snr_db || o.source_id || o.raw_data || o.timestamp_ns || o.tdoa_offset_ns);
    EXPECT_TRUE(logs.has("info zilvane_daemon: IQ batch captured (legacy) " + c.logged))
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(rig.driver->log->all(), std::vector<std::string>{"0@100000000"});
    EXPECT_EQ(rig.driver->log->reads, std::vector<std::string>{"0:4096"});
  }
}

TEST(LegacyCapture, FailuresGiveNothing) {
  {
    LogCapture logs;
    Rig rig(1, {128});
    EXPECT_TRUE(capture_iq_batch(rig.manager, 5000000000, -30.0f).empty());
    EXPECT_TRUE(logs.has("warning zilvane_daemon: Failed to set center frequency error=Frequency 5000000000 Hz "
                         "exceeds u32::MAX — RTL-SDR max is ~1.766 GHz"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(rig.driver->log->all().empty()) << "never reaches the driver";
  }
  {
    LogCapture logs;
    Rig rig(1, {128});
    rig.driver->short_read_ = 1;
    EXPECT_TRUE(capture_iq_batch(rig.manager, 100000000, -30.0f).empty());
    EXPECT_TRUE(logs.matching("zilvane_daemon: ").empty()) << "a single byte is silently nothing";
  }
  {
    LogCapture logs;
    Rig rig(1, {128});
    rig.driver->fail_reads_of(4096, -9);
    EXPECT_TRUE(capture_iq_batch(rig.manager, 100000000, -30.0f).empty());
    EXPECT_TRUE(logs.has("error zilvane_daemon: SDR read failed error=read_sync"));
  }
  {
    LogCapture logs;
    Rig rig(0, {128});
    EXPECT_TRUE(capture_iq_batch(rig.manager, 100000000, -30.0f).empty());
    EXPECT_TRUE(logs.matching("zilvane_daemon: ").empty());
  }
}

}  // namespace
}  // namespace zilvane
