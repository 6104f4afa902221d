#include "error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace zilvane {

Error Error::http(std::uint16_t status, std::string body) {
  Error e(fmt::format("HTTP {}: {}", status, body));
  e.http_ = HttpStatusError{status, std::move(body)};
  return e;
}

std::string Error::full() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

Error Error::context(std::string outer) const& {
  Error e(std::move(outer));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::context(std::string outer) && {
  Error e(std::move(outer));
  e.cause_ = std::make_shared<const Error>(std::move(*this));
  return e;
}

const HttpStatusError* Error::http_status() const {
  for (const Error* c = this; c != nullptr; c = c->cause_.get()) {
    if (c->http_) return &*c->http_;
  }
  return nullptr;
}

std::string os_error_message(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace zilvane
