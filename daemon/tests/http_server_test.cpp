// The HTTP server under the local interface as a whole: how it starts,
// stops and tells of its extra threads while callers storm it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "local_interface/http_server.hpp"
#include "logging.hpp"
#include "support/route_testing.hpp"
#include "support/log_lines.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A loopback socket listening on a free port.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
};

Listening listen_on_loopback() {
  Listening l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l.fd, 1024) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return {};
  }
  l.port = ntohs(at.sin_port);
  return l;
}

http::Plan answer_ok(const HttpRequest&) {
  http::Plan plan;
  plan.handler = [](const HttpRequest&, HttpResponse& res) { res.set_content("ok", "text/plain"); };
  return plan;
}

// Lookups that take a while, as reads of the whole text tables do under a
// storm; remembers which threads made them.
struct SlowLookups {
  milliseconds each{20};
  std::mutex m;
  std::set<std::thread::id> threads;

  http::ShareOf share_of() {
    return [this](const std::vector<http::ConnectionEnds>& ends) {
      {
        std::lock_guard l(m);
        threads.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(each);
      return std::vector<std::optional<std::uint64_t>>(ends.size());
    };
  }
  std::size_t lookers() {
    std::lock_guard l(m);
    return threads.size();
  }
};

// Threads that connect and close, each with `pause` between connects,
// until destroyed.
class ConnectLoop {
 public:
  ConnectLoop(std::uint16_t port, int threads, microseconds pause = {}) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([port, pause](std::stop_token stop) {
        while (!stop.stop_requested()) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          sockaddr_in at{};
          at.sin_family = AF_INET;
          at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          at.sin_port = htons(port);
          ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
          ::close(fd);
          if (pause > 0us) std::this_thread::sleep_for(pause);
        }
      });
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

// Lookups run apart from the accepting (accept_in_batches) with their
// extra lookers started by a storm of connects: a stop request ends the
// server while the storm goes on. Lookers told to stop went on taking
// batches while any waited, and the acceptor kept refilling the queue in
// their pauses, so they never ended.
TEST(HttpServer, StopsWhileAStormKeepsItsLookersBusy) {
  const Listening listening = listen_on_loopback();
  ASSERT_GE(listening.fd, 0);
  SlowLookups lookups;
  http::ServerLimits limits;
  limits.accept_in_batches = true;
  limits.helper_threads = 4;
  limits.helper_batch = 64;
  limits.crowded_queue = 4;
  limits.sweep_interval = 50ms;
  std::promise<void> serving;
  std::promise<Status> served;
  std::jthread server([&](std::stop_token stop) {
    served.set_value(http::serve({listening.fd}, answer_ok, limits, stop,
                                 [&] { serving.set_value(); }, lookups.share_of()));
  });
  ASSERT_EQ(serving.get_future().wait_for(5s), std::future_status::ready);

  auto storm = std::make_unique<ConnectLoop>(listening.port, 2, 100us);
  ASSERT_TRUE(test::eventually([&] { return lookups.lookers() >= 2; }, 10s)) << "the extra looker never started";
  server.request_stop();
  auto ended = served.get_future();
  const bool in_time = ended.wait_for(1s) == std::future_status::ready;
  storm.reset();
  EXPECT_TRUE(in_time) << "the server went on for more than 1 s after it was told to stop";
  EXPECT_TRUE(ended.get());
}

// Descriptors the process may still open, until destroyed: all but `left`.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int left) {
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    for (int i = 0; i < left && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsUsedUp() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  std::vector<int> held_;
};

// However few descriptors are left when it starts, the server either says
// it cannot start or answers: it never says it serves while nothing takes
// its connections. With lookups apart from the accepting, the acceptor's
// wake-up and its watch of the socket come after the library's own.
TEST(HttpServer, NeverSaysItServesWhileNothingAccepts) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);  // quick to use up
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};

  http::ServerLimits limits;
  limits.accept_in_batches = true;
  limits.event_threads = 1;
  limits.helper_threads = 1;
  int started = 0;
  int refused = 0;
  for (int left = 0; left <= 24; ++left) {
    SCOPED_TRACE("descriptors left: " + std::to_string(left));
    const Listening listening = listen_on_loopback();
    ASSERT_GE(listening.fd, 0);
    std::promise<bool> serving;
    auto said = serving.get_future();
      Status served;
    std::jthread server;
    {
      DescriptorsUsedUp used(left);
      server = std::jthread([&](std::stop_token stop) {
        bool told = false;
        served = http::serve(
            {listening.fd}, answer_ok, limits, stop,
            [&] {
              told = true;
              serving.set_value(true);
            },
            [](const std::vector<http::ConnectionEnds>& ends) {
              return std::vector<std::optional<std::uint64_t>>(ends.size());
            });
        if (!told) serving.set_value(false);
      });
      ASSERT_EQ(said.wait_for(10s), std::future_status::ready);
      // What the server starts beside the library, it has started by now
      // (or it failed): only then are descriptors free again.
      std::this_thread::sleep_for(50ms);
    }
    const bool said_serving = said.get();
    if (said_serving) {
      ++started;
      test::RawConnection caller(listening.port);
      ASSERT_TRUE(caller.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      const auto answered = [](const std::string& got) { return got.find("\r\n\r\nok") != std::string::npos; };
      EXPECT_NE(caller.read_for(5s, answered).find(" 200 "), std::string::npos) << "said it serves, answered nothing";
    } else {
      ++refused;
    }
    server.request_stop();
    server.join();
    if (!said_serving) {
      EXPECT_FALSE(served) << "neither served nor failed";
    }
  }
  EXPECT_GT(refused, 0) << "never short of descriptors: the test shows nothing";
  EXPECT_GT(started, 0);
}

// Storms that come and go start and end the extra lookers each time: the
// lines that tell of it are limited like other lines callers cause.
TEST(HttpServer, LinesOfExtraThreadsStartedAndEndedAreLimited) {
  const auto before = log::set_caller_line_limit({1, 1h});
  struct Restore {
    log::CallerLineLimit l;
    ~Restore() { log::set_caller_line_limit(l); }
  } restore{before};
  test::LogLines log;
  const Listening listening = listen_on_loopback();
  ASSERT_GE(listening.fd, 0);
  SlowLookups lookups;
  lookups.each = 5ms;
  http::ServerLimits limits;
  limits.accept_in_batches = true;
  limits.helper_threads = 2;
  limits.helper_batch = 8;
  limits.crowded_queue = 4;
  limits.sweep_interval = 20ms;
  limits.helpers_calm = 100ms;
  std::promise<void> serving;
  std::jthread server([&](std::stop_token stop) {
    EXPECT_TRUE(http::serve({listening.fd}, answer_ok, limits, stop, [&] { serving.set_value(); },
                            lookups.share_of()));
  });
  ASSERT_EQ(serving.get_future().wait_for(5s), std::future_status::ready);

  const std::string started = "more threads look them up";
  const std::string ended = "its extra threads ended";
  const auto written = [&](const std::string& what) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(what) != std::string::npos && line.find("left out") == std::string::npos;
    return n;
  };
  for (int storms = 0; storms < 4; ++storms) {
    {
      ConnectLoop storm(listening.port, 4);
      std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(500ms);  // calm long enough for them to end
  }
  EXPECT_GE(lookups.lookers(), 2u) << "the extra lookers never started";
  EXPECT_LE(written(started), 1u);
  EXPECT_LE(written(ended), 1u);
}

}  // namespace
}  // namespace zilvane
