// gpsd as an oracle for the GGA reader: the same sentences, fed to gpsd over
// a pseudo-terminal, give the same positions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "gnss/gps.hpp"
#include "support/gnss_support.hpp"

namespace zilvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A client of gpsd's JSON socket that keeps the newest position report.
class GpsdWatch {
 public:
  explicit GpsdWatch(std::uint16_t port) {
    test::wait_until([&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      ::close(fd_);
      fd_ = -1;
      return false;
    });
    const std::string watch = "?WATCH={\"enable\":true,\"json\":true}\n";
    if (fd_ >= 0) ::send(fd_, watch.data(), watch.size(), MSG_NOSIGNAL);
  }
  ~GpsdWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Reads reports for `wait`; returns the last TPV with a position.
  std::optional<nlohmann::json> last_position(milliseconds wait) {
    std::optional<nlohmann::json> out;
    const auto deadline = steady_clock::now() + wait;
    char buf[4096];
    while (steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        const auto j = nlohmann::json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        if (j.is_object() && j.value("class", "") == "TPV" && j.contains("lat")) out = j;
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

TEST(GgaAgainstGpsd, SamePositions) {
  ASSERT_TRUE(test::have_program("gpsd")) << "gpsd is not installed (scripts/deps/gnss.txt)";
  test::TempDir dir;
  test::PtyPair pty;
  test::PtyEnd feed(pty.a());
  const auto port = test::free_port();
  test::ChildProcess gpsd({"gpsd", "-N", "-n", "-b", "-S", std::to_string(port), "-F", (dir / "gpsd.sock").string(),
                           pty.b()},
                          dir / "gpsd.log");
  GpsdWatch watch(port);
  ASSERT_TRUE(watch.connected());

  const std::string fixture = test::read_file(test::data_path("gnss/fixes.nmea"));
  std::size_t start = 0;
  int compared = 0;
  while (start < fixture.size()) {
    const auto end = fixture.find('\n', start);
    const std::string line = fixture.substr(start, end - start + 1);
    start = end + 1;
    const auto ours = gps::parse_gga(std::string(line.substr(0, line.find('\r'))));
    ASSERT_TRUE(ours) << line;

    // gpsd needs a few sentences to settle on the device at first; after
    // that, the newest report after repeating the sentence belongs to it.
    std::optional<nlohmann::json> theirs;
    for (int i = 0, after = 0; i < 40 && after < 3; ++i) {
      feed.write(line);
      if (auto p = watch.last_position(100ms)) theirs = p;
      if (theirs) ++after;
    }
    ASSERT_TRUE(theirs) << line << test::read_file(dir / "gpsd.log");
    EXPECT_NEAR(ours->latitude, theirs->at("lat").get<double>(), 1e-8) << line;
    EXPECT_NEAR(ours->longitude, theirs->at("lon").get<double>(), 1e-8) << line;
    EXPECT_NEAR(ours->altitude_m, theirs->at("altMSL").get<double>(), 1e-3) << line;
    ++compared;
  }
  EXPECT_EQ(compared, 5);
}

}  // namespace
}  // namespace zilvane
