// The NTRIP client against RTKLIB's caster (str2str with an ntripc output):
// frames fed into the caster reach the serial port unchanged and decode in
// gpsd's decoder; the caster's refusals end the run with their texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "gnss/ntrip.hpp"
#include "support/gnss_support.hpp"

namespace zilvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Runs str2str as a child process that takes raw bytes on one loopback TCP port and serves them as
// mountpoint ZMNT on another. A test pushes bytes in with feed() and points the client at port().
class RtklibCaster {
 public:
  // Two separate calls can name the same port, and str2str cannot listen on it twice, so the
  // second is drawn again until they differ.
  RtklibCaster() : in_port_(test::free_port()), out_port_(test::free_port()) {
    while (out_port_ == in_port_) out_port_ = test::free_port();
    // Nothing here waits for str2str to listen. Both tests therefore retry their first connection.
    proc_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"str2str", "-in", fmt::format("tcpsvr://:{}", in_port_), "-out",
                                 fmt::format("ntripc://zuser:zpass@:{}/ZMNT", out_port_)},
        dir_ / "str2str.log");
  }
  std::uint16_t port() const { return out_port_; }

  // Feeds bytes into the caster's input (connecting on first use).
  bool feed(const std::string& bytes) {
    if (src_ < 0) {
      src_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(in_port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A failed connect puts src_ back to -1, so the next call starts with a fresh socket. That
      // makes feed() usable in a polling loop while str2str is starting.
      if (::connect(src_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(src_);
        src_ = -1;
        return false;
      }
    }
    // MSG_NOSIGNAL turns a broken connection into a false result; without it SIGPIPE would end the
    // whole test process. A partial send also counts as false.
    return ::send(src_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~RtklibCaster() {
    if (src_ >= 0) ::close(src_);
  }

 private:
  // Declared before proc_, so it is destroyed after it: the directory with the log outlives the
  // child that writes there.
  test::TempDir dir_;
  std::uint16_t in_port_;
  std::uint16_t out_port_;
  std::unique_ptr<test::ChildProcess> proc_;
  int src_ = -1;
};

// The mountpoint and credentials must match the ntripc URL in RtklibCaster's constructor; change
// them in both places.
NtripConfig settings(std::uint16_t port) {
  NtripConfig cfg;
  cfg.caster_url = "127.0.0.1";
  cfg.port = port;
  cfg.mountpoint = "ZMNT";
  cfg.username = "zuser";
  cfg.password = "zpass";
  return cfg;
}

class NtripWithRtklib : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing tool is one clear
  // failure and not a timeout.
  void SetUp() override {
    // Installed by scripts/install-deps (scripts/deps/gnss.txt).
    ASSERT_TRUE(test::have_program("str2str")) << "rtklib is not installed";
    ASSERT_TRUE(test::have_program("gpsdecode")) << "gpsd-clients is not installed";
  }
};

TEST_F(NtripWithRtklib, FramesReachThePortAndDecode) {
  RtklibCaster caster;
  test::PtyPair pty;
  // The client opens side a by its path as the serial port; the test reads what arrives on side b.
  test::PtyEnd port_end(pty.b());

  std::string batch;
  const std::uint16_t types[] = {1005, 1077, 1230, 1019};
  const std::size_t lengths[] = {19, 220, 4, 61};
  for (int i = 0; i < 4; ++i) {
    const auto f = test::rtcm3_message(types[i], lengths[i]);
    batch.append(f.begin(), f.end());
  }

  test::LockedRecord record;
  record.rtk.rtk_enabled = true;
  auto cfg = settings(caster.port());
  cfg.serial_port = pty.a();
  record.rtk.ntrip_config = cfg;
  auto [tx, rx] = make_rtcm_channel();
  ntrip::SupervisorOptions o;
  o.retry_wait = 200ms;  // until str2str listens
  o.client.poll_interval = 20ms;
  test::LogCapture logs;
  // Declared after everything it captures by reference. If an ASSERT below returns early, the
  // jthread is destroyed first, which stops and joins it while the record, channel and options
  // still exist.
  std::jthread sup([&](std::stop_token st) {
    ntrip::run_ntrip_supervisor(st, record.access(), tx, LocationConfig{52.5, 13.4, 34.0}, o);
  });

  // Feeding starts only after the client is connected, so the stream on the port can be checked
  // from a batch boundary.
  ASSERT_TRUE(test::wait_until([&] { return record.with([](auto&, auto& r) { return r.rtk_connected; }); }, 30s))
      << logs.dump();
  std::string forwarded;
  const bool enough = test::wait_until(
      [&] {
        // The result is ignored because the next round feeds again. Eight messages are two batches
        // of four; the read also empties the pty between rounds.
        caster.feed(batch);
        forwarded += port_end.read_for(100ms);
        return record.with([](auto&, auto& r) { return r.rtk_messages_received >= 8; });
      },
      8s);
  ASSERT_TRUE(enough) << logs.dump();
  EXPECT_TRUE(record.with([](auto&, auto& r) { return r.rtk_connected && r.rtk_last_correction.has_value(); }));
  // After the join nothing writes to the port or the record, so the last read takes the remainder
  // and the count below is final.
  sup.request_stop();
  sup.join();
  forwarded += port_end.read_for(200ms);
  EXPECT_FALSE(record.with([](auto&, auto& r) { return r.rtk_connected; }));
  EXPECT_TRUE(logs.contains("NTRIP status received status_line=ICY 200 OK"));

  // What reached the port is whole frames, exactly as fed.
  const auto count = record.with([](auto&, auto& r) { return r.rtk_messages_received; });
  // Checked first, because zero bytes would also pass the remainder test below.
  ASSERT_FALSE(forwarded.empty());
  ASSERT_EQ(forwarded.size() % batch.size(), 0u);
  // Each batch holds four messages: three batches on the port must mean a count of 12.
  EXPECT_EQ(forwarded.size() / batch.size() * 4, count);
  for (std::size_t i = 0; i < forwarded.size(); i += batch.size()) {
    EXPECT_EQ(forwarded.substr(i, batch.size()), batch);
  }
  // Nothing reads rx during the test, so it holds one entry per message until the channel is full.
  EXPECT_EQ(rx.size(), std::min<std::size_t>(count, kRtcmChannelCapacity));

  // gpsd's decoder reads them as RTCM3 messages of the types that were sent.
  const auto decoded = test::run_filter({"gpsdecode"}, forwarded);
  std::vector<int> got;
  std::size_t start = 0;
  while (start < decoded.size()) {
    auto nl = decoded.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past it and the
    // loop stops.
    if (nl == std::string::npos) nl = decoded.size();
    const auto line = decoded.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j.at("class"), "RTCM3");
    got.push_back(j.at("type").get<int>());
  }
  ASSERT_EQ(got.size(), count);
  // The types repeat with each batch: entry 5 is types[5 % 4], which is 1077.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], types[i % 4]);
}

TEST_F(NtripWithRtklib, RefusalsEndTheRunWithTheCastersReply) {
  RtklibCaster caster;
  struct Case {
    const char* name;
    // Applied to otherwise valid settings, so each case has exactly one thing wrong.
    std::function<void(NtripConfig&)> change;
    std::string error;
  };
  // An NTRIP caster answers an unknown mountpoint with its source table, not with an error code,
  // so the second case fails on the status line itself.
  const Case cases[] = {
      {"wrong password", [](NtripConfig& c) { c.password = "nope"; },
       "NTRIP caster returned 401: HTTP/1.0 401 Unauthorized"},
      {"unknown mountpoint", [](NtripConfig& c) { c.mountpoint = "OTHER"; },
       "Invalid NTRIP status line: SOURCETABLE 200 OK"},
  };
  for (const auto& c : cases) {
    test::LockedRecord record;
    record.rtk.rtk_enabled = true;
    auto cfg = settings(caster.port());
    c.change(cfg);
    record.rtk.ntrip_config = cfg;
    auto [tx, rx] = make_rtcm_channel();
    ntrip::ClientOptions o;
    o.reply_timeout = 3s;
    Status r;
    // str2str may still be starting: retry a refused connection briefly.
    test::wait_until(
        [&] {
          // The client is called directly, without the supervisor, so its error comes back here. A
          // default stop_token never asks for a stop: the run has to end by itself.
          r = ntrip::run_ntrip_client(std::stop_token{}, record.access(), LocationConfig{}, tx, o);
          // Anything except a refused connection ends the wait. If the port still refuses after 5
          // s, the message comparison below fails and shows that text.
          return r.ok() || r.error().message().find("Connection refused") == std::string::npos;
        },
        5s);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zilvane
