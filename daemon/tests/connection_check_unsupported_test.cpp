// A libcurl that cannot check a connection before a request goes over it:
// this executable's curl_easy_setopt refuses that option, as a libcurl
// without it does. A request that asks for the check must then fail before
// it connects, never go out unchecked.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "http_transfer.hpp"

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  // Every option's value is one pointer-sized argument (a long, a pointer
  // or a curl_off_t).
  va_list ap;
  va_start(ap, option);
  void* value = va_arg(ap, void*);
  va_end(ap);
  if (option == CURLOPT_PREREQFUNCTION) return CURLE_UNKNOWN_OPTION;
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
  return real(handle, option, value);
}

namespace zilvane {
namespace {

TEST(ConnectionCheck, ARequestThatCannotBeCheckedIsNotSent) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/config/write";
  req.body = R"({"api":{"key":"zk_live_secret"}})";
  req.timeout = std::chrono::seconds(2);
  bool checked = false;
  req.vet_connection = [&](const http::ConnectionEnds&) {
    checked = true;
    return std::optional<std::string>();
  };
  const auto done = http::perform(req);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "error sending request for url (" + req.url +
                                        "): this libcurl cannot check the connection before the request goes over it");
  EXPECT_FALSE(checked);
  // Not even connected to.
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

}  // namespace
}  // namespace zilvane
