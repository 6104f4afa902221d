// Long reply texts waiting for the page to read them from its own origin
// (BRIDGE.md: `{textAt: address}`), each under an address of 128 random
// bits, read once.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "call_router.hpp"

namespace zilvane::node::shell {

// The path under which the page's origin serves parked texts.
constexpr std::string_view kReplyPath = "/.reply/";

class ParkedReplies {
 public:
  // A parked text, with the share of the call it answers: the call is in
  // flight until the text has been read to its end or dropped.
  struct Text {
    std::string text;
    CallShare share;
  };

  // At most `most` texts wait at a time; parking one more drops the
  // oldest. Each holds a call in flight of one kind or the other, so the
  // calls' own limits keep them that few and none is dropped unread.
  explicit ParkedReplies(std::size_t most = bounds::kParkedReplies) : most_(most) {}

  // Keeps `text` for one read; returns its path (kReplyPath and 32 hex digits).
  std::string park(std::string text, CallShare share);
  // The text parked under `path`, no longer kept; nothing for any other path.
  std::unique_ptr<Text> take(std::string_view path);
  // Drops them all (a new page).
  void clear();
  std::size_t size() const { return texts_.size(); }

 private:
  std::size_t most_;
  std::map<std::string, std::unique_ptr<Text>, std::less<>> texts_;
  std::deque<std::string> order_;
};

}  // namespace zilvane::node::shell
