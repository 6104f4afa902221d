#include "event_hub.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "bounds.hpp"

namespace zilvane::node::shell {
namespace {

// What a held event takes: its text's room and the string itself.
std::size_t weight(const std::string& payload) { return payload.capacity() + sizeof(std::string); }

}  // namespace

EventHub::EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

std::uint32_t EventHub::listen(const std::string& name) {
  const std::uint32_t id = next_id_++;
  listeners_.emplace(id, name);
  if (opened_.insert(name).second) pump();
  return id;
}

bool EventHub::unlisten(const std::string& name, std::uint32_t id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second != name) return false;
  listeners_.erase(it);
  return true;
}

bool EventHub::room_for(std::size_t bytes) const {
  // One event alone always goes, however long: nothing else waits on it.
  return flow_->bytes == 0 || flow_->bytes + bytes <= bounds::kEventBytesToPage;
}

void EventHub::send(const std::string& name, std::string payload) {
  const std::size_t bytes = payload.size();
  flow_->bytes += bytes;
  std::weak_ptr<Flow> flow = flow_;
  deliver_(name, payload, [this, flow, bytes] {
    const std::shared_ptr<Flow> f = flow.lock();
    if (!f) return;
    f->bytes -= bytes;
    // Said within the hand-over itself, the pump that is running goes on.
    if (!pumping_) pump();
  });
}

void EventHub::pump() {
  if (pumping_) return;
  pumping_ = true;
  for (auto it = held_.begin(); it != held_.end();) {
    Queue& q = it->second;
    const std::string& name = it->first.first;
    if (opened_.contains(name)) {
      while (true) {
        if (q.left_out > 0) {
          // Where the page would have read them, it reads how many there were.
          std::string said = q.say_left_out(q.left_out);
          if (!room_for(said.size())) break;
          q.left_out = 0;
          send(name, std::move(said));
          continue;
        }
        if (q.events.empty() || !room_for(q.events.front().size())) break;
        std::string payload = std::move(q.events.front());
        q.bytes -= weight(payload);
        q.events.pop_front();
        send(name, std::move(payload));
      }
    }
    it = q.events.empty() && q.left_out == 0 ? held_.erase(it) : std::next(it);
  }
  pumping_ = false;
}

void EventHub::emit(const std::string& name, std::string payload_json) {
  hold({name, {}}, std::move(payload_json), nullptr, false);
}

void EventHub::emit_from(std::uint64_t page, const std::string& name, const std::string& source,
                         std::string payload_json, LeftOut left_out) {
  // A page that has gone hears nothing more, and the one now loaded did not start it.
  if (page != page_) return;
  hold({name, source}, std::move(payload_json), std::move(left_out), true);
}

void EventHub::hold(Key key, std::string payload, LeftOut left_out, bool of_page) {
  auto it = held_.find(key);
  // After what waits before it, in order.
  if (opened_.contains(key.first) && it == held_.end() && room_for(payload.size())) {
    return send(key.first, std::move(payload));
  }
  if (it == held_.end()) {
    it = held_.emplace(std::move(key), Queue{}).first;
    it->second.say_left_out = std::move(left_out);
    it->second.of_page = of_page;
  }
  Queue& q = it->second;
  q.bytes += weight(payload);
  q.events.push_back(std::move(payload));
  // The newest stays, however long: the oldest make room.
  while (q.events.size() > 1 &&
         (q.events.size() > bounds::kEventsHeldPerName || q.bytes > bounds::kEventBytesHeldPerName)) {
    q.bytes -= weight(q.events.front());
    q.events.pop_front();
    ++q.dropped;
    if (q.say_left_out) ++q.left_out;
  }
}

void EventHub::page_loaded() {
  ++page_;
  // What waited for the old page's listeners, and what its own sources
  // said, was the old page's; what no page has listened to yet waits for
  // the first that does.
  std::erase_if(held_, [this](const auto& entry) {
    return entry.second.of_page || opened_.contains(entry.first.first);
  });
  opened_.clear();
  listeners_.clear();
  // The engine may never finish the old page's calls: what they hold is
  // not the new page's to wait for, and their ends, when they come, find
  // nothing.
  flow_ = std::make_shared<Flow>();
}

const EventHub::Queue* EventHub::find(const std::string& name, const std::string& source) const {
  auto it = held_.find(Key{name, source});
  return it == held_.end() ? nullptr : &it->second;
}

std::size_t EventHub::held(const std::string& name, const std::string& source) const {
  const Queue* q = find(name, source);
  return q == nullptr ? 0 : q->events.size();
}

std::size_t EventHub::held_bytes(const std::string& name, const std::string& source) const {
  const Queue* q = find(name, source);
  return q == nullptr ? 0 : q->bytes;
}

std::size_t EventHub::dropped(const std::string& name, const std::string& source) const {
  const Queue* q = find(name, source);
  return q == nullptr ? 0 : q->dropped;
}

}  // namespace zilvane::node::shell
