#include "event_hub.hpp"

#include "bounds.hpp"

namespace zilvane::node::shell {

std::uint32_t EventHub::listen(const std::string& name) {
  const std::uint32_t id = next_id_++;
  listeners_.emplace(id, name);
  if (opened_.insert(name).second) {
    auto it = held_.find(name);
    if (it != held_.end()) {
      std::deque<std::string> queue = std::move(it->second);
      held_.erase(it);
      for (const auto& payload : queue) deliver_(name, payload);
    }
  }
  return id;
}

bool EventHub::unlisten(const std::string& name, std::uint32_t id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second != name) return false;
  listeners_.erase(it);
  return true;
}

void EventHub::emit(const std::string& name, std::string payload_json) {
  if (opened_.contains(name)) {
    deliver_(name, payload_json);
    return;
  }
  auto& queue = held_[name];
  if (queue.size() >= bounds::kEventsHeldPerName) queue.pop_front();
  queue.push_back(std::move(payload_json));
}

void EventHub::page_loaded() {
  opened_.clear();
  listeners_.clear();
}

std::size_t EventHub::held(const std::string& name) const {
  auto it = held_.find(name);
  return it == held_.end() ? 0 : it->second.size();
}

}  // namespace zilvane::node::shell
