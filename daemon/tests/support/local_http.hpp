// A small HTTP client for tests (libcurl), and a free loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zilvane::test {

struct HttpReply {
  long status = 0;  // 0 when the request failed
  std::string error;
  std::string body;
  // Header names lower-cased; the last value of a repeated header wins.
  std::map<std::string, std::string> headers;
  bool has(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpCall {
  HttpCall() = default;
  HttpCall(std::string m, std::string u, std::vector<std::string> h = {}, std::optional<std::string> b = {})
      : method(std::move(m)), url(std::move(u)), headers(std::move(h)), body(std::move(b)) {}

  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent with Content-Length when set
  std::chrono::milliseconds timeout{30000};
};

HttpReply local_http(const HttpCall& call);
inline HttpReply http_get(const std::string& url) { return local_http({"GET", url}); }

// A TCP port on 127.0.0.1 that was free a moment ago. It lies outside the
// kernel's range for outgoing connections, and no other test process gets it
// while this one runs; every call in a process gives a different port.
std::uint16_t free_loopback_port();

}  // namespace zilvane::test
