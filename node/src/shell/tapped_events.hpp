// What the test build's hook keeps of the events handed to the page until a
// test reads them. A test reads them within moments; a window left running
// with nobody reading (a benchmark on the dashboard for hours, the daemon
// printing a line or so a second, or lines of tens of kilobytes) keeps only
// the newest, by count and by bytes, so that the hook does not make the
// window's own memory grow with the daemon's output.
//
// Single-threaded: the hook uses it from the main loop.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace zilvane::node::shell {

class TappedEvents {
 public:
  // One event, as the JSON text of its record.
  void add(std::string record_json);

  struct Taken {
    std::vector<std::string> records;  // oldest first
    std::size_t dropped = 0;           // older ones let go unread
  };
  // The events since the last take; the record starts empty again.
  Taken take();

  std::size_t size() const { return records_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::deque<std::string> records_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace zilvane::node::shell
