#include "tapped_events.hpp"

#include <iterator>
#include <utility>

#include "bounds.hpp"

namespace zilvane::node::shell {

void TappedEvents::add(std::string record_json) {
  if (records_.size() >= bounds::kTappedEventsKept) {
    records_.pop_front();
    ++dropped_;
  }
  records_.push_back(std::move(record_json));
}

TappedEvents::Taken TappedEvents::take() {
  Taken taken{{std::make_move_iterator(records_.begin()), std::make_move_iterator(records_.end())}, dropped_};
  // Swapped with an empty one: a cleared deque keeps a block of its storage.
  std::deque<std::string>().swap(records_);
  dropped_ = 0;
  return taken;
}

}  // namespace zilvane::node::shell
