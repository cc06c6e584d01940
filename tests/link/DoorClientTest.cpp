// The library's client of the local door against a scripted daemon on a
// socket of the test's own: what it asks, and what it makes of the answers,
// of a daemon that closes the connection and of one that is gone.
#include "DoorClient.h"
#include "ForbiddenSocket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::door {
namespace {

// Accepts connections one after another and answers each request with what
// `answer` says; none: the connection is closed instead.
class ScriptedDaemon {
 public:
  using Script = std::function<std::optional<AnswerBytes>(const Request&)>;

  ScriptedDaemon(std::filesystem::path path, Script answer)
      : path_(std::move(path)), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen on " + path_.string());
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDaemon() { stop(); }

  // Gone: the socket stays on disk, nobody listens on it.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    closeConnection();
    thread_.join();
    ::close(listener_);
  }
  // Closes the connection being served, as the daemon does with an idle one.
  void closeConnection() {
    const std::lock_guard lock(mutex_);
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
  }
  std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      ++connections_;
      {
        const std::lock_guard lock(mutex_);
        current_ = connection;
      }
      for (;;) {
        RequestBytes bytes{};
        if (::recv(connection, bytes.data(), bytes.size(), MSG_WAITALL) !=
            static_cast<ssize_t>(bytes.size()))
          break;
        const Request request = decodeRequest(bytes);
        {
          const std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        const auto answer = answer_(request);
        if (!answer) break;
        ::send(connection, answer->data(), answer->size(), MSG_NOSIGNAL);
      }
      const std::lock_guard lock(mutex_);
      current_ = -1;
      ::close(connection);
    }
  }

  std::filesystem::path path_;
  Script answer_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  int current_ = -1;
};

std::optional<AnswerBytes> helloThenAcknowledge(const Request& request) {
  return encodeAnswer(Status::Acknowledged, request.kind == Kind::Hello ? "1-4.2" : "");
}

class DoorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/door-client-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    socket_ = (folder_ / "d.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
  std::string socket_;
};

// What the transmitter itself would make of the arguments: the low five bits
// of the board (address 0 is board 32) and the four output bits.
TEST_F(DoorClientTest, ABoardAndMaskGoAsTheTransmitterWouldReadThem) {
  ScriptedDaemon daemon(socket_, helloThenAcknowledge);
  Client client;
  ASSERT_EQ(client.open(socket_), Reached::Daemon);
  EXPECT_EQ(client.transmitterPort(), "1-4.2");
  const std::pair<std::uint8_t, std::uint8_t> calls[] = {
      {7, 0x09}, {32, 0x0F}, {0, 0xFF}, {33, 0x11}};
  for (const auto& [board, mask] : calls) {
    const auto answer = client.set(board, mask);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, Status::Acknowledged);
  }
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].kind, Kind::Hello);
  const std::pair<unsigned, unsigned> sent[] = {{7, 0x09}, {32, 0x0F}, {32, 0x0F}, {1, 0x01}};
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    EXPECT_EQ(requests[i + 1].kind, Kind::Set);
    EXPECT_EQ(requests[i + 1].board, sent[i].first);
    EXPECT_EQ(requests[i + 1].mask, sent[i].second);
  }
}

TEST_F(DoorClientTest, NoDaemonOrOneWithoutTheTransmitterIsNoWayThrough) {
  Client client;
  EXPECT_EQ(client.open(socket_), Reached::NoDaemon) << "nothing listens";
  EXPECT_FALSE(client.isOpen());
  ScriptedDaemon daemon(socket_, [](const Request&) {
    return std::optional(encodeAnswer(Status::NoTransmitter, "no transmitter"));
  });
  EXPECT_EQ(client.open(socket_), Reached::NoDaemon);
  EXPECT_EQ(client.open(std::string(200, 'x')), Reached::NoDaemon)
      << "too long for a socket address";
}

// The daemon closes a connection that stayed idle: the next call connects
// again and is served, as if nothing had happened.
TEST_F(DoorClientTest, AConnectionTheDaemonClosedWhileIdleIsOpenedAgain) {
  ScriptedDaemon daemon(socket_, helloThenAcknowledge);
  Client client;
  ASSERT_EQ(client.open(socket_), Reached::Daemon);
  ASSERT_TRUE(client.set(1, 1));
  daemon.closeConnection();
  for (int i = 0; i < 500 && client.isAlive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(client.isAlive());
  const auto answer = client.set(1, 3);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, Status::Acknowledged);
  EXPECT_EQ(daemon.connections(), 2);
}

// A daemon that closes the connection instead of answering: not acknowledged.
TEST_F(DoorClientTest, NoAnswerIsNotAcknowledged) {
  ScriptedDaemon daemon(socket_, [](const Request& request) -> std::optional<AnswerBytes> {
    if (request.kind == Kind::Hello) return helloThenAcknowledge(request);
    return std::nullopt;
  });
  Client client;
  ASSERT_EQ(client.open(socket_), Reached::Daemon);
  EXPECT_FALSE(client.set(1, 2));
}

TEST_F(DoorClientTest, AnAnswerThatIsNotOneIsNoAnswer) {
  ScriptedDaemon daemon(socket_, [](const Request& request) -> std::optional<AnswerBytes> {
    if (request.kind == Kind::Hello) return helloThenAcknowledge(request);
    AnswerBytes garbled{};
    garbled.fill('?');
    return garbled;
  });
  Client client;
  ASSERT_EQ(client.open(socket_), Reached::Daemon);
  EXPECT_FALSE(client.set(1, 1));
}

// A daemon gone between two calls: the call fails at once, and the client
// stays with the daemon (it never opens the transmitter on its own).
TEST_F(DoorClientTest, ADaemonGoneFailsTheCall) {
  auto daemon = std::make_unique<ScriptedDaemon>(socket_, helloThenAcknowledge);
  Client client;
  ASSERT_EQ(client.open(socket_), Reached::Daemon);
  daemon.reset();
  EXPECT_FALSE(client.set(1, 1));
  EXPECT_TRUE(client.isOpen());
  EXPECT_FALSE(client.set(1, 1));
  // A daemon started again on the same socket serves the next call.
  std::filesystem::remove(socket_);
  ScriptedDaemon again(socket_, helloThenAcknowledge);
  EXPECT_TRUE(client.set(1, 1));
}

// A user outside the daemon's group: the socket is there and refuses them.
// That is said as what it is, not taken for a daemon that is not there.
TEST_F(DoorClientTest, ASocketThisUserMayNotUseIsNoPermissionNotNoDaemon) {
  const testing::ForbiddenSocket forbidden;
  const std::string path = forbidden.path().string();
  EXPECT_TRUE(forbidden.whereDenied([&] {
    Client client;
    return client.open(path) == Reached::NoPermission && !client.isOpen() &&
           client.connect(path) == Reached::NoPermission;
  }));
}

// A daemon that refuses the connection (too many clients of this user) says
// so in the answer to the hello.
TEST_F(DoorClientTest, ARefusalIsToldApartFromNoDaemon) {
  ScriptedDaemon daemon(socket_, [](const Request&) {
    return std::optional(encodeAnswer(Status::Refused, TooManyClients));
  });
  Client client;
  EXPECT_EQ(client.open(socket_), Reached::Refused);
  EXPECT_FALSE(client.isOpen());
}

// The door refuses a connection beyond its user's share at once, before any
// request, and closes it: the hello may meet the closed socket, and the
// refusal waiting to be read is what counts, every time.
TEST_F(DoorClientTest, ARefusalAnsweredBeforeTheHelloArrivesIsStillARefusal) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  constexpr int Tries = 300;
  std::thread door([&] {
    const auto refusal = encodeAnswer(Status::Refused, TooManyClients);
    for (int i = 0; i < Tries; ++i) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      ::send(connection, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  });
  int refused = 0;
  for (int i = 0; i < Tries; ++i) refused += Client().open(socket_) == Reached::Refused;
  door.join();
  ::close(listener);
  EXPECT_EQ(refused, Tries);
}

// A daemon without a transmitter still tells its boards' states: connect()
// gets in, where open() (the way to the transmitter) does not.
TEST_F(DoorClientTest, ABoardQuestionGetsTheReportOrTheOlderDaemonsRefusal) {
  const BoardReport seven{7, 0b0011, 0b0001, 0, 1'765'000'000'000, {}, "Porch"};
  ScriptedDaemon daemon(socket_, [&](const Request& request) {
    if (request.kind == Kind::Hello)
      return std::optional(encodeAnswer(Status::NoTransmitter, "no transmitter"));
    if (request.board <= 7) return std::optional(encodeBoardReport(seven));
    return std::optional(encodeBoardReport({}));
  });
  Client client;
  ASSERT_EQ(client.connect(socket_), Reached::Daemon);
  EXPECT_FALSE(client.holdsTransmitter());
  auto answer = client.board(1);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<BoardReport>(*answer));
  EXPECT_EQ(std::get<BoardReport>(*answer), seven);
  answer = client.board(8);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<BoardReport>(*answer).board, 0);
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].kind, Kind::Board);
  EXPECT_EQ(requests[2].board, 8);
  client.close();  // the scripted daemon serves one connection at a time
  EXPECT_EQ(Client().open(socket_), Reached::NoDaemon) << "no transmitter: no way to it";

  daemon.stop();
  std::filesystem::remove(socket_);
  ScriptedDaemon older(socket_, [](const Request& request) {
    if (request.kind == Kind::Hello) return std::optional(encodeAnswer(Status::Acknowledged, ""));
    return std::optional(encodeAnswer(Status::Error, "unknown request kind 3"));
  });
  ASSERT_EQ(client.connect(socket_), Reached::Daemon);
  answer = client.board(1);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<Answer>(*answer));
  EXPECT_EQ(std::get<Answer>(*answer).text, "unknown request kind 3");
}

}  // namespace
}  // namespace orvane::door
