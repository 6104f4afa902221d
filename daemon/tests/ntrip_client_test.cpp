// The NTRIP client and its supervisor against a scripted caster on loopback:
// exact request bytes, the caster's failure replies, stream forms (HTTP,
// ICY, chunked), framing, forwarding, stall and RTK switch-off, reconnects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gnss/ntrip.hpp"
#include "gnss/serial_io.hpp"
#include "support/gnss_support.hpp"

namespace zilvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::LockedRecord;
using test::LogCapture;

std::string bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A caster stand-in: accepts connections on 127.0.0.1, reads each request up
// to its blank line and hands the socket to the scenario.
class ScriptedCaster {
 public:
  struct Peer {
    int fd;
    void send(std::string_view s) const {
      std::size_t done = 0;
      while (done < s.size()) {
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
    // Reads what the client sends within `wait`.
    std::string receive_for(milliseconds wait) const {
      std::string out;
      const auto deadline = steady_clock::now() + wait;
      char buf[1024];
      while (steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
      return out;
    }
  };
  using Scenario = std::function<void(const Peer&, int connection)>;

  explicit ScriptedCaster(Scenario scenario) : scenario_(std::move(scenario)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~ScriptedCaster() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int n = ++connections_;
      std::string req;
      char ch;
      const auto deadline = steady_clock::now() + 3s;
      while (!req.ends_with("\r\n\r\n") && steady_clock::now() < deadline) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        if (::recv(c, &ch, 1, 0) != 1) break;
        req.push_back(ch);
      }
      {
        std::lock_guard lock(m_);
        requests_.push_back(req);
      }
      scenario_(Peer{c}, n);
      ::close(c);
    }
  }

  Scenario scenario_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

NtripConfig settings_for(std::uint16_t port) {
  NtripConfig cfg;
  cfg.caster_url = "127.0.0.1";
  cfg.port = port;
  cfg.mountpoint = "MNT";
  return cfg;
}

ntrip::ClientOptions fast_options() {
  ntrip::ClientOptions o;
  o.connect_timeout = 2s;
  o.reply_timeout = 1s;
  o.stall_timeout = 3s;
  o.poll_interval = 20ms;
  return o;
}

struct Harness {
  LockedRecord record;
  std::pair<RtcmSender, RtcmReceiver> channel = make_rtcm_channel();

  explicit Harness(std::optional<NtripConfig> cfg) {
    record.rtk.rtk_enabled = true;
    record.rtk.ntrip_config = std::move(cfg);
  }
  Status run(const ntrip::ClientOptions& o = fast_options(), LocationConfig where = {47.5, 8.25, 410.0}) {
    return ntrip::run_ntrip_client(std::stop_token{}, record.access(), where, channel.first, o);
  }
  std::uint64_t frames() const { return record.with([](auto&, auto& r) { return r.rtk_messages_received; }); }
  bool connected() const { return record.with([](auto&, auto& r) { return r.rtk_connected; }); }
};

const auto kF1 = test::rtcm3_message(1005, 19);
const auto kF2 = test::rtcm3_message(1077, 220);
const auto kF3 = test::rtcm3_message(1230, 4);

TEST(NtripClient, RequestStreamAndEnd) {
  LogCapture logs;
  auto damaged = test::rtcm3_message(1087, 60);
  damaged[30] ^= 0x40;
  ScriptedCaster caster([&](const auto& peer, int) {
    peer.send("HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nCache-Control: no-store\r\n\r\n");
    peer.send(std::string("\x00\x01", 2) + bytes(kF1) + bytes(damaged));
    std::this_thread::sleep_for(50ms);
    const auto f2 = bytes(kF2);
    peer.send(f2.substr(0, 100));  // a frame split over two reads
    std::this_thread::sleep_for(50ms);
    peer.send(f2.substr(100) + bytes(kF3));
  });
  auto cfg = settings_for(caster.port());
  cfg.username = "owner";
  cfg.password = "s3cret-pw";
  Harness h(cfg);
  const auto r = h.run();
  ASSERT_TRUE(r.ok()) << r.error().full();

  const auto reqs = caster.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The position line carries the configured location (no receiver fix).
  const auto gga_at = reqs[0].find("Ntrip-GGA: ") + 11;
  const auto gga = reqs[0].substr(gga_at, reqs[0].find("\r\n", gga_at) - gga_at);
  const auto fix = gps::parse_gga(gga);
  ASSERT_TRUE(fix) << gga;
  EXPECT_NEAR(fix->latitude, 47.5, 1e-9);
  EXPECT_NEAR(fix->longitude, 8.25, 1e-9);
  EXPECT_EQ(reqs[0], ntrip::build_ntrip_request(cfg, gga));
  EXPECT_NE(reqs[0].find("Authorization: Basic b3duZXI6czNjcmV0LXB3\r\n"), std::string::npos);

  EXPECT_EQ(h.frames(), 3u);  // the damaged frame is neither counted nor forwarded
  EXPECT_FALSE(h.connected());
  EXPECT_TRUE(h.record.with([](auto&, auto& r) { return r.rtk_last_correction.has_value(); }));
  auto& rx = h.channel.second;
  EXPECT_EQ(rx.try_recv(), kF1);
  EXPECT_EQ(rx.try_recv(), kF2);
  EXPECT_EQ(rx.try_recv(), kF3);
  EXPECT_FALSE(rx.try_recv());

  EXPECT_TRUE(logs.contains("info zilvane_daemon::ntrip: NTRIP client connecting caster=127.0.0.1"));
  EXPECT_TRUE(logs.contains("NTRIP status received status_line=HTTP/1.1 200 OK"));
  EXPECT_TRUE(logs.contains("debug zilvane_daemon::ntrip: NTRIP header: Content-Type: gnss/data"));
  EXPECT_TRUE(logs.contains("NTRIP connected, streaming RTCM3 corrections"));
  EXPECT_TRUE(logs.contains("NTRIP stream ended (caster closed connection)"));
  // Neither the password nor the encoded credentials reach the log.
  EXPECT_FALSE(logs.contains("s3cret")) << logs.dump();
  EXPECT_FALSE(logs.contains("b3duZXI6"));
}

TEST(NtripClient, RepliesThatStartNoStream) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
    bool status_logged;
  };
  const Case cases[] = {
      {"unauthorised", "HTTP/1.1 401 Unauthorized\r\n\r\n", "NTRIP caster returned 401: HTTP/1.1 401 Unauthorized",
       true},
      {"icy refusal", "ICY 404 Not Found\r\n", "NTRIP caster returned 404: ICY 404 Not Found", true},
      {"source table", "SOURCETABLE 200 OK\r\nServer: x\r\n\r\n", "Invalid NTRIP status line: SOURCETABLE 200 OK",
       false},
      {"long status line", std::string(300, 'A'), "NTRIP status line too long", false},
      {"long headers", "HTTP/1.1 200 OK\r\n" + std::string(9000, 'h'), "NTRIP headers too long", true},
      {"closed before reply", "", "unexpected end of file before the NTRIP status line", false},
      {"closed in headers", "HTTP/1.1 200 OK\r\nServer: x\r\n", "unexpected end of file in the NTRIP headers", true},
      {"silent", "<silent>", "NTRIP caster reply timeout", false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    ScriptedCaster caster([&](const auto& peer, int) {
      if (c.reply == "<silent>") {
        peer.receive_for(30s);  // until the client gives up and hangs up
        return;
      }
      peer.send(c.reply);
    });
    Harness h(settings_for(caster.port()));
    auto o = fast_options();
    o.reply_timeout = 2s;
    const auto r = h.run(o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(logs.contains("NTRIP status received"), c.status_logged) << c.name;
    EXPECT_FALSE(logs.contains("NTRIP connected")) << c.name;
    // A run that starts no stream leaves the record alone.
    EXPECT_FALSE(h.connected()) << c.name;
    EXPECT_FALSE(h.record.with([](auto&, auto& r) { return r.rtk_last_correction.has_value(); })) << c.name;
  }
}

TEST(NtripClient, NoSettingsRefusedSettingsAndNoCaster) {
  Harness none(std::nullopt);
  EXPECT_EQ(none.run().error().message(), "No NTRIP config available");

  std::atomic<int> seen{0};
  ScriptedCaster caster([&](const auto&, int) { ++seen; });
  auto cfg = settings_for(caster.port());
  cfg.mountpoint = "MNT HTTP/1.1\r\nX-Forwarded-For: 1.2.3.4";
  Harness refused(cfg);
  EXPECT_EQ(refused.run().error().message(), "Refusing NTRIP settings: mountpoint contains a control character");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(caster.connections(), 0);

  // A port where nothing listens.
  Harness nobody(settings_for(test::free_port()));
  const auto r = nobody.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "NTRIP connection failed: Connection refused (os error 111)");

  // A caster written as a URL does not resolve; the lookup stays within the
  // connection's time limit whatever the resolver does.
  auto url = settings_for(caster.port());
  url.caster_url = "http://127.0.0.1";
  Harness scheme(url);
  auto o = fast_options();
  o.connect_timeout = 500ms;
  const auto t0 = steady_clock::now();
  const auto bad = scheme.run(o);
  // A resolver left to itself takes 10 s or more to give up.
  EXPECT_LT(steady_clock::now() - t0, 5s);
  ASSERT_FALSE(bad.ok());
  const auto& text = bad.error().message();
  EXPECT_TRUE(text == "NTRIP connection timeout" ||
              text.starts_with("NTRIP connection failed: failed to lookup address information: "))
      << text;

  // Names resolve: "localhost" reaches the stand-in.
  auto named = settings_for(caster.port());
  named.caster_url = "localhost";
  Harness local(named);
  (void)local.run();
  EXPECT_EQ(caster.connections(), 1);
}

TEST(NtripClient, IcyEmptyHeaderBlockAndChunkedForms) {
  const std::string frames = bytes(kF1) + bytes(kF2) + bytes(kF3);
  std::string chunked;
  for (std::size_t i = 0; i < frames.size(); i += 97) {
    const auto part = frames.substr(i, 97);
    chunked += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      // NTRIP 1.0: the data follows the status line at once.
      {"icy", "ICY 200 OK\r\n" + frames},
      {"empty header block", "HTTP/1.1 200 OK\r\n\r\n" + frames},
      {"lf-only headers", "HTTP/1.1 200 OK\r\nServer: old\n\n" + frames},
      // The terminating chunk ends the stream even while the socket stays open.
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    ScriptedCaster caster([&](const auto& peer, int) {
      peer.send(c.reply);
      // Keep the connection open: the client must not wait for more headers.
      peer.receive_for(400ms);
    });
    Harness h(settings_for(caster.port()));
    auto o = fast_options();
    o.stall_timeout = 300ms;
    ASSERT_TRUE(h.run(o).ok()) << c.name;
    EXPECT_EQ(h.frames(), 3u) << c.name << "\n" << logs.dump();
    EXPECT_EQ(h.channel.second.size(), 3u) << c.name;
  }
}

TEST(NtripClient, StallAndSwitchOff) {
  // No data for the stall limit ends the stream normally.
  {
    LogCapture logs;
    ScriptedCaster caster([&](const auto& peer, int) {
      peer.send("ICY 200 OK\r\n" + bytes(kF1));
      peer.receive_for(30s);  // until the client hangs up
    });
    Harness h(settings_for(caster.port()));
    auto o = fast_options();
    o.stall_timeout = 400ms;
    const auto t0 = steady_clock::now();
    ASSERT_TRUE(h.run(o).ok());
    EXPECT_LT(steady_clock::now() - t0, 15s);
    EXPECT_EQ(h.frames(), 1u);
    EXPECT_FALSE(h.connected());
    EXPECT_TRUE(logs.contains("warning zilvane_daemon::ntrip: NTRIP stream stalled (no data for 0s) — reconnecting"))
        << logs.dump();
  }
  // Switching RTK off ends a read that is waiting for data, long before the stall limit.
  {
    LogCapture logs;
    ScriptedCaster caster([&](const auto& peer, int) {
      peer.send("ICY 200 OK\r\n");
      peer.receive_for(60s);
    });
    Harness h(settings_for(caster.port()));
    auto o = fast_options();
    o.stall_timeout = 30s;
    std::jthread off([&] {
      test::wait_until([&] { return h.connected(); });
      h.record.change([](auto&, auto& r) { r.rtk_enabled = false; });
    });
    const auto t0 = steady_clock::now();
    ASSERT_TRUE(h.run(o).ok());
    EXPECT_LT(steady_clock::now() - t0, 15s);
    EXPECT_TRUE(logs.contains("RTK disabled, stopping NTRIP client"));
    EXPECT_FALSE(h.connected());
  }
}

TEST(NtripClient, ForwardsFramesToTheSerialPortAndNeverWaitsOnAFullChannel) {
  test::PtyPair pty;
  test::PtyEnd receiver_side(pty.b());
  std::string all;
  std::string junk_and_frames;
  for (int i = 0; i < 100; ++i) {
    const auto f = bytes(test::rtcm3_message(static_cast<std::uint16_t>(1000 + i), 10 + i));
    all += f;
    junk_and_frames += "\x55" + f;
  }
  ScriptedCaster caster([&](const auto& peer, int) {
    peer.send("ICY 200 OK\r\n" + junk_and_frames);
    std::this_thread::sleep_for(200ms);
  });
  auto cfg = settings_for(caster.port());
  cfg.serial_port = pty.a();
  cfg.baud_rate = 115200;
  Harness h(cfg);
  LogCapture logs;
  std::string got;
  std::jthread reader([&](std::stop_token st) {
    while (!st.stop_requested() && got.size() < all.size()) got += receiver_side.read_for(50ms);
  });
  ASSERT_TRUE(h.run().ok());
  reader.join();
  EXPECT_EQ(h.frames(), 100u);
  EXPECT_EQ(h.channel.second.size(), kRtcmChannelCapacity);  // the rest were dropped
  EXPECT_EQ(got, all);
  EXPECT_TRUE(logs.contains("Serial port opened for RTCM3 forwarding port=" + pty.a() + " baud=115200"));

  // A port that cannot be opened: a warning, and the stream runs on.
  cfg.serial_port = "/nonexistent/ttyX";
  Harness h2(cfg);
  ASSERT_TRUE(h2.run().ok());
  EXPECT_EQ(h2.frames(), 100u);
  EXPECT_TRUE(logs.contains("Failed to open serial port — continuing without forwarding port=/nonexistent/ttyX"));

  // A present but empty name opens nothing and says nothing.
  LogCapture quiet;
  cfg.serial_port = "";
  Harness h3(cfg);
  ASSERT_TRUE(h3.run().ok());
  EXPECT_FALSE(quiet.contains("serial port"));
  EXPECT_FALSE(quiet.contains("Serial port"));
}

TEST(NtripClient, ForwardsAtAnyRateThePortTakes) {
  test::PtyPair pty;
  test::PtyEnd receiver_side(pty.b());
  // Receivers are often run above the classic rates.
  for (std::uint32_t baud : {250000u, 500000u, 1000000u, 2000000u, 9600u}) {
    SCOPED_TRACE(baud);
    auto opened = serial::open_port(pty.a(), baud);
    ASSERT_TRUE(opened.stream) << opened.error->message;
    const std::string frame = bytes(test::rtcm3_message(1005, 19));
    ASSERT_TRUE(opened.stream->write_all({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()}).ok());
    std::string got;
    for (int i = 0; i < 40 && got.size() < frame.size(); ++i) got += receiver_side.read_for(50ms);
    EXPECT_EQ(got, frame);
  }
  // What no line can run at, or what is no line at all, is reported.
  auto zero = serial::open_port(pty.a(), 0);
  ASSERT_TRUE(zero.error);
  EXPECT_EQ(zero.error->message, "Unsupported baud rate 0");
  test::TempDir dir;
  test::write_file(dir / "plain", "");
  EXPECT_TRUE(serial::open_port((dir / "plain").string(), 250000).error);
}

TEST(NtripClient, SendsThePositionAgainEveryInterval) {
  std::string upstream;
  ScriptedCaster caster([&](const auto& peer, int) {
    peer.send("ICY 200 OK\r\n");
    std::string seen;
    for (int i = 0; i < 14; ++i) {
      peer.send(bytes(kF1));
      seen += peer.receive_for(100ms);
    }
    upstream = seen;
  });
  auto cfg = settings_for(caster.port());
  cfg.gga_interval_secs = 1;
  Harness h(cfg);
  // The receiver's fix replaces the configured location once it has one.
  h.record.change([](auto& g, auto&) {
    g.gps_fix_quality = 4;
    g.gps_latitude = -33.8688;
    g.gps_longitude = 151.2093;
  });
  ASSERT_TRUE(h.run().ok());
  const auto line_end = upstream.find("\r\n");
  ASSERT_NE(line_end, std::string::npos) << upstream;
  const auto fix = gps::parse_gga(upstream.substr(0, line_end));
  ASSERT_TRUE(fix) << upstream;
  EXPECT_NEAR(fix->latitude, -33.8688, 1e-9);
  EXPECT_NEAR(fix->longitude, 151.2093, 1e-9);
  EXPECT_NEAR(fix->altitude_m, 410.0, 1e-9);
}

TEST(NtripSupervisor, RunsOnlyWhenSwitchedOnAndReconnectsAfterEveryEnd) {
  ScriptedCaster caster([&](const auto& peer, int) { peer.send("ICY 200 OK\r\n" + bytes(kF1)); });
  LockedRecord record;
  auto [tx, rx] = make_rtcm_channel();
  ntrip::SupervisorOptions o;
  o.retry_wait = 150ms;
  o.client = fast_options();
  // A busy machine must not turn a slow answer into a client error here.
  o.client.connect_timeout = 30s;
  o.client.reply_timeout = 30s;
  o.client.stall_timeout = 30s;
  LogCapture logs;
  {
    std::jthread sup([&](std::stop_token st) {
      ntrip::run_ntrip_supervisor(st, record.access(), tx, LocationConfig{}, o);
    });
    // Off, or on without settings: no client.
    std::this_thread::sleep_for(400ms);
    record.change([](auto&, auto& r) { r.rtk_enabled = true; });
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(caster.connections(), 0);
    record.change([&](auto&, auto& r) { r.ntrip_config = settings_for(caster.port()); });
    // Each normal end is followed by a new connection, without a warning.
    EXPECT_TRUE(test::wait_until(
        [&] { return logs.count("NTRIP stream ended (caster closed connection)") >= 3; }, 30s));
    // Switched off, at most the one client already on its way connects.
    int at_off = 0;
    record.change([&](auto&, auto& r) {
      r.rtk_enabled = false;
      at_off = caster.connections();
    });
    std::this_thread::sleep_for(800ms);
    EXPECT_LE(caster.connections(), at_off + 1);
  }
  EXPECT_EQ(logs.count("NTRIP client error, will retry"), 0) << logs.dump();
  EXPECT_GE(logs.count("NTRIP stream ended (caster closed connection)"), 3);

  // A caster that refuses: one warning per attempt.
  LockedRecord refused;
  refused.rtk.rtk_enabled = true;
  refused.rtk.ntrip_config = settings_for(caster.port());
  refused.rtk.ntrip_config->mountpoint = "bad\nmount";
  LogCapture warns;
  {
    std::jthread sup([&](std::stop_token st) {
      ntrip::run_ntrip_supervisor(st, refused.access(), tx, LocationConfig{}, o);
    });
    EXPECT_TRUE(test::wait_until([&] { return warns.count("NTRIP client error, will retry") >= 2; }, 30s));
  }
  EXPECT_TRUE(warns.contains(
      "warning zilvane_daemon: NTRIP client error, will retry error=Refusing NTRIP settings: mountpoint contains a "
      "control character"));
}

}  // namespace
}  // namespace zilvane
