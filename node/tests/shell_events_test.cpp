// Events to the page wait for its first listen of their name.
#include <gtest/gtest.h>

#include "bounds.hpp"
#include "event_hub.hpp"
#include "tapped_events.hpp"

namespace zilvane::node::shell {
namespace {

struct Recorder {
  std::vector<std::string> seen;
  EventHub hub{[this](const std::string& n, const std::string& p) { seen.push_back(n + " " + p); }};
};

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
}

}  // namespace
}  // namespace zilvane::node::shell
