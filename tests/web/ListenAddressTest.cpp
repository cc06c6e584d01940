// Where the page listens, and which Host names count as this machine.
#include <gtest/gtest.h>

#include "TestNames.h"
#include "web/ListenAddress.h"

namespace orvane::daemon {
namespace {

// One expected parse; a null host means the text must be refused with a message.
struct Address {
  const char* text;
  const char* host;  // nullptr: refused
  int port;
  bool loopback;
};

class ListenAddressCase : public ::testing::TestWithParam<Address> {};

// Refused texts are checked only for being refused; accepted ones must match host, port and the
// loopback flag exactly.
TEST_P(ListenAddressCase, Parses) {
  const auto& expected = GetParam();
  const auto parsed = web::parseListenAddress(expected.text);
  if (!expected.host) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << expected.text;
    return;
  }
  // The streamed message is only evaluated when the assertion fails, that is when parsed holds the
  // error string.
  ASSERT_TRUE(std::holds_alternative<web::ListenAddress>(parsed)) << std::get<std::string>(parsed);
  const auto& address = std::get<web::ListenAddress>(parsed);
  EXPECT_EQ(address.host, expected.host);
  EXPECT_EQ(address.port, expected.port);
  EXPECT_EQ(address.loopback, expected.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenAddressCase,
    ::testing::Values(
        Address{"127.0.0.1:8370", "127.0.0.1", 8370, true},
        Address{"127.1.2.3:80", "127.1.2.3", 80, true}, Address{"[::1]:8370", "::1", 8370, true},
        Address{"localhost:8370", "127.0.0.1", 8370, true},
        Address{"0.0.0.0:8370", "0.0.0.0", 8370, false}, Address{"[::]:8370", "::", 8370, false},
        Address{"192.168.1.20:8080", "192.168.1.20", 8080, false},
        Address{"127.0.0.1:0", "127.0.0.1", 0, true}, Address{"127.0.0.1", nullptr, 0, false},
        Address{"127.0.0.1:", nullptr, 0, false}, Address{"127.0.0.1:65536", nullptr, 0, false},
        Address{"127.0.0.1:80x", nullptr, 0, false}, Address{"::1:8370", nullptr, 0, false},
        Address{"[::1]8370", nullptr, 0, false}, Address{"example.org:8370", nullptr, 0, false},
        Address{":8370", nullptr, 0, false}),
    [](const auto& info) { return testing::caseName(info.index, info.param.text); });

// A name counts with or without a port; the IPv6 wildcard in brackets is not this machine.
TEST(LoopbackHost, NamesOfThisMachineOnly) {
  for (const char* host :
       {"localhost", "localhost:8370", "127.0.0.1:8370", "[::1]:8370", "127.0.0.1", "[::1]"})
    EXPECT_TRUE(web::isLoopbackHost(host)) << host;
  for (const char* host :
       {"", "evil.example:8370", "192.168.1.2:8370", "localhost.evil.example", "[::]:1"})
    EXPECT_FALSE(web::isLoopbackHost(host)) << host;
}

// Parsers that read userinfo or stop at a non-digit see another host in these.
TEST(LoopbackHost, AuthorityIsParsedStrictly) {
  // Each of these must be refused as a whole: userinfo, a named or signed port, a path, a space, a
  // port out of range and the short form 127.1.
  for (const char* host : {"127.0.0.1:80@evil.example", "user@localhost", "localhost:http",
                           "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:80x", "[::1]:", "[::1]x",
                           "localhost:80/x", "localhost:+80", "127.0.0.1 :80", "127.1:80"})
    EXPECT_FALSE(web::isLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace orvane::daemon
