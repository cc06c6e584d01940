// The set payload as every front end reads it, and the listen address.
#include <gtest/gtest.h>

#include "ListenAddress.h"
#include "SetPayload.h"

namespace orvane::daemon {
namespace {

// which has bit n-1 set for each key sN given, and values has that bit set only when the value is
// ON.
struct Accepted {
  const char* payload;
  Mask which;
  Mask values;
  const char* transaction;  // nullptr: none
};

class AcceptedPayload : public ::testing::TestWithParam<Accepted> {};

// On a refusal the assertion prints the parser's message instead of the expected masks.
TEST_P(AcceptedPayload, SetsTheNamedOutputsOnly) {
  const auto& expected = GetParam();
  const auto parsed = parseSetPayload(expected.payload);
  ASSERT_TRUE(std::holds_alternative<SetRequest>(parsed)) << std::get<PayloadError>(parsed).message;
  const auto& request = std::get<SetRequest>(parsed);
  EXPECT_EQ(request.change.which, expected.which);
  EXPECT_EQ(request.change.values, expected.values);
  EXPECT_EQ(request.transaction.has_value(), expected.transaction != nullptr);
  if (expected.transaction) {
    EXPECT_EQ(*request.transaction, expected.transaction);
  }
}

// Example: s1 ON, s2 OFF, s3 ON, s4 ON gives which 0b1111 and values 0b1101, bit 1 clear for s2;
// whitespace around the object is allowed and an empty transaction string still counts as present.
INSTANTIATE_TEST_SUITE_P(
    Payloads, AcceptedPayload,
    ::testing::Values(Accepted{R"({"s1":"ON"})", 0b0001, 0b0001, nullptr},
                      Accepted{R"({"s4":"OFF"})", 0b1000, 0b0000, nullptr},
                      Accepted{R"({"s1":"ON","s2":"OFF","s3":"ON","s4":"ON"})", 0b1111, 0b1101, nullptr},
                      Accepted{R"( {"s2":"ON", "transaction":"t-42"} )", 0b0010, 0b0010, "t-42"},
                      Accepted{R"({"transaction":"","s3":"OFF"})", 0b0100, 0b0000, ""}));

// saying only has to appear somewhere in the message, not be all of it.
struct Refused {
  const char* payload;
  const char* saying;  // part of the message
};

class RefusedPayload : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedPayload, SaysWhy) {
  const auto parsed = parseSetPayload(GetParam().payload);
  ASSERT_TRUE(std::holds_alternative<PayloadError>(parsed)) << GetParam().payload;
  EXPECT_NE(std::get<PayloadError>(parsed).message.find(GetParam().saying), std::string::npos)
      << std::get<PayloadError>(parsed).message;
}

// Values must be the exact strings ON or OFF, never numbers, booleans or null; keys are
// case-sensitive, a repeated key is refused, a transaction with no output is refused, and raw
// bytes that do not form valid text are reported as invalid JSON.
INSTANTIATE_TEST_SUITE_P(
    Payloads, RefusedPayload,
    ::testing::Values(Refused{"", "not valid JSON"}, Refused{"{\"s1\":\"ON\"", "not valid JSON"},
                      Refused{"\"ON\"", "JSON object"}, Refused{"[{\"s1\":\"ON\"}]", "JSON object"},
                      Refused{R"({"s1":"on"})", "\"s1\" must be \"ON\" or \"OFF\""},
                      Refused{R"({"s1":"1"})", "\"s1\" must be"}, Refused{R"({"s1":1})", "\"s1\" must be"},
                      Refused{R"({"s1":true})", "\"s1\" must be"}, Refused{R"({"s2":null})", "\"s2\" must be"},
                      Refused{R"({"s5":"ON"})", "unknown key \"s5\""}, Refused{R"({"S1":"ON"})", "unknown key"},
                      Refused{R"({"s1":"ON","s1":"OFF"})", "given twice"}, Refused{"{}", "no output"},
                      Refused{R"({"transaction":"x"})", "no output"},
                      Refused{R"({"s1":"ON","transaction":7})", "must be a string"},
                      Refused{"{\"s1\":\"\xC3\x28\"}", "not valid JSON"}));

// The transaction is read even when an output value is refused, so the error answer can carry it
// back.
TEST(RefusedPayload, KeepsTheTransactionForTheAnswer) {
  const auto parsed = parseSetPayload(R"({"s1":"on","transaction":"abc"})");
  ASSERT_TRUE(std::holds_alternative<PayloadError>(parsed));
  EXPECT_EQ(std::get<PayloadError>(parsed).transaction, "abc");
}

// One character over kMaxTransactionLength is enough to be refused; only the kind of result is
// checked here.
TEST(RefusedPayload, TransactionTooLong) {
  const std::string payload = R"({"s1":"ON","transaction":")" + std::string(kMaxTransactionLength + 1, 'x') + "\"}";
  EXPECT_TRUE(std::holds_alternative<PayloadError>(parseSetPayload(payload)));
}

// The result is an optional bool: only the exact uppercase words parse, and any case change,
// surrounding whitespace or empty text gives no value.
TEST(OnOff, ExactWordsOnly) {
  EXPECT_EQ(parseOnOff("ON"), true);
  EXPECT_EQ(parseOnOff("OFF"), false);
  for (const char* other : {"on", "off", "1", "0", "true", " ON", "ON\n", ""}) EXPECT_EQ(parseOnOff(other), std::nullopt);
}

// One expected parse; a null host means the text must be refused with a message.
struct Address {
  const char* text;
  const char* host;  // nullptr: refused
  int port;
  bool loopback;
};

class ListenAddressCase : public ::testing::TestWithParam<Address> {};

// The streamed error string is only read when the assertion fails, which is exactly when parsed
// holds it.
TEST_P(ListenAddressCase, Parses) {
  const auto& expected = GetParam();
  const auto parsed = web::parseListenAddress(expected.text);
  if (!expected.host) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << expected.text;
    return;
  }
  ASSERT_TRUE(std::holds_alternative<web::ListenAddress>(parsed)) << std::get<std::string>(parsed);
  const auto& address = std::get<web::ListenAddress>(parsed);
  EXPECT_EQ(address.host, expected.host);
  EXPECT_EQ(address.port, expected.port);
  EXPECT_EQ(address.loopback, expected.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenAddressCase,
    ::testing::Values(Address{"127.0.0.1:8370", "127.0.0.1", 8370, true},
                      Address{"127.1.2.3:80", "127.1.2.3", 80, true}, Address{"[::1]:8370", "::1", 8370, true},
                      Address{"localhost:8370", "127.0.0.1", 8370, true},
                      Address{"0.0.0.0:8370", "0.0.0.0", 8370, false}, Address{"[::]:8370", "::", 8370, false},
                      Address{"192.168.1.20:8080", "192.168.1.20", 8080, false},
                      Address{"127.0.0.1:0", "127.0.0.1", 0, true}, Address{"127.0.0.1", nullptr, 0, false},
                      Address{"127.0.0.1:", nullptr, 0, false}, Address{"127.0.0.1:65536", nullptr, 0, false},
                      Address{"127.0.0.1:80x", nullptr, 0, false}, Address{"::1:8370", nullptr, 0, false},
                      Address{"[::1]8370", nullptr, 0, false}, Address{"example.org:8370", nullptr, 0, false},
                      Address{":8370", nullptr, 0, false}));

// Names of this machine are accepted with or without a port; the bracketed IPv6 wildcard is not
// one of them.
TEST(LoopbackHost, NamesOfThisMachineOnly) {
  for (const char* host : {"localhost", "localhost:8370", "127.0.0.1:8370", "[::1]:8370", "127.0.0.1"})
    EXPECT_TRUE(web::isLoopbackHost(host)) << host;
  for (const char* host : {"", "evil.example:8370", "192.168.1.2:8370", "localhost.evil.example", "[::]:1"})
    EXPECT_FALSE(web::isLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace orvane::daemon
