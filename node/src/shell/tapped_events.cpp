#include "tapped_events.hpp"

#include <iterator>
#include <utility>

#include "bounds.hpp"

namespace zilvane::node::shell {

void TappedEvents::add(std::string record_json) {
  bytes_ += record_json.capacity();
  records_.push_back(std::move(record_json));
  // The newest stays, however long.
  while (records_.size() > 1 &&
         (records_.size() > bounds::kTappedEventsKept || bytes_ > bounds::kTappedEventBytesKept)) {
    bytes_ -= records_.front().capacity();
    records_.pop_front();
    ++dropped_;
  }
}

TappedEvents::Taken TappedEvents::take() {
  Taken taken{{std::make_move_iterator(records_.begin()), std::make_move_iterator(records_.end())}, dropped_};
  // Swapped with an empty one: a cleared deque keeps a block of its storage.
  std::deque<std::string>().swap(records_);
  bytes_ = 0;
  dropped_ = 0;
  return taken;
}

}  // namespace zilvane::node::shell
