// The page's calls are answered, and their replies released, on the
// window's thread only, whatever order the command threads end in.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "call_message.hpp"
#include "call_router.hpp"
#include "command_bodies.hpp"
#include "dispatcher.hpp"
#include "give_back.hpp"
#include "http_client.hpp"
#include "json_write.hpp"
#include "parked_replies.hpp"
#include "update_checks.hpp"
#include "workers.hpp"
#include "stop_scope.hpp"
#include "support/stand_in_backend.hpp"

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

  // Runs posted jobs until `done` holds (or `limit` passes).
  template <class Pred>
  bool turn_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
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

// Records how and on which thread it was answered and released. With
// `park`, a long reply's share is kept here as the shell keeps it with the
// text it parks for the page: until `parked` is reset (the page read it).
struct Record {
  std::atomic<int> answers{0};
  std::string value;
  std::string tag;
  bool ok = false;
  bool unchanged = false;
  std::atomic<bool> released{false};
  std::thread::id answered_on, released_on;
  bool park = false;
  std::optional<CallShare> parked;
};

class FakeAnswer final : public Answer {
 public:
  explicit FakeAnswer(Record& r) : r_(r) {}
  ~FakeAnswer() override {
    r_.released_on = std::this_thread::get_id();
    r_.released = true;
  }
  void ok(std::string v) override { note(true, v); }
  void ok_tagged(std::string v, std::string tag, CallShare share) override {
    r_.tag = std::move(tag);
    if (r_.park) r_.parked = std::move(share);
    note(true, v);
  }
  void unchanged() override {
    r_.unchanged = true;
    note(true, "");
  }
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

// ---- the reply text the page is handed -------------------------------------------------

// A charge with room for `room` bytes, counting what it gave.
struct RoomFor final : http::MemoryCharge {
  explicit RoomFor(std::size_t r) : room(r) {}
  bool take(std::size_t bytes) override {
    if (taken + bytes > room) return false;
    taken += bytes;
    return true;
  }
  void give_back(std::size_t bytes) override { taken -= bytes; }
  std::size_t room;
  std::size_t taken = 0;
};

TEST(PageReplyText, EscapesEveryCharacterOutsideAsciiAndKeepsTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"null", "null"},
      {"\"caf\xC3\xA9\"", "\"caf\\u00e9\""},
      {"\"\xC2\x80\xDF\xBF\"", "\"\\u0080\\u07ff\""},
      {"[\"\xE2\x82\xAC\",\"\xEF\xBF\xBF\"]", "[\"\\u20ac\",\"\\uffff\"]"},
      // Past U+FFFF: a surrogate pair, as JSON writes it.
      {"\"\xF0\x9F\x93\xA1\"", "\"\\ud83d\\udce1\""},
      {"\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", "\"\\ud800\\udc00\\udbff\\udfff\""},
      // Around the eight-byte steps of the scan, and at the very end.
      {"{\"id\":\"\xC3\xA9\"}", "{\"id\":\"\\u00e9\"}"},
      {"\"1234567\xC3\xA9\"", "\"1234567\\u00e9\""},
      {"\"123456789012345\xC3\xA9", "\"123456789012345\\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> text = page_reply_text(c.in);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, c.out);
    // A new text's length is asked of the call's charge before it is made
    // (it may be six times the reply), and a refusal makes none.
    if (c.out == c.in) continue;
    RoomFor room(c.out.size());
    ASSERT_TRUE(page_reply_text(c.in, &room).ok());
    EXPECT_EQ(room.taken, c.out.size());
    RoomFor short_of_it(c.out.size() - 1);
    Result<std::string> refused = page_reply_text(c.in, &short_of_it);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), kNoRoomForReply);
  }
}

TEST(PageReplyText, ReadsAsTheSameJsonValue) {
  const std::string texts[] = {"caf\xC3\xA9", "\xE2\x80\xA8 line separator", "\xF0\x9F\x93\xA1 \xE6\xBC\xA2\xE5\xAD\x97",
                               "tab\t\"quote\" \\ back", std::string(5000, 'x') + "\xC3\xBF" + std::string(3, 'y')};
  nlohmann::json reply = nlohmann::json::array();
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    reply.push_back(t);
    Result<std::string> text = page_reply_text(json_string(t));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json(t));
  }
  Result<std::string> text = page_reply_text(reply.dump());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(nlohmann::json::parse(*text), reply);
}

TEST(PageReplyText, HandsAnAsciiTextOnWithoutCopyingIt) {
  std::string big = "{\"rewards\":[" + std::string(1 << 20, ' ') + "]}";
  const char* before = big.data();
  Result<std::string> text = page_reply_text(std::move(big));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->data(), before);
}

TEST(PageReplyText, RefusesTextThatIsNotUtf8) {
  for (const std::string bad : {"\"\xFF\"", "\"\x80\"", "\"caf\xC3", "\"\xC3(\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"",
                                "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\xF0\x9F\x93\""}) {
    SCOPED_TRACE(bad);
    Result<std::string> text = page_reply_text(bad);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), "the reply is not valid UTF-8 text");
  }
}

TEST(CallRouter, RepliesReachTheWindowAsTheirPageText) {
  Loop loop;
  CallRouter router(loop.post());
  Dispatcher dispatcher;
  std::string reply;
  dispatcher.set_body("get_api_key", [&reply](const Args&, const AppHandle&) -> CommandResult { return reply; });
  const struct {
    std::string body;
    bool ok;
    std::string value;
  } cases[] = {
      {"\"zk_live_k\"", true, "\"zk_live_k\""},
      {"\"caf\xC3\xA9\"", true, "\"caf\\u00e9\""},
      {"\"caf\xC3\"", false, "the reply is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply = c.body;
    Record r;
    router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(r));
    EXPECT_TRUE(loop.turn_until([&] { return r.released.load(); }));
    EXPECT_EQ(r.answers, 1);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.answered_on, loop.owner());
  }
}

TEST(ReplyTag, IsTheSha256OfThePageText) {
  EXPECT_EQ(reply_tag(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(reply_tag("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CallRouter, ALongReplyEqualToTheTextThePageHoldsIsAnsweredUnchanged) {
  Loop loop;
  CallRouter router(loop.post());
  Dispatcher dispatcher;
  std::string reply;
  dispatcher.set_body("get_api_key", [&reply](const Args&, const AppHandle&) -> CommandResult { return reply; });
  const std::string long_a = "\"" + std::string(bounds::kLongReply, 'a') + "\"";
  const std::string long_b = "\"" + std::string(bounds::kLongReply, 'b') + "\"";
  // The page's text is what is tagged: an escaped character counts as its escape.
  const std::string long_e = "\"\xC3\xA9" + std::string(bounds::kLongReply, 'e') + "\"";
  const std::string page_e = "\"\\u00e9" + std::string(bounds::kLongReply, 'e') + "\"";
  const std::string short_text = "\"short\"";
  const struct {
    const char* what;
    std::string body, unless_tag;
    bool unchanged;
    std::string value, tag;
  } cases[] = {
      {"no tag sent", long_a, "", false, long_a, reply_tag(long_a)},
      {"same text", long_a, reply_tag(long_a), true, "", ""},
      {"changed text", long_b, reply_tag(long_a), false, long_b, reply_tag(long_b)},
      {"same page text", long_e, reply_tag(page_e), true, "", ""},
      {"tag of the raw text", long_e, reply_tag(long_e), false, page_e, reply_tag(page_e)},
      {"short replies are neither tagged nor compared", short_text, reply_tag(short_text), false, short_text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reply = c.body;
    Record r;
    router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(r), c.unless_tag);
    EXPECT_TRUE(loop.turn_until([&] { return r.released.load(); }));
    EXPECT_EQ(r.answers, 1);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.unchanged, c.unchanged);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.answered_on, loop.owner());
  }
  // A failed command fails whatever tag was sent.
  dispatcher.set_body("get_api_key", [](const Args&, const AppHandle&) -> CommandResult { return Error("offline"); });
  Record r;
  router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(r), reply_tag(long_a));
  EXPECT_TRUE(loop.turn_until([&] { return r.released.load(); }));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.unchanged);
  EXPECT_EQ(r.value, "offline");
}

// ---- the calls in flight ------------------------------------------------------------

// Holds every call of a command until opened, or until it goes (declared
// after the dispatcher, it goes first and lets the calls end).
class Gate {
 public:
  ~Gate() { open(); }
  Body body(std::string reply) {
    return [state = state_, reply](const Args&, const AppHandle&) -> CommandResult {
      std::unique_lock lock(state->mutex);
      state->opened.wait(lock, [&] { return state->open; });
      return reply;
    };
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->opened.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(CallRouter, ABurstOverTheBoundIsRefusedAtOnceAndEveryCallSettles) {
  Loop loop;
  CallRouter router(loop.post(), CallLimits{4, bounds::kCallBytesInFlight});
  Dispatcher dispatcher;
  Gate gate;
  dispatcher.set_body("get_api_key", gate.body("\"k\""));
  std::vector<Record> burst(40);
  for (auto& r : burst) router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(r));
  // Those over the bound were refused before anything ran.
  EXPECT_EQ(router.budget(CallKind::local).calls(), 4U);
  EXPECT_EQ(router.waiting(), 4U);
  for (std::size_t i = 4; i < burst.size(); ++i) {
    EXPECT_EQ(burst[i].answers, 1);
    EXPECT_FALSE(burst[i].ok);
    EXPECT_EQ(burst[i].value, kTooManyCalls);
    EXPECT_EQ(burst[i].answered_on, loop.owner());
  }
  gate.open();
  EXPECT_TRUE(loop.turn_until([&] { return router.waiting() == 0; }));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(burst[i].answers, 1);
    EXPECT_TRUE(burst[i].ok);
    EXPECT_EQ(burst[i].value, "\"k\"");
  }
  // Once answered, they are no longer in flight: the next call runs.
  EXPECT_TRUE(loop.turn_until([&] { return router.budget(CallKind::local).calls() == 0; }));
  Record next;
  router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(next));
  EXPECT_TRUE(loop.turn_until([&] { return next.released.load(); }));
  EXPECT_TRUE(next.ok);
}

// A call to a service that never answers: its body waits until the call is
// stopped, as a transfer does.
CommandResult hangs(const Args&, const AppHandle&) {
  if (pause_unless_stopped(std::chrono::minutes(10))) return std::string("\"late\"");
  return Error("the request was stopped");
}

TEST(CallKind, TheCallsToTheServiceAreThoseThatTakeItsAddress) {
  const struct {
    const char* command;
    CallKind kind;
  } cases[] = {
      {"fetch_rewards", CallKind::service},    {"fetch_points", CallKind::service},
      {"login_user", CallKind::service},       {"check_auth", CallKind::service},
      {"fetch_network_stats", CallKind::service},
      {"get_api_key", CallKind::local},        {"clear_api_key", CallKind::local},
      {"read_config", CallKind::local},        {"get_daemon_status", CallKind::local},
      {"get_gps_status", CallKind::local},     {"send_to_daemon", CallKind::local},
      {"no_such_command", CallKind::local},
  };
  for (const auto& c : cases) EXPECT_EQ(call_kind(c.command), c.kind) << c.command;
}

// A JSON value nested `levels` deep: objects each holding the next in "d".
std::string nested(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"d":)";
  text += "0";
  text.append(levels, '}');
  return text;
}

// An array of `count` zeros, or an object of as many members.
std::string zeros(std::size_t count, bool object = false) {
  std::string text(1, object ? '{' : '[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += object ? "\"" + std::to_string(i) + "\":0" : "0";
  }
  return text + (object ? '}' : ']');
}

TEST(CallMessage, IsReadWithinTheBoundsOfACallsArguments) {
  const std::string too_large = args_too_large();
  EXPECT_EQ(too_large, "the call's arguments are too large: at most 1 MiB of JSON, 4096 items, 32 levels deep");
  const std::string tag(64, 'a');
  struct Read {
    std::string cmd, args, unless_tag;
    std::uint64_t call_id = 0, cancel = 0;
  };
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> error;  // none: read
    Read read;
  } cases[] = {
      {"a call with all its parts", R"({"cmd":"fetch_rewards","args":{"apiUrl":"u","list":[1,"\u1e01"]},"unlessTag":")" + tag +
           R"(","callId":7})", std::nullopt, {"fetch_rewards", R"({"apiUrl":"u","list":[1,"\u1e01"]})", tag, 7, 0}},
      {"no arguments", R"({"cmd":"get_api_key"})", std::nullopt, {"get_api_key", "{}", "", 0, 0}},
      {"null arguments", R"({"cmd":"get_api_key","args":null})", std::nullopt, {"get_api_key", "{}", "", 0, 0}},
      {"a word that a call is given up", R"({"cancel":12})", std::nullopt, {"", "{}", "", 0, 12}},
      // Numbers that are no page's number, and a tag of another length, read as none.
      {"numbers and a tag that read as none", R"({"cmd":"c","callId":1.5,"unlessTag":"ab","x":{"y":[]}})",
       std::nullopt, {"c", "{}", "", 0, 0}},
      {"a negative number", R"({"cmd":"c","callId":-3})", std::nullopt, {"c", "{}", "", 0, 0}},
      {"as many items as may be", R"({"cmd":"c","args":)" + zeros(4096) + "}", std::nullopt,
       {"c", zeros(4096), "", 0, 0}},
      {"as deep as may be", R"({"cmd":"c","args":)" + nested(32) + "}", std::nullopt, {"c", nested(32), "", 0, 0}},
      {"a text over its bound", R"({"cmd":"c","args":{"pad":")" + std::string(3 * bounds::kArgsBytes, 'x') + R"("}})",
       too_large, {}},
      {"an item too many", R"({"cmd":"c","args":)" + zeros(4097) + "}", too_large, {}},
      {"a member too many", R"({"cmd":"c","args":)" + zeros(4097, true) + "}", too_large, {}},
      {"nested too deeply", R"({"cmd":"c","args":)" + nested(33) + "}", too_large, {}},
      {"items beside the arguments count too", R"({"cmd":"c","pad":)" + zeros(5000) + "}", too_large, {}},
      {"no command", R"({"args":{}})", "a call must name its command in `cmd`", {}},
      {"a command that is no string", R"({"cmd":5})", "a call must name its command in `cmd`", {}},
      {"not an object", R"(["c"])", "a call is not JSON text: invalid type: sequence, expected a call at line 1 column 0",
       {}},
      {"not JSON", R"({"cmd":"c",)", "a call is not JSON text: EOF while parsing a value at line 1 column 11", {}},
      {"a lone surrogate", R"({"cmd":"c","args":["\ud800"]})",
       "a call is not JSON text: unexpected end of hex escape at line 1 column 27", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallMessage read;
    const auto error = read_call_message(c.text, read);
    EXPECT_EQ(error, c.error);
    if (error) continue;
    EXPECT_EQ(read.cmd, c.read.cmd);
    EXPECT_EQ(read.args, c.read.args);
    EXPECT_EQ(read.unless_tag, c.read.unless_tag);
    EXPECT_EQ(read.call_id, c.read.call_id);
    EXPECT_EQ(read.cancel, c.read.cancel);
  }
}

TEST(CallMessage, TheCommandNamedFirstIsReadFromTheTextsStartAlone) {
  const struct {
    std::string_view start;
    std::string cmd;
  } cases[] = {
      {R"({"cmd":"fetch_points","args":{"pad":"xxxx)", "fetch_points"},
      {R"( { "cmd" : "fetch_points" })", "fetch_points"},
      {R"({"cmd":"fetch_poi)", ""},
      {R"({"args":{},"cmd":"fetch_points"})", ""},
      {R"({"cmd":5,"args":{}})", ""},
      {R"(["fetch_points"])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(command_named_first(c.start), c.cmd) << c.start;
}

// A text in the slices the gate reads it in: UTF-8 pieces of at most
// `units` UTF-16 units each, with their counts.
std::vector<std::pair<std::string_view, std::size_t>> slices_of(std::string_view text, std::size_t units) {
  std::vector<std::pair<std::string_view, std::size_t>> out;
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t n = bytes == 4 ? 2 : 1;
    if (count + n > units) {
      out.emplace_back(text.substr(start, i - start), count);
      start = i;
      count = 0;
    }
    count += n;
    i += bytes;
  }
  out.emplace_back(text.substr(start), count);
  return out;
}

std::string repeat(std::string_view s, std::size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

// What a call's arguments hold is no more than the call is charged, and
// the charge is about the text: a text is not given room for three bytes a
// unit, and arguments that are a small part of their text are not kept
// with the rest of it.
TEST(CallMessage, TheArgumentsHoldNoMoreThanTheCallIsCharged) {
  constexpr std::size_t kUnits = bounds::kArgsBytes - 200;
  const std::string u1e01 = "\xE1\xB8\x81", u1f600 = "\xF0\x9F\x98\x80";
  const struct {
    const char* what;
    std::string text;
    bool args_small;
  } cases[] = {
      {"ASCII", R"({"cmd":"c","args":{"pad":")" + std::string(kUnits, 'x') + R"("}})", false},
      {"U+1E01", R"({"cmd":"c","args":{"pad":")" + repeat(u1e01, kUnits) + R"("}})", false},
      {"U+1F600", R"({"cmd":"c","args":{"pad":")" + repeat(u1f600, kUnits / 2) + R"("}})", false},
      {"ASCII, then U+1E01", R"({"cmd":"c","args":{"pad":")" + std::string(kUnits / 2, 'x') + repeat(u1e01, kUnits / 2) +
                                 R"("}})", false},
      {"a large member beside small arguments",
       R"({"cmd":"c","pad":")" + std::string(kUnits, 'x') + R"(","args":{"apiUrl":"u"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto slices = slices_of(c.text, 64 * 1024);
    std::size_t units = 0;
    for (const auto& [piece, n] : slices) units += n;
    SlicedText sliced(units);
    for (const auto& [piece, n] : slices) sliced.append(piece, n);
    std::string text = sliced.take();
    ASSERT_EQ(text, c.text);
    const std::size_t charged = held_bytes(text);
    EXPECT_LE(charged, c.text.size() + c.text.size() / 8) << "charged far more than the text";
    CallMessage call;
    ASSERT_EQ(read_call_message(text, call, true), std::nullopt);
    const std::string expected(call.args);
    const std::string args = arguments_of_call(std::move(text), call.args);
    EXPECT_EQ(args, expected);
    EXPECT_LE(args.capacity(), charged) << "the arguments hold more than their call is charged";
    if (c.args_small) {
      EXPECT_LT(args.capacity(), std::size_t{4096}) << "the text beside them is kept";
    }
  }
}

// A router whose service never answers: every fetch_rewards hangs until
// its call is stopped. The calls still hanging are stopped at the end.
struct HangingService {
  explicit HangingService(std::size_t calls) : router(loop.post(), CallLimits{calls, bounds::kCallBytesInFlight}) {
    dispatcher.set_body("fetch_rewards", hangs);
  }
  ~HangingService() { router.clear(); }
  void call(const char* command, Record& r, CallRouter::PageCall page_call = 0) {
    router.call(dispatcher, command, R"({"apiUrl":"http://127.0.0.1:9","apiKey":"k"})", std::make_unique<FakeAnswer>(r),
                {}, page_call);
  }
  std::size_t service_calls() const { return router.budget(CallKind::service).calls(); }

  Loop loop;
  CallRouter router;
  Dispatcher dispatcher;
};

TEST(CallRouter, LocalCallsAreAnsweredWhileTheServiceHangs) {
  std::vector<Record> hanging(5);  // outlive the router, which holds their answers
  HangingService service(4);
  for (auto& r : hanging) service.call("fetch_rewards", r);
  EXPECT_EQ(service.service_calls(), 4U);
  EXPECT_EQ(hanging.back().value, kTooManyCalls) << "the service's own bound still holds";

  // The owner's configuration, keyring, daemon status and sign-out.
  const struct {
    const char* command;
    const char* args;
  } local[] = {{"get_api_key", "{}"}, {"clear_api_key", "{}"}, {"get_daemon_status", R"({"port":8420})"},
               {"read_config", R"({"path":"/c.toml"})"}};
  for (const auto& c : local) {
    SCOPED_TRACE(c.command);
    service.dispatcher.set_body(c.command, [](const Args&, const AppHandle&) -> CommandResult { return std::string("null"); });
    Record r;
    service.router.call(service.dispatcher, c.command, c.args, std::make_unique<FakeAnswer>(r));
    EXPECT_TRUE(service.loop.turn_until([&] { return r.released.load(); }));
    EXPECT_TRUE(r.ok) << r.value;
  }
}

TEST(CallRouter, ACallThePageGivesUpIsStoppedAndItsPlaceFreed) {
  Record left, kept, next;
  HangingService service(2);
  service.call("fetch_rewards", left, 7);
  service.call("fetch_rewards", kept, 8);
  EXPECT_EQ(service.service_calls(), 2U);

  service.router.cancel(7);
  EXPECT_EQ(left.answers, 1);
  EXPECT_FALSE(left.ok);
  EXPECT_EQ(left.value, kCallCancelled);
  // The transfer has ended: the call is no longer in flight, and the next
  // one is taken.
  EXPECT_TRUE(service.loop.turn_until([&] { return service.service_calls() == 1; }));
  EXPECT_EQ(left.answers, 1) << "its late outcome is dropped";
  EXPECT_EQ(kept.answers, 0) << "the other call goes on";
  service.call("fetch_rewards", next, 9);
  EXPECT_NE(next.value, kTooManyCalls);

  // A number the router does not hold (answered, never given) changes nothing.
  for (CallRouter::PageCall none : {7, 0, 12345}) service.router.cancel(none);
  EXPECT_EQ(service.router.waiting(), 2U);
}

TEST(CallRouter, TheCallsOfAPageThatIsGoneAreStoppedAndTheirRepliesDropped) {
  std::vector<Record> old_page(4);
  Record fresh;
  HangingService service(4);
  // One long reply on its way for the old page, the others hanging.
  Gate gate;
  service.dispatcher.set_body("fetch_points", gate.body("\"" + std::string(bounds::kLongReply, 'p') + "\""));
  old_page[0].park = true;
  service.call("fetch_points", old_page[0]);
  for (std::size_t i = 1; i < old_page.size(); ++i) service.call("fetch_rewards", old_page[i]);
  EXPECT_EQ(service.service_calls(), 4U);

  service.router.clear();  // the page reloads
  gate.open();
  EXPECT_TRUE(service.loop.turn_until([&] { return service.service_calls() == 0; }));
  EXPECT_EQ(service.router.budget(CallKind::service).long_reply_bytes(), 0U);
  for (const auto& r : old_page) {
    EXPECT_EQ(r.answers, 0);
    EXPECT_TRUE(r.released);
    EXPECT_FALSE(r.parked) << "nothing kept for a page that is gone";
  }
  // The new page's calls are answered.
  service.dispatcher.set_body("fetch_rewards",
                              [](const Args&, const AppHandle&) -> CommandResult { return std::string("[]"); });
  service.call("fetch_rewards", fresh);
  EXPECT_TRUE(service.loop.turn_until([&] { return fresh.released.load(); }));
  EXPECT_TRUE(fresh.ok) << fresh.value;
}

TEST(CallRouter, ALongReplyKeptForThePageHoldsItsCallAndItsBytesUntilLetGo) {
  Loop loop;
  Dispatcher dispatcher;
  std::string reply;
  dispatcher.set_body("get_api_key", [&reply](const Args&, const AppHandle&) -> CommandResult { return reply; });
  const std::string long_text = "\"" + std::string(bounds::kLongReply, 'a') + "\"";
  const std::size_t size = long_text.size();
  // Room for the bytes of two such replies, not three.
  CallRouter router(loop.post(), CallLimits{3, 2 * size + size / 2});
  auto call = [&](Record& r, const std::string& body, std::string unless_tag = {}) {
    reply = body;
    r.park = true;
    router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(r), std::move(unless_tag));
    EXPECT_TRUE(loop.turn_until([&] { return r.released.load(); }));
  };
  Record first, second;
  call(first, long_text);
  call(second, long_text);
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(router.budget(CallKind::local).calls(), 2U);
  EXPECT_EQ(router.budget(CallKind::local).long_reply_bytes(), 2 * size);

  // A third long reply would pass the bytes: refused, its text let go. Its
  // command has run, so the page is not told to make it again.
  // Short replies and unchanged ones hold no bytes and still come.
  const struct {
    const char* what;
    std::string body, unless_tag;
    bool ok, unchanged;
    std::string value;
  } cases[] = {
      {"another long reply", long_text, "", false, false, std::string(kNoRoomForReply)},
      {"a short reply", "\"short\"", "", true, false, "\"short\""},
      {"a long reply the page holds", long_text, reply_tag(long_text), true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r;
    call(r, c.body, c.unless_tag);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.unchanged, c.unchanged);
    EXPECT_EQ(r.value, c.value);
    EXPECT_FALSE(r.parked) << "nothing kept for the page";
    EXPECT_EQ(router.budget(CallKind::local).calls(), 2U);
    EXPECT_EQ(router.budget(CallKind::local).long_reply_bytes(), 2 * size);
  }
  // The third call in flight is allowed, a fourth is refused at once.
  Record third, fourth;
  third.park = true;
  Gate gate;
  dispatcher.set_body("get_api_key", gate.body(long_text));
  router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(third));
  router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(fourth));
  EXPECT_EQ(fourth.value, kTooManyCalls);
  // Once the page has read one, its call and bytes are let go.
  first.parked.reset();
  EXPECT_EQ(router.budget(CallKind::local).calls(), 2U);
  gate.open();
  EXPECT_TRUE(loop.turn_until([&] { return third.released.load(); }));
  EXPECT_TRUE(third.ok);
  EXPECT_EQ(router.budget(CallKind::local).long_reply_bytes(), 2 * size);
  second.parked.reset();
  third.parked.reset();
  EXPECT_EQ(router.budget(CallKind::local).calls(), 0U);
  EXPECT_EQ(router.budget(CallKind::local).long_reply_bytes(), 0U);

  // Alone, a reply longer than the whole bound is not refused for its size.
  dispatcher.set_body("get_api_key", [&reply](const Args&, const AppHandle&) -> CommandResult { return reply; });
  Record huge;
  call(huge, "\"" + std::string(3 * size, 'h') + "\"");
  EXPECT_TRUE(huge.ok);
  EXPECT_EQ(router.budget(CallKind::local).long_reply_bytes(), 3 * size + 2);
}

// The bytes of replies count from the first that arrives, not once a reply
// is whole: sixteen downloads of long lists at once held gigabytes before
// any of them had answered.
TEST(CallRouter, RepliesAreCountedAsTheyArrive) {
  test::StandInBackend backend(test::StandInBackend::Certificate::none);
  constexpr std::size_t kList = 800 << 10;
  backend.reply("/list", {200, std::string(kList, 'l')});
  Loop loop;
  std::atomic<int> given_back{0};
  CallRouter router(loop.post(), CallLimits{4, 1 << 20}, [&] { ++given_back; });
  Dispatcher dispatcher;
  Gate gate;
  // The command reads the list and answers a short text; with `gated`, it
  // holds the list until the gate opens.
  auto fetch_then = [url = backend.url() + "/list"](Body then) -> Body {
    return [url, then](const Args& a, const AppHandle& app) -> CommandResult {
      auto list = http_client()->send("GET", url);
      if (!list) return list.error();
      if (list->body_unreadable) return Error("Fetch failed: " + list->body_error);
      return then(a, app);
    };
  };
  dispatcher.set_body("get_api_key", fetch_then(gate.body("\"read\"")));
  dispatcher.set_body("get_daemon_status", fetch_then([](const Args&, const AppHandle&) -> CommandResult {
                        return std::string("\"read\"");
                      }));
  const std::string status_args = R"({"port":8420})";

  Record holding;
  router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(holding));
  ASSERT_TRUE(backend.wait_for_requests("/list", 1));
  // The list it holds counts while its command runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (router.budget(CallKind::local).long_reply_bytes() < kList && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(router.budget(CallKind::local).long_reply_bytes(), kList);
  EXPECT_EQ(holding.answers, 0);

  // Another list does not fit beside it: that call fails with its
  // command's own text. Its request went out, so it is no refusal the page
  // may make again.
  Record refused;
  router.call(dispatcher, "get_daemon_status", status_args, std::make_unique<FakeAnswer>(refused));
  EXPECT_TRUE(loop.turn_until([&] { return refused.released.load(); }));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Fetch failed: no room for the reply among the replies in flight");

  // Once the first has answered, its list no longer counts.
  gate.open();
  EXPECT_TRUE(loop.turn_until([&] { return holding.released.load(); }));
  EXPECT_TRUE(holding.ok);
  EXPECT_TRUE(loop.turn_until([&] { return router.budget(CallKind::local).calls() == 0; }));
  EXPECT_EQ(router.budget(CallKind::local).long_reply_bytes(), 0U);

  // Alone, a list larger than the whole bound still comes.
  backend.reply("/list", {200, std::string(3 * kList, 'l')});
  Record alone;
  router.call(dispatcher, "get_daemon_status", status_args, std::make_unique<FakeAnswer>(alone));
  EXPECT_TRUE(loop.turn_until([&] { return alone.released.load(); }));
  EXPECT_TRUE(alone.ok) << alone.value;
  EXPECT_TRUE(loop.turn_until([&] { return router.budget(CallKind::local).calls() == 0; }));
  EXPECT_EQ(router.budget(CallKind::local).long_reply_bytes(), 0U);
  // Its reply was short, but what it read was large: that memory is given back.
  EXPECT_EQ(given_back, 1);
}

// A reply refused room after its request went out is no refusal of the
// call: the service has acted. A key rotation made again would send the
// key it just revoked, and the new one would be lost.
TEST(CallRouter, ACallWhoseReplyFindsNoRoomFailsWithItsOwnTextAndIsNotMadeAgain) {
  test::StandInBackend backend(test::StandInBackend::Certificate::none);
  backend.reply("/api/auth/rotate-key", {200, R"({"api_key":"new"})"});
  Loop loop;
  Dispatcher dispatcher;
  install_command_bodies(dispatcher);
  // A long reply parked for the page fills the service calls' bytes.
  const std::string long_text = "\"" + std::string(bounds::kLongReply, 'p') + "\"";
  dispatcher.set_body("fetch_points", [&](const Args&, const AppHandle&) -> CommandResult { return long_text; });
  CallRouter router(loop.post(), CallLimits{4, long_text.size()});
  const std::string args = R"({"apiUrl":")" + backend.url() + R"(","apiKey":"old"})";
  Record parked;
  parked.park = true;
  router.call(dispatcher, "fetch_points", args, std::make_unique<FakeAnswer>(parked));
  ASSERT_TRUE(loop.turn_until([&] { return parked.released.load(); }));
  ASSERT_TRUE(parked.parked);

  Record rotated;
  router.call(dispatcher, "rotate_api_key", args, std::make_unique<FakeAnswer>(rotated));
  ASSERT_TRUE(loop.turn_until([&] { return rotated.released.load(); }));
  EXPECT_FALSE(rotated.ok);
  EXPECT_NE(rotated.value, kTooManyCalls);
  EXPECT_EQ(rotated.value, "error decoding response body: no room for the reply among the replies in flight");
  EXPECT_EQ(backend.requests_to("/api/auth/rotate-key").size(), 1U);

  // Once the page has read the parked text, the next rotation comes whole.
  parked.parked.reset();
  Record again;
  router.call(dispatcher, "rotate_api_key", args, std::make_unique<FakeAnswer>(again));
  ASSERT_TRUE(loop.turn_until([&] { return again.released.load(); }));
  EXPECT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value, "\"new\"");
}

// One call alone may pass the bytes the calls share, but not a ceiling of
// its own, whatever it makes from its reply: a body, the values read from
// it, or the page's copy of a text whose characters it escapes (twelve
// bytes for U+1F600's four). While no other call held bytes, a call once
// held whatever it made. Past its ceiling, it says that its reply is too
// large for one call, which making it again cannot help.
TEST(CallRouter, ALoneCallHoldsNoMoreThanItsOwnCeiling) {
  test::StandInBackend backend(test::StandInBackend::Certificate::none);
  constexpr std::size_t kCeiling = std::size_t{4} << 20;
  Loop loop;
  CallRouter router(loop.post(), CallLimits{4, 1 << 20, kCeiling});
  Dispatcher dispatcher;
  install_command_bodies(dispatcher);
  std::string made;
  dispatcher.set_body("get_api_key", [&made](const Args&, const AppHandle&) -> CommandResult { return made; });
  const std::string list_url = backend.url() + "/list";
  dispatcher.set_body("get_daemon_status", [list_url](const Args&, const AppHandle&) -> CommandResult {
    auto list = http_client()->send("GET", list_url);
    if (!list) return list.error();
    if (list->body_unreadable) return Error("Fetch failed: " + list->body_error);
    return std::string("\"read\"");
  });
  const auto emoji_text = [](std::size_t count) {
    std::string text = "\"";
    for (std::size_t i = 0; i < count; ++i) text += "\xF0\x9F\x98\x80";
    return text + "\"";
  };
  // Half the ceiling of text, whose values take more than the rest.
  std::string points = R"({"balance":1,"history":[)";
  for (std::size_t i = 0; points.size() < kCeiling / 2; ++i) points += i > 0 ? R"(,{"delta":2,"reason":"r"})" : R"({"delta":2,"reason":"r"})";
  points += "]}";
  const std::string too_large = "the reply is too large for one call, and making it again cannot help";
  const struct {
    const char* what;
    const char* command;
    std::string made, body;
    bool ok;
    std::string value;
  } cases[] = {
      {"escapes within the ceiling", "get_api_key", emoji_text(kCeiling / 16), "", true, ""},
      {"escapes past it", "get_api_key", emoji_text(kCeiling / 8), "", false, too_large},
      {"a body within the ceiling", "get_daemon_status", "", std::string(kCeiling / 2, 'l'), true, "\"read\""},
      {"a body past it", "get_daemon_status", "", std::string(kCeiling + 1, 'l'), false, "Fetch failed: " + too_large},
      {"values past it", "fetch_points", "", points, false, "error decoding response body: " + too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    made = c.made;
    backend.reply("/list", {200, c.body});
    backend.reply("/api/points/mine", {200, c.body});
    const std::string command = c.command;
    const std::string args = command == "get_daemon_status" ? R"({"port":8420})"
                             : command == "fetch_points"    ? R"({"apiUrl":")" + backend.url() + R"(","apiKey":"k"})"
                                                            : "{}";
    Record r;
    router.call(dispatcher, c.command, args, std::make_unique<FakeAnswer>(r));
    ASSERT_TRUE(loop.turn_until([&] { return r.released.load(); }));
    EXPECT_EQ(r.ok, c.ok) << r.value.substr(0, 200);
    if (!c.value.empty()) {
      EXPECT_EQ(r.value.substr(0, 200), c.value);
    }
    EXPECT_TRUE(loop.turn_until([&] { return router.budget(CallKind::local).calls() == 0; }));
    EXPECT_EQ(router.budget(CallKind::local).long_reply_bytes(), 0U);
  }
}

// The ceiling leaves room for a long-lived account: a call alone reads
// its whole reward list and points history, 100,000 items each.
TEST(CallRouter, ALongLivedAccountsListsComeWholeToALoneCall) {
  test::StandInBackend backend(test::StandInBackend::Certificate::none);
  constexpr std::size_t kItems = 100'000;
  std::string rewards = R"({"total_earned":"1","rewards":[)";
  std::string points = R"({"balance":1,"history":[)";
  for (std::size_t i = 0; i < kItems; ++i) {
    rewards += (i > 0 ? ",{\"id\":\"rw-" : "{\"id\":\"rw-") + std::to_string(i) +
               R"(","node_id":"node-5e1f0a","epoch":)" + std::to_string(1'000'000 - i) +
               R"(,"amount":"0.25","reason":"observation","status":"paid","tx_hash":null,)"
               R"("created_at":"2026-12-14T09:00:00Z"})";
    points += (i > 0 ? "," : "") + std::string(R"({"delta":2,"reason":"observation upload bonus"})");
  }
  rewards += "]}";
  points += "]}";
  backend.reply("/api/rewards/mine", {200, rewards});
  backend.reply("/api/points/mine", {200, points});
  Loop loop;
  Dispatcher dispatcher;
  install_command_bodies(dispatcher);
  // Outlive the router, which may still hold an answer when a check fails.
  Record records[2];
  CallRouter router(loop.post());
  const std::string args = R"({"apiUrl":")" + backend.url() + R"(","apiKey":"k"})";
  const char* commands[] = {"fetch_rewards", "fetch_points"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(commands[i]);
    Record& r = records[i];
    r.park = true;
    router.call(dispatcher, commands[i], args, std::make_unique<FakeAnswer>(r));
    // Reading 100,000 items takes seconds in the sanitizer build.
    ASSERT_TRUE(loop.turn_until([&] { return r.released.load(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(r.ok) << r.value.substr(0, 200);
  }
}

// A record that finds no room for its values beside the others' replies
// says so: the reply may be sound, and the owner can tell it from one
// that is not the record. It once read as a bare "error decoding response
// body", as a broken reply does.
TEST(CallRouter, ARecordRefusedRoomForItsValuesSaysSo) {
  test::StandInBackend backend(test::StandInBackend::Certificate::none);
  constexpr std::size_t kBody = 200 << 10;
  std::string points = R"({"balance":1,"history":[)";
  std::string rewards = R"({"total_earned":"1","rewards":[)";
  std::string split = "[";
  for (std::size_t i = 0; points.size() < kBody; ++i) {
    points += (i > 0 ? "," : "") + std::string(R"({"delta":2,"reason":"observation upload bonus"})");
    rewards += (i > 0 ? "," : "") + std::string(R"({"id":"rw","node_id":"n","epoch":1,"amount":"1",)") +
               R"("reason":"observation","status":"paid","tx_hash":null,"created_at":"2026-12-14T09:00:00Z"})";
    split += i > 0 ? ",0" : "0";
  }
  points += "]}";
  rewards += "]}";
  split += "]";
  backend.reply("/api/points/mine", {200, points});
  backend.reply("/api/rewards/mine", {200, rewards});
  backend.reply("/api/nodes/n/split", {200, split});
  Loop loop;
  Dispatcher dispatcher;
  install_command_bodies(dispatcher);
  // A long reply parked for the page; beside it, room for a body but not
  // for the values read from it (asked a mebibyte at a time).
  const std::string long_text = "\"" + std::string(bounds::kLongReply, 'p') + "\"";
  dispatcher.set_body("fetch_observations", [&](const Args&, const AppHandle&) -> CommandResult { return long_text; });
  CallRouter router(loop.post(), CallLimits{16, long_text.size() + (640 << 10)});
  const std::string args = R"({"apiUrl":")" + backend.url() + R"(","apiKey":"k")";
  Record parked;
  parked.park = true;
  router.call(dispatcher, "fetch_observations", args + R"(,"limit":1,"offset":0})",
              std::make_unique<FakeAnswer>(parked));
  ASSERT_TRUE(loop.turn_until([&] { return parked.released.load(); }));
  ASSERT_TRUE(parked.parked);
  const struct {
    const char* command;
    std::string args;
  } cases[] = {
      {"fetch_points", args + "}"},
      {"fetch_rewards", args + "}"},
      {"fetch_node_split", args + R"(,"nodeId":"n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Record r;
    router.call(dispatcher, c.command, c.args, std::make_unique<FakeAnswer>(r));
    ASSERT_TRUE(loop.turn_until([&] { return r.released.load(); }));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "error decoding response body: no room for the values read among the replies in flight");
  }
  // Once the page has read the parked text, the same replies come whole.
  parked.parked.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Record r;
    r.park = true;
    router.call(dispatcher, c.command, c.args, std::make_unique<FakeAnswer>(r));
    ASSERT_TRUE(loop.turn_until([&] { return r.released.load(); }));
    EXPECT_TRUE(r.ok) << r.value.substr(0, 200);
  }
}

TEST(CallRouter, MemoryIsGivenBackOnceALargeReplyHasBeenLetGo) {
  Loop loop;
  std::atomic<int> given_back{0};
  CallRouter router(loop.post(), CallLimits{}, [&] { ++given_back; });
  Dispatcher dispatcher;
  std::string reply;
  dispatcher.set_body("get_api_key", [&reply](const Args&, const AppHandle&) -> CommandResult { return reply; });
  const std::string large = "\"" + std::string(bounds::kGiveBackAfter, 'a') + "\"";
  const struct {
    const char* what;
    std::string body, unless_tag;
    bool park;
    int given_back;
  } cases[] = {
      {"a large reply kept for the page, let go once read", large, "", true, 1},
      {"a large reply unchanged", large, reply_tag(large), true, 1},
      {"a long reply under the size", "\"" + std::string(bounds::kLongReply, 'a') + "\"", "", true, 0},
      {"a short reply", "\"short\"", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    given_back = 0;
    reply = c.body;
    Record r;
    r.park = c.park;
    router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(r), c.unless_tag);
    EXPECT_TRUE(loop.turn_until([&] { return r.released.load(); }));
    if (r.parked) {
      EXPECT_EQ(given_back, 0) << "while the page has not read it";
      r.parked.reset();
    }
    EXPECT_TRUE(loop.turn_until([&] { return router.budget(CallKind::local).calls() == 0; }));
    EXPECT_EQ(given_back, c.given_back);
  }
}

TEST(GiveBack, RequestsWithinTheWaitShareOneTrimOnAThreadOfItsOwn) {
  std::mutex mutex;
  std::condition_variable trimmed;
  int trims = 0;
  std::thread::id trimmed_on;
  auto give_back = give_back_later(std::chrono::milliseconds(200), [&] {
    std::lock_guard lock(mutex);
    ++trims;
    trimmed_on = std::this_thread::get_id();
    trimmed.notify_all();
  });
  auto trims_reach = [&](int n) {
    std::unique_lock lock(mutex);
    return trimmed.wait_for(lock, std::chrono::seconds(10), [&] { return trims >= n; });
  };
  for (int i = 0; i < 5; ++i) give_back();
  EXPECT_TRUE(trims_reach(1));
  EXPECT_NE(trimmed_on, std::this_thread::get_id());
  give_back();
  EXPECT_TRUE(trims_reach(2));
  // Five requests then one: two trims, however late the machine runs them.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::lock_guard lock(mutex);
  EXPECT_EQ(trims, 2);
}

TEST(GiveBack, AShareLetGoAfterItsRouterIsGoneReachesNothingOfIt) {
  // The shell's router hands its give-back to every share; a share may go
  // (on a command's thread, or with a parked text) after the shell has.
  // Its request then finds the give-back it was made with, which ends with
  // it (the sanitizer build reads any freed memory it would touch).
  auto trims = std::make_shared<std::atomic<int>>(0);
  std::optional<CallShare> late;
  {
    Loop loop;
    CallRouter router(loop.post(), CallLimits{}, give_back_later(std::chrono::milliseconds(1), [trims] { ++*trims; }));
    Dispatcher dispatcher;
    const std::string large = "\"" + std::string(bounds::kGiveBackAfter, 'a') + "\"";
    dispatcher.set_body("get_api_key", [&large](const Args&, const AppHandle&) -> CommandResult { return large; });
    Record r;
    r.park = true;
    router.call(dispatcher, "get_api_key", "{}", std::make_unique<FakeAnswer>(r));
    EXPECT_TRUE(loop.turn_until([&] { return r.released.load(); }));
    ASSERT_TRUE(r.parked);
    late = std::move(r.parked);
  }
  late.reset();
  EXPECT_EQ(trims.use_count(), 1) << "the give-back has ended with the last share";
}

TEST(GiveBack, ATrimStillWaitingWhenTheLastRequestFunctionGoesIsDropped) {
  auto trims = std::make_shared<std::atomic<int>>(0);
  {
    auto give_back = give_back_later(std::chrono::minutes(10), [trims] { ++*trims; });
    give_back();
  }  // returns at once, not after the wait
  EXPECT_EQ(*trims, 0);
}

TEST(ParkedReplies, AParkedTextLetsItsCallGoOnceReadOrDropped) {
  CallBudget budget(CallLimits{8, bounds::kCallBytesInFlight});
  auto share = [&] {
    std::optional<CallShare> s = budget.admit();
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(s->hold(bounds::kLongReply, true));
    return std::move(*s);
  };
  ParkedReplies parked(2);
  const std::string path = parked.park("\"a\"", share());
  EXPECT_TRUE(path.starts_with(kReplyPath));
  EXPECT_EQ(path.size(), kReplyPath.size() + 32);
  EXPECT_EQ(budget.calls(), 1U);
  // Read once: taken out, and in flight until the text is let go.
  std::unique_ptr<ParkedReplies::Text> text = parked.take(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "\"a\"");
  EXPECT_FALSE(parked.take(path));
  EXPECT_FALSE(parked.take(std::string(kReplyPath) + "0123"));
  EXPECT_EQ(budget.calls(), 1U);
  text.reset();
  EXPECT_EQ(budget.calls(), 0U);
  EXPECT_EQ(budget.long_reply_bytes(), 0U);

  // Dropped unread: past the most kept, and with the page.
  const std::string oldest = parked.park("1", share());
  parked.park("2", share());
  parked.park("3", share());
  EXPECT_FALSE(parked.take(oldest));
  EXPECT_EQ(budget.calls(), 2U);
  parked.clear();
  EXPECT_EQ(parked.size(), 0U);
  EXPECT_EQ(budget.calls(), 0U);
  EXPECT_EQ(budget.long_reply_bytes(), 0U);
}

// ---- update checks ---------------------------------------------------------------------

// A stand-in feed check: it waits until released or stopped, and counts
// how often it was asked and stopped.
struct HeldFeed {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> asked{0}, stopped{0};

  UpdateChecks::Check check() {
    return [this](std::stop_token stop) -> Result<std::optional<UpdateInfo>> {
      ++asked;
      std::stop_callback on_stop(stop, [this] {
        std::lock_guard l(mutex);
        changed.notify_all();
      });
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return released || stop.stop_requested(); });
      if (!released) {
        ++stopped;
        return Error("the transfer was stopped");
      }
      UpdateInfo info;
      info.version = "0.4.0";
      info.current_version = "0.3.3";
      return std::optional<UpdateInfo>(info);
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

struct CheckRig {
  Loop loop;
  CallRouter router{loop.post()};
  Workers workers{loop.post()};
  UpdateChecks checks{router, workers, loop.post()};
  HeldFeed feed;
  std::atomic<int> found{0};

  void call(Record& r, CallRouter::PageCall page_call = 0) {
    checks.call(std::make_unique<FakeAnswer>(r), page_call, feed.check(), [this](const auto&) { ++found; });
  }
  std::size_t service_calls() const { return router.budget(CallKind::service).calls(); }
};

TEST(UpdateChecks, ChecksMadeMeanwhileShareTheOneCheckAndItsPlace) {
  CheckRig rig;
  std::vector<Record> checks(bounds::kUpdateChecksWaiting + 4);
  for (auto& r : checks) rig.call(r);
  EXPECT_EQ(rig.service_calls(), 1U) << "the waiting checks take no place of their own";
  EXPECT_EQ(rig.checks.waiting(), bounds::kUpdateChecksWaiting);
  for (std::size_t i = bounds::kUpdateChecksWaiting; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].value, kTooManyCalls) << "the answers waiting are bounded";
  }
  // The page's other service calls are still taken.
  std::vector<CallShare> others;
  while (auto share = rig.router.admit()) others.push_back(std::move(*share));
  EXPECT_EQ(others.size(), bounds::kCallsInFlight - 1);
  others.clear();

  rig.feed.release();
  EXPECT_TRUE(rig.loop.turn_until([&] { return rig.checks.waiting() == 0 && rig.workers.threads() == 0; }));
  EXPECT_EQ(rig.feed.asked, 1);
  EXPECT_EQ(rig.found, 1);
  for (std::size_t i = 0; i < bounds::kUpdateChecksWaiting; ++i) {
    EXPECT_TRUE(checks[i].ok);
    EXPECT_EQ(checks[i].answers, 1);
    EXPECT_EQ(nlohmann::json::parse(checks[i].value)["version"], "0.4.0");
  }
  EXPECT_EQ(rig.service_calls(), 0U);
}

TEST(UpdateChecks, ANewPageOrCallersThatAllGaveUpStopTheCheck) {
  for (const bool new_page : {true, false}) {
    SCOPED_TRACE(new_page ? "a new page" : "every caller gave up");
    CheckRig rig;
    std::vector<Record> checks(3);
    for (std::size_t i = 0; i < checks.size(); ++i) rig.call(checks[i], i + 1);
    if (new_page) {
      rig.router.clear();
      rig.checks.clear();
    } else {
      rig.router.cancel(1);
      rig.checks.given_up();
      EXPECT_TRUE(rig.checks.running()) << "others still wait for it";
      rig.router.cancel(2);
      rig.router.cancel(3);
      rig.checks.given_up();
    }
    // Stopped at once, its place and its thread let go; nothing is answered
    // for the calls dropped, and the outcome is not taken.
    EXPECT_TRUE(rig.loop.turn_until([&] { return rig.service_calls() == 0 && rig.workers.threads() == 0; }));
    EXPECT_EQ(rig.feed.stopped, 1);
    EXPECT_EQ(rig.found, 0);
    for (auto& r : checks) EXPECT_EQ(r.answers, new_page ? 0 : 1);
    if (!new_page) {
      EXPECT_EQ(checks[0].value, kCallCancelled);
    }

    // The next page's check asks the feed again.
    Record next;
    rig.call(next);
    EXPECT_EQ(rig.service_calls(), 1U);
    rig.feed.release();
    EXPECT_TRUE(rig.loop.turn_until([&] { return next.answers == 1; }));
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(rig.feed.asked, 2);
  }
}

// The stacks of threads of `size` bytes the process has mapped: a thread
// that ended and was never joined keeps its stack, and no thread shows for
// it. (The process's virtual size is no measure of them: each thread may
// set up a malloc arena of 64 MiB.)
std::size_t thread_stacks(std::size_t size) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t count = 0;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    unsigned long offset = 0;
    char dev[16] = {};
    unsigned long inode = 1;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu", &start, &end, perms, &offset, dev, &inode) != 6) continue;
    if (inode == 0 && std::string_view(perms) == "rw-p" && end - start == size) ++count;
  }
  return count;
}

TEST(Workers, ChecksInARowLeaveNoMoreThreadStacksThanOne) {
  CheckRig rig;
  rig.feed.release();
  std::atomic<std::size_t> stack_size{0};
  auto one_check = [&] {
    Record r;
    rig.checks.call(
        std::make_unique<FakeAnswer>(r), 0,
        [&](std::stop_token stop) {
          pthread_attr_t attr;
          if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            std::size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            stack_size = size;
            pthread_attr_destroy(&attr);
          }
          return rig.feed.check()(stop);
        },
        [](const auto&) {});
    EXPECT_TRUE(rig.loop.turn_until([&] { return r.answers == 1; }));
    // One check at a time, its worker joined before the next starts: the C
    // library keeps a joined thread's stack for the next thread, so checks
    // that overlap would count the stacks of threads alive together.
    EXPECT_TRUE(rig.loop.turn_until([&] { return rig.workers.threads() == 0; }));
  };
  one_check();
  const std::size_t before = thread_stacks(stack_size);
  for (int i = 0; i < 200; ++i) one_check();
  EXPECT_EQ(rig.feed.asked, 201);
  EXPECT_TRUE(rig.loop.turn_until([&] { return rig.workers.threads() == 0; }));
  EXPECT_LE(thread_stacks(stack_size), before + 1) << "stacks of " << stack_size << " bytes";
}

}  // namespace
}  // namespace zilvane::node::shell
