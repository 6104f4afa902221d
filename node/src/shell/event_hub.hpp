// Events from the shell to the page. The page learns of an event only once
// it listens, and a page that has just (re)loaded listens a moment after
// the shell may already have something to say: so events for a name are
// held until the page's first listen for that name, then handed over in
// order; after that they go out at once. A new page load starts over.
//
// Single-threaded: the owner calls everything from the main loop.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace zilvane::node::shell {

class EventHub {
 public:
  using Deliver = std::function<void(const std::string& name, const std::string& payload_json)>;
  explicit EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

  // A listener id for the page; the first listen of a name releases what
  // was held for it.
  std::uint32_t listen(const std::string& name);
  // False for an id the page does not hold.
  bool unlisten(const std::string& name, std::uint32_t id);

  void emit(const std::string& name, std::string payload_json);

  // A new document in the view: nothing listens any more.
  void page_loaded();

  std::size_t held(const std::string& name) const;

 private:
  Deliver deliver_;
  std::uint32_t next_id_ = 1;
  std::set<std::string, std::less<>> opened_;  // names listened to since the load
  std::map<std::uint32_t, std::string> listeners_;
  std::map<std::string, std::deque<std::string>, std::less<>> held_;
};

}  // namespace zilvane::node::shell
