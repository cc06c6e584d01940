// The page's HTTP logic on the real board control and a scripted transmitter:
// routes, status codes, what reaches the transmitter and what never does, the
// live stream, login, and the limits a hostile client meets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "FakeTransmitter.h"
#include "RawClient.h"
#include "TestNames.h"
#include "boards/Boards.h"
#include "boards/FileDescriptor.h"
#include "boards/Payloads.h"
#include "boards/StateFile.h"
#include "web/HttpServer.h"
#include "web/Secrets.h"
#include "web/WebServer.h"

namespace orvane::daemon::web {
namespace {

using nlohmann::json;
using testing::FakeTransmitter;
using testing::SentFrame;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

WebServerLimits quickLimits() {
  WebServerLimits limits;
  limits.keepAliveComment = 200ms;
  limits.answerTimeoutPerBoard = 200ms;
  limits.maxEventStreams = 2;
  return limits;
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.listen = "127.0.0.1:0";
    BoardsSettings boardsSettings;
    boardsSettings.served = {{1, "Portail"}, {7, "Éclairage cour"}, {32, "Pompe"}};
    boardsSettings.pollInterval = 20ms;
    boards_ =
        std::make_unique<Boards>(boardsSettings, std::make_unique<FakeTransmitter>(transmitter_));
    boards_->start();
    ASSERT_TRUE(waitUntil([&] { return boards_->transmitterOnline(); }));
  }
  void TearDown() override {
    {
      const std::lock_guard lock(transmitter_->mutex);
      transmitter_->holdSends = false;
      transmitter_->changed.notify_all();
    }
    if (server_) server_->stop();
    boards_->stop();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  void start() {
    server_ = std::make_unique<WebServer>(*boards_, settings_, limits_);
    const auto started = server_->start();
    ASSERT_TRUE(started) << started.error().message();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(5, 0);
  }

  template <typename Predicate>
  static bool waitUntil(Predicate ready, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<SentFrame> frames() {
    const std::lock_guard lock(transmitter_->mutex);
    return transmitter_->frames;
  }

  // The transmitter unplugged (false) or back (true), as the boards see it.
  void setOnline(bool online) {
    {
      const std::lock_guard lock(transmitter_->mutex);
      transmitter_->attached = online;
      transmitter_->canOpen = online;
    }
    ASSERT_TRUE(waitUntil([&] { return boards_->transmitterOnline() == online; }));
  }

  void refuseNextSends(unsigned count) {
    const std::lock_guard lock(transmitter_->mutex);
    for (unsigned n = 0; n < count; ++n)
      transmitter_->outcomes.push_back(
          SendFailure{SendFailure::Refused, "the transmitter did not acknowledge"});
  }

  void holdSends() {
    const std::lock_guard lock(transmitter_->mutex);
    transmitter_->holdSends = true;
  }

  // A change made by another front end (MQTT), acknowledged by the transmitter.
  void changedElsewhere(unsigned board, Mask outputs) {
    std::promise<Result> answered;
    boards_->change(board, {0b1111, outputs},
                    [&](const Result& result) { answered.set_value(result); });
    ASSERT_EQ(answered.get_future().get().outcome, Outcome::Ok);
  }

  std::string secretFile(const std::string& name, const std::string& content) {
    if (folder_.empty()) {
      folder_ = fs::temp_directory_path() / ("orvane-web-" + std::to_string(::getpid()));
      fs::create_directories(folder_);
    }
    const auto path = (folder_ / name).string();
    std::ofstream(path) << content << "\n";
    ::chmod(path.c_str(), 0600);
    return path;
  }

  void requirePassword(const std::string& password) {
    ASSERT_TRUE(startSodium());
    settings_.passwordFile = secretFile("web-password", hashPassword(password));
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       httplib::Headers headers = {}) {
    return client_->Post(path.c_str(), headers, body, "application/json");
  }

  static json body(const httplib::Result& result) { return json::parse(result->body); }

  std::shared_ptr<FakeTransmitter::Shared> transmitter_ =
      std::make_shared<FakeTransmitter::Shared>();
  std::unique_ptr<Boards> boards_;
  WebSettings settings_;
  WebServerLimits limits_ = quickLimits();
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<httplib::Client> client_;
  fs::path folder_;
};

TEST_F(WebServerTest, ServesThePageWithCharsetAndNoOutsideSources) {
  start();
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/", "text/html; charset=utf-8"},
           {"/app.js", "text/javascript; charset=utf-8"},
           {"/style.css", "text/css; charset=utf-8"}}) {
    const auto result = client_->Get(path.c_str());
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 200) << path;
    EXPECT_EQ(result->get_header_value("Content-Type"), type) << path;
    EXPECT_EQ(result->body.find("http://"), std::string::npos) << path << " refers to another site";
    EXPECT_EQ(result->body.find("https://"), std::string::npos)
        << path << " refers to another site";
  }
  const auto page = client_->Get("/");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  EXPECT_NE(page->body.find("/app.js"), std::string::npos);
}

TEST_F(WebServerTest, ListsTheServedBoardsAndTheTransmitter) {
  start();
  auto result = client_->Get("/api/boards");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const auto all = body(result);
  EXPECT_EQ(all["transmitter"], "online");
  ASSERT_EQ(all["boards"].size(), 3u);
  EXPECT_EQ(all["boards"][1]["board"], 7);
  EXPECT_EQ(all["boards"][1]["name"], "Éclairage cour");
  EXPECT_EQ(all["boards"][1]["s1"], "OFF");
  EXPECT_FALSE(all["boards"][1].contains("acknowledged_at")) << "never acknowledged: left out";

  result = client_->Get("/api/boards/07");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(body(result)["name"], "Éclairage cour");
}

TEST_F(WebServerTest, PostMergesIntoTheAcknowledgedState) {
  start();
  auto result = post("/api/boards/7", R"({"s1":"ON","s4":"ON","transaction":"t1"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200) << result->body;
  result = post("/api/boards/7", R"({"s4":"OFF","s2":"ON"})");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const auto state = body(result);
  EXPECT_EQ(state["s1"], "ON");
  EXPECT_EQ(state["s2"], "ON");
  EXPECT_EQ(state["s3"], "OFF");
  EXPECT_EQ(state["s4"], "OFF");
  EXPECT_TRUE(state["acknowledged_at"].is_string());

  EXPECT_EQ(frames(), (std::vector<SentFrame>{{7, 0b1001}, {7, 0b0011}}));
}

// The page, the retained MQTT state and the journal tell one board state
// alike: every field two of them carry is the same, and what is empty or
// missing is left out of all three.
TEST_F(WebServerTest, ThePageTheRetainedStateAndTheJournalAgree) {
  start();
  ASSERT_EQ(post("/api/boards/7", R"({"s1":"ON","s4":"ON"})")->status, 200);
  for (const unsigned board : {1u, 7u}) {
    const auto page = body(client_->Get("/api/boards/" + std::to_string(board)));
    BoardState state;
    for (const auto& served : boards_->boards())
      if (served.board == board) state = served;
    const auto retained = json::parse(statePayload(state));
    EXPECT_EQ(page.contains("acknowledged_at"), board == 7) << board;
    EXPECT_FALSE(page.contains("off_at")) << "no timer runs on board " << board;
    for (const auto& [key, value] : retained.items()) {
      ASSERT_TRUE(page.contains(key)) << key << " of board " << board;
      EXPECT_EQ(page.at(key), value) << key << " of board " << board;
    }
    if (!state.acknowledgedAt) continue;  // a state never acknowledged is not journalled
    const auto line = journalRecord(state);
    const auto journal = json::parse(line.substr(line.find(' ') + 1));
    for (const auto& [key, value] : journal.items()) {
      ASSERT_TRUE(page.contains(key)) << key << " of board " << board;
      EXPECT_EQ(page.at(key), value) << key << " of board " << board;
    }
    EXPECT_EQ(page.at("s1"), "ON");
    EXPECT_EQ(page.at("board"), 7);
  }
}

TEST_F(WebServerTest, EchoesTheTransaction) {
  start();
  auto result = post("/api/boards/7", R"({"s1":"ON","transaction":"abc"})");
  EXPECT_EQ(body(result)["transaction"], "abc");
  result = post("/api/boards/7", R"({"s1":"on","transaction":"def"})");
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(body(result)["transaction"], "def");
}

// The same words as on MQTT: both front ends read requests with one parser.
TEST_F(WebServerTest, NulBytesAndDuplicateKeysAreRefused) {
  using namespace std::string_literals;
  start();
  for (const auto& [request, error] :
       {std::pair{"{\"s1\":\"ON\"}\0 anything"s, "payload is not JSON"s},
        std::pair{R"({"s1":"ON","s1":"OFF"})"s, R"(key "s1" appears more than once)"s}}) {
    const auto result = post("/api/boards/7", request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400) << result->body;
    EXPECT_EQ(body(result)["error"], error);
  }
  EXPECT_TRUE(frames().empty());
}

TEST_F(WebServerTest, ResendAsksForTheBoardAgain) {
  start();
  // Nothing acknowledged yet: nothing to send again, and nothing sent.
  auto result = client_->Post("/api/boards/32/resend");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 409) << result->body;
  EXPECT_TRUE(frames().empty());
  ASSERT_EQ(post("/api/boards/32", R"({"s1":"OFF"})")->status, 200);

  result = client_->Post("/api/boards/32/resend");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200) << result->body;
  result = post("/api/boards/32/resend", R"({"transaction":"r1"})");
  EXPECT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(body(result)["transaction"], "r1");
  EXPECT_EQ(post("/api/boards/32/resend", R"({"s1":"ON"})")->status, 400);
  EXPECT_EQ(frames(), (std::vector<SentFrame>{{32, 0}, {32, 0}, {32, 0}}));
}

struct OutcomeCase {
  Outcome outcome;
  unsigned board;
  int status;
  bool carriesState;
};

class WebServerOutcome : public WebServerTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Refused at once (not served, offline) the boards answer before change()
// returns, on the server's own thread; refused by the transmitter they answer
// later, from theirs.
TEST_P(WebServerOutcome, MapsToItsStatusWithAReason) {
  if (GetParam().outcome == Outcome::TransmitterOffline) setOnline(false);
  start();
  if (GetParam().outcome == Outcome::NotAcknowledged) {
    // A state first, so that the resend has one to send again.
    ASSERT_EQ(post("/api/boards/7", R"({"s1":"OFF"})")->status, 200);
    refuseNextSends(2);
  }
  const std::string board = "/api/boards/" + std::to_string(GetParam().board);
  for (const auto& [path, request] : std::vector<std::pair<std::string, std::string>>{
           {board, R"({"s1":"ON"})"}, {board + "/resend", ""}}) {
    const auto result = post(path, request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, GetParam().status) << path << " " << result->body;
    const auto answer = body(result);
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
    EXPECT_EQ(answer["board"], GetParam().board);
    EXPECT_EQ(answer.contains("state"), GetParam().carriesState) << answer;
    if (GetParam().carriesState) {
      EXPECT_EQ(answer["state"]["s1"], "OFF") << "the state moved without an ack";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WebServerOutcome,
                         ::testing::Values(OutcomeCase{Outcome::NotAcknowledged, 7, 502, true},
                                           OutcomeCase{Outcome::TransmitterOffline, 7, 503, true},
                                           OutcomeCase{Outcome::NotServed, 5, 404, false}),
                         [](const auto& info) {
                           return testing::caseName(info.index,
                                                    "answers_" + std::to_string(info.param.status));
                         });

TEST_F(WebServerTest, TransmitterOfflineIs503) {
  setOnline(false);
  start();
  const auto result = post("/api/boards/1", R"({"s1":"ON"})");
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(body(client_->Get("/api/boards"))["transmitter"], "offline");
}

TEST_F(WebServerTest, NoAnswerInTimeIs504) {
  holdSends();
  start();
  const auto result = post("/api/boards/7", R"({"s1":"ON"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 504);
  EXPECT_NE(body(result)["error"].get<std::string>().find("in time"), std::string::npos);
}

TEST_F(WebServerTest, BoardsNotServedOrOutOfRange) {
  start();
  for (const char* path : {"/api/boards/5", "/api/boards/33", "/api/boards/0", "/api/boards/99"}) {
    const auto result = client_->Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404) << path;
    EXPECT_TRUE(body(result).contains("error")) << path;
  }
  EXPECT_EQ(post("/api/boards/33", R"({"s1":"ON"})")->status, 404);
  // The same words as on MQTT, whether the page reads the board or switches it.
  EXPECT_EQ(body(client_->Get("/api/boards/5"))["error"], "board 5 is not served");
  EXPECT_EQ(body(post("/api/boards/5", R"({"s1":"ON"})"))["error"], "board 5 is not served");
  EXPECT_TRUE(frames().empty()) << "a board out of range reached the transmitter";
}

struct BadRequest {
  const char* path;
  const char* body;
  const char* contentType;
  int status;
};

class WebServerBadInput : public WebServerTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(WebServerBadInput, ClearErrorAndNothingSent) {
  start();
  const auto& bad = GetParam();
  const auto result = client_->Post(bad.path, bad.body, bad.contentType);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, bad.status) << result->body;
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(body(result)["error"].get<std::string>().empty());
  EXPECT_TRUE(frames().empty());
}

const std::string Oversize = R"({"s1":"ON","transaction":")" + std::string(8000, 'x') + "\"}";

INSTANTIATE_TEST_SUITE_P(
    BadInput, WebServerBadInput,
    ::testing::Values(BadRequest{"/api/boards/7", "{", "application/json", 400},
                      BadRequest{"/api/boards/7", "", "application/json", 400},
                      BadRequest{"/api/boards/7", R"({"s1":"on"})", "application/json", 400},
                      BadRequest{"/api/boards/7", R"({"s1":1})", "application/json", 400},
                      BadRequest{"/api/boards/7", R"({"s1":true})", "application/json", 400},
                      BadRequest{"/api/boards/7", R"({"s9":"ON"})", "application/json", 400},
                      BadRequest{"/api/boards/7", R"(["s1","ON"])", "application/json", 400},
                      BadRequest{"/api/boards/7", R"({"s1":"ON"})", "text/plain", 415},
                      BadRequest{"/api/boards/7", "s1=ON", "application/x-www-form-urlencoded",
                                 415},
                      BadRequest{"/api/boards/7", Oversize.c_str(), "application/json", 413},
                      BadRequest{"/api/nothing", R"({"s1":"ON"})", "application/json", 404},
                      BadRequest{"/api/boards/7/s1", R"({"s1":"ON"})", "application/json", 404},
                      BadRequest{"/api/boards", R"({"s1":"ON"})", "application/json", 405},
                      BadRequest{"/api/events", R"({"s1":"ON"})", "application/json", 405}),
    [](const auto& info) {
      return testing::caseName(info.index, std::to_string(info.param.status) + " " +
                                               info.param.path + " " + info.param.contentType);
    });

TEST_F(WebServerTest, WrongMethodsAre405WithAllow) {
  start();
  auto result = client_->Delete("/api/boards/7");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 405);
  EXPECT_EQ(result->get_header_value("Allow"), "GET, POST");
  EXPECT_TRUE(body(result).contains("error"));
  result = client_->Get("/api/boards/7/resend");
  EXPECT_EQ(result->status, 405);
  EXPECT_EQ(result->get_header_value("Allow"), "POST");
  result = client_->Put("/", "x", "text/plain");
  EXPECT_EQ(result->status, 405);
  EXPECT_TRUE(frames().empty());
}

TEST_F(WebServerTest, UnknownPathsAreJson404) {
  start();
  const auto result = client_->Get("/nowhere");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(body(result)["error"], "no such page or API route");
}

TEST_F(WebServerTest, CrossSiteRequestsAreRefused) {
  start();
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  auto result = post("/api/boards/7", R"({"s1":"ON"})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(result->status, 403);
  result = post("/api/boards/7", R"({"s1":"ON"})", {{"Origin", "null"}});
  EXPECT_EQ(result->status, 403);
  result = post("/api/boards/7", R"({"s1":"ON"})", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(result->status, 403);
  EXPECT_TRUE(frames().empty());

  result = post("/api/boards/7", R"({"s1":"ON"})", {{"Origin", "http://" + host}});
  EXPECT_EQ(result->status, 200) << result->body;
}

TEST_F(WebServerTest, WithoutLoginOnlyLoopbackHostNamesAreAnswered) {
  start();
  // A page whose name was rebound to 127.0.0.1 sends its own name as Host.
  const auto result = client_->Get("/api/boards", {{"Host", "evil.example:8370"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 403);
  EXPECT_EQ(client_->Get("/api/boards", {{"Host", "localhost:8370"}})->status, 200);
}

// ---- the live stream ----

class EventReader {
 public:
  EventReader(int port, httplib::Headers headers = {}) : client_("127.0.0.1", port) {
    thread_ = std::thread([this, headers] {
      const auto result = client_.Get(
          "/api/events", headers,
          [this](const httplib::Response& response) {
            const std::lock_guard lock(mutex_);
            status_ = response.status;
            encoding_ = response.get_header_value("Content-Encoding");
            changed_.notify_all();
            return true;
          },
          [this](const char* data, std::size_t length) {
            const std::lock_guard lock(mutex_);
            text_.append(data, length);
            changed_.notify_all();
            return !done_;
          });
      const std::lock_guard lock(mutex_);
      if (result && status_ == 0) status_ = result->status;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~EventReader() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    client_.stop();
    thread_.join();
  }

  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return text_.find(needle) != std::string::npos; });
  }
  bool waitForEnd(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  int status() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 3s, [&] { return status_ != 0; });
    return status_;
  }
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  std::string encoding() {
    const std::lock_guard lock(mutex_);
    return encoding_;
  }

 private:
  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::string encoding_;
  int status_ = 0;
  bool done_ = false;
  bool ended_ = false;
  std::thread thread_;
};

TEST_F(WebServerTest, StreamStartsWithEveryBoardThenFollowsChanges) {
  start();
  // Browsers accept compression; a compressed stream would hold events back.
  EventReader events(server_->port(), {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(events.status(), 200);
  EXPECT_EQ(events.encoding(), "");
  ASSERT_TRUE(events.waitFor("event: boards\ndata: {")) << events.text();
  EXPECT_NE(events.text().find("Éclairage cour"), std::string::npos);

  changedElsewhere(1, 0b0101);
  ASSERT_TRUE(events.waitFor(R"("s1":"ON","s2":"OFF","s3":"ON","s4":"OFF"})")) << events.text();
  EXPECT_NE(events.text().find("event: board\ndata: {\"acknowledged_at\":"), std::string::npos)
      << events.text();
  EXPECT_NE(events.text().find(R"("board":1,"name":"Portail")"), std::string::npos)
      << events.text();

  setOnline(false);
  ASSERT_TRUE(events.waitFor("event: transmitter\ndata: {\"transmitter\":\"offline\"}"))
      << events.text();

  // Changes acknowledged for a request made on the page reach the stream too.
  ASSERT_EQ(post("/api/boards/7", R"({"s3":"ON"})")->status, 503);
  setOnline(true);
  ASSERT_EQ(post("/api/boards/7", R"({"s3":"ON"})")->status, 200);
  ASSERT_TRUE(events.waitFor(R"("board":7,"name":"Éclairage cour")")) << events.text();
  ASSERT_TRUE(events.waitFor(R"("s1":"OFF","s2":"OFF","s3":"ON","s4":"OFF"})")) << events.text();
}

TEST_F(WebServerTest, StreamSendsKeepAliveComments) {
  start();
  EventReader events(server_->port());
  EXPECT_TRUE(events.waitFor(": keep-alive\n\n", 2s)) << events.text();
}

TEST_F(WebServerTest, StreamCountIsBounded) {
  start();
  EventReader first(server_->port());
  EventReader second(server_->port());
  ASSERT_TRUE(first.waitFor("event: boards"));
  ASSERT_TRUE(second.waitFor("event: boards"));
  EventReader third(server_->port());
  EXPECT_EQ(third.status(), 503);
  EXPECT_TRUE(third.waitFor("too many open event streams")) << third.text();
}

TEST_F(WebServerTest, StopEndsOpenStreamsPromptly) {
  start();
  EventReader events(server_->port());
  ASSERT_TRUE(events.waitFor("event: boards"));
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(events.waitForEnd());
}

// ---- login ----

TEST_F(WebServerTest, WithAPasswordTheApiNeedsASession) {
  requirePassword("correct horse");
  start();
  EXPECT_EQ(client_->Get("/")->status, 200) << "the page itself holds nothing secret";
  auto session = body(client_->Get("/api/session"));
  EXPECT_EQ(session["login"], "password");
  EXPECT_EQ(session["authenticated"], false);
  for (const char* path : {"/api/boards", "/api/boards/7", "/api/events"}) {
    const auto result = client_->Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401) << path;
  }
  EXPECT_EQ(post("/api/boards/7", R"({"s1":"ON"})")->status, 401);
  EXPECT_EQ(post("/api/boards/7", R"({"s1":"ON"})",
                 {{"Cookie", "orvane_session=" + std::string(64, 'a')}})
                ->status,
            401);
  EXPECT_TRUE(frames().empty());

  const auto login = post("/api/login", R"({"password":"correct horse"})");
  ASSERT_EQ(login->status, 200) << login->body;
  const auto cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Max-Age="), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos)
      << "Secure on plain HTTP would lose the cookie";
  const std::string pair = cookie.substr(0, cookie.find(';'));
  ASSERT_EQ(pair.size(), std::string("orvane_session=").size() + 64) << pair;

  EXPECT_EQ(client_->Get("/api/boards", {{"Cookie", "theme=dark; " + pair}})->status, 200);
  EXPECT_EQ(post("/api/boards/7", R"({"s1":"ON"})", {{"Cookie", pair}})->status, 200);
  EXPECT_EQ(body(client_->Get("/api/session", {{"Cookie", pair}}))["authenticated"], true);

  const auto logout = post("/api/logout", "", {{"Cookie", pair}});
  EXPECT_EQ(logout->status, 200);
  EXPECT_NE(logout->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(client_->Get("/api/boards", {{"Cookie", pair}})->status, 401)
      << "the session outlived its logout";
}

// --set-web-password rewrites the file while the daemon runs: every session
// opened before ends, whatever password was set (a new hash has a new salt).
TEST_F(WebServerTest, ANewPasswordEndsTheSessionsOpenedBeforeIt) {
  requirePassword("correct horse");
  start();
  const auto sessionOf = [this](const std::string& password) {
    const auto login = post("/api/login", R"({"password":")" + password + "\"}");
    EXPECT_EQ(login->status, 200) << login->body;
    const auto cookie = login->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  };
  const auto before = sessionOf("correct horse");
  ASSERT_EQ(client_->Get("/api/boards", {{"Cookie", before}})->status, 200);

  for (const char* next : {"battery staple", "correct horse"}) {
    ASSERT_TRUE(writePasswordFile(settings_.passwordFile, hashPassword(next)));
    EXPECT_EQ(client_->Get("/api/boards", {{"Cookie", before}})->status, 401)
        << "a session outlived the password it was opened with (now " << next << ")";
    EXPECT_EQ(post("/api/boards/7", R"({"s1":"ON"})", {{"Cookie", before}})->status, 401);
    EXPECT_EQ(body(client_->Get("/api/session", {{"Cookie", before}}))["authenticated"], false);
    const auto after = sessionOf(next);
    EXPECT_EQ(client_->Get("/api/boards", {{"Cookie", after}})->status, 200) << next;
  }
  EXPECT_TRUE(frames().empty());
}

// An event stream belongs to the session that opened it.
TEST_F(WebServerTest, AStreamEndsWithItsSession) {
  requirePassword("correct horse");
  start();
  const auto sessionOf = [this](const std::string& password) {
    const auto login = post("/api/login", R"({"password":")" + password + "\"}");
    const auto cookie = login->get_header_value("Set-Cookie");
    return httplib::Headers{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  };
  const auto first = sessionOf("correct horse");
  EventReader untilNewPassword(server_->port(), first);
  ASSERT_TRUE(untilNewPassword.waitFor("event: boards"));
  ASSERT_TRUE(writePasswordFile(settings_.passwordFile, hashPassword("battery staple")));
  EXPECT_TRUE(untilNewPassword.waitForEnd()) << "a stream outlived its password";

  const auto second = sessionOf("battery staple");
  EventReader untilLogout(server_->port(), second);
  ASSERT_TRUE(untilLogout.waitFor("event: boards"));
  ASSERT_EQ(post("/api/logout", "", second)->status, 200);
  EXPECT_TRUE(untilLogout.waitForEnd()) << "a stream outlived its logout";
}

TEST_F(WebServerTest, SecureCookieBehindATlsProxy) {
  requirePassword("correct horse");
  start();
  const auto login =
      post("/api/login", R"({"password":"correct horse"})", {{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(login->status, 200);
  EXPECT_NE(login->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
}

TEST_F(WebServerTest, FailedLoginsAreSlowedDown) {
  requirePassword("correct horse");
  start();
  auto result = post("/api/login", R"({"password":"wrong"})");
  EXPECT_EQ(result->status, 401);
  EXPECT_TRUE(result->get_header_value("Set-Cookie").empty());
  // Even the right password waits its turn now.
  result = post("/api/login", R"({"password":"correct horse"})");
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(result->get_header_value("Retry-After"), "1");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(post("/api/login", R"({"password":"wrong again"})")->status, 401);
  result = post("/api/login", R"({"password":"correct horse"})");
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(result->get_header_value("Retry-After"), "2");
}

TEST_F(WebServerTest, LoginInputIsChecked) {
  requirePassword("correct horse");
  start();
  for (const char* bad :
       {"", "{}", R"({"password":1})", R"({"password":"x","extra":1})", "correct horse"})
    EXPECT_EQ(post("/api/login", bad)->status, 400) << bad;
  EXPECT_EQ(client_->Post("/api/login", R"({"password":"correct horse"})", "text/plain")->status,
            415);
  EXPECT_EQ(
      post("/api/login", R"({"password":"correct horse"})", {{"Origin", "http://evil.example"}})
          ->status,
      403);
}

TEST_F(WebServerTest, WithoutAPasswordThereIsNoLogin) {
  start();
  EXPECT_EQ(body(client_->Get("/api/session"))["login"], "none");
  EXPECT_EQ(body(client_->Get("/api/session"))["authenticated"], true);
  EXPECT_EQ(post("/api/login", R"({"password":"x"})")->status, 404);
}

TEST_F(WebServerTest, BearerTokenForScripts) {
  settings_.tokenFile = secretFile("token", "token-for-scripts-0123456789");
  start();
  EXPECT_EQ(client_->Get("/api/boards")->status, 401);
  EXPECT_EQ(client_->Get("/api/boards", {{"Authorization", "Bearer token-for-scripts-012345678"}})
                ->status,
            401);
  EXPECT_EQ(client_->Get("/api/boards", {{"Authorization", "Basic token-for-scripts-0123456789"}})
                ->status,
            401);
  const httplib::Headers token{{"Authorization", "Bearer token-for-scripts-0123456789"}};
  EXPECT_EQ(client_->Get("/api/boards", token)->status, 200);
  for (const char* scheme : {"bearer", "BEARER", "bEaReR"})
    EXPECT_EQ(client_
                  ->Get("/api/boards",
                        {{"Authorization", std::string(scheme) + " token-for-scripts-0123456789"}})
                  ->status,
              200)
        << scheme;
  EXPECT_EQ(post("/api/boards/7", R"({"s2":"ON"})", token)->status, 200);
  EXPECT_EQ(frames().size(), 1u);
  EXPECT_EQ(body(client_->Get("/api/session"))["login"], "token");
}

// ---- a hostile client ----

const std::string Host = "Host: 127.0.0.1\r\n";
const std::string SetS1 =
    "POST /api/boards/7 HTTP/1.1\r\n" + Host + "Content-Type: application/json\r\n";

struct RawCase {
  const char* what;
  std::string request;
  int status;
};

class WebServerRawRequest : public WebServerTest, public ::testing::WithParamInterface<RawCase> {};

std::string rawCaseName(const ::testing::TestParamInfo<RawCase>& info) {
  std::string name;
  for (const char c : std::string_view(info.param.what))
    name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name;
}

// Framing a proxy in front could read otherwise is refused, the connection
// closed, and nothing reaches the transmitter.
TEST_P(WebServerRawRequest, IsRefusedAndTheConnectionClosed) {
  start();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(GetParam().request));
  const auto answer = client.receive();
  EXPECT_EQ(statusOf(answer), GetParam().status) << answer;
  EXPECT_EQ(countOf(answer, "HTTP/1.1 "), 1u) << "one answer, one header block:\n" << answer;
  EXPECT_TRUE(client.closedByServer()) << answer;
  EXPECT_TRUE(frames().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Framing, WebServerRawRequest,
    ::testing::Values(
        RawCase{"two lengths",
                SetS1 + "Content-Length: 11\r\nContent-Length: 5\r\n\r\n{\"s1\":\"ON\"}", 400},
        RawCase{"two equal lengths",
                SetS1 + "Content-Length: 11\r\nContent-Length: 11\r\n\r\n{\"s1\":\"ON\"}", 400},
        RawCase{"length and chunks",
                SetS1 + "Content-Length: 11\r\nTransfer-Encoding: chunked\r\n\r\n{\"s1\":\"ON\"}",
                400},
        RawCase{"malformed length", SetS1 + "Content-Length: 1x\r\n\r\n{\"s1\":\"ON\"}", 400},
        RawCase{"signed length", SetS1 + "Content-Length: +11\r\n\r\n{\"s1\":\"ON\"}", 400},
        RawCase{"chunks only",
                SetS1 + "Transfer-Encoding: chunked\r\n\r\nb\r\n{\"s1\":\"ON\"}\r\n0\r\n\r\n", 411},
        RawCase{"space before the colon", SetS1 + "Content-Length : 11\r\n\r\n{\"s1\":\"ON\"}",
                400},
        RawCase{"bare CR in a field", SetS1 + "X-A: 1\rContent-Length: 11\r\n\r\n{\"s1\":\"ON\"}",
                400},
        RawCase{"two hosts",
                SetS1 + "Host: evil.example\r\nContent-Length: 11\r\n\r\n{\"s1\":\"ON\"}", 400},
        RawCase{"HTTP/1.1 without Host", "GET /api/boards HTTP/1.1\r\n\r\n", 400},
        // The library glued a folded line to the field's name, or ran what
        // followed it as a request of its own.
        RawCase{"a folded line",
                "GET /api/boards/1 HTTP/1.1\r\n" + Host +
                    "X-A: a\r\n POST /api/boards/7 HTTP/1.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: 11\r\n\r\n{\"s1\":\"ON\"}",
                400},
        RawCase{"a folded Host", "GET /api/boards HTTP/1.1\r\nHost:\r\n 127.0.0.1\r\n\r\n", 400},
        RawCase{"a folded line after tab",
                "GET /api/boards HTTP/1.1\r\n" + Host + "X-A: a\r\n\tb\r\n\r\n", 400},
        // The library cut values and the target at a NUL.
        RawCase{"a NUL in Content-Length",
                SetS1 + "Content-Length: 0\0 94\r\n\r\n"s + "POST /api/boards/7 HTTP/1.1\r\n" +
                    Host +
                    "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"s1\":\"ON\"}",
                400},
        RawCase{"a NUL in Host",
                "GET /api/boards HTTP/1.1\r\nHost: 127.0.0.1\0.evil.example\r\n\r\n"s, 400},
        RawCase{"a NUL in Origin",
                SetS1 + "Origin: http://127.0.0.1\0.evil.example\r\n"s +
                    "Content-Length: 11\r\n\r\n{\"s1\":\"ON\"}",
                400},
        RawCase{"a NUL in the target",
                "POST /api/boards/07\0/x HTTP/1.1\r\n"s + Host +
                    "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"s1\":\"ON\"}",
                400},
        RawCase{"an encoded NUL in the target",
                "POST /api/boards/07%00/x HTTP/1.1\r\n" + Host +
                    "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"s1\":\"ON\"}",
                400},
        RawCase{"a control byte in the target",
                "GET /api/boards/7\x01 HTTP/1.1\r\n" + Host + "\r\n", 400},
        RawCase{"a tab in the target", "GET /api/boards/7\t HTTP/1.1\r\n" + Host + "\r\n", 400},
        RawCase{"a DEL in a field", "GET /api/boards HTTP/1.1\r\n" + Host + "X: a\x7f\r\n\r\n",
                400},
        RawCase{"a bare LF", "GET /api/boards HTTP/1.1\n" + Host + "\n", 400},
        RawCase{"an unknown version", "GET /api/boards HTTP/1.2\r\n" + Host + "\r\n", 505}),
    rawCaseName);

INSTANTIATE_TEST_SUITE_P(
    Limits, WebServerRawRequest,
    ::testing::Values(
        RawCase{"65 fields",
                [] {
                  std::string head = "GET /api/boards HTTP/1.1\r\n" + Host;
                  for (int n = 0; n < 64; ++n) head += "X-" + std::to_string(n) + ": 1\r\n";
                  return head + "\r\n";
                }(),
                431},
        RawCase{"a 9 KB field",
                "GET /api/boards HTTP/1.1\r\n" + Host + "X: " + std::string(9000, 'a') + "\r\n\r\n",
                431},
        RawCase{
            "a 40 KB field",
            "GET /api/boards HTTP/1.1\r\n" + Host + "X: " + std::string(40000, 'a') + "\r\n\r\n",
            431},
        RawCase{"a 3 KB URI", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n" + Host + "\r\n",
                414},
        RawCase{"a 40 KB URI", "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n" + Host + "\r\n",
                414},
        RawCase{"a long body announced", SetS1 + "Content-Length: 5000\r\n\r\n", 413},
        // Too large for our limit, small enough for the library's memory: its
        // answer must still fit beside the head.
        RawCase{"a 20 KB cookie",
                "GET /api/boards HTTP/1.1\r\n" + Host + "Cookie: a=" + std::string(20000, 'b') +
                    "\r\n\r\n",
                431}),
    rawCaseName);

TEST_F(WebServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  RawClient client(server_->port());
  std::string requests;
  for (int n = 0; n < 50; ++n)
    requests +=
        "GET /api/boards/" + std::string(n % 2 ? "7" : "1") + " HTTP/1.1\r\n" + Host + "\r\n";
  ASSERT_TRUE(client.send(requests));
  std::string answers;
  ASSERT_TRUE(waitUntil([&] {
    answers += client.receive(100ms);
    return countOf(answers, "HTTP/1.1 200") >= 50;
  }));
  std::vector<std::string> order;
  for (auto at = answers.find("\"board\":"); at != std::string::npos;
       at = answers.find("\"board\":", at + 1))
    order.push_back(answers.substr(at + 8, 1));
  ASSERT_EQ(order.size(), 50u);
  for (std::size_t n = 0; n < order.size(); ++n)
    EXPECT_EQ(order[n], n % 2 ? "7" : "1") << "answer " << n;
}

// What came whole before a refused request is answered first; nothing of the
// refused one, nor of what follows it, reaches the transmitter.
TEST_F(WebServerTest, RequestsBeforeARefusedOneAreAnsweredFirst) {
  start();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /api/boards/1 HTTP/1.1\r\n" + Host + "\r\n" + SetS1 +
                          "Content-Length: 0\0 11\r\n\r\n{\"s1\":\"ON\"}"s));
  const auto answers = client.receive();
  EXPECT_EQ(countOf(answers, "HTTP/1.1 "), 2u) << answers;
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers;
  EXPECT_NE(answers.find("\"board\":1"), std::string::npos) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 400 Bad Request"), std::string::npos) << answers;
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(frames().empty());
}

// "Expect: 100-continue" on a request without a body: the library answered
// 100, then dropped the request and the one pipelined after it.
TEST_F(WebServerTest, ExpectWithoutABodyLosesNoRequest) {
  start();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /api/boards/7 HTTP/1.1\r\n" + Host +
                          "Expect: 100-continue\r\n\r\n"
                          "GET /api/boards/1 HTTP/1.1\r\n" +
                          Host + "\r\n"));
  const auto answers = client.receiveUntil(
      [](const std::string& text) { return countOf(text, "HTTP/1.1 200") >= 2; }, 3s);
  EXPECT_EQ(countOf(answers, "HTTP/1.1 200"), 2u) << answers;
  EXPECT_LT(answers.find("\"board\":7"), answers.find("\"board\":1")) << answers;
  EXPECT_FALSE(client.closedByServer());

  // With a body, the 100 comes before the body is sent, and the answer after.
  RawClient sender(server_->port());
  ASSERT_TRUE(sender.send(SetS1 + "Expect: 100-continue\r\nContent-Length: 11\r\n\r\n"));
  EXPECT_TRUE(sender.receive().starts_with("HTTP/1.1 100 Continue"));
  ASSERT_TRUE(sender.send("{\"s1\":\"ON\"}GET /api/boards/1 HTTP/1.1\r\n" + Host + "\r\n"));
  const auto sent = sender.receiveUntil(
      [](const std::string& text) { return countOf(text, "HTTP/1.1 200") >= 2; }, 3s);
  EXPECT_EQ(countOf(sent, "HTTP/1.1 200"), 2u) << sent;
  EXPECT_EQ(frames().size(), 1u);
}

TEST_F(WebServerTest, PostsWithoutABodyNeedNoLength) {
  requirePassword("correct horse");
  settings_.tokenFile = secretFile("token", "token-for-scripts-0123456789");
  start();
  const auto login = post("/api/login", R"({"password":"correct horse"})");
  const auto cookie = login->get_header_value("Set-Cookie").substr(0, 79);
  ASSERT_EQ(post("/api/boards/7", R"({"s1":"OFF"})", {{"Cookie", cookie}})->status, 200);
  for (const auto& path : {"/api/boards/7/resend", "/api/logout"}) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send("POST " + std::string(path) + " HTTP/1.1\r\n" + Host +
                            "Cookie: " + cookie +
                            "\r\nAuthorization: Bearer token-for-scripts-0123456789\r\n\r\n"));
    const auto answer = client.receive();
    EXPECT_EQ(statusOf(answer), 200) << path << "\n" << answer;
  }
  EXPECT_EQ(frames(), (std::vector<SentFrame>{{7, 0}, {7, 0}}));
  EXPECT_EQ(client_->Get("/api/boards", {{"Cookie", cookie}})->status, 401)
      << "the session outlived its logout";
}

TEST_F(WebServerTest, ThePageHasOneCacheControlAndIgnoresRanges) {
  start();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n" + Host +
                          "Range: bytes=0-1,2-3,4-5,6-7\r\nConnection: close\r\n\r\n"));
  const auto answer = client.receive();
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_EQ(countOf(answer, "Cache-Control"), 1u) << answer;
  EXPECT_NE(answer.find("Cache-Control: no-cache"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Content-Range"), std::string::npos) << answer;
  EXPECT_NE(answer.find("</html>"), std::string::npos) << "the whole page, not a part of it";
}

TEST_F(WebServerTest, AHeadThatTakesTooLongClosesTheConnection) {
  limits_.http.headTimeout = 1s;
  start();
  RawClient slow(server_->port());
  RawClient idle(server_->port());
  ASSERT_TRUE(idle.send("GET /api/boards HTTP/1.1\r\n" + Host + "\r\n"));
  EXPECT_EQ(statusOf(idle.receive(200ms)), 200);
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send("GET /api/boards HTTP/1.1\r\n"));
  for (int n = 0; n < 8 && slow.send("X-" + std::to_string(n) + ": 1\r\n"); ++n) {
    slow.receive(300ms);
    if (slow.closedByServer()) break;
  }
  EXPECT_TRUE(slow.closedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  idle.receive(1500ms);
  EXPECT_TRUE(idle.closedByServer()) << "a kept-alive connection that stays quiet is closed";
}

// However slowly it trickles in, a body has its own time from its head on.
TEST_F(WebServerTest, ABodyNotWholeInTimeClosesTheConnection) {
  limits_.http.bodyTimeout = 1s;
  start();
  RawClient trickling(server_->port());
  const std::string body = R"({"s1":"ON")" + std::string(60, ' ') + "}";
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      trickling.send(SetS1 + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::string answer;
  for (const char byte : body) {
    if (!trickling.send(std::string(1, byte))) break;
    answer += trickling.receive(100ms);
    if (trickling.closedByServer()) break;
  }
  EXPECT_TRUE(trickling.closedByServer()) << "the whole body came in, byte by byte";
  EXPECT_EQ(answer, "") << "a body cut short by its deadline is not handled";
  EXPECT_GE(std::chrono::steady_clock::now() - begun, limits_.http.bodyTimeout);
  EXPECT_TRUE(frames().empty());
}

// The password thread writes a login's answer itself: the connection is idle
// from then on, and closes as any other idle one does.
TEST_F(WebServerTest, AConnectionIdleAfterALoginAnswerCloses) {
  requirePassword("correct horse");
  limits_.http.headTimeout = 1s;
  start();
  struct Case {
    const char* from;
    std::string password;
    int status;
  };
  for (const auto& [from, password, status] :
       {Case{"127.0.0.2", "correct horse", 200}, Case{"127.0.0.3", "wrong", 401}}) {
    RawClient client(server_->port(), from);
    const auto body = R"({"password":")" + password + R"("})";
    ASSERT_TRUE(client.send("POST /api/login HTTP/1.1\r\n" + Host +
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    const auto answer = client.receiveUntil(
        [](const std::string& text) {
          return text.find("\r\n\r\n") != std::string::npos && text.ends_with("}");
        },
        10s);
    EXPECT_EQ(statusOf(answer), status) << answer;
    EXPECT_EQ(client.receiveUntil([](const std::string&) { return false; }, 20s), "");
    EXPECT_TRUE(client.closedByServer()) << from << ": still open long past its idle time";
  }
}

// A HEAD is answered with the stream's head and no event: the connection goes
// on with the next request, and no stream holds a place.
TEST_F(WebServerTest, AHeadOfTheEventStreamIsItsHeadAlone) {
  start();
  RawClient client(server_->port());
  const std::string head = "HEAD /api/events HTTP/1.1\r\n" + Host + "\r\n";
  ASSERT_TRUE(client.send(head + head + head + "GET /api/events HTTP/1.1\r\n" + Host + "\r\n"));
  const auto answers = client.receiveUntil(
      [](const std::string& text) { return text.find("event: boards") != std::string::npos; }, 10s);
  ASSERT_EQ(countOf(answers, "HTTP/1.1 200 OK\r\n"), 4u) << answers;
  ASSERT_EQ(countOf(answers, "Content-Type: text/event-stream"), 4u) << answers;
  std::size_t at = 0;
  for (int n = 0; n < 3; ++n) {
    at = answers.find("\r\n\r\n", at) + 4;
    EXPECT_EQ(answers.compare(at, 9, "HTTP/1.1 "), 0)
        << "answer " << n + 1 << " to a HEAD has a body:\n"
        << answers;
  }
}

TEST_F(WebServerTest, OneAddressHasABoundedNumberOfConnections) {
  limits_.http.connectionsPerAddress = 3;
  start();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int n = 0; n < 3; ++n)
    held.push_back(std::make_unique<RawClient>(server_->port(), "127.0.0.2"));
  RawClient fourth(server_->port(), "127.0.0.2");
  fourth.send("GET /api/boards HTTP/1.1\r\n" + Host + "\r\n");
  EXPECT_EQ(fourth.receive(), "");
  EXPECT_TRUE(fourth.closedByServer());
  EXPECT_EQ(client_->Get("/api/boards")->status, 200) << "another address pays for this one";
  held.pop_back();
  ASSERT_TRUE(waitUntil([&] {
    RawClient again(server_->port(), "127.0.0.2");
    again.send("GET /api/boards HTTP/1.1\r\n" + Host + "\r\n");
    return statusOf(again.receive()) == 200;
  }));
}

// One address holds at most its share of the streams: another still gets one.
TEST_F(WebServerTest, OneAddressCannotTakeEveryStream) {
  limits_.maxEventStreams = 3;
  limits_.maxEventStreamsPerAddress = 2;
  start();
  const auto opens = [this](const char* from) {
    RawClient client(server_->port(), from);
    client.send("GET /api/events HTTP/1.1\r\n" + Host + "\r\n");
    const auto greeting = client.receiveUntil(
        [](const std::string& text) {
          return text.find("event: boards") != std::string::npos ||
                 (statusOf(text) != 200 && text.find("\r\n\r\n") != std::string::npos);
        },
        2s);
    return std::make_pair(std::move(client), statusOf(greeting));
  };
  auto first = opens("127.0.0.1");
  auto second = opens("127.0.0.1");
  ASSERT_EQ(first.second, 200);
  ASSERT_EQ(second.second, 200);
  EXPECT_EQ(opens("127.0.0.1").second, 503) << "one address took more than its share";
  auto other = opens("127.0.0.2");
  EXPECT_EQ(other.second, 200) << "another address found no stream left";
  EXPECT_EQ(opens("127.0.0.3").second, 503) << "more streams than the limit";
}

// With keep-alive comments far apart, only the hang-up itself can free the slot.
TEST_F(WebServerTest, AClosedStreamFreesItsSlotAtOnce) {
  limits_.keepAliveComment = 60s;
  start();
  // Opened when the first event comes; refused when a whole answer of
  // another status does.
  const auto openStream = [this] {
    auto client = std::make_unique<RawClient>(server_->port());
    client->send("GET /api/events HTTP/1.1\r\n" + Host + "\r\n");
    const auto greeting = client->receiveUntil(
        [](const std::string& text) {
          return text.find("event: boards") != std::string::npos ||
                 (statusOf(text) != 200 && text.find("\r\n\r\n") != std::string::npos);
        },
        2s);
    return greeting.find("event: boards") != std::string::npos ? std::move(client) : nullptr;
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<RawClient>> streams;
    ASSERT_TRUE(waitUntil(
        [&] {
          if (auto stream = openStream()) streams.push_back(std::move(stream));
          return streams.size() == 2;
        },
        3s))
        << "round " << round;
    EXPECT_EQ(openStream(), nullptr) << "more streams than the limit";
    streams.clear();
    std::unique_ptr<RawClient> next;
    EXPECT_TRUE(waitUntil([&] { return (next = openStream()) != nullptr; }, 1s))
        << "round " << round;
  }
}

TEST_F(WebServerTest, ConcurrentLoginsFromOneAddressAreCheckedOneAtATime) {
  requirePassword("correct horse");
  limits_.http.connectionsPerAddress = 40;
  start();
  std::vector<std::future<int>> answers;
  for (int n = 0; n < 20; ++n)
    answers.push_back(std::async(std::launch::async, [this] {
      httplib::Client client("127.0.0.1", server_->port());
      const auto result = client.Post("/api/login", R"({"password":"wrong"})", "application/json");
      return result ? result->status : 0;
    }));
  std::map<int, int> statuses;
  for (auto& answer : answers) ++statuses[answer.get()];
  EXPECT_LE(statuses[401], 1);
  EXPECT_EQ(statuses[401] + statuses[429], 20) << "only 401 and 429 expected";
}

TEST_F(WebServerTest, ListensOnIpv6) {
  settings_.listen = "[::1]:0";
  start();
  httplib::Client client("::1", server_->port());
  const auto result = client.Get("/api/boards", {{"Host", "[::1]"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

// ---- settings ----

TEST_F(WebServerTest, RefusesToListenOpenlyWithoutAPassword) {
  settings_.listen = "0.0.0.0:0";
  WebServer server(*boards_, settings_, quickLimits());
  const auto started = server.start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("password_file"), std::string::npos)
      << started.error().message();
  EXPECT_NE(started.error().message().find("--set-web-password"), std::string::npos)
      << started.error().message();

  settings_.listen = "[::]:0";
  EXPECT_FALSE(checkListening(settings_));
}

TEST_F(WebServerTest, AValidPasswordAllowsListeningOpenly) {
  requirePassword("correct horse");
  settings_.listen = "0.0.0.0:8370";
  EXPECT_TRUE(checkListening(settings_));
  // The tests themselves stay on loopback. With a login, any Host is fine:
  // the session, not the name, decides.
  settings_.listen = "127.0.0.1:0";
  start();
  EXPECT_EQ(client_->Get("/api/boards", {{"Host", "orvane.lan:8370"}})->status, 401);
}

// The files the settings name are the configuration's to check (one reader,
// one rule for every secret); where the page may listen is the page's.
TEST_F(WebServerTest, ListeningProblemsSayWhatToFix) {
  struct Case {
    const char* listen;
    const char* saying;
  };
  const Case cases[] = {
      {"8370", "ADDRESS:PORT"},
      {"web.example:8370", "IP address"},
      {"0.0.0.0:8370", "--set-web-password"},
  };
  for (const auto& c : cases) {
    WebSettings settings;
    settings.listen = c.listen;
    const auto checked = checkListening(settings);
    ASSERT_FALSE(checked) << c.saying;
    EXPECT_NE(checked.error().message().find(c.saying), std::string::npos)
        << "expected \"" << c.saying << "\" in: " << checked.error().message();
  }
  EXPECT_TRUE(checkListening(WebSettings{}));
}

// A logout ends the session's streams at once, not at their next keep-alive.
TEST_F(WebServerTest, ALogoutEndsItsStreamsAtOnce) {
  requirePassword("correct horse");
  limits_.keepAliveComment = 60s;
  start();
  const auto login = post("/api/login", R"({"password":"correct horse"})");
  const auto cookie = login->get_header_value("Set-Cookie");
  const httplib::Headers session{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  EventReader stream(server_->port(), session);
  ASSERT_TRUE(stream.waitFor("event: boards"));
  ASSERT_EQ(post("/api/logout", "", session)->status, 200);
  EXPECT_TRUE(stream.waitForEnd()) << "a stream outlived its logout";
}

// A stream that has nothing to send sleeps: it is asked again on a
// publication or at its next call, never in a loop with the server's threads.
TEST(HttpServerStream, ASleepingStreamIsAskedOnlyWhenSomethingIsPublished) {
  struct Counted final : StreamSource {
    explicit Counted(std::atomic<int>& asked, std::atomic<bool>& due) : asked(asked), due(due) {}
    std::optional<std::string> take(Clock::time_point) override {
      const bool first = asked++ == 0;
      if (first) return "hello\n";
      return due.exchange(false) ? "news\n" : "";
    }
    Clock::time_point nextCall() const override { return Clock::time_point::max(); }
    std::atomic<int>& asked;
    std::atomic<bool>& due;
  };
  std::atomic<int> asked{0};
  std::atomic<bool> due{false};
  HttpHandlers handlers;
  handlers.screen = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
  handlers.refusalBody = [](int status, std::string_view) { return HttpResponse(status); };
  handlers.handle = [&](const HttpRequest&) -> HttpReply {
    return HttpStream{HttpResponse(200, "text/plain"), std::make_unique<Counted>(asked, due)};
  };
  HttpServer server(HttpLimits{}, handlers);
  ASSERT_TRUE(server.start(ListenAddress{"127.0.0.1", 0, true}, std::nullopt));
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /events HTTP/1.1\r\n" + Host + "\r\n"));
  ASSERT_NE(
      client
          .receiveUntil(
              [](const std::string& text) { return text.find("hello") != std::string::npos; }, 2s)
          .find("hello"),
      std::string::npos);
  client.receive(300ms);
  const int whileQuiet = asked.load();
  EXPECT_LT(whileQuiet, 10) << "a stream with nothing to send was asked again and again";

  due = true;
  server.wakeStreams();
  EXPECT_NE(
      client
          .receiveUntil(
              [](const std::string& text) { return text.find("news") != std::string::npos; }, 2s)
          .find("news"),
      std::string::npos)
      << "a publication did not reach the sleeping stream";
  EXPECT_GT(asked.load(), whileQuiet);
  server.stop();
}

}  // namespace
}  // namespace orvane::daemon::web
