// The page's HTTP server apart from the page: how a scanned head reads, how an
// answer is written, and answers given later from another thread, the way
// the board control gives them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "RawClient.h"
#include "TestNames.h"
#include "web/HttpMessage.h"
#include "web/HttpServer.h"

namespace orvane::daemon::web {
namespace {

using namespace std::chrono_literals;

// ---- what a head says ----

struct HeadCase {
  const char* what;
  std::string bytes;
  std::size_t after;  // bytes of `bytes` after the head
  std::string path;
  bool keepAlive;
  bool expectsContinue;
  std::uint64_t contentLength;
};

class HeadReading : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadReading, SaysWhatItsFieldsSay) {
  const auto& c = GetParam();
  const auto taken = takeHead(c.bytes);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->head);
  EXPECT_EQ(taken->length, c.bytes.size() - c.after);
  EXPECT_EQ(taken->head->path, c.path);
  EXPECT_EQ(taken->head->keepAlive, c.keepAlive);
  EXPECT_EQ(taken->head->expectsContinue, c.expectsContinue);
  EXPECT_EQ(taken->head->contentLength, c.contentLength);
}

const std::string Get = "GET /api/boards/7 HTTP/1.1\r\nHost: h\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Heads, HeadReading,
    ::testing::Values(
        HeadCase{"plain", Get, 0, "/api/boards/7", true, false, 0},
        HeadCase{"empty lines before, the next request after", "\r\n\r\n" + Get + Get, Get.size(),
                 "/api/boards/7", true, false, 0},
        HeadCase{"a query and escapes", "GET /api/boards/%37%zz?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n",
                 0, "/api/boards/7%zz", true, false, 0},
        HeadCase{"close among other tokens",
                 "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, CLOSE\r\n\r\n", 0, "/", false,
                 false, 0},
        HeadCase{"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", 0, "/", false, false, 0},
        HeadCase{"HTTP/1.0 asking keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
                 0, "/", true, false, 0},
        HeadCase{"a body announced, 100 asked",
                 "POST /b HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 11\r\n\r\n"
                 "{\"s1\":\"ON\"}",
                 11, "/b", true, true, 11},
        HeadCase{"HTTP/1.0 has no 100",
                 "POST /b HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", 2, "/b",
                 false, false, 2}),
    [](const auto& info) { return testing::caseName(info.index, info.param.what); });

TEST(HeadReading, ANotYetWholeHeadIsLeftWhereItIs) {
  EXPECT_FALSE(takeHead(""));
  EXPECT_FALSE(takeHead("\r\n"));
  EXPECT_FALSE(takeHead("GET / HTTP/1.1\r\nHost: h\r\n"));
}

TEST(AnswerText, ChunksCarryTheirLengthInHex) {
  EXPECT_EQ(chunkText("hello"), "5\r\nhello\r\n");
  EXPECT_EQ(chunkText(std::string(26, 'x')), "1a\r\n" + std::string(26, 'x') + "\r\n");
}

TEST(AnswerText, AHeadSaysItsLengthOrItsChunksAndWhetherItCloses) {
  AnswerHead head;
  head.status = 404;
  head.fields = {{"Content-Type", "application/json"}};
  head.contentLength = 2;
  const auto sized = answerHeadText(head);
  EXPECT_TRUE(sized.starts_with("HTTP/1.1 404 Not Found\r\nDate: ")) << sized;
  EXPECT_TRUE(sized.ends_with("\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n"))
      << sized;
  EXPECT_EQ(sized.find("Connection"), std::string::npos);

  head.contentLength.reset();
  head.chunked = true;
  head.close = true;
  const auto chunked = answerHeadText(head);
  EXPECT_NE(chunked.find("\r\nConnection: close\r\n"), std::string::npos) << chunked;
  EXPECT_TRUE(chunked.ends_with("\r\nTransfer-Encoding: chunked\r\n\r\n")) << chunked;
}

// ---- answers given later ----

// A server whose every request waits for an answer the test gives, from its
// own thread, as the board control does from the transmitter's.
class LaterAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpHandlers handlers;
    handlers.screen = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
    handlers.refusalBody = [](int status, std::string_view) { return HttpResponse(status); };
    handlers.handle = [this](const HttpRequest& request) -> HttpReply {
      if (request.path == "/now") return HttpResponse(200, "text/plain", "now");
      auto later = std::make_shared<LaterAnswer>(Clock::now() + timeout_,
                                                 HttpResponse(504, "text/plain", "late"));
      waiting_.set_value(later);
      return later;
    };
    server_ = std::make_unique<HttpServer>(HttpLimits{}, handlers);
    ASSERT_TRUE(server_->start(ListenAddress{"127.0.0.1", 0, true}, std::nullopt));
  }

  // The answer the request that came waits for.
  std::shared_ptr<LaterAnswer> waiting() {
    auto future = waiting_.get_future();
    if (future.wait_for(5s) != std::future_status::ready) return nullptr;
    auto later = future.get();
    waiting_ = {};
    return later;
  }

  std::chrono::milliseconds timeout_ = 10s;
  std::promise<std::shared_ptr<LaterAnswer>> waiting_;
  std::unique_ptr<HttpServer> server_;
};

// Larger than the socket takes at once: the giver writes what it can, the
// server the rest, and the answer to the next request follows it.
TEST_F(LaterAnswers, ALargeAnswerArrivesWholeBeforeTheNextOne) {
  RawClient client(server_->port());
  ASSERT_TRUE(
      client.send("GET /later HTTP/1.1\r\nHost: h\r\n\r\nGET /now HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto later = waiting();
  ASSERT_TRUE(later);
  const std::string body(8 * 1024 * 1024, 'b');
  std::thread giver([&] { later->give(HttpResponse(200, "text/plain", body)); });
  giver.join();
  const auto answers =
      client.receiveUntil([](const std::string& text) { return text.ends_with("now"); }, 10s);
  const auto first = answers.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos) << answers.substr(0, 200);
  EXPECT_EQ(statusOf(answers), 200);
  EXPECT_EQ(answers.substr(first + 4, body.size()), body);
  const auto second = answers.substr(first + 4 + body.size());
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second.substr(0, 200);
  EXPECT_TRUE(second.ends_with("\r\n\r\nnow")) << second;
}

// Whether the next request came before the answer was given or after it
// went, it is served at once: not at the first answer's deadline.
TEST_F(LaterAnswers, RequestsAfterALaterAnswerAreServedAtOnce) {
  const auto nowAnswered = [](const std::string& text) { return text.ends_with("now"); };
  RawClient pipelining(server_->port());
  ASSERT_TRUE(pipelining.send(
      "GET /later HTTP/1.1\r\nHost: h\r\n\r\nGET /now HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto later = waiting();
  ASSERT_TRUE(later);
  std::this_thread::sleep_for(50ms);  // the server has read the second request
  std::thread([&] { later->give(HttpResponse(200, "text/plain", "given")); }).join();
  const auto both = pipelining.receiveUntil(nowAnswered, 3s);
  EXPECT_EQ(countOf(both, "HTTP/1.1 200"), 2u) << both;
  EXPECT_LT(both.find("given"), both.find("now")) << both;

  RawClient following(server_->port());
  ASSERT_TRUE(following.send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n"));
  later = waiting();
  ASSERT_TRUE(later);
  std::thread([&] { later->give(HttpResponse(200, "text/plain", "given")); }).join();
  ASSERT_TRUE(
      following.receiveUntil([](const std::string& text) { return text.ends_with("given"); }, 3s)
          .ends_with("given"));
  ASSERT_TRUE(following.send("GET /now HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(following.receiveUntil(nowAnswered, 3s).ends_with("now"));
}

struct LaterCase {
  const char* what;
  std::string request;
  bool withBody;
  bool closes;
};

class LaterAnswerShape : public LaterAnswers, public ::testing::WithParamInterface<LaterCase> {};

TEST_P(LaterAnswerShape, IsTheSameAsAnAnswerGivenAtOnce) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(GetParam().request));
  const auto later = waiting();
  ASSERT_TRUE(later);
  std::thread([&] { later->give(HttpResponse(200, "text/plain", "given")); }).join();
  const auto answer = client.receive(300ms);
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.ends_with("given"), GetParam().withBody) << answer;
  EXPECT_EQ(answer.find("Connection: close") != std::string::npos, GetParam().closes) << answer;
  EXPECT_EQ(client.closedByServer(), GetParam().closes) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LaterAnswerShape,
    ::testing::Values(LaterCase{"GET", "GET /later HTTP/1.1\r\nHost: h\r\n\r\n", true, false},
                      LaterCase{"HEAD", "HEAD /later HTTP/1.1\r\nHost: h\r\n\r\n", false, false},
                      LaterCase{"HTTP/1.0", "GET /later HTTP/1.0\r\n\r\n", true, true},
                      LaterCase{"asked to close",
                                "GET /later HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true,
                                true}),
    [](const auto& info) { return testing::caseName(info.index, info.param.what); });

// The client leaves, or the server stops, before the answer is given: it
// goes nowhere, and the server goes on serving (or stops) all the same.
TEST_F(LaterAnswers, AnAnswerWithNobodyToTakeItGoesNowhere) {
  std::shared_ptr<LaterAnswer> left;
  {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n"));
    left = waiting();
    ASSERT_TRUE(left);
  }
  std::this_thread::sleep_for(100ms);  // the server hears of the leaving
  left->give(HttpResponse(200, "text/plain", "nobody"));

  RawClient next(server_->port());
  ASSERT_TRUE(next.send("GET /now HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(next.receive(300ms).ends_with("now"));

  RawClient stopped(server_->port());
  ASSERT_TRUE(stopped.send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto unanswered = waiting();
  ASSERT_TRUE(unanswered);
  server_->stop();
  EXPECT_EQ(statusOf(stopped.receive(300ms)), 503);
  unanswered->give(HttpResponse(200, "text/plain", "too late"));
  server_.reset();
  left->give(HttpResponse(200));  // a second answer is no answer
}

TEST_F(LaterAnswers, AnAnswerNotGivenInTimeIsTheTimeoutsOwn) {
  timeout_ = 100ms;
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto later = waiting();
  ASSERT_TRUE(later);
  const auto answer =
      client.receiveUntil([](const std::string& text) { return text.ends_with("late"); }, 3s);
  EXPECT_EQ(statusOf(answer), 504) << answer;
  later->give(HttpResponse(200, "text/plain", "given"));
  EXPECT_EQ(client.receive(200ms), "") << "a second answer to one request";
}

}  // namespace
}  // namespace orvane::daemon::web
