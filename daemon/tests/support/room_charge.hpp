// A charge for tests that grants up to a set number of bytes, and keeps
// what it has granted, and the most it held at once, for the test to read.
#pragma once

#include <algorithm>
#include <cstddef>

#include "http_transfer.hpp"

namespace zilvane::test {

struct Room : http::MemoryCharge {
  explicit Room(std::size_t room) : room(room) {}
  bool take(std::size_t bytes) override {
    if (bytes > room - taken) return false;
    taken += bytes;
    most = std::max(most, taken);
    return true;
  }
  void give_back(std::size_t bytes) override { taken -= std::min(bytes, taken); }
  std::size_t room;
  std::size_t taken = 0;
  std::size_t most = 0;
};

}  // namespace zilvane::test
