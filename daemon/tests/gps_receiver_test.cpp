// The GPS task: candidate choice, NMEA validation across baud rates,
// reading fixes, silence and reconnect, noise on the line, permission
// refusals. Real pseudo-terminals (socat) where the serial path matters, a
// scripted stream where the baud rate or the open failure matters.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "gnss/gps.hpp"
#include "support/gnss_support.hpp"

namespace zilvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::LockedRecord;
using test::LogCapture;

constexpr const char* kGga1 = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
constexpr const char* kGga2 = "$GNGGA,123520,4807.100,N,01131.200,E,4,11,0.9,546.0,M,46.9,M,,\r\n";
constexpr const char* kGgaNoFix = "$GPGGA,123521,,,,,0,00,,,M,,M,,\r\n";
constexpr const char* kRmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";

gps::GpsLoopOptions fast(std::vector<gps::SerialPortRecord> ports) {
  gps::GpsLoopOptions o;
  o.list_ports = [ports] { return ports; };
  o.validate_line_timeout = 300ms;
  o.read_line_timeout = 300ms;
  o.rescan_wait = 200ms;
  return o;
}

gps::SerialPortRecord usb(const std::string& path, std::uint16_t vid, std::optional<std::string> product = {}) {
  return {path, "usb", vid, 0x0001, {}, std::move(product), {}};
}

// Writes `text` to a pty end every `period` while `on` is set.
class Talker {
 public:
  Talker(const std::string& path, std::chrono::milliseconds period) : end_(path), period_(period) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        std::string t;
        {
          std::lock_guard lock(m_);
          t = text_;
        }
        if (!t.empty()) end_.write(t);
        std::this_thread::sleep_for(period_);
      }
    });
  }
  void say(std::string text) {
    std::lock_guard lock(m_);
    text_ = std::move(text);
  }
  void once(std::string_view bytes) { end_.write(bytes); }

 private:
  test::PtyEnd end_;
  std::chrono::milliseconds period_;
  std::mutex m_;
  std::string text_;
  std::jthread thread_;
};

struct Task {
  LockedRecord record;
  std::jthread thread;
  void start(gps::GpsLoopOptions o) {
    auto [tx, rx] = make_rtcm_channel();
    thread = std::jthread([this, o, rx = std::move(rx)](std::stop_token st) mutable {
      gps::run_gps_task(st, record.gps_writer(), std::move(rx), o);
    });
  }
  template <class F>
  bool until(F f, milliseconds limit = 30s) {
    return test::wait_until([&] { return record.with([&](auto& g, auto&) { return f(g); }); }, limit);
  }
};

TEST(GpsReceiver, ReadsFixesSurvivesNoiseAndReconnectsAfterSilence) {
  test::PtyPair pty;
  Talker rx(pty.b(), 50ms);
  rx.say(std::string(kRmc) + kGga1);
  LogCapture logs;
  Task task;
  task.start(fast({usb(pty.a(), 0x1546, "u-blox 7 - GPS/GNSS Receiver")}));

  ASSERT_TRUE(task.until([](auto& g) { return g.gps_fix_quality == 1; })) << logs.dump();
  task.record.with([&](auto& g, auto&) {
    EXPECT_TRUE(g.gps_detected);
    EXPECT_EQ(g.gps_port, pty.a());
    EXPECT_EQ(g.gps_device_name, "u-blox 7 - GPS/GNSS Receiver");
    EXPECT_DOUBLE_EQ(*g.gps_latitude, 48.0 + 7.038 / 60.0);
    EXPECT_EQ(g.gps_satellites, 8);
    EXPECT_TRUE(g.gps_last_fix.has_value());
  });
  EXPECT_TRUE(logs.contains("info zilvane_daemon::gps: GPS detected port=" + pty.a() +
                            " device=u-blox 7 - GPS/GNSS Receiver"));
  EXPECT_TRUE(logs.contains("NMEA validated on serial port port=" + pty.a() + " baud=9600"));
  EXPECT_TRUE(logs.contains("GPS connection established port=" + pty.a() + " baud=9600"));

  // Binary messages and an overlong line between sentences do not drop the link.
  rx.say("");
  rx.once(std::string("\xB5\x62\x01\x07\x5C\x00\xFF\xFE\x80\x81\n", 11));
  rx.once(std::string(3000, 'x'));
  rx.once("\n");
  rx.once(kGgaNoFix);  // no fix: the last fix stays
  rx.say(kGga2);
  ASSERT_TRUE(task.until([](auto& g) { return g.gps_fix_quality == 4; })) << logs.dump();
  task.record.with([](auto& g, auto&) { EXPECT_DOUBLE_EQ(*g.gps_longitude, 11.0 + 31.2 / 60.0); });
  EXPECT_FALSE(logs.contains("GPS disconnected"));
  EXPECT_FALSE(logs.contains("GPS read error"));

  // Silence: two warnings with the attempts left, then a reconnect; the
  // record is cleared and detection starts again.
  rx.say("");
  ASSERT_TRUE(test::wait_until([&] { return logs.contains("GPS disconnected, restarting detection"); }, 30s))
      << logs.dump();
  EXPECT_EQ(logs.count("— 2 attempt(s) remaining before reconnect port=" + pty.a() + " attempt=1"), 1) << logs.dump();
  EXPECT_EQ(logs.count("— 1 attempt(s) remaining before reconnect port=" + pty.a() + " attempt=2"), 1);
  EXPECT_EQ(logs.count("GPS read timeout: 3 consecutive failures — reconnecting port=" + pty.a()), 1);
  // The next scan finds the port again but nothing validates on it.
  ASSERT_TRUE(test::wait_until([&] { return logs.contains("Failed to open GPS serial port or validate NMEA"); }, 30s));
  task.record.with([](auto& g, auto&) {
    EXPECT_TRUE(g.gps_detected);  // marked before validation, kept after it failed
    EXPECT_EQ(g.gps_fix_quality, 0);
    EXPECT_FALSE(g.gps_latitude.has_value());
    EXPECT_FALSE(g.gps_last_fix.has_value());
  });

  // The receiver talks again: connected anew.
  rx.say(kGga1);
  ASSERT_TRUE(task.until([](auto& g) { return g.gps_fix_quality == 1; })) << logs.dump();
}

TEST(GpsReceiver, AnAdapterThatIsNotAReceiverDoesNotHideTheNextOne) {
  test::PtyPair modem;
  test::PtyPair receiver;
  Talker chatter(modem.b(), 40ms);
  chatter.say("OK\r\nRING\r\n");
  Talker gnss(receiver.b(), 40ms);
  gnss.say(kGga1);
  LogCapture logs;
  Task task;
  // The FTDI adapter is listed first; the CH340 one carries the receiver.
  task.start(fast({usb(modem.a(), 0x0403), usb(receiver.a(), 0x1A86), usb("/dev/null", 0x2341)}));
  ASSERT_TRUE(task.until([](auto& g) { return g.gps_fix_quality == 1; })) << logs.dump();
  task.record.with([&](auto& g, auto&) {
    EXPECT_EQ(g.gps_port, receiver.a());
    EXPECT_EQ(g.gps_device_name, "USB Serial (GPS)");
  });
  EXPECT_EQ(logs.count("Failed to open GPS serial port or validate NMEA port=" + modem.a()), 1) << logs.dump();
  // Found in the first scan, without a rescan wait in between.
  EXPECT_EQ(logs.count("GPS detection scan starting"), 1);
  EXPECT_FALSE(logs.contains("port=/dev/null"));
}

// A serial stream that plays a script: chunks of bytes, then silence or the end.
class ScriptedStream : public serial::Stream {
 public:
  ScriptedStream(std::deque<std::string> chunks, bool eof) : chunks_(std::move(chunks)), eof_(eof) {}
  serial::ReadResult read(std::span<std::uint8_t> buf, milliseconds timeout, std::stop_token st) override {
    if (!chunks_.empty()) {
      auto c = std::move(chunks_.front());
      chunks_.pop_front();
      const auto n = std::min(c.size(), buf.size());
      std::copy_n(c.data(), n, buf.data());
      if (n < c.size()) chunks_.push_front(c.substr(n));
      return {serial::ReadStatus::Data, n, {}};
    }
    if (eof_) return {serial::ReadStatus::Eof, 0, {}};
    const auto end = steady_clock::now() + timeout;
    while (steady_clock::now() < end) {
      if (st.stop_requested()) return {serial::ReadStatus::Stopped, 0, {}};
      std::this_thread::sleep_for(5ms);
    }
    return {serial::ReadStatus::Timeout, 0, {}};
  }
  Status write_all(std::span<const std::uint8_t>) override { return {}; }

 private:
  std::deque<std::string> chunks_;
  bool eof_;
};

struct OpenLog {
  std::mutex m;
  std::vector<std::uint32_t> bauds;
  void add(std::uint32_t b) {
    std::lock_guard lock(m);
    bauds.push_back(b);
  }
  std::vector<std::uint32_t> get() {
    std::lock_guard lock(m);
    return bauds;
  }
};

TEST(GpsReceiver, FindsTheBaudRateAndSkipsAFragment) {
  OpenLog opens;
  auto o = fast({usb("/dev/ttyACM7", 0x1546)});
  o.open_port = [&](const std::string&, std::uint32_t baud) {
    opens.add(baud);
    if (baud == 9600) {
      // Wrong speed: garbage that is not a sentence.
      return serial::Opened{std::make_unique<ScriptedStream>(std::deque<std::string>{"\x13\x77\xA0\r\n", "~~~\n"}, false), {}};
    }
    // The first line after opening is the tail of a sentence; the validating
    // sentence itself is not parsed; the fix after it is.
    return serial::Opened{std::make_unique<ScriptedStream>(
                              std::deque<std::string>{"0.9,545.4,M,46.9,M,,*47\r\n$GPGGA,1,4000.000,N,00100.000,E,2,05,1,1\r\n",
                                                      "$GPGSV,3,1,11*00\r\n", kGga1},
                              true),
                          {}};
  };
  LogCapture logs;
  Task task;
  task.start(o);
  ASSERT_TRUE(test::wait_until([&] { return logs.contains("GPS connection closed (EOF)"); })) << logs.dump();
  task.thread.request_stop();
  task.thread.join();
  EXPECT_TRUE(logs.contains("NMEA validation failed on this baud rate port=/dev/ttyACM7 baud=9600"));
  EXPECT_TRUE(logs.contains("GPS connection established port=/dev/ttyACM7 baud=115200"));
  // After the end of the stream the fields are cleared; the history is kept
  // (and empty: no sample within 10 s of the start).
  task.record.with([](auto& g, auto&) {
    EXPECT_FALSE(g.gps_detected);
    EXPECT_TRUE(g.accuracy_history.empty());
  });
  EXPECT_EQ(logs.count("debug zilvane_daemon::gps: GPS GGA parsed fix_quality=1 satellites=8"), 1) << logs.dump();
  EXPECT_FALSE(logs.contains("GPS GGA parsed fix_quality=2"));
  const auto b = opens.get();
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b[0], 9600u);
  EXPECT_EQ(b[1], 115200u);
}

TEST(GpsReceiver, PermissionDeniedIsExplainedOncePerPort) {
  OpenLog opens;
  const std::string port = "/dev/ttyUSB-denied-" + std::to_string(::getpid());
  auto o = fast({usb(port, 0x1546)});
  o.open_port = [&](const std::string&, std::uint32_t baud) {
    opens.add(baud);
    return serial::Opened{nullptr, serial::OpenError{serial::OpenErrorKind::PermissionDenied, "Permission denied"}};
  };
  LogCapture logs;
  Task task;
  task.start(o);
  ASSERT_TRUE(test::wait_until([&] { return logs.count("Failed to open GPS serial port or validate NMEA") >= 3; }))
      << logs.dump();
  task.thread.request_stop();
  task.thread.join();
  EXPECT_EQ(logs.count("Permission denied opening GPS serial port '" + port + "'."), 1);
  EXPECT_TRUE(logs.contains("    devices: [\"/dev/ttyUSB0:/dev/ttyUSB0\"]\n  and the container has sufficient privileges."));
  EXPECT_GE(logs.count("GPS serial port still permission-denied port=" + port), 2);
  for (auto b : opens.get()) EXPECT_EQ(b, 9600u);  // no other rate is tried
  EXPECT_TRUE(task.record.with([](auto& g, auto&) { return g.gps_detected; }));
}

TEST(GpsReceiver, NoPortsLeavesTheRecordAlone) {
  LogCapture logs;
  Task task;
  task.start(fast({{"/dev/ttyS0", "unknown", {}, {}, {}, {}, {}}, usb("/dev/ttyUSB9", 0x2341)}));
  ASSERT_TRUE(test::wait_until([&] { return logs.count("No GPS detected, retrying in") >= 2; }));
  task.thread.request_stop();
  task.thread.join();
  EXPECT_FALSE(logs.contains("GPS detected port="));
  task.record.with([](auto& g, auto&) {
    EXPECT_FALSE(g.gps_detected);
    EXPECT_FALSE(g.gps_port.has_value());
  });
}

}  // namespace
}  // namespace zilvane
