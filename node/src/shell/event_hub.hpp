// Events from the shell to the page. The page learns of an event only once
// it listens, and a page that has just (re)loaded listens a moment after
// the shell may already have something to say: so events for a name are
// held until the page's first listen for that name, then handed over in
// order; after that they go out as they come. A new page load starts over.
//
// What is held is bounded by count and by bytes for each name: past either
// bound the oldest go, so that what the page gets is the newest (a side
// program's last lines before it ended, and its end). What is on its way to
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

  // A new document in the view: nothing listens any more.
  void page_loaded();

  std::size_t held(const std::string& name) const;
  std::size_t held_bytes(const std::string& name) const;
  // Events let go unread for the name, the oldest first, since it was last
  // held empty.
  std::size_t dropped(const std::string& name) const;
  // Bytes of events handed to the page and not yet taken.
  std::size_t bytes_to_page() const { return flow_->bytes; }

 private:
  struct Queue {
    std::deque<std::string> events;
    std::size_t bytes = 0;
    std::size_t dropped = 0;
  };
  struct Flow {
    std::size_t bytes = 0;
  };
  bool room_for(std::size_t bytes) const;
  void send(const std::string& name, std::string payload);
  // Hands over what the page listens to and has room for.
  void pump();

  Deliver deliver_;
  std::uint32_t next_id_ = 1;
  std::set<std::string, std::less<>> opened_;  // names listened to since the load
  std::map<std::uint32_t, std::string> listeners_;
  std::map<std::string, Queue, std::less<>> held_;
  // Shared with the Done of each event on its way, which may come after the hub is gone.
  std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
  bool pumping_ = false;
};

}  // namespace zilvane::node::shell
