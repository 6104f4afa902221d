// The page's calls are answered, and their replies released, on the
// window's thread only, whatever order the command threads end in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "call_router.hpp"
#include "dispatcher.hpp"

namespace zilvane::node::shell {
namespace {

// The window's thread as the test thread: jobs posted from any thread run
// when the test turns the loop. With `hand_over`, the posting thread waits
// until its job has run (the worst order for the command's thread: it
// goes on, and ends, after the window has answered).
class Loop {
 public:
  explicit Loop(bool hand_over = false) : hand_over_(hand_over), owner_(std::this_thread::get_id()) {}

  CallRouter::Post post() {
    return [this](std::function<void()> job) {
      std::unique_lock lock(mutex_);
      const std::uint64_t mine = ++posted_;
      jobs_.push_back(std::move(job));
      changed_.notify_all();
      if (hand_over_ && std::this_thread::get_id() != owner_) changed_.wait(lock, [&] { return ran_ >= mine; });
    };
  }

  // Runs posted jobs until `done` holds (or a few seconds pass).
  template <class Pred>
  bool turn_until(Pred done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock lock(mutex_);
    while (!done()) {
      if (!changed_.wait_until(lock, end, [&] { return !jobs_.empty(); })) return false;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      ++ran_;
      changed_.notify_all();
    }
    return true;
  }

  std::thread::id owner() const { return owner_; }

 private:
  bool hand_over_;
  std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0, ran_ = 0;
};

// Records how and on which thread it was answered and released.
struct Record {
  std::atomic<int> answers{0};
  std::string value;
  bool ok = false;
  std::atomic<bool> released{false};
  std::thread::id answered_on, released_on;
};

class FakeAnswer final : public Answer {
 public:
  explicit FakeAnswer(Record& r) : r_(r) {}
  ~FakeAnswer() override {
    r_.released_on = std::this_thread::get_id();
    r_.released = true;
  }
  void ok(const std::string& v) override { note(true, v); }
  void fail(const std::string& v) override { note(false, v); }

 private:
  void note(bool ok, const std::string& v) {
    r_.ok = ok;
    r_.value = v;
    r_.answered_on = std::this_thread::get_id();
    ++r_.answers;
  }
  Record& r_;
};

TEST(CallRouter, RepliesAreAnsweredAndReleasedOnTheWindowsThreadOnly) {
  // Both orders: the command's thread ends before the window answers, and
  // after it (the window answers while the thread still holds the call).
  for (const bool hand_over : {false, true}) {
    SCOPED_TRACE(hand_over ? "thread ends after the answer" : "thread ends before the answer");
    Loop loop(hand_over);
    CallRouter router(loop.post());
    constexpr int kCalls = 64;
    std::vector<Record> records(kCalls);
    {
      Dispatcher dispatcher;
      dispatcher.set_body("get_api_key", [](const Args&, const AppHandle&) -> CommandResult { return std::string("\"k\""); });
      for (auto& r : records) router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(r));
      EXPECT_TRUE(loop.turn_until([&] { return router.waiting() == 0; }));
    }  // every command thread has ended
    for (const auto& r : records) {
      EXPECT_EQ(r.answers, 1);
      EXPECT_TRUE(r.released);
      EXPECT_EQ(r.answered_on, loop.owner());
      EXPECT_EQ(r.released_on, loop.owner());
    }
    EXPECT_TRUE(records.front().ok);
    EXPECT_EQ(records.front().value, "\"k\"");
  }
}

TEST(CallRouter, AnUnknownCommandIsRefusedThroughTheSameWay) {
  Loop loop;
  CallRouter router(loop.post());
  Dispatcher dispatcher;
  Record r;
  router.call(dispatcher, "Get_api_key", "{}", std::make_unique<FakeAnswer>(r));
  EXPECT_TRUE(loop.turn_until([&] { return r.released.load(); }));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Command Get_api_key not found");
  EXPECT_EQ(r.answered_on, loop.owner());
}

TEST(CallRouter, LateOutcomesAreDroppedOnceTheReplyIsGone) {
  Loop loop;
  Record cleared, kept;
  {
    CallRouter router(loop.post());
    const auto a = router.keep(std::make_unique<FakeAnswer>(cleared));
    router.clear();  // the window is going: nothing is answered, all released here
    EXPECT_TRUE(cleared.released);
    EXPECT_EQ(cleared.released_on, loop.owner());
    router.answer_later(a, Outcome{true, "1"});

    const auto b = router.keep(std::make_unique<FakeAnswer>(kept));
    std::thread([&] { router.answer_later(b, Outcome{true, "2"}); }).join();
    router.answer(b, Outcome{false, "first"});
    router.answer(b, Outcome{false, "again"});
  }  // the router is gone before its posted jobs run
  // Whatever was posted runs now, against a router that is gone.
  std::atomic<int> leftover{0};
  loop.post()([&] { ++leftover; });
  EXPECT_TRUE(loop.turn_until([&] { return leftover == 1; }));
  EXPECT_EQ(cleared.answers, 0);
  EXPECT_EQ(kept.answers, 1);
  EXPECT_EQ(kept.value, "first");
}

}  // namespace
}  // namespace zilvane::node::shell
