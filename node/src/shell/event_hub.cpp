#include "event_hub.hpp"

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
    if (opened_.contains(it->first)) {
      while (!q.events.empty() && room_for(q.events.front().size())) {
        std::string payload = std::move(q.events.front());
        q.bytes -= weight(payload);
        q.events.pop_front();
        send(it->first, std::move(payload));
      }
    }
    it = q.events.empty() ? held_.erase(it) : std::next(it);
  }
  pumping_ = false;
}

void EventHub::emit(const std::string& name, std::string payload_json) {
  auto it = held_.find(name);
  // After what waits before it, in order.
  if (opened_.contains(name) && it == held_.end() && room_for(payload_json.size())) {
    return send(name, std::move(payload_json));
  }
  Queue& q = it != held_.end() ? it->second : held_[name];
  q.bytes += weight(payload_json);
  q.events.push_back(std::move(payload_json));
  // The newest stays, however long: the oldest make room.
  while (q.events.size() > 1 &&
         (q.events.size() > bounds::kEventsHeldPerName || q.bytes > bounds::kEventBytesHeldPerName)) {
    q.bytes -= weight(q.events.front());
    q.events.pop_front();
    ++q.dropped;
  }
}

void EventHub::page_loaded() {
  opened_.clear();
  listeners_.clear();
}

std::size_t EventHub::held(const std::string& name) const {
  auto it = held_.find(name);
  return it == held_.end() ? 0 : it->second.events.size();
}

std::size_t EventHub::held_bytes(const std::string& name) const {
  auto it = held_.find(name);
  return it == held_.end() ? 0 : it->second.bytes;
}

std::size_t EventHub::dropped(const std::string& name) const {
  auto it = held_.find(name);
  return it == held_.end() ? 0 : it->second.dropped;
}

}  // namespace zilvane::node::shell
