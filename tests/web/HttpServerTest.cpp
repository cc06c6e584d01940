// The page's HTTP server apart from the page: how a scanned head reads, how an
// answer is written, and answers given later from another thread, the way
// the board control gives them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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

// ---- what the connections per address are counted by ----

struct LimitKeyCase {
  const char* what;
  const char* address;
  const char* key;
};

class AddressLimitKey : public ::testing::TestWithParam<LimitKeyCase> {};

TEST_P(AddressLimitKey, IsTheIpv4AddressOrTheIpv6Slash64) {
  sockaddr_storage storage{};
  if (std::strchr(GetParam().address, ':') != nullptr) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, GetParam().address, &v6.sin6_addr), 1);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, GetParam().address, &v4.sin_addr), 1);
  }
  EXPECT_EQ(addressLimitKey(reinterpret_cast<const sockaddr*>(&storage)), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressLimitKey,
    ::testing::Values(LimitKeyCase{"IPv4", "192.0.2.7", "192.0.2.7"},
                      LimitKeyCase{"IPv4 mapped into IPv6", "::ffff:192.0.2.7", "192.0.2.7"},
                      LimitKeyCase{"IPv6", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
                      LimitKeyCase{"another address of the same /64",
                                   "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
                      LimitKeyCase{"the next /64", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
                      LimitKeyCase{"IPv6 loopback", "::1", "::/64"}),
    [](const auto& info) { return testing::caseName(info.index, info.param.what); });

// ---- one client among others ----

// A server that answers each request with its path, at once, and says when
// it took the first "/flood"; "/later" waits for an answer the test gives.
class Turns : public ::testing::Test {
 protected:
  void start(HttpLimits limits) {
    HttpHandlers handlers;
    handlers.screen = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
    handlers.refusalBody = [](int status, std::string_view) { return HttpResponse(status); };
    handlers.handle = [this](const HttpRequest& request) -> HttpReply {
      if (request.path == "/flood" && !flooded_) {
        flooded_ = true;
        flowing_.set_value();
      }
      if (request.path != "/later") return HttpResponse(200, "text/plain", request.path);
      auto later = std::make_shared<LaterAnswer>(Clock::time_point::max(), HttpResponse(504));
      later_.set_value(later);
      return later;
    };
    server_ = std::make_unique<HttpServer>(limits, handlers);
    ASSERT_TRUE(server_->start(ListenAddress{"127.0.0.1", 0, true}, std::nullopt));
  }

  static std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  // Sends a request and reads its whole answer: the server has taken the
  // connection, and answered it at the moment this returns.
  static bool answered(RawClient& client, const std::string& path) {
    return client.send(get(path)) &&
           client.receiveUntil([&](const std::string& text) { return text.ends_with(path); }, 10s)
               .ends_with(path);
  }

  bool flooded_ = false;  // the server's thread's
  std::promise<void> flowing_;
  std::promise<std::shared_ptr<LaterAnswer>> later_;
  std::unique_ptr<HttpServer> server_;
};

// A client that pipelines requests and reads its answers as fast as they come
// always has more for the server to do; another client is answered all the
// same, while the flood still goes on: the flood stops only once it is.
TEST_F(Turns, APipeliningClientLeavesTheLoopToTheOthers) {
  start(HttpLimits{});
  std::string batch;
  for (int n = 0; n < 1000; ++n) batch += get("/flood");
  RawClient flooding(server_->port());
  std::atomic<bool> enough{false};
  auto writer = std::async(std::launch::async, [&] {
    // Far longer than the other client waits for its answer: a failure guard.
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (!enough && std::chrono::steady_clock::now() < guard && flooding.send(batch)) {
    }
    const bool stoppedByTheTest = enough;
    flooding.send(get("/flood"));  // one more answer: the reader reads once more
    return stoppedByTheTest;
  });
  auto reader = std::async(std::launch::async, [&] {
    return flooding.countUntil(
        "HTTP/1.1 200 OK", [&](std::size_t) { return enough.load(); }, 120s);
  });
  ASSERT_EQ(flowing_.get_future().wait_for(60s), std::future_status::ready);
  RawClient other(server_->port());
  EXPECT_TRUE(answered(other, "/other"))
      << "the other client was not answered while the flood went on";
  enough = true;
  EXPECT_TRUE(writer.get()) << "the flood stopped before the other client was answered";
  EXPECT_TRUE(reader.get()) << "the flood's answers stopped";
}

// Every place taken: a newcomer takes the place of the connection quiet
// longest among those idle or halfway through a request; one whose request
// waits for its answer keeps its place.
TEST_F(Turns, AFullServerMakesRoomByClosingTheConnectionQuietLongest) {
  HttpLimits limits;
  limits.connections = 4;
  limits.headTimeout = 600s;  // no connection here closes for its own time
  start(limits);
  RawClient waiting(server_->port());
  ASSERT_TRUE(waiting.send(get("/later")));
  auto later = later_.get_future();
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  // Halfway through a request: its head taken, its body not yet sent.
  RawClient halfSent(server_->port());
  ASSERT_TRUE(halfSent.send(
      "POST /body HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n"));
  ASSERT_NE(halfSent
                .receiveUntil(
                    [](const std::string& text) { return text.ends_with("Continue\r\n\r\n"); }, 10s)
                .find("100 Continue"),
            std::string::npos);
  RawClient idleFirst(server_->port());
  ASSERT_TRUE(answered(idleFirst, "/a"));
  RawClient idleSecond(server_->port());
  ASSERT_TRUE(answered(idleSecond, "/b"));

  std::vector<std::unique_ptr<RawClient>> newcomers;  // each holds its place
  for (auto* quietLongest : {&halfSent, &idleFirst, &idleSecond}) {
    newcomers.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(answered(*newcomers.back(), "/new")) << "a full server did not take a newcomer";
    EXPECT_EQ(quietLongest->receiveUntil([](const std::string&) { return false; }, 10s), "");
    EXPECT_TRUE(quietLongest->closedByServer());
  }
  later.get()->give(HttpResponse(200, "text/plain", "given"));
  EXPECT_TRUE(
      waiting.receiveUntil([](const std::string& text) { return text.ends_with("given"); }, 10s)
          .ends_with("given"))
      << "a request waiting for its answer lost its place";
}

}  // namespace
}  // namespace orvane::daemon::web
