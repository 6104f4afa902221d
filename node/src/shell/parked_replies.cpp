/*
 * Holds texts in a map by path and the same paths in a queue by age; every change updates both, so
 * the queue's front names the oldest text still held.
 */
#include "parked_replies.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

namespace zilvane::node::shell {

std::string ParkedReplies::park(std::string text, CallShare share) {
  // Named by 128 random bits, so no address can be guessed ahead.
  static std::random_device random;
  char name[33];
  // Each round's closing NUL is overwritten by the next: 4 * 8 digits + 1 = 33.
  for (int i = 0; i < 4; ++i) std::snprintf(name + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
  std::string path = std::string(kReplyPath) + name;
  texts_[path] = std::make_unique<Text>(Text{std::move(text), std::move(share)});
  order_.push_back(path);
  while (order_.size() > most_) {
    texts_.erase(order_.front());
    order_.pop_front();
  }
  return path;
}

std::unique_ptr<ParkedReplies::Text> ParkedReplies::take(std::string_view path) {
  auto it = texts_.find(path);
  if (it == texts_.end()) return nullptr;
  std::unique_ptr<Text> text = std::move(it->second);
  texts_.erase(it);
  // Left queued, a taken path would still count towards most_ and push waiting texts out early.
  order_.erase(std::find(order_.begin(), order_.end(), path));
  return text;
}

void ParkedReplies::clear() {
  texts_.clear();
  order_.clear();
}

}  // namespace zilvane::node::shell
