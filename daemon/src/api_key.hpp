// The current API key, shared by the backend client (which reads it before
// every request) and the local interface's configuration write (which
// replaces it). The lock is held only to copy or assign the text.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace zilvane {

class ApiKeyCell {
 public:
  ApiKeyCell() = default;
  explicit ApiKeyCell(std::string key) : key_(std::move(key)) {}

  std::string get() const {
    std::shared_lock l(m_);
    return key_;
  }
  void set(std::string key) {
    std::unique_lock l(m_);
    key_ = std::move(key);
  }

 private:
  mutable std::shared_mutex m_;
  std::string key_;
};

using SharedApiKey = std::shared_ptr<ApiKeyCell>;

}  // namespace zilvane
