// The one reading of "host:port" that the status server's bind, its Host
// check and the configuration write share.
#include <gtest/gtest.h>

#include <string>

#include "host_port.hpp"

namespace zilvane {
namespace {

using Kind = HostPort::Kind;

// Each row is parsed and its kind, host and port are compared one by one. The host comes back as
// it was written: "LocalHost" keeps its capitals though it counts as Localhost, and an IPv6
// address loses its brackets but keeps its zone. A trailing dot makes "localhost." a plain name. A
// leading zero in the port is no octal mark: 08420 reads as 8420.
TEST(HostPort, ReadsTheFormsABindOrAHostHeaderTakes) {
  struct Case {
    std::string text;
    Kind kind;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8420", Kind::Ipv4, "127.0.0.1", 8420},
      {"127.0.0.1:08420", Kind::Ipv4, "127.0.0.1", 8420},
      {"0.0.0.0:0", Kind::Ipv4, "0.0.0.0", 0},
      {"[::1]:8420", Kind::Ipv6, "::1", 8420},
      {"[fe80::1%eth0]:65535", Kind::Ipv6, "fe80::1%eth0", 65535},
      {"localhost:8421", Kind::Localhost, "localhost", 8421},
      {"LocalHost:1", Kind::Localhost, "LocalHost", 1},
      {"localhost.:8420", Kind::Name, "localhost.", 8420},
      {"example.invalid:8420", Kind::Name, "example.invalid", 8420},
      {"127.1:8420", Kind::Name, "127.1", 8420},  // not a dotted quad: the resolver reads it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_host_port(c.text);
    // This must stop the test, since the lines below read through r.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(HostPort, RefusesWhatNoServerCouldBeNamedBy) {
  const char* const missing_port = "invalid socket address: missing port";
  const char* const bad_port = "invalid port value";
  const char* const bad_host = "invalid host name";
  struct Case {
    // The text beside it is a std::string because the last two rows carry a NUL, with the length
    // counted by hand: 9 + 1 + 5 + 5 = 20 bytes. Built as C strings they would end at the NUL and
    // test something else.
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1", missing_port},
      {"[::1]", missing_port},
      {"[::1]8420", missing_port},
      {"127.0.0.1:", bad_port},
      {"127.0.0.1:65536", bad_port},
      {"127.0.0.1:73956", bad_port},  // 8420 past 65536
      {"127.0.0.1:+8420", bad_port},
      {"127.0.0.1:-1", bad_port},
      {"127.0.0.1:http", bad_port},
      {"127.0.0.1:8420 ", bad_port},
      {"::1:8420", bad_host},
      {":8420", bad_host},
      {"[::1:8420", bad_host},
      {"[example]:8420", bad_host},
      {"[127.0.0.1]:8420", bad_host},
      {"[fe80::1%]:8420", bad_host},
      {"local host:8420", bad_host},
      {std::string("127.0.0.1\0.evil:8420", 20), bad_host},
      {std::string("[::1\0]:8420", 11), bad_host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_host_port(c.text);
    ASSERT_FALSE(r) << r->host;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zilvane
