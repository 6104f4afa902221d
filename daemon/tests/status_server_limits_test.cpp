// The local interface against clients that misbehave: oversized and
// ambiguous heads, pipelining, slow and idle connections, floods of
// connections and bodies, and handlers that keep a worker for long.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "local_interface/http_server.hpp"
#include "socket_owner.hpp"
#include "local_interface/status_server.hpp"
#include "support/local_http.hpp"
#include "support/route_testing.hpp"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::HttpCall;
using test::local_http;
using test::RawConnection;
using test::raw_http;
using test::RouteServer;

// Where the blocking test route waits until the test lets it go.
class Gate {
 public:
  void pass() {
    std::unique_lock l(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` handlers have arrived; the number that have.
  int arrived(int n, milliseconds limit) {
    std::unique_lock l(m_);
    cv_.wait_for(l, limit, [&] { return arrived_ >= n; });
    return arrived_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// The daemon's routes plus a blocking "/hold" and an "/echo" that tells the
// size of the body it got.
StatusServerOptions options_with(std::shared_ptr<Gate> gate, http::ServerLimits limits = {}) {
  StatusServerOptions options;
  options.limits = limits;
  options.make_routes = [gate](const std::shared_ptr<AppState>& state) {
    auto routes = status_routes(state);
    routes.push_back({HttpMethod::Post, "/hold",
                      [gate](const HttpRequest&, HttpResponse& res) {
                        gate->pass();
                        res.set_content(message_response_json("held"), "application/json");
                      },
                      false, true});
    routes.push_back({HttpMethod::Post, "/echo",
                      [](const HttpRequest& req, HttpResponse& res) {
                        res.set_content(message_response_json(std::to_string(req.body.size())), "application/json");
                      },
                      true});
    return routes;
  };
  return options;
}

std::shared_ptr<AppState> fresh_state() { return make_app_state("config.toml", "n", "tier1_rtlsdr", ""); }

std::string echo_head(const RouteServer& s, std::size_t length) {
  return "POST /echo HTTP/1.1\r\nHost: " + s.addr() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string json_of(std::size_t size) {
  std::string b = "{}";
  b.append(size - b.size(), ' ');
  return b;
}

bool has_whole_reply(const std::string& got) { return test::split_replies(got).size() == 1; }

// A status poll as the desktop makes it, with a limit well below its own.
bool status_answers(const RouteServer& s, milliseconds limit = 2s) {
  HttpCall call{"GET", s.url("/status")};
  call.timeout = limit;
  return local_http(call).status == 200;
}

TEST(HostileClients, HeadLimitsAndAmbiguousLengths) {
  auto state = fresh_state();
  RouteServer server(state);
  const std::string host = "Host: " + server.addr() + "\r\n";
  // A GET with `lines` header lines (Host included), its lines padded evenly
  // up to `total` bytes of head.
  const auto head = [&](std::size_t lines, std::size_t total = 0) {
    const std::string start = "GET /rtk/status HTTP/1.1\r\n" + host;
    std::vector<std::string> fill;
    std::size_t size = start.size() + 2;
    for (std::size_t i = 1; i < lines; ++i) {
      fill.push_back("X-" + std::to_string(i) + ": v");
      size += fill.back().size() + 2;
    }
    for (std::size_t i = 0; size < total; i = (i + 1) % fill.size(), ++size) fill[i] += 'v';
    std::string h = start;
    for (const auto& f : fill) h += f + "\r\n";
    return h + "\r\n";
  };
  const std::size_t most = bounds::kDaemonRequestHeadBytes;
  ASSERT_EQ(head(20, most).size(), most);
  ASSERT_EQ(head(40, 300000).size(), 300000u);

  const std::string post = "POST /network-support HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  const std::string body = R"({"enabled":true})";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"100 header lines", head(100), 200},
      {"101 header lines", head(101), 431},
      {"head of the most bytes", head(20, most), 200},
      {"head one byte longer", head(20, most + 1), 431},
      {"head far beyond", head(40, 300000), 431},
      {"one Content-Length", post + "Content-Length: 16\r\n\r\n" + body, 200},
      {"two Content-Length", post + "Content-Length: 16\r\nContent-Length: 16\r\n\r\n" + body, 400},
      {"Content-Length with chunked",
       post + "Content-Length: 16\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + body + "\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = raw_http(server.port(), c.request);
    EXPECT_EQ(r.status, c.status) << r.head;
  }
  // Refused requests changed nothing and the server is still there.
  EXPECT_TRUE(status_answers(server));
}

TEST(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
  auto gate = std::make_shared<Gate>();
  gate->open();
  auto state = fresh_state();
  RouteServer server(state, options_with(gate));
  const std::string host = "Host: " + server.addr() + "\r\n";
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  // A blocking handler in the middle runs on a worker; what follows it
  // waits for its reply.
  ASSERT_TRUE(c.send("GET /status HTTP/1.1\r\n" + host + "\r\n" +               //
                     "POST /hold HTTP/1.1\r\n" + host + "\r\n" +                //
                     "GET /nothing HTTP/1.1\r\n" + host + "\r\n" +              //
                     echo_head(server, 7) + "{\"a\":1}" +                        //
                     "GET /rtk/status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  const auto replies = test::split_replies(c.read_for(10s));
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_NE(replies[0].body.find("\"node_id\""), std::string::npos);
  EXPECT_EQ(replies[1].body, R"({"message":"held"})");
  EXPECT_EQ(replies[2].status, 404);
  EXPECT_EQ(replies[3].body, R"({"message":"7"})");
  EXPECT_TRUE(replies[4].body.starts_with(R"({"enabled":)")) << replies[4].body;
}

TEST(HostileClients, SlowAndIdleClientsNeitherStarveStatusNorStay) {
  http::ServerLimits limits;
  limits.head_timeout = 1s;
  limits.body_timeout = 1s;
  limits.idle_timeout = 1s;
  auto state = fresh_state();
  RouteServer server(state, options_with(std::make_shared<Gate>(), limits));

  // More than a thread-per-connection server has threads: each kind alone
  // would take them all.
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<RawConnection>> slow_heads, slow_bodies, idle;
  for (int i = 0; i < kEach; ++i) {
    slow_heads.push_back(std::make_unique<RawConnection>(server.port()));
    slow_heads.back()->send("GET /status HTTP/1.1\r\n");
    slow_bodies.push_back(std::make_unique<RawConnection>(server.port()));
    slow_bodies.back()->send(echo_head(server, 100) + "{");
    idle.push_back(std::make_unique<RawConnection>(server.port()));
  }
  // Every 100 ms another header line or body byte, which keeps each one
  // active for the library's own idle timer.
  std::atomic<bool> trickling = true;
  std::jthread trickle([&] {
    for (int round = 0; trickling && round < 200; ++round) {
      for (auto& c : slow_heads) c->send("X-Slow-" + std::to_string(round) + ": 1\r\n");
      for (auto& c : slow_bodies) c->send(" ");
      std::this_thread::sleep_for(100ms);
    }
  });

  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(status_answers(server));
    std::this_thread::sleep_for(50ms);
  }

  // Each is closed once its head, body or idle time has run out.
  const auto all_closed = [](std::vector<std::unique_ptr<RawConnection>>& cs) {
    for (auto& c : cs)
      if (!c->closed_within(8s)) return false;
    return true;
  };
  EXPECT_TRUE(all_closed(slow_heads));
  EXPECT_TRUE(all_closed(slow_bodies));
  EXPECT_TRUE(all_closed(idle));
  trickling = false;
  EXPECT_TRUE(status_answers(server));
}

TEST(HostileClients, AHeadHasItsTimeFromItsFirstByteNotFromItsRequestLine) {
  http::ServerLimits limits;
  limits.head_timeout = 1s;
  limits.idle_timeout = 10s;
  limits.sweep_interval = 50ms;
  auto state = fresh_state();
  RouteServer server(state, options_with(std::make_shared<Gate>(), limits));
  const std::string status = "GET /status HTTP/1.1\r\nHost: " + server.addr() + "\r\n\r\n";

  struct Case {
    const char* name;
    bool kept_alive;  // a request answered first, then a pause
  };
  for (const Case c : {Case{"fresh", false}, Case{"kept alive", true}}) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    if (c.kept_alive) {
      ASSERT_TRUE(conn.send(status));
      ASSERT_TRUE(has_whole_reply(conn.read_for(2s, has_whole_reply)));
      std::this_thread::sleep_for(500ms);
    }
    // A byte every 250 ms: the request line alone takes 5.5 s, far longer
    // than the head may. It is closed before the line is whole; a head timed
    // from the end of its request line would have been closed a second later.
    const std::string line = "GET /status HTTP/1.1\r\n";
    const std::string trickled = line + "X-Slow: " + std::string(100, 'a');
    const auto first = steady_clock::now();
    std::optional<milliseconds> closed_after;
    std::size_t sent = 0;
    for (char ch : trickled) {
      if (!conn.send(std::string(1, ch))) {
        closed_after = duration_cast<milliseconds>(steady_clock::now() - first);
        break;
      }
      ++sent;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(closed_after.has_value());
    EXPECT_GE(*closed_after, 900ms);
    EXPECT_LT(sent, line.size());
  }
}

TEST(HostileClients, WaitingHandlersRunBesideStatusWithBoundedWorkers) {
  auto gate = std::make_shared<Gate>();
  http::ServerLimits limits;
  limits.workers = 4;
  auto state = fresh_state();
  RouteServer server(state, options_with(gate, limits));

  std::vector<std::future<test::HttpReply>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return local_http({"POST", server.url("/hold")}); }));
  }
  EXPECT_EQ(gate->arrived(4, 10s), 4);
  EXPECT_TRUE(status_answers(server));
  EXPECT_TRUE(status_answers(server));
  // The others wait for a worker, not beside it.
  EXPECT_EQ(gate->arrived(5, 300ms), 4);
  gate->open();
  for (auto& h : held) {
    const auto r = h.get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, R"({"message":"held"})");
  }
}

// The serial-port listing waits for a worker only while it is being made:
// one made already is given at once, however many waiting handlers hold
// the workers (one other user's keep-alive flood of it once queued ahead
// of the owner's every request).
TEST(HostileClients, AListingMadeAlreadyIsNotQueuedBehindWaitingHandlers) {
  auto gate = std::make_shared<Gate>();
  http::ServerLimits limits;
  limits.workers = 1;
  RouteServer server(fresh_state(), options_with(gate, limits));
  HttpCall listing{"GET", server.url("/serial/ports")};
  listing.timeout = 2s;
  ASSERT_EQ(local_http(listing).status, 200);  // made here
  auto held = std::async(std::launch::async, [&] { return local_http({"POST", server.url("/hold")}).status; });
  ASSERT_EQ(gate->arrived(1, 5s), 1);
  EXPECT_EQ(local_http(listing).status, 200);
  gate->open();
  EXPECT_EQ(held.get(), 200);
}

// Whether the listing is made already is judged when its handler is due,
// not when the head arrives: any caller can send the head of a GET with a
// one-byte body, wait until the listing is stale and then send the byte. A
// listing made then, on the only event thread, held every connection on it
// (the owner's "/status" among them) until it was made.
TEST(HostileClients, AListingStaleByTheEndOfItsBodyIsNotMadeOnAnEventThread) {
  std::mutex m;
  std::condition_variable cv;
  int listings = 0;
  bool released = false;
  RouteServices services;
  services.serial_ports = [&] {
    std::unique_lock l(m);
    ++listings;
    cv.notify_all();
    // Every listing after the first waits until the test lets it go.
    if (listings > 1) cv.wait_for(l, 10s, [&] { return released; });
    return std::vector<gps::SerialPortRecord>{};
  };
  StatusServerOptions options;
  options.limits.event_threads = 1;
  RouteServer server(fresh_state(), services, options);
  ASSERT_EQ(test::http_get(server.url("/serial/ports")).status, 200);  // made, and fresh for a while

  RawConnection delayed(server.port());
  ASSERT_TRUE(delayed.send("GET /serial/ports HTTP/1.1\r\nHost: " + server.addr() + "\r\nContent-Length: 1\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(bounds::kDaemonSharedAnswerMs) + 200ms);  // stale now
  ASSERT_TRUE(delayed.send("x"));
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return listings == 2; }));
  }
  HttpCall status{"GET", server.url("/status")};
  status.timeout = 2s;
  const auto answered = local_http(status);
  {
    std::lock_guard l(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(answered.status, 200) << "the owner's status waited for the listing: " << answered.error;
  EXPECT_NE(delayed.read_for(5s, [](const std::string& got) { return has_whole_reply(got); }).find("HTTP/1.1 200"),
            std::string::npos);
}

TEST(HostileClients, BodiesWaitForRoomInTheBudget) {
  http::ServerLimits limits;
  limits.body_budget = 8192;
  auto state = fresh_state();
  RouteServer server(state, options_with(std::make_shared<Gate>(), limits));

  RawConnection first(server.port()), second(server.port());
  const std::string first_body = json_of(6000);
  ASSERT_TRUE(first.send(echo_head(server, 6000) + first_body.substr(0, 1000)));
  ASSERT_TRUE(test::eventually([&] { return status_answers(server); }, 5s));  // the first has its share by now
  ASSERT_TRUE(second.send(echo_head(server, 4000) + json_of(4000)));
  // 6,000 + 4,000 bytes do not fit in 8,192: the second waits, and requests
  // without a body pass it.
  EXPECT_EQ(second.read_for(300ms), "");
  EXPECT_TRUE(status_answers(server));

  ASSERT_TRUE(first.send(first_body.substr(1000)));
  const auto one = test::split_replies(first.read_for(5s, has_whole_reply));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].body, R"({"message":"6000"})");
  const auto two = test::split_replies(second.read_for(5s, has_whole_reply));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].body, R"({"message":"4000"})");
}

TEST(HostileClients, ConnectionFloodPassesAndStatusAnswersAfterIt) {
  http::ServerLimits limits;
  limits.max_connections = 64;
  limits.idle_timeout = 1s;
  auto state = fresh_state();
  RouteServer server(state, options_with(std::make_shared<Gate>(), limits));
  {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawConnection>(server.port()));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(test::eventually([&] { return status_answers(server, 500ms); }, 5s));
}

// Runs `make` on a thread of its own whose file-system uid is `uid`: the
// sockets it makes belong to that user, as another program's would.
template <class Make>
auto made_as(unsigned uid, Make make) {
  decltype(make()) made{};
  std::thread([&] {
    ::syscall(SYS_setfsuid, uid);
    made = make();
  }).join();
  return made;
}

// Another user's program that takes every connection it can keeps a
// quarter of them; its others are closed at once, and the owner's calls
// (here root's, which may change the daemon) still find room.
TEST(HostileClients, AnotherUserCannotCrowdOutTheOwner) {
  if (::geteuid() != 0) ZILVANE_SKIP_UNLESS_CI("needs root, to connect as another user");
  const unsigned stranger = 65534;
  http::ServerLimits limits;
  limits.max_connections = 16;
  limits.idle_timeout = limits.head_timeout = 60s;
  limits.stall_timeout = 60s;
  auto state = fresh_state();
  RouteServer server(state, options_with(std::make_shared<Gate>(), limits));
  std::vector<std::unique_ptr<RawConnection>> taken;
  for (int i = 0; i < 16; ++i) {
    taken.push_back(made_as(stranger, [&] { return std::make_unique<RawConnection>(server.port()); }));
  }
  const auto closed = [&] {
    std::size_t n = 0;
    for (auto& c : taken) n += c->closed_within(10ms);
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return closed() >= 12; }, 5s));

  EXPECT_TRUE(status_answers(server));
  HttpCall change{"POST", server.url("/network-support"), {"Content-Type: application/json"}, R"({"enabled":true})"};
  change.timeout = 2s;
  EXPECT_EQ(local_http(change).status, 200);
  EXPECT_TRUE(state->status->snapshot().network_support_enabled);
  // The owner's connections are not held to the share.
  std::vector<std::unique_ptr<RawConnection>> owners;
  for (int i = 0; i < 8; ++i) owners.push_back(std::make_unique<RawConnection>(server.port()));
  EXPECT_TRUE(status_answers(server));
  for (auto& c : owners) EXPECT_FALSE(c->closed_within(10ms));
  // The stranger keeps its share, and no more.
  EXPECT_EQ(closed(), 12u);
  const auto extra = made_as(stranger, [&] { return std::make_unique<RawConnection>(server.port()); });
  EXPECT_TRUE(extra->closed_within(5s));

  // Reads stay open to it once it holds less than its share: once the
  // server has seen its connections end.
  taken.clear();
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto read = made_as(stranger, [&] {
          return raw_http(server.port(), "GET /status HTTP/1.1\r\nHost: " + server.addr() + "\r\n\r\n");
        });
        return read.status == 200;
      },
      5s));
}

// A caller's connection that waits in the listen queue while the only
// event thread is held by a request, its GET sent.
class QueuedCaller {
 public:
  explicit QueuedCaller(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    const std::string get =
        "GET /count HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::send(fd_, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
      ADD_FAILURE() << "no connection: " << std::strerror(errno);
    }
  }
  ~QueuedCaller() {
    if (fd_ >= 0) ::close(fd_);
  }
  QueuedCaller(const QueuedCaller&) = delete;
  QueuedCaller& operator=(const QueuedCaller&) = delete;
  void close() { ::close(std::exchange(fd_, -1)); }
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }
  void shut_for_sending() { ::shutdown(fd_, SHUT_WR); }
  std::string reply() {
    std::string got;
    char buf[4096];
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_;
};

// The daemon's routes with two answered on the event thread: "/stall",
// which holds it until the gate opens, and "/count", which counts its calls.
StatusServerOptions stall_and_count(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> counted,
                                    const http::ServerLimits& limits) {
  StatusServerOptions options;
  options.limits = limits;
  options.make_routes = [gate, counted](const std::shared_ptr<AppState>& state) {
    auto routes = status_routes(state);
    routes.push_back({HttpMethod::Post, "/stall",
                      [gate](const HttpRequest&, HttpResponse& res) {
                        gate->pass();
                        res.set_content(message_response_json("on"), "application/json");
                      },
                      false, false});
    routes.push_back({HttpMethod::Get, "/count",
                      [counted](const HttpRequest&, HttpResponse& res) {
                        ++*counted;
                        res.set_content(message_response_json("counted"), "application/json");
                      },
                      false, false});
    return routes;
  };
  return options;
}

// A caller that sends its request and closes or resets the connection
// before the server takes it has nobody left to read a reply: the
// connection is closed as it is accepted, and the request never reaches a
// handler (a storm of such callers once cost the event threads a whole
// request each). One that only shuts for sending still gets its answer.
TEST(HostileClients, ACallerThatHasGoneIsClosedAsItIsAccepted) {
  struct Case {
    const char* name;
    void (QueuedCaller::*end)();
    bool answered;
  };
  const Case cases[] = {
      {"closed", &QueuedCaller::close, false},
      {"reset", &QueuedCaller::reset, false},
      {"shut for sending", &QueuedCaller::shut_for_sending, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    auto counted = std::make_shared<std::atomic<int>>(0);
    http::ServerLimits limits;
    limits.event_threads = 1;
    RouteServer server(fresh_state(), stall_and_count(gate, counted, limits));
    auto stalled = std::async(std::launch::async, [&] { return local_http({"POST", server.url("/stall")}).status; });
    ASSERT_EQ(gate->arrived(1, 5s), 1);
    QueuedCaller caller(server.port());
    (caller.*c.end)();
    gate->open();
    EXPECT_EQ(stalled.get(), 200);
    if (c.answered) {
      EXPECT_NE(caller.reply().find("\"counted\""), std::string::npos);
      EXPECT_EQ(counted->load(), 1);
      continue;
    }
    // Taken from the queue before the poll that follows it.
    EXPECT_TRUE(status_answers(server));
    EXPECT_FALSE(test::eventually([&] { return counted->load() > 0; }, 300ms));
  }
}

// Connections waiting in the accept queue of the listener on `port`.
std::optional<unsigned> listen_queue(std::uint16_t port) {
  const auto queues = test::listen_queues(port);
  if (queues.empty()) return std::nullopt;
  return queues.front();
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// When the event threads cannot keep up, connections pile up in the listen
// queue, and once it is full the kernel drops new callers' SYNs, the
// owner's too. Here the only event thread is held: helpers start, close the
// connections whose caller has gone without a handler, and hand the live
// ones to the event thread, which answers them once it is free. The
// helpers end once the queue has been calm for a while.
TEST(HostileClients, HelpersTakeACrowdedListenQueue) {
  auto gate = std::make_shared<Gate>();
  auto counted = std::make_shared<std::atomic<int>>(0);
  http::ServerLimits limits;
  limits.event_threads = 1;
  limits.crowded_queue = 8;
  limits.helpers_calm = 1s;
  RouteServer server(fresh_state(), stall_and_count(gate, counted, limits));
  ASSERT_TRUE(status_answers(server));
  const auto threads_before = threads_of_this_process();

  auto stalled = std::async(std::launch::async, [&] { return local_http({"POST", server.url("/stall")}).status; });
  ASSERT_EQ(gate->arrived(1, 5s), 1);
  std::vector<std::unique_ptr<QueuedCaller>> gone;
  for (int i = 0; i < 32; ++i) {
    gone.push_back(std::make_unique<QueuedCaller>(server.port()));
    gone.back()->close();
  }
  QueuedCaller live(server.port());
  // Taken off the queue while the event thread is still held.
  EXPECT_TRUE(test::eventually([&] { return listen_queue(server.port()) == 0u; }, 10s))
      << "waiting: " << listen_queue(server.port()).value_or(0);
  EXPECT_GT(threads_of_this_process(), threads_before);

  gate->open();
  EXPECT_EQ(stalled.get(), 200);
  EXPECT_NE(live.reply().find("\"counted\""), std::string::npos);
  EXPECT_EQ(counted->load(), 1);
  EXPECT_TRUE(status_answers(server));
  EXPECT_TRUE(test::eventually([&] { return threads_of_this_process() <= threads_before; }, 10s))
      << threads_of_this_process() << " threads, " << threads_before << " before";
}

// Helpers take connections past the server's limit while its event
// threads are held: they are closed, not handed over, and the connections
// handed over never fill one event thread past what the library lets it
// hold. Past that, libmicrohttpd 0.9.75 left that thread waiting for ever
// on a lock of its own: it answered nothing more and the server could not
// stop.
TEST(HostileClients, AHelperHandsOverNoConnectionPastTheLimit) {
  auto gate = std::make_shared<Gate>();
  http::ServerLimits limits;
  limits.event_threads = 2;
  limits.max_connections = 16;
  limits.crowded_queue = 4;
  auto server = std::make_unique<RouteServer>(
      fresh_state(), stall_and_count(gate, std::make_shared<std::atomic<int>>(0), limits));
  // Each event thread held by one request: the second is taken by the
  // thread the first does not hold.
  std::vector<std::future<long>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(
        std::async(std::launch::async, [&] { return local_http({"POST", server->url("/stall")}).status; }));
    ASSERT_EQ(gate->arrived(i + 1, 5s), i + 1);
  }
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 60; ++i) crowd.push_back(std::make_unique<RawConnection>(server->port()));
  EXPECT_TRUE(test::eventually([&] { return listen_queue(server->port()) == 0u; }, 10s));
  std::size_t closed = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        closed = 0;
        for (auto& c : crowd) closed += c->closed_within(1ms);
        return closed >= 60 - limits.max_connections + 2;
      },
      5s))
      << closed << " closed";

  gate->open();
  for (auto& s : stalled) EXPECT_EQ(s.get(), 200);
  crowd.clear();
  // The crowd's closes reach the event threads in their own time on a busy
  // machine; once one poll is answered, every later one is.
  EXPECT_TRUE(test::eventually([&] { return status_answers(*server, 1s); }, 10s));
  int answered = 0;
  for (int i = 0; i < 10; ++i) answered += status_answers(*server, 1s);
  EXPECT_EQ(answered, 10);
  server.reset();
}

// With netlink refused to the daemon (a service unit's address-family
// restriction), its callers' users still count: a stranger that holds more
// connections than its share gets its share, and the owner (root here)
// still finds room for every poll and write.
TEST(HostileClients, WithoutNetlinkAStrangerStillCannotCrowdOutTheOwner) {
  if (::geteuid() != 0) ZILVANE_SKIP_UNLESS_CI("needs root, to connect as another user");
  const unsigned stranger = 65534;
  http::ServerLimits limits;
  limits.idle_timeout = limits.head_timeout = 60s;
  limits.stall_timeout = 60s;
  const unsigned held = limits.max_connections / 4 + 8;  // 520: more than its share
  auto state = fresh_state();
  std::optional<RouteServer> server;
  bool filtered = false;
  std::thread([&] {
    filtered = test::refuse_netlink_to_this_thread();
    if (filtered) server.emplace(state, options_with(std::make_shared<Gate>(), limits));
  }).join();
  if (!filtered) ZILVANE_SKIP_UNLESS_CI("no seccomp filter here");

  std::vector<std::unique_ptr<RawConnection>> taken;
  for (unsigned i = 0; i < held; ++i) {
    taken.push_back(made_as(stranger, [&] { return std::make_unique<RawConnection>(server->port()); }));
  }
  const auto closed = [&] {
    std::size_t n = 0;
    for (auto& c : taken) n += c->closed_within(1ms);
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return closed() >= 8; }, 10s));

  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += status_answers(*server);
  EXPECT_EQ(answered, 20);
  HttpCall change{"POST", server->url("/network-support"), {"Content-Type: application/json"}, R"({"enabled":true})"};
  change.timeout = 2s;
  EXPECT_EQ(local_http(change).status, 200);
  EXPECT_EQ(closed(), 8u);
  taken.clear();
  server.reset();
}

// Without netlink, a request that would change the daemon read the text
// tables on its event thread to learn its caller's user, a stranger's too
// before it was refused: each read walks the kernel's whole table, and
// under another user's crowd the owner's "/status" waited behind them (p50
// 54 ms, p99 338 ms). The caller is known from the connection's accept,
// looked up off the event threads: a change is judged by that, with no
// read of its own.
TEST(HostileClients, WithoutNetlinkAChangeIsJudgedByItsConnectionsCallerWithoutAReadOfItsOwn) {
  if (::geteuid() != 0) ZILVANE_SKIP_UNLESS_CI("needs root, to connect as another user");
  auto state = fresh_state();
  std::optional<RouteServer> server;
  bool filtered = false;
  std::thread([&] {
    filtered = test::refuse_netlink_to_this_thread();
    if (filtered) server.emplace(state, options_with(std::make_shared<Gate>()));
  }).join();
  if (!filtered) ZILVANE_SKIP_UNLESS_CI("no seccomp filter here");

  struct Case {
    const char* name;
    unsigned uid;
    bool enabled;  // what the change asks for
    int status;
  };
  const Case cases[] = {{"another user's change", 65534, true, 403}, {"the owner's change", 0, true, 200}};
  const std::string host = "Host: " + server->addr() + "\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = made_as(c.uid, [&] { return std::make_unique<RawConnection>(server->port()); });
    // Accepted and looked up once it has been answered.
    ASSERT_TRUE(conn->send("GET /status HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(has_whole_reply(conn->read_for(5s, has_whole_reply)));
    const auto reads = net::text_table_reads();
    const std::string body = c.enabled ? R"({"enabled":true})" : R"({"enabled":false})";
    ASSERT_TRUE(conn->send("POST /network-support HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    const auto replies = test::split_replies(conn->read_for(5s, has_whole_reply));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status) << replies[0].body;
    EXPECT_EQ(net::text_table_reads(), reads);
    if (c.status == 403) EXPECT_NE(replies[0].body.find("the caller runs as uid 65534"), std::string::npos);
  }
  EXPECT_TRUE(state->status->snapshot().network_support_enabled);
  server.reset();
}

// Without netlink each lookup of a caller is a read of the text tables,
// which walks the kernel's whole table of connections: it is read once for
// the connections taken off the queue together, and each is still judged
// (the live callers answered, those that have gone reaching no handler).
TEST(HostileClients, WithoutNetlinkHelpersReadTheTablesOnceForConnectionsTakenTogether) {
  auto gate = std::make_shared<Gate>();
  auto counted = std::make_shared<std::atomic<int>>(0);
  http::ServerLimits limits;
  limits.event_threads = 1;
  limits.crowded_queue = 40;
  std::optional<RouteServer> server;
  bool filtered = false;
  std::thread([&] {
    filtered = test::refuse_netlink_to_this_thread();
    if (filtered) server.emplace(fresh_state(), stall_and_count(gate, counted, limits));
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter here";

  auto stalled = std::async(std::launch::async, [&] { return local_http({"POST", server->url("/stall")}).status; });
  ASSERT_EQ(gate->arrived(1, 5s), 1);
  const auto reads = net::text_table_reads();
  std::vector<std::unique_ptr<QueuedCaller>> live, gone;
  // Those that go are made first, so each has closed before the queue is
  // crowded enough for a helper to take any: one taken while still open is
  // rightly judged live.
  for (int i = 0; i < 48; ++i) {
    auto& caller = i < 16 ? gone : live;
    caller.push_back(std::make_unique<QueuedCaller>(server->port()));
    if (i < 16) caller.back()->close();
  }
  EXPECT_TRUE(test::eventually([&] { return listen_queue(server->port()) == 0u; }, 10s))
      << "waiting: " << listen_queue(server->port()).value_or(0);
  EXPECT_LE(net::text_table_reads() - reads, 8u) << "reads of the text tables for 48 connections";

  gate->open();
  EXPECT_EQ(stalled.get(), 200);
  for (auto& c : live) EXPECT_NE(c->reply().find("\"counted\""), std::string::npos);
  EXPECT_EQ(counted->load(), 32);
  server.reset();
}

// Lookups of callers that take as long as the test likes, as reads of the
// whole text tables do under a storm of connects; each call's size is kept.
class HeldLookups {
 public:
  http::ShareOf share_of() {
    return [this](const std::vector<http::ConnectionEnds>& ends) {
      std::unique_lock l(m_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !held_; });
      --waiting_;
      return std::vector<std::optional<std::uint64_t>>(ends.size());
    };
  }
  // Holds every lookup until released or destroyed: an assertion that
  // fails while they are held still lets the server stop, where a looker
  // held for ever kept the suite waiting.
  class Held {
   public:
    explicit Held(HeldLookups& of) : of_(&of) { of_->set_held(true); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }
    void release() {
      if (of_ != nullptr) std::exchange(of_, nullptr)->set_held(false);
    }

   private:
    HeldLookups* of_;
  };
  bool someone_waits(milliseconds limit) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return waiting_ > 0; });
  }

 private:
  void set_held(bool held) {
    std::lock_guard l(m_);
    held_ = held;
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

std::string get_on(std::uint16_t port) {
  return "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

bool answered_on(RawConnection& c, milliseconds limit) {
  return c.read_for(limit, has_whole_reply).find(" 200 ") != std::string::npos;
}

// Where each lookup of a caller reads the kernel's whole table (netlink
// refused), a lookup holds neither an event thread nor the accepting: the
// owner's kept connection is answered while lookups wait, and new
// connections leave the listen queue meanwhile, so that the kernel drops
// no SYN of the owner's. Event threads that looked their connections up
// themselves left the owner's request unanswered; acceptors that did left
// connections in the queue until it filled.
TEST(HostileClients, WhereLookupsReadTheWholeTableTheyHoldNeitherAnEventThreadNorTheAccepting) {
  HeldLookups lookups;
  http::ServerLimits limits;
  limits.event_threads = 2;
  limits.helper_threads = 2;
  limits.helper_batch = 64;
  limits.accept_in_batches = true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 256), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::uint16_t port = ntohs(at.sin_port);
  const auto planner = [](const HttpRequest&) {
    http::Plan plan;
    plan.handler = [](const HttpRequest&, HttpResponse& res) { res.set_content("ok", "text/plain"); };
    return plan;
  };
  std::promise<void> serving;
  std::jthread server([&](std::stop_token stop) {
    const Status served = http::serve({fd}, planner, limits, stop, [&] { serving.set_value(); }, lookups.share_of());
    EXPECT_TRUE(served) << served.error().message();
  });
  ASSERT_EQ(serving.get_future().wait_for(5s), std::future_status::ready);

  RawConnection owner(port);
  ASSERT_TRUE(owner.send(get_on(port)));
  ASSERT_TRUE(answered_on(owner, 5s));

  HeldLookups::Held held(lookups);
  std::vector<std::unique_ptr<RawConnection>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::make_unique<RawConnection>(port));
    callers.back()->send(get_on(port));
  }
  ASSERT_TRUE(lookups.someone_waits(5s));
  ASSERT_TRUE(owner.send(get_on(port)));
  EXPECT_TRUE(answered_on(owner, 5s)) << "the owner's kept connection waited for others' lookups";

  for (int i = 0; i < 40; ++i) {
    callers.push_back(std::make_unique<RawConnection>(port));
    callers.back()->send(get_on(port));
  }
  EXPECT_TRUE(test::eventually([&] { return listen_queue(port) == 0u; }, 5s))
      << "left in the listen queue while lookups wait: " << listen_queue(port).value_or(0);

  held.release();
  int answered = 0;
  for (auto& c : callers) answered += answered_on(*c, 5s);
  EXPECT_EQ(answered, 48);
}

// A blocking connect to 127.0.0.1:port: the socket, or -errno.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    const int why = errno;
    ::close(fd);
    return -why;
  }
  return fd;
}

// What the kernel says of a TCP socket's state (TCP_CLOSE_WAIT and so on).
int tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// Another user's program that connects again and again and never closes
// a connection, whether the server refused it past the user's share or
// answered it and closed: each connection it keeps in CLOSE-WAIT holds a
// local port toward the server. Once it held them all, every connect of
// the owner to the daemon failed with "Cannot assign requested address".
// The server's ends now reset once the FIN is acknowledged, which frees
// the caller's port; a caller that was answered still reads its whole
// reply. Here the ephemeral range is 100 ports, in a network namespace of
// the test's own.
TEST(HostileClients, AStrangerThatNeverClosesKeepsNoLocalPortTowardTheDaemon) {
  if (::geteuid() != 0) ZILVANE_SKIP_UNLESS_CI("needs root, to connect as another user");
  struct Case {
    const char* name;
    bool asks;  // sends a GET with "Connection: close" and reads the reply, or sends nothing
  };
  const Case cases[] = {{"refused past its share", false}, {"answered and closed by the server", true}};
  const int range = 100;
  const int connects = range + 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string skipped;
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        skipped = std::string("no network namespace of its own: ") + std::strerror(errno);
        return;
      }
      const auto up = test::bring_up_loopback();
      ASSERT_FALSE(up) << *up;
      http::ServerLimits limits;
      limits.max_connections = 16;
      limits.idle_timeout = limits.head_timeout = 60s;
      limits.stall_timeout = 60s;
      RouteServer server(fresh_state(), options_with(std::make_shared<Gate>(), limits));
      std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 " << 40000 + range - 1;

      struct Held {
        std::vector<int> fds;
        std::string failed;  // the connect that found no local port, or the reply that did not come
      };
      const std::string get = "GET /status HTTP/1.1\r\nHost: " + server.addr() + "\r\nConnection: close\r\n\r\n";
      Held held = made_as(65534, [&] {
        Held h;
        for (int i = 0; i < connects && h.failed.empty(); ++i) {
          // A refused connection's port is free once the server has taken
          // it from its queue: waited for, within a bound.
          int fd = connect_to(server.port());
          const auto end = steady_clock::now() + 1s;
          while (fd == -EADDRNOTAVAIL && steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
            fd = connect_to(server.port());
          }
          if (fd < 0) {
            h.failed = "connect " + std::to_string(i + 1) + ": " + std::strerror(-fd);
            break;
          }
          h.fds.push_back(fd);
          if (!c.asks) continue;
          ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
          timeval limit{5, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          std::string reply;
          char buf[4096];
          for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
          if (!has_whole_reply(reply) || !reply.starts_with("HTTP/1.1 200")) {
            h.failed = "reply " + std::to_string(i + 1) + ": " + reply.substr(0, 40);
          }
        }
        return h;
      });
      EXPECT_EQ(held.failed, "");
      EXPECT_EQ(held.fds.size(), static_cast<std::size_t>(connects));
      const auto close_wait = [&] {
        return std::count_if(held.fds.begin(), held.fds.end(), [](int fd) { return tcp_state(fd) == TCP_CLOSE_WAIT; });
      };
      EXPECT_TRUE(test::eventually([&] { return close_wait() == 0; }, 5s)) << close_wait() << " in CLOSE-WAIT";

      int answered = 0;
      for (int i = 0; i < 20; ++i) answered += status_answers(server);
      EXPECT_EQ(answered, 20);
      for (int fd : held.fds) ::close(fd);
    }).join();
    if (!skipped.empty()) ZILVANE_SKIP_UNLESS_CI(skipped);
  }
}

// The state of the server's end of the connection from `client_port` to
// `server_port` on 127.0.0.1, as /proc/net/tcp tells it; nothing once the
// kernel holds no such socket.
std::optional<int> server_end_state(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  const std::string local = fmt::format("0100007F:{:04X}", server_port);
  const std::string remote = fmt::format("0100007F:{:04X}", client_port);
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, l, r, state;
    row >> slot >> l >> r >> state;
    if (l == local && r == remote) return static_cast<int>(std::stoul(state, nullptr, 16));
  }
  return std::nullopt;
}

// A caller with a tiny receive window that asks for the dashboard and never
// reads it kept the server's end in FIN-WAIT-1 for minutes after the
// server closed it, with the reply's bytes and the kernel's memory for
// them: its probes of the shut window never ended. Such an end is now
// dropped after a grace, while a caller that reads slowly within it still
// gets the whole page.
TEST(HostileClients, AClosedConnectionWhoseReplyIsNeverReadIsDroppedAfterAGrace) {
  struct Case {
    const char* name;
    bool reads;  // 256 bytes every 100 ms: about 4 s in all
  };
  const Case cases[] = {{"never reads", false}, {"reads slowly", true}};
  http::ServerLimits limits;
  limits.unread_reply_grace = 8s;
  RouteServer server(fresh_state(), options_with(std::make_shared<Gate>(), limits));
  const std::string page = test::http_get(server.url("/")).body;
  ASSERT_GT(page.size(), 8000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int window = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(server.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
    const std::uint16_t client_port = ntohs(mine.sin_port);
    const std::string get = "GET / HTTP/1.1\r\nHost: " + server.addr() + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    if (!c.reads) {
      // Closed by the server with the reply's bytes unsent, then dropped.
      EXPECT_TRUE(test::eventually([&] { return server_end_state(server.port(), client_port) == TCP_FIN_WAIT1; }, 5s));
      const auto dropped = [&] {
        const auto state = server_end_state(server.port(), client_port);
        return !state || *state != TCP_FIN_WAIT1;
      };
      EXPECT_TRUE(test::eventually(dropped, limits.unread_reply_grace + 5s))
          << "state " << server_end_state(server.port(), client_port).value_or(-1);
    } else {
      std::string got;
      char buf[256];
      const auto end = steady_clock::now() + 30s;
      for (ssize_t n = 1; n > 0 && steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
      const auto replies = test::split_replies(got);
      ASSERT_EQ(replies.size(), 1u) << got.size() << " bytes";
      EXPECT_EQ(replies[0].status, 200);
      EXPECT_EQ(replies[0].body, page);
    }
    ::close(fd);
  }
}

// The connections and the room for lookups beside them fit the open files
// the process may have, on every listening socket together, with room for
// the rest of the daemon; a limit too small for what is configured never
// raises the connection cap above it.
TEST(OpenFiles, TheServerFitsItsDescriptorsWithinTheLimit) {
  constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    bool text_tables;  // accepts in batches, with room for lookups beside the connections
    std::uint64_t open_files;
    std::size_t sockets;
    unsigned cap;  // the connections the server may hold, all sockets together
  };
  const unsigned configured = bounds::kDaemonConnections;
  const Case cases[] = {
      {"netlink, room for all", false, 4096, 1, configured},
      {"netlink, small limit", false, 1024, 1, 768},
      {"netlink, tiny limit", false, 300, 1, 150},
      {"text tables, no limit", true, kUnlimited, 1, configured},
      {"text tables, no limit, eight sockets", true, kUnlimited, 8, configured},
      {"text tables, hard limit 8,192", true, 8192, 1, configured},
      {"text tables, hard limit 8,192, two sockets", true, 8192, 2, configured},
      {"text tables, hard limit 8,192, five sockets", true, 8192, 5, configured / 5 * 5},
      {"text tables, hard limit 8,192, eight sockets", true, 8192, 8, configured},
      {"text tables, 20,000, six sockets", true, 20000, 6, configured / 6 * 6},
      {"text tables, small limit", true, 1024, 1, 384},
      {"text tables, tiny limit, two sockets", true, 300, 2, 74},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerLimits limits;
    if (c.text_tables) {
      limits.accept_in_batches = true;
      limits.helper_batch = bounds::kDaemonTextLookupBatch;
    }
    fit_descriptors(limits, c.open_files);
    const http::ServerLimits each = http::socket_share(limits, c.sockets);
    const std::uint64_t cap = std::uint64_t{each.max_connections} * c.sockets;
    const std::uint64_t room = http::held_for_lookups(each) * c.sockets;
    EXPECT_LE(limits.max_connections, configured);
    EXPECT_EQ(cap, c.cap);
    const std::uint64_t servers = c.open_files > 512 ? c.open_files - 256 : c.open_files / 2;
    EXPECT_LE(cap + room, servers) << cap << " connections and " << room << " held for lookups";
    if (c.text_tables) EXPECT_GE(room, c.sockets);
  }
}

TEST(HostileClients, StoppingWithParkedRequests) {
  auto gate = std::make_shared<Gate>();
  http::ServerLimits limits;
  limits.body_budget = 4096;
  limits.workers = 1;
  auto state = fresh_state();
  auto server = std::make_unique<RouteServer>(state, options_with(gate, limits));

  // One request in a handler, one waiting for a worker, one waiting for
  // room for its body (behind one that holds the room).
  const std::string hold = "POST /hold HTTP/1.1\r\nHost: " + server->addr() + "\r\n\r\n";
  RawConnection in_handler(server->port()), queued(server->port());
  RawConnection budget_holder(server->port()), budget_waiter(server->port());
  ASSERT_TRUE(in_handler.send(hold));
  ASSERT_EQ(gate->arrived(1, 10s), 1);
  ASSERT_TRUE(queued.send(hold));
  ASSERT_TRUE(budget_holder.send(echo_head(*server, 4000) + "{"));
  ASSERT_TRUE(test::eventually([&] { return status_answers(*server); }, 5s));
  ASSERT_TRUE(budget_waiter.send(echo_head(*server, 1000) + json_of(1000)));
  std::this_thread::sleep_for(100ms);

  std::jthread opener([&] {
    std::this_thread::sleep_for(300ms);
    gate->open();
  });
  const auto start = steady_clock::now();
  server.reset();  // waits for the running handler, ends the rest
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_EQ(gate->arrived(2, 0ms), 1);  // the queued one never ran
  for (auto* c : {&in_handler, &queued, &budget_holder, &budget_waiter}) EXPECT_TRUE(c->closed_within(2s));
}

}  // namespace
}  // namespace zilvane
