// The daemon's one error type: a message with an optional chain of causes.
//
// `message()` is the outer message alone; `full()` appends ": " and each
// cause in turn ("Failed to write config: Permission denied").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zilvane {

// A backend reply outside 200..299.
struct HttpStatusError {
  std::uint16_t status = 0;
  std::string body;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error http(std::uint16_t status, std::string body);

  const std::string& message() const { return message_; }
  std::string full() const;

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const Error* cause() const { return cause_.get(); }

  // The HttpStatusError at the root of the chain, if any.
  const HttpStatusError* http_status() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<HttpStatusError> http_;
};

// The operating system's text for an errno value, as the programs show it:
// "No such file or directory (os error 2)".
std::string os_error_message(int err);

}  // namespace zilvane
