// The pieces of the HTTP server that need no socket of their own: its
// admission's counts, the queue of connections waiting for their lookup,
// the body budget and the steps of a request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <tuple>
#include <map>
#include <mutex>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "local_interface/admission.hpp"
#include "local_interface/body_budget.hpp"
#include "local_interface/lookup_queue.hpp"
#include "local_interface/request_flow.hpp"

namespace zilvane::http {
namespace {

using namespace std::chrono_literals;

const Admission::Counts kNothingHeld{};

ConnectionEnds ends_of(int port) { return {"127.0.0.1", port, "127.0.0.1", 8420}; }

// With 16 connections: a share holds at most 4, all shares together 8;
// callers without a share take what is left.
TEST(Admission, SharesAreBoundedAndLeaveRoomForCallersWithout) {
  Admission a(16, false);
  std::vector<Admission::Connection> held;
  const auto enter = [&](std::optional<Share> share) {
    auto e = a.enter(share);
    held.push_back(std::move(e.connection));
    return e.admitted;
  };
  struct Step {
    std::optional<Share> share;
    int times;
    bool admitted;  // each time
  };
  const Step steps[] = {
      {1, 4, true},              // share 1 full
      {1, 1, false},             // refused, still counted until it closes
      {2, 3, true},              // all shares: 7
      {kCallerGone, 1, false},   // never admitted
      {3, 1, true},              // all shares: 8, full
      {4, 1, false},             //
      {std::nullopt, 5, true},   // 16 counted now, the refused ones among them
      {std::nullopt, 1, false},  // the server is full
  };
  for (const Step& s : steps) {
    for (int i = 0; i < s.times; ++i) {
      EXPECT_EQ(a.would_admit(s.share), s.admitted) << "share " << s.share.value_or(0) << " #" << i;
      EXPECT_EQ(enter(s.share), s.admitted) << "share " << s.share.value_or(0) << " #" << i;
    }
  }
  EXPECT_EQ(a.counts().connections, 17u);
  EXPECT_EQ(a.counts().shared, 8u);
  held.pop_back();  // the refused one closes: still full
  EXPECT_FALSE(a.would_admit(std::nullopt));
  held.erase(held.begin());  // one of share 1's closes
  EXPECT_TRUE(a.would_admit(1));
  held.clear();
  EXPECT_EQ(a.counts(), kNothingHeld);
}

// Connections taken beside the library, whatever becomes of them: handed
// and taken up, dropped by the library, gone stale, replaced by a later
// connection on the same descriptor, refused, or never judged. Once their
// objects are gone every count is back to zero.
TEST(Admission, EveryPathGivesItsCountsBack) {
  Admission a(64, false);
  {
    Admission::InHand places = a.hold_for_batch(2, 8);
    EXPECT_EQ(places.size(), 8u);
    EXPECT_EQ(a.counts().in_hand, 8u);

    // Handed and taken up by an event thread.
    EXPECT_TRUE(a.hand(10, ends_of(1000), Share{7}, &places));
    auto handed = a.take_handed(10, ends_of(1000));
    ASSERT_TRUE(handed);
    EXPECT_FALSE(a.take_handed(10, ends_of(1000))) << "taken once";
    const auto share = handed->share;
    auto entered = a.enter(share, std::move(handed));
    EXPECT_TRUE(entered.admitted);
    EXPECT_EQ(a.counts().shared, 1u) << "its place moved with it, not taken twice";

    // Handed, then dropped by the library.
    EXPECT_TRUE(a.hand(11, ends_of(1001), Share{7}, &places));
    a.drop_handed(11, ends_of(1001));
    // Handed, and its descriptor's number taken by another connection
    // before an event thread saw it: not taken for the other.
    EXPECT_TRUE(a.hand(12, ends_of(1002), std::nullopt, &places));
    EXPECT_FALSE(a.take_handed(12, ends_of(2002)));
    // Handed twice on one number: the first entry is given back.
    EXPECT_TRUE(a.hand(13, ends_of(1003), Share{8}, &places));
    EXPECT_TRUE(a.hand(13, ends_of(1004), Share{8}, &places));
    EXPECT_EQ(a.counts().handed, 1u);
    // Refused: the caller has gone.
    EXPECT_FALSE(a.hand(14, ends_of(1005), kCallerGone, &places));
    // Handed, never seen again: stale.
    EXPECT_TRUE(a.hand(15, ends_of(1006), Share{9}, &places));
    a.drop_stale_handed(0s);
    EXPECT_EQ(a.counts().handed, 0u);

    EXPECT_EQ(places.size(), 1u);
    EXPECT_EQ(a.counts().in_hand, 1u);
    EXPECT_TRUE(a.hand(16, ends_of(1007), Share{9}, &places));
    a.drop_stale_handed(1h);
    EXPECT_EQ(a.counts().handed, 1u) << "not stale yet";
    a.drop_handed(16, ends_of(1007));

    // Places held for a batch that took fewer: given back in part, the
    // rest when they go.
    Admission::InHand more = a.hold_for_batch(2, 8);
    more.give_back(3);
    EXPECT_EQ(a.counts().in_hand, more.size());
  }
  EXPECT_EQ(a.counts(), kNothingHeld);
}

// What helpers hold while they accept counts against the server's
// connections where lookups have no room of their own, and a helper takes
// only its part of what is left.
TEST(Admission, HelpersPlacesCountWhereLookupsHaveNoRoomOfTheirOwn) {
  for (const bool lookups_apart : {false, true}) {
    SCOPED_TRACE(lookups_apart ? "lookups apart" : "lookups in the server's room");
    Admission a(8, lookups_apart);
    std::vector<Admission::InHand> batches;
    std::vector<std::size_t> sizes;
    while (a.counts().in_hand < 8) {
      batches.push_back(a.hold_for_batch(1, 64));
      sizes.push_back(batches.back().size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 2, 1, 1})) << "half of what is left each time, at least one";
    EXPECT_EQ(a.would_admit(std::nullopt), lookups_apart);
  }
}

// Descriptors that stand for accepted connections: whether each is still
// open tells whether the queue closed it.
struct Sockets {
  std::vector<Taken> taken;
  explicit Sockets(int n) {
    for (int i = 0; i < n; ++i) taken.push_back({::eventfd(0, EFD_CLOEXEC), {}, 0});
  }
  static bool open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
  int open_count() const {
    int n = 0;
    for (const Taken& t : taken) n += open(t.fd);
    return n;
  }
  ~Sockets() {
    for (const Taken& t : taken) {
      if (open(t.fd)) ::close(t.fd);
    }
  }
};

TEST(LookupQueue, HoldsNoMoreThanItsRoomAndHandsOutBatches) {
  LookupQueue q(4, 3);
  std::stop_source never;
  EXPECT_EQ(q.wait_for_room(64, never.get_token()), 4u);
  EXPECT_EQ(q.wait_for_room(2, never.get_token()), 2u);
  Sockets s(4);
  q.put(s.taken);
  EXPECT_EQ(q.waiting(), 4u);
  EXPECT_EQ(q.take(never.get_token()).size(), 3u);
  EXPECT_EQ(q.take(never.get_token()).size(), 1u);
  // All four being looked up: no room until some are done.
  auto room = std::async(std::launch::async, [&] { return q.wait_for_room(64, never.get_token()); });
  EXPECT_EQ(room.wait_for(50ms), std::future_status::timeout);
  q.done(3);
  EXPECT_EQ(room.get(), 3u);
  q.done(1);
  EXPECT_EQ(s.open_count(), 4) << "what was handed out is the looker's to close";
}

// A looker told to stop takes nothing more, however much waits; stopping
// the queue ends every wait and closes what waited.
TEST(LookupQueue, StopReallyStops) {
  LookupQueue q(8, 2);
  Sockets s(6);
  q.put(s.taken);
  std::stop_source told;
  told.request_stop();
  EXPECT_TRUE(q.take(told.get_token()).empty()) << "a stopped looker took a batch while connections waited";
  std::stop_source never;
  EXPECT_EQ(q.take(never.get_token()).size(), 2u);
  EXPECT_EQ(q.wait_for_room(64, never.get_token()), 2u);
  std::stop_source acceptor;
  acceptor.request_stop();
  EXPECT_EQ(q.wait_for_room(64, acceptor.get_token()), 0u);

  LookupQueue idle(2, 1);
  auto looker = std::async(std::launch::async, [&] { return idle.take(never.get_token()).size(); });
  Sockets one(2);
  idle.put({one.taken[0]});
  EXPECT_EQ(looker.get(), 1u);
  auto blocked_looker = std::async(std::launch::async, [&] { return idle.take(never.get_token()).size(); });
  idle.put({one.taken[1]});
  EXPECT_EQ(blocked_looker.get(), 1u);
  auto blocked_acceptor = std::async(std::launch::async, [&] { return idle.wait_for_room(1, never.get_token()); });
  auto waiting_looker = std::async(std::launch::async, [&] { return idle.take(never.get_token()).size(); });
  EXPECT_EQ(blocked_acceptor.wait_for(50ms), std::future_status::timeout);
  idle.stop();
  EXPECT_EQ(blocked_acceptor.get(), 0u);
  EXPECT_EQ(waiting_looker.get(), 0u);

  q.stop();
  EXPECT_EQ(s.open_count(), 2) << "the four left waiting are closed, the two handed out are not";
  Sockets late(1);
  q.put(late.taken);
  EXPECT_EQ(late.open_count(), 0) << "put into a stopped queue: closed";
  EXPECT_TRUE(q.take(never.get_token()).empty());
}

// Requests take their part of the budget in arrival order: one that would
// fit still waits behind an earlier one that does not.
TEST(BodyBudget, WaitsInArrivalOrderAndGivesEverythingBack) {
  BodyBudget budget(100);
  BudgetClaim a{60}, b{50}, c{10}, empty{0};
  int parked = 0;
  const auto park = [&] { ++parked; };
  EXPECT_EQ(budget.take(a, park), BodyBudget::Taken::Held);
  EXPECT_EQ(budget.take(b, park), BodyBudget::Taken::Waits);
  EXPECT_EQ(budget.take(c, park), BodyBudget::Taken::Waits) << "went ahead of an earlier request";
  EXPECT_EQ(budget.take(empty, park), BodyBudget::Taken::Held) << "a request without a body never waits";
  EXPECT_EQ(parked, 2);
  EXPECT_EQ(budget.used(), 60u);

  const auto granted = budget.give_back(a);
  EXPECT_EQ(granted, (std::vector<BudgetClaim*>{&b, &c}));
  EXPECT_TRUE(b.held && c.held && !b.waiting && !c.waiting);
  EXPECT_EQ(budget.used(), 60u);
  for (auto* claim : {&b, &c, &empty}) EXPECT_TRUE(budget.give_back(*claim).empty());
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(BodyBudget, AWaitingRequestThatEndsLeavesTheQueueAndStopRefusesTheRest) {
  BodyBudget budget(10);
  BudgetClaim big{10}, gone{5}, later{5}, after_stop{1};
  EXPECT_EQ(budget.take(big, {}), BodyBudget::Taken::Held);
  EXPECT_EQ(budget.take(gone, {}), BodyBudget::Taken::Waits);
  EXPECT_EQ(budget.take(later, {}), BodyBudget::Taken::Waits);
  EXPECT_TRUE(budget.give_back(gone).empty()) << "its connection closed while it waited";
  EXPECT_EQ(budget.waiting(), 1u);
  EXPECT_EQ(budget.stop(), std::vector<BudgetClaim*>{&later});
  EXPECT_FALSE(later.waiting);
  EXPECT_EQ(budget.take(after_stop, {}), BodyBudget::Taken::Stopped);
  EXPECT_TRUE(budget.give_back(big).empty());
  EXPECT_EQ(budget.used(), 0u);
}

// The library as the steps of a request see it: what they parked, resumed
// and sent, by connection.
class RecordedLink : public RequestLink {
 public:
  void suspend(void* con) override {
    std::lock_guard l(m_);
    parked_[con] = true;
  }
  void resume(void* con) override {
    std::lock_guard l(m_);
    parked_[con] = false;
    ++resumed_[con];
    cv_.notify_all();
  }
  bool queue(void* con, HttpResponse res) override {
    std::lock_guard l(m_);
    sent_[con].push_back(std::move(res));
    return true;
  }
  bool parked(void* con) {
    std::lock_guard l(m_);
    return parked_[con];
  }
  bool resumed_within(void* con, std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return resumed_[con] > 0; });
  }
  std::vector<HttpResponse> sent(void* con) {
    std::lock_guard l(m_);
    return sent_[con];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<void*, bool> parked_;
  std::map<void*, int> resumed_;
  std::map<void*, std::vector<HttpResponse>> sent_;
};

// "/small" keeps 4 body bytes and answers 413 past them, "/ask" is answered
// by the plan, "/slow" runs on the pool; the others echo their body.
Plan plan_for(const HttpRequest& req) {
  Plan plan;
  if (req.path == "/ask") {
    HttpResponse r;
    r.status = 403;
    plan.reply = r;
    return plan;
  }
  plan.body_limit = 8;
  if (req.path == "/small") {
    plan.body_limit = 4;
    HttpResponse r;
    r.status = 413;
    plan.too_large = r;
  }
  plan.blocking = req.path == "/slow";
  plan.handler = [](const HttpRequest& r, HttpResponse& res) { res.body = "got:" + r.body; };
  return plan;
}

class Flow : public ::testing::Test {
 protected:
  RecordedLink link;
  Deadlines deadlines{{1s, 1s, 1s}};
  RequestFlow flow{plan_for, {1024, 8, 10, 1, 1000ms}, link, deadlines};
  std::vector<std::unique_ptr<Exchange>> exchanges;

  Exchange& request(std::string path, HttpHeaders headers = {}) {
    auto ex = std::make_unique<Exchange>();
    ex->con = ex.get();
    ex->req.method = "POST";
    ex->req.path = std::move(path);
    ex->req.headers = std::move(headers);
    flow.begin(*ex);
    exchanges.push_back(std::move(ex));
    return *exchanges.back();
  }
  // A call with the head (of `head_bytes`), then with `body` if any.
  bool head(Exchange& ex, std::size_t head_bytes = 100) {
    bool consumed = false;
    return flow.step(ex, head_bytes, nullptr, 0, consumed);
  }
  bool body(Exchange& ex, const std::string& bytes, bool expect_consumed = true) {
    bool consumed = false;
    const bool go_on = flow.step(ex, 0, bytes.data(), bytes.size(), consumed);
    EXPECT_EQ(consumed, expect_consumed);
    return go_on;
  }
  bool end_of_body(Exchange& ex) {
    bool consumed = false;
    return flow.step(ex, 0, nullptr, 0, consumed);
  }
  // The one reply sent for `ex`: its status, body and whether it closes.
  std::tuple<int, std::string, bool> reply(Exchange& ex) {
    const auto sent = link.sent(ex.con);
    if (sent.size() != 1) return {-static_cast<int>(sent.size()), "", false};
    return {sent[0].status, sent[0].body, sent[0].get_header_value("Connection") == "close"};
  }
};

// Heads the server refuses or answers itself, and ordinary requests: the
// reply, and whether it closes the connection (a body left unread must not
// be taken for the next request).
TEST_F(Flow, HeadsAndBodiesGetTheirReplies) {
  const HttpHeaders nine_lines(9, {"X-Line", "1"});
  struct Case {
    const char* name;
    std::string path;
    HttpHeaders headers;
    std::size_t head_bytes;
    std::string body;
    int status;
    std::string reply_body;
    bool closes;
  };
  const Case cases[] = {
      {"head too large", "/echo", {}, 2000, "", 431, "", false},
      {"too many header lines", "/echo", nine_lines, 100, "", 431, "", false},
      {"head too large, body unread", "/echo", {{"Content-Length", "3"}}, 2000, "", 431, "", true},
      {"two lengths", "/echo", {{"Content-Length", "3"}, {"Content-Length", "3"}}, 100, "", 400, "", true},
      {"length and coding", "/echo", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, 100, "", 400, "",
       true},
      {"answered by the plan", "/ask", {}, 100, "", 403, "", false},
      {"no body", "/echo", {}, 100, "", 200, "got:", false},
      {"a body", "/echo", {{"Content-Length", "3"}}, 100, "abc", 200, "got:abc", false},
      {"a body cut at the limit", "/echo", {{"Transfer-Encoding", "chunked"}}, 100, "0123456789", 200,
       "got:01234567", false},
      {"announced too large", "/small", {{"Content-Length", "5"}}, 100, "", 413, "", true},
      {"found too large", "/small", {{"Transfer-Encoding", "chunked"}}, 100, "abcdef", 413, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange& ex = request(c.path, c.headers);
    EXPECT_TRUE(head(ex, c.head_bytes));
    if (link.sent(ex.con).empty()) {
      if (!c.body.empty()) {
        EXPECT_TRUE(body(ex, c.body));
      }
      EXPECT_TRUE(end_of_body(ex));
    }
    EXPECT_EQ(reply(ex), std::make_tuple(c.status, c.reply_body, c.closes));
    flow.end(ex);
  }
  EXPECT_EQ(flow.budget_used(), 0u);
}

// A body that does not fit in what is left of the budget parks its
// request, its bytes left to be offered again; the budget given back
// resumes it.
TEST_F(Flow, ABodyWaitsForTheBudgetAndIsResumedWhenItIsFree) {
  Exchange& first = request("/echo", {{"Content-Length", "8"}});
  Exchange& second = request("/echo", {{"Content-Length", "8"}});
  EXPECT_TRUE(head(first));
  EXPECT_TRUE(head(second));
  EXPECT_TRUE(body(first, "1234"));
  EXPECT_EQ(flow.budget_used(), 8u);
  EXPECT_TRUE(body(second, "abcd", false));
  EXPECT_TRUE(link.parked(second.con));
  EXPECT_TRUE(body(first, "5678"));
  EXPECT_TRUE(end_of_body(first));
  EXPECT_EQ(std::get<1>(reply(first)), "got:12345678");
  flow.end(first);
  EXPECT_FALSE(link.parked(second.con)) << "not resumed when the budget was given back";
  EXPECT_TRUE(body(second, "abcdefgh"));
  EXPECT_TRUE(end_of_body(second));
  EXPECT_EQ(std::get<1>(reply(second)), "got:abcdefgh");
  flow.end(second);
  EXPECT_EQ(flow.budget_used(), 0u);
}

// A handler that may wait runs on the pool while its connection is parked;
// the reply goes out at the call that follows the resume.
TEST_F(Flow, AWaitingHandlerRunsWhileItsConnectionIsParked) {
  Exchange& ex = request("/slow", {{"Content-Length", "2"}});
  EXPECT_TRUE(head(ex));
  EXPECT_TRUE(body(ex, "hi"));
  EXPECT_TRUE(end_of_body(ex));
  ASSERT_TRUE(link.resumed_within(ex.con, 5s));
  EXPECT_TRUE(link.sent(ex.con).empty());
  EXPECT_TRUE(end_of_body(ex));
  EXPECT_EQ(std::get<1>(reply(ex)), "got:hi");
  flow.end(ex);
}

// Stopping ends a request parked for the budget: resumed, aborted, and
// closed at its next call.
TEST_F(Flow, StoppingEndsARequestParkedForTheBudget) {
  Exchange& first = request("/echo", {{"Content-Length", "8"}});
  Exchange& second = request("/echo", {{"Content-Length", "8"}});
  EXPECT_TRUE(head(first));
  EXPECT_TRUE(head(second));
  EXPECT_TRUE(body(first, "1"));
  EXPECT_TRUE(body(second, "2", false));
  flow.stop();
  EXPECT_FALSE(link.parked(second.con));
  EXPECT_FALSE(end_of_body(second)) << "a request ended by the stop went on";
  flow.end(second);
  flow.end(first);
  EXPECT_EQ(flow.budget_used(), 0u);
}

}  // namespace
}  // namespace zilvane::http
