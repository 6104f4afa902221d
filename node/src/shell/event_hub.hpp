// Events from the shell to the page. The page learns of an event only once
// it listens, and a page that has just (re)loaded listens a moment after
// the shell may already have something to say: so events for a name are
// held until the page's first listen for that name, then handed over in
// order; after that they go out as they come. A new page load starts over.
//
// What is held is bounded by count and by bytes for each name (and each
// side program): past either bound the oldest go, so that what the page
// gets is the newest (a side program's last lines before it ended, and its
// end), and where a side program's events went the page is told how many,
// in their place. What is on its way to
// the page is bounded too: an event handed over counts until the page has
// taken it (the deliverer calls its Done), and while those hold
// bounds::kEventBytesToPage the rest wait in the same queues, to go out in
// later turns of the loop as the page takes the earlier ones.
//
// Single-threaded: the owner calls everything, Done included, from the
// main loop.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace zilvane::node::shell {

class EventHub {
 public:
  // Said once the page has taken an event, or it could not be handed over
  // (at once, or at a later turn of the loop; at most once). Harmless after
  // the hub is gone.
  using Done = std::function<void()>;
  using Deliver = std::function<void(const std::string& name, const std::string& payload_json, Done done)>;
  explicit EventHub(Deliver deliver);

  // A listener id for the page; the first listen of a name releases what
  // was held for it.
  std::uint32_t listen(const std::string& name);
  // False for an id the page does not hold.
  bool unlisten(const std::string& name, std::uint32_t id);

  void emit(const std::string& name, std::string payload_json);

  // The event that tells the page how many of a source's events were left
  // out where it stands.
  using LeftOut = std::function<std::string(std::size_t count)>;
  // Counts the page loads: the page an event of the page's own belongs to.
  std::uint64_t page() const { return page_; }
  // An event of something page `page` started (a side program, with its
  // id as `source`): it goes to that page only, and is dropped once another
  // has loaded. Each source's events are held apart from the others', and
  // where the oldest of them are let go, the page is handed left_out(count)
  // in their place, in order.
  void emit_from(std::uint64_t page, const std::string& name, const std::string& source, std::string payload_json,
                 LeftOut left_out);

  // A new document in the view: nothing listens any more, what was held
  // for the old page (and what its own sources said) is dropped, and what
  // is still on its way to it no longer counts against the new one.
  void page_loaded();

  std::size_t held(const std::string& name, const std::string& source = {}) const;
  std::size_t held_bytes(const std::string& name, const std::string& source = {}) const;
  // Events let go unread for the name (and source), the oldest first, since
  // it was last held empty.
  std::size_t dropped(const std::string& name, const std::string& source = {}) const;
  // Bytes of events handed to the page and not yet taken.
  std::size_t bytes_to_page() const { return flow_->bytes; }

 private:
  // A name, and within it the source that said the events ("" for the
  // application's own).
  using Key = std::pair<std::string, std::string>;
  struct Queue {
    std::deque<std::string> events;
    std::size_t bytes = 0;
    std::size_t dropped = 0;
    // Let go before the first held one and not yet said; said only where
    // the source tells how.
    std::size_t left_out = 0;
    LeftOut say_left_out;
    // Held for the page loaded last only: its own sources' events.
    bool of_page = false;
  };
  struct Flow {
    std::size_t bytes = 0;
  };
  bool room_for(std::size_t bytes) const;
  void send(const std::string& name, std::string payload);
  void hold(Key key, std::string payload, LeftOut left_out, bool of_page);
  // Hands over what the page listens to and has room for.
  void pump();
  const Queue* find(const std::string& name, const std::string& source) const;

  Deliver deliver_;
  std::uint32_t next_id_ = 1;
  std::set<std::string, std::less<>> opened_;  // names listened to since the load
  std::map<std::uint32_t, std::string> listeners_;
  std::map<Key, Queue> held_;
  // Shared with the Done of each event on its way, which may come after the
  // hub is gone; a new page gets a flow of its own.
  std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
  bool pumping_ = false;
  std::uint64_t page_ = 1;
};

}  // namespace zilvane::node::shell
