// The strict reading of what a client sends, apart from any socket: how the
// bytes are cut into reads must not change what goes on.
#include <gtest/gtest.h>

#include <string>

#include "web/RequestScanner.h"

namespace orvane::daemon::web {
namespace {

using namespace std::string_literals;

struct Scanned {
  std::string out;
  std::optional<FramingRefusal> refusal;
};

// `in` scanned in reads of `step` bytes.
Scanned scanned(const std::string& in, std::size_t step) {
  RequestScanner scanner{FramingLimits{}};
  Scanned result;
  for (std::size_t at = 0; at < in.size(); at += step)
    if (!scanner.scan(std::string_view(in).substr(at, step), result.out)) break;
  result.refusal = scanner.refusal();
  return result;
}

const std::string Post =
    "POST /api/boards/7 HTTP/1.1\r\nHost: h\r\nContent-Length: 15\r\n\r\n"
    "\r\n\0GET / HTTP\r\n"s;  // a body may hold anything, a head's bytes included
const std::string Get = "GET /api/boards HTTP/1.1\r\nHost: h\r\nX-Tab:\ta\tb\r\n\r\n";

TEST(RequestScannerTest, PipelinedRequestsGoOnAsSentWhateverTheReads) {
  const std::string in = "\r\n" + Get + Post + Get + "GET / HTTP/1.0\r\n\r\n";
  for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, in.size()}) {
    const auto result = scanned(in, step);
    EXPECT_EQ(result.out, in) << "reads of " << step;
    EXPECT_FALSE(result.refusal) << "reads of " << step << ": " << result.refusal->reason;
  }
}

// Nothing of a refused head goes on, however it was cut; what came whole
// before it does.
TEST(RequestScannerTest, ARefusedHeadStopsAllAfterTheLastWholeRequest) {
  const std::string refused = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\0.evil\r\n\r\n"s;
  for (const std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
    const auto result = scanned(Get + Post + refused + Get, step);
    EXPECT_EQ(result.out, Get + Post) << "reads of " << step;
    ASSERT_TRUE(result.refusal);
    EXPECT_EQ(result.refusal->status, 400);
  }
}

// Expect without a body to expect is dropped; with one, it stays.
TEST(RequestScannerTest, ExpectGoesOnlyWithABody) {
  const auto bodiless =
      scanned("GET / HTTP/1.1\r\nExpect: 100-continue\r\nHost: h\r\nexpect: x\r\n\r\n", 3);
  EXPECT_EQ(bodiless.out, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string withBody =
      "POST / HTTP/1.1\r\nExpect: 100-continue\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_EQ(scanned(withBody, 3).out, withBody);
}

TEST(RequestScannerTest, LimitsOfTheHead) {
  const FramingLimits limits;
  const auto longTarget =
      scanned("GET /" + std::string(limits.requestLineBytes, 'a') + " HTTP/1.1\r\n", 4096);
  ASSERT_TRUE(longTarget.refusal);
  EXPECT_EQ(longTarget.refusal->status, 414);
  const auto longFields = scanned(
      "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(limits.fieldBytes, 'a') + "\r\n\r\n", 4096);
  ASSERT_TRUE(longFields.refusal);
  EXPECT_EQ(longFields.refusal->status, 431);
  EXPECT_TRUE(longFields.out.empty());
  // Empty lines before a request are held with it, so they count too.
  std::string emptyLines;
  for (std::size_t n = 0; n < limits.requestLineBytes; ++n) emptyLines += "\r\n";
  const auto endless = scanned(emptyLines, 4096);
  ASSERT_TRUE(endless.refusal) << "a head grew without bound";
  EXPECT_EQ(endless.refusal->status, 414);
}

}  // namespace
}  // namespace orvane::daemon::web
