// Events to the page wait for its first listen of their name.
#include <gtest/gtest.h>

#include "bounds.hpp"
#include "event_hub.hpp"
#include "tapped_events.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zilvane::node::shell {
namespace {

// A page that takes each event at once.
struct Recorder {
  std::vector<std::string> seen;
  EventHub hub{[this](const std::string& n, const std::string& p, EventHub::Done done) {
    seen.push_back(n + " " + p);
    done();
  }};
};

// A page that takes the events handed to it only when told to.
struct SlowPage {
  std::vector<std::string> seen;  // name and the payload's first characters
  std::deque<EventHub::Done> untaken;
  EventHub hub{[this](const std::string& n, const std::string& p, EventHub::Done done) {
    seen.push_back(n + " " + p.substr(0, p.find(' ')));
    untaken.push_back(std::move(done));
  }};
  // The page takes what was handed to it so far; the hub may hand more meanwhile.
  void take() {
    std::deque<EventHub::Done> now = std::move(untaken);
    untaken.clear();
    for (auto& done : now) done();
  }
};

// A side program's longest line as an event (64 KiB of 0x01, escaped):
// "<n> " and then filler.
std::string long_line(std::size_t n) { return std::to_string(n) + " " + std::string(390 * 1000, 'u'); }

TEST(EventHub, HeldUntilTheFirstListenThenImmediate) {
  Recorder r;
  r.hub.emit("single-instance-url", R"(["zilvane://a"])");
  r.hub.emit("single-instance-url", R"(["zilvane://b"])");
  r.hub.emit("other", "1");
  EXPECT_TRUE(r.seen.empty());

  const auto id = r.hub.listen("single-instance-url");
  EXPECT_EQ(r.seen, (std::vector<std::string>{R"(single-instance-url ["zilvane://a"])",
                                              R"(single-instance-url ["zilvane://b"])"}));
  EXPECT_EQ(r.hub.held("other"), 1u);

  r.hub.emit("single-instance-url", R"(["zilvane://c"])");
  EXPECT_EQ(r.seen.back(), R"(single-instance-url ["zilvane://c"])");
  // A second listener of the same name releases nothing twice.
  const auto id2 = r.hub.listen("single-instance-url");
  EXPECT_NE(id, id2);
  EXPECT_EQ(r.seen.size(), 3u);

  EXPECT_TRUE(r.hub.unlisten("single-instance-url", id));
  EXPECT_FALSE(r.hub.unlisten("single-instance-url", id));
  EXPECT_FALSE(r.hub.unlisten("other", id2));
}

TEST(EventHub, AReloadHoldsAgainUntilTheNewPageListens) {
  Recorder r;
  r.hub.listen("plugin:shell|child");
  r.hub.emit("plugin:shell|child", "1");
  r.hub.page_loaded();
  r.hub.emit("plugin:shell|child", "2");
  EXPECT_EQ(r.seen, std::vector<std::string>{"plugin:shell|child 1"});
  r.hub.listen("plugin:shell|child");
  EXPECT_EQ(r.seen.back(), "plugin:shell|child 2");
}

TEST(EventHub, HeldEventsAreBounded) {
  Recorder r;
  for (std::size_t i = 0; i < bounds::kEventsHeldPerName + 5; ++i) r.hub.emit("e", std::to_string(i));
  EXPECT_EQ(r.hub.held("e"), bounds::kEventsHeldPerName);
  r.hub.listen("e");
  ASSERT_EQ(r.seen.size(), bounds::kEventsHeldPerName);
  EXPECT_EQ(r.seen.front(), "e 5");  // the oldest went first
}

// Long lines of a side program for a page that does not listen: the newest
// are held, within the bytes of a name, and others' events stay.
TEST(EventHub, HeldEventsAreBoundedByBytesKeepingTheNewest) {
  Recorder r;
  r.hub.emit("single-instance-url", R"(["zilvane://a"])");
  const std::size_t lines = 1000;
  for (std::size_t i = 0; i < lines; ++i) r.hub.emit("plugin:shell|child", long_line(i));
  r.hub.emit("plugin:shell|child", "{terminated}");
  EXPECT_LE(r.hub.held_bytes("plugin:shell|child"), bounds::kEventBytesHeldPerName);
  const std::size_t kept = r.hub.held("plugin:shell|child");
  EXPECT_GE(kept, 2u);
  EXPECT_EQ(r.hub.dropped("plugin:shell|child"), lines + 1 - kept);
  EXPECT_EQ(r.hub.held("single-instance-url"), 1u);

  r.hub.listen("plugin:shell|child");
  ASSERT_EQ(r.seen.size(), kept);
  EXPECT_EQ(r.seen.back(), "plugin:shell|child {terminated}");
  EXPECT_TRUE(r.seen.front().starts_with("plugin:shell|child " + std::to_string(lines + 1 - kept) + " "));
  // One event longer than the bound alone is still held, as the newest.
  Recorder one;
  one.hub.emit("e", std::string(bounds::kEventBytesHeldPerName + 1, 'x'));
  EXPECT_EQ(one.hub.held("e"), 1u);
}

// What was held goes to the page as it takes it, a slice at a time, in
// order, and so do events that come meanwhile; an event alone longer than
// the slice still goes.
TEST(EventHub, ThePageIsHandedNoMoreThanItHasTaken) {
  SlowPage page;
  for (std::size_t i = 0; i < 5; ++i) page.hub.emit("plugin:shell|child", long_line(i));
  const std::size_t held = page.hub.held("plugin:shell|child");
  ASSERT_EQ(held, 5u);
  page.hub.listen("plugin:shell|child");
  EXPECT_LE(page.hub.bytes_to_page(), bounds::kEventBytesToPage);
  EXPECT_LT(page.seen.size(), held);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 5; ++i) expected.push_back("plugin:shell|child " + std::to_string(i));
  for (int turn = 0; turn < 10 && page.seen.size() < 5; ++turn) {
    EXPECT_LE(page.hub.bytes_to_page(), bounds::kEventBytesToPage);
    EXPECT_FALSE(page.untaken.empty());
    page.take();
  }
  EXPECT_EQ(page.seen, expected);
  // A new one goes after those the page has not taken yet.
  page.hub.emit("plugin:shell|child", "5 now");
  page.hub.emit("plugin:shell|child", long_line(6));
  while (!page.untaken.empty()) page.take();
  expected.push_back("plugin:shell|child 5");
  expected.push_back("plugin:shell|child 6");
  EXPECT_EQ(page.seen, expected);
  EXPECT_EQ(page.hub.bytes_to_page(), 0u);

  SlowPage huge;
  huge.hub.listen("e");
  huge.hub.emit("e", std::string(bounds::kEventBytesToPage + 1, 'x'));
  huge.hub.emit("e", "second");
  EXPECT_EQ(huge.seen.size(), 1u);
  huge.take();
  EXPECT_EQ(huge.seen.back(), "e second");
}

constexpr const char* kChild = "plugin:shell|child";

// What a side program's events say where some were left out.
std::string left_out(const std::string& source, std::size_t n) {
  return "left-" + source + ":" + std::to_string(n);
}
void emit_line(EventHub& hub, const std::string& source, std::string payload, std::uint64_t page = 0) {
  hub.emit_from(page != 0 ? page : hub.page(), kChild, source, std::move(payload),
                [source](std::size_t n) { return left_out(source, n); });
}

// Events left out are said, once per gap, where they were left out and in
// order with the others; each source's gaps are its own.
TEST(EventHub, EventsLeftOutAreSaidWhereTheyWereLeftOut) {
  struct Case {
    const char* what;
    bool listening;            // the page listens before the lines come
    std::size_t lines;         // of source "7", each long_line(i) when long
    bool long_lines;
  };
  for (const Case c : {Case{"late listener, short lines", false, bounds::kEventsHeldPerName + 5, false},
                       Case{"late listener, long lines", false, 40, true},
                       Case{"slow page, long lines", true, 60, true},
                       Case{"slow page, short lines", true, 150'000, false}}) {
    SCOPED_TRACE(c.what);
    SlowPage page;
    if (c.listening) page.hub.listen(kChild);
    emit_line(page.hub, "9", "9-first");
    for (std::size_t i = 0; i < c.lines; ++i) {
      emit_line(page.hub, "7", c.long_lines ? long_line(i) : std::to_string(i) + " a short line of text\n");
    }
    emit_line(page.hub, "9", "9-last");
    if (!c.listening) page.hub.listen(kChild);
    while (!page.untaken.empty()) page.take();

    // Every line of "7" is either seen or counted where it went missing,
    // and the others' events come whole.
    std::size_t next = 0, said = 0, gaps = 0;
    std::vector<std::string> others;
    for (const std::string& e : page.seen) {
      const std::string payload = e.substr(std::string(kChild).size() + 1);
      if (payload.starts_with("left-7:")) {
        const std::size_t n = std::stoul(payload.substr(7));
        EXPECT_GT(n, 0u);
        next += n;
        said += n;
        ++gaps;
      } else if (payload.starts_with("9-")) {
        others.push_back(payload);
      } else {
        if (payload.substr(0, payload.find(' ')) != std::to_string(next)) {
          ADD_FAILURE() << "line " << payload.substr(0, payload.find(' ')) << " where line " << next
                        << " was to come";
          break;
        }
        ++next;
      }
    }
    EXPECT_EQ(next, c.lines);
    EXPECT_GT(said, 0u);
    EXPECT_EQ(others, (std::vector<std::string>{"9-first", "9-last"}));
    if (!c.listening) {
      EXPECT_EQ(gaps, 1u);
    }
  }
}

// A page load starts afresh: what was held for the old page, and what the
// old page's side programs say after it, never reach the new one, and what
// the engine has not yet taken of the old page's does not count against
// the new one.
TEST(EventHub, ANewPageGetsNothingOfTheOldOnes) {
  SlowPage page;
  page.hub.listen(kChild);
  const std::uint64_t old_page = page.hub.page();
  for (std::size_t i = 0; i < 6; ++i) emit_line(page.hub, "7", long_line(i));
  ASSERT_GT(page.hub.held(kChild, "7"), 0u);
  ASSERT_GT(page.hub.bytes_to_page(), 0u);
  // Not listened to by the old page: held for whichever page listens first.
  page.hub.emit("single-instance-url", R"(["zilvane://a"])");
  std::deque<EventHub::Done> old_untaken = std::move(page.untaken);
  page.untaken.clear();
  page.seen.clear();

  page.hub.page_loaded();
  EXPECT_NE(page.hub.page(), old_page);
  EXPECT_EQ(page.hub.held(kChild, "7"), 0u);
  EXPECT_EQ(page.hub.bytes_to_page(), 0u);
  // The old child goes on printing, and ends; a new child has the same channel.
  emit_line(page.hub, "7", "old-line", old_page);
  emit_line(page.hub, "7", "old-terminated", old_page);
  emit_line(page.hub, "8", "new-line");
  page.hub.listen(kChild);
  page.hub.listen("single-instance-url");
  for (std::size_t i = 0; i < 3; ++i) emit_line(page.hub, "8", long_line(i));
  // The engine never took the old page's calls, and the new page still
  // gets what it has room for.
  while (!page.untaken.empty()) page.take();
  EXPECT_EQ(page.seen, (std::vector<std::string>{"plugin:shell|child new-line",
                                                 R"(single-instance-url ["zilvane://a"])", "plugin:shell|child 0",
                                                 "plugin:shell|child 1", "plugin:shell|child 2"}));
  // The old page's calls end late: nothing of the new flow moves.
  for (auto& done : old_untaken) done();
  EXPECT_EQ(page.hub.bytes_to_page(), 0u);
}

// The test hook's record of what went to the page: a window whose daemon
// prints for hours while nobody reads keeps only the newest events.
TEST(TappedEvents, UnreadEventsAreBoundedAndTakenOnce) {
  TappedEvents tapped;
  tapped.add("a");
  tapped.add("b");
  auto taken = tapped.take();
  EXPECT_EQ(taken.records, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(taken.dropped, 0u);
  EXPECT_TRUE(tapped.take().records.empty());

  const std::size_t added = 3 * bounds::kTappedEventsKept + 7;
  for (std::size_t i = 0; i < added; ++i) tapped.add(std::to_string(i));
  EXPECT_EQ(tapped.size(), bounds::kTappedEventsKept);
  taken = tapped.take();
  ASSERT_EQ(taken.records.size(), bounds::kTappedEventsKept);
  EXPECT_EQ(taken.records.front(), std::to_string(added - bounds::kTappedEventsKept));  // the oldest went first
  EXPECT_EQ(taken.records.back(), std::to_string(added - 1));
  EXPECT_EQ(taken.dropped, added - bounds::kTappedEventsKept);
  EXPECT_EQ(tapped.size(), 0u);
  EXPECT_EQ(tapped.take().dropped, 0u);

  // Long records are bounded by their bytes too.
  for (std::size_t i = 0; i < 1000; ++i) tapped.add(long_line(i));
  EXPECT_LE(tapped.bytes(), bounds::kTappedEventBytesKept);
  taken = tapped.take();
  ASSERT_FALSE(taken.records.empty());
  EXPECT_TRUE(taken.records.back().starts_with("999 "));
  EXPECT_EQ(taken.dropped + taken.records.size(), 1000u);
}

}  // namespace
}  // namespace zilvane::node::shell
