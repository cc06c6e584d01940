// The local door against a scripted board control: what each request is
// answered, in which order, and what a misbehaving client costs.
#include "DoorProtocol.h"
#include "local/LocalDoor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <limits>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace orvane::daemon::local {
namespace {

using namespace std::chrono_literals;

// Answers at once with the scripted outcome, or holds every request until
// released, or answers on a thread of its own as the board control does.
class ScriptedBoards final : public BoardControl {
 public:
  struct Call {
    unsigned board;
    OutputChange change;
  };

  ~ScriptedBoards() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (answerer_.joinable()) answerer_.join();
  }

  void change(unsigned board, OutputChange change, Done done) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({board, change});
    changed_.notify_all();
    if (holding_ || answerer_.joinable()) {
      held_.push_back({board, std::move(done)});
      return;
    }
    const Result result = resultFor(board);
    lock.unlock();
    done(result);
  }
  // From now on (called before the door opens), answers come in order from
  // a thread of the board control's.
  void answerOnAThreadOfItsOwn() {
    answerer_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        changed_.wait(lock, [this] { return stopping_ || answered_ < held_.size(); });
        if (answered_ == held_.size()) return;
        const std::size_t call = answered_++;
        Done done = std::move(held_[call].second);
        const Result result = resultFor(held_[call].first, call);
        lock.unlock();
        done(result);
        lock.lock();
      }
    });
  }
  // The door takes every board: what becomes of an unlisted one is the board control's.
  void setAnyBoard(unsigned board, Mask outputs, Done done) override {
    change(board, OutputChange{AllOutputs, outputs}, std::move(done));
  }
  void resend(unsigned, Done) override { ADD_FAILURE() << "the door never resends"; }
  std::vector<BoardState> boards() const override {
    const std::lock_guard lock(mutex_);
    return listed_;
  }
  void list(std::vector<BoardState> states) {
    const std::lock_guard lock(mutex_);
    listed_ = std::move(states);
  }
  bool transmitterOnline() const override { return online; }
  std::shared_ptr<void> listen(Listener) override { return nullptr; }

  void hold() {
    const std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Answers what is held, last first; holds no more.
  void releaseInReverse() {
    std::vector<std::pair<unsigned, Done>> held;
    {
      const std::lock_guard lock(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto entry = held.rbegin(); entry != held.rend(); ++entry)
      entry->second(resultFor(entry->first));
  }
  std::vector<Call> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return calls_.size() >= count; });
  }

  Outcome outcome = Outcome::Ok;
  std::string error = "scripted failure";
  bool online = true;
  // Each failure names its call ("call 0", "call 1"…), for the order of the answers.
  bool numbered = false;

 private:
  Result resultFor(unsigned board, std::size_t call = 0) const {
    if (board == 9) return {Outcome::NotServed, notServedText(board), {}};
    if (outcome == Outcome::Ok) return {};
    return {outcome, numbered ? "call " + std::to_string(call) : error, {}};
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<BoardState> listed_;
  std::vector<std::pair<unsigned, Done>> held_;
  bool holding_ = false;
  std::thread answerer_;
  std::size_t answered_ = 0;  // of `held_`, by the answerer
  bool stopping_ = false;
};

door::RequestBytes set(std::uint8_t board, std::uint8_t mask) {
  return door::encodeRequest({door::Kind::Set, board, mask});
}

class Client {
 public:
  explicit Client(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void write(std::span<const std::uint8_t> bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next answer's bytes; none when the door closed the connection first
  // (or nothing came for 5 s).
  std::optional<door::AnswerBytes> answerBytes() const {
    door::AnswerBytes bytes{};
    std::size_t have = 0;
    while (have < bytes.size()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) return std::nullopt;
      const ssize_t got = ::recv(fd_, bytes.data() + have, bytes.size() - have, 0);
      if (got <= 0) return std::nullopt;
      have += static_cast<std::size_t>(got);
    }
    return bytes;
  }
  std::optional<door::Answer> answer() const {
    const auto bytes = answerBytes();
    if (!bytes) return std::nullopt;
    auto decoded = door::decodeAnswer(*bytes);
    EXPECT_TRUE(decoded) << "not an answer";
    return decoded;
  }
  // Whether the door closed the connection (within 5 s): the end of the
  // stream, or a reset when it closed with requests of ours unread.
  bool closedByDoor() const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return false;
    std::uint8_t byte;
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

class LocalDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvaned-door-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    settings_.socketPath = folder_ / "door.sock";
    settings_.transmitterPort = "1-4.2";
    settings_.requestTimeout = 200ms;
    settings_.idleTimeout = 400ms;
  }
  void TearDown() override {
    door_.reset();
    std::filesystem::remove_all(folder_);
  }
  void open() {
    door_ = std::make_unique<LocalDoor>(boards_, settings_);
    const auto started = door_->start();
    ASSERT_TRUE(started) << started.error().message();
  }

  // `count` connections, each greeted before the next one knocks.
  std::vector<std::unique_ptr<Client>> greetedClients(int count) const {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<Client>(settings_.socketPath));
      clients.back()->write(door::encodeRequest({door::Kind::Hello, 0, 0}));
      EXPECT_TRUE(clients.back()->answer());
    }
    return clients;
  }
  // The answer to `request` on a new connection, once the door has room again:
  // a connection just closed by its client may not be counted out yet, and
  // one refused may close before its answer is read.
  std::optional<door::Answer> answerOnceThereIsRoom(const door::RequestBytes& request) const {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const Client later(settings_.socketPath);
      later.write(request);
      const auto answer = later.answer();
      if (answer && answer->status != door::Status::Refused) return answer;
    }
    return std::nullopt;
  }
  // The next connection gets the refusal the library recognises, then the close.
  void expectNextConnectionRefused() const {
    const Client refused(settings_.socketPath);
    const auto answer = refused.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, door::Status::Refused);
    EXPECT_EQ(answer->text, door::TooManyClients);
    EXPECT_TRUE(refused.closedByDoor());
  }

  std::filesystem::path folder_;
  DoorSettings settings_;
  ScriptedBoards boards_;
  std::unique_ptr<LocalDoor> door_;
};

TEST_F(LocalDoorTest, ASetIsAWholeBoardChangeAnsweredWithItsOutcome) {
  struct Case {
    Outcome outcome;
    unsigned board;
    door::Status status;
    std::string text;
  };
  const Case cases[] = {
      {Outcome::Ok, 7, door::Status::Acknowledged, ""},
      {Outcome::NotAcknowledged, 7, door::Status::NotAcknowledged, "scripted failure"},
      {Outcome::TransmitterOffline, 7, door::Status::NoTransmitter, "scripted failure"},
      {Outcome::NotStored, 7, door::Status::Error, "scripted failure"},
      {Outcome::Ok, 9, door::Status::Error, "board 9 is not served"},
  };
  open();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text + " board " + std::to_string(test.board));
    boards_.outcome = test.outcome;
    const Client client(settings_.socketPath);
    client.write(set(static_cast<std::uint8_t>(test.board), 0b0101));
    const auto answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, test.status);
    EXPECT_EQ(answer->text, test.text);
  }
  for (const auto& call : boards_.calls()) {
    EXPECT_EQ(call.change.which, AllOutputs) << "every output is set, as Orvane does";
    EXPECT_EQ(call.change.values, 0b0101);
  }
  EXPECT_EQ(boards_.calls().size(), std::size(cases));
}

TEST_F(LocalDoorTest, AHelloSaysWhetherTheDaemonHasTheTransmitter) {
  open();
  const Client client(settings_.socketPath);
  client.write(door::encodeRequest({door::Kind::Hello, 0, 0}));
  auto answer = client.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, door::Status::Acknowledged);
  EXPECT_EQ(answer->text, "1-4.2");
  boards_.online = false;
  client.write(door::encodeRequest({door::Kind::Hello, 0, 0}));
  answer = client.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, door::Status::NoTransmitter);
  EXPECT_TRUE(boards_.calls().empty());
}

TEST_F(LocalDoorTest, AnswersComeInRequestOrderWhateverOrderTheBoardsFinish) {
  open();
  boards_.hold();
  boards_.outcome = Outcome::Ok;
  const Client client(settings_.socketPath);
  client.write(set(3, 1));
  client.write(set(9, 1));  // not served: an error, unlike the others
  client.write(set(5, 1));
  ASSERT_TRUE(boards_.waitForCalls(3));
  boards_.releaseInReverse();
  const door::Status expected[] = {door::Status::Acknowledged, door::Status::Error,
                                   door::Status::Acknowledged};
  for (const auto status : expected) {
    const auto answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
  }
}

std::vector<std::uint8_t> bytesOf(std::initializer_list<door::RequestBytes> requests,
                                  std::vector<std::uint8_t> tail = {}) {
  std::vector<std::uint8_t> bytes;
  for (const auto& request : requests) bytes.insert(bytes.end(), request.begin(), request.end());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

TEST_F(LocalDoorTest, BadRequestsAreAnsweredWithAnErrorOrDropped) {
  auto wrongVersion = set(1, 1);
  wrongVersion[3] = 9;
  auto wrongKind = set(1, 1);
  wrongKind[4] = 7;
  auto helloWithBoard = door::encodeRequest({door::Kind::Hello, 4, 0});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> answers;  // the texts of the error answers, in order ("" for ok)
    std::size_t changes;               // requests that reached the boards
  };
  const std::vector<Case> cases = {
      {"garbled", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}, {"not a request"}, 0},
      {"another version", bytesOf({wrongVersion}), {"request version 9 not spoken"}, 0},
      {"unknown kind", bytesOf({wrongKind}), {"unknown request kind 7"}, 0},
      {"board 0", bytesOf({set(0, 1)}), {"board 0 is not 1 to 32"}, 0},
      {"board 33", bytesOf({set(33, 1)}), {"board 33 is not 1 to 32"}, 0},
      {"mask beyond S4", bytesOf({set(1, 0x10)}), {"mask has bits beyond S4"}, 0},
      {"a hello with a board", bytesOf({helloWithBoard}), {"a hello carries no board"}, 0},
      // The stream is out of step after a bad request: what follows is not read.
      {"good after bad", bytesOf({wrongKind, set(2, 1)}), {"unknown request kind 7"}, 0},
      {"good before bad", bytesOf({set(2, 1), wrongKind}), {"", "unknown request kind 7"}, 1},
      // A request cut short is never taken; the connection closes at its deadline.
      {"short", {'O', 'V', 'D', 1, 2}, {}, 0},
      {"long", bytesOf({set(2, 1)}, {'O', 'V'}), {""}, 1},
      {"silent", {}, {}, 0},
  };
  open();
  std::size_t changes = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Client client(settings_.socketPath);
    if (!test.bytes.empty()) client.write(test.bytes);
    for (const auto& text : test.answers) {
      const auto answer = client.answer();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, text.empty() ? door::Status::Acknowledged : door::Status::Error);
      EXPECT_EQ(answer->text, text);
    }
    EXPECT_TRUE(client.closedByDoor());
    changes += test.changes;
    EXPECT_EQ(boards_.calls().size(), changes);
  }
}

TEST_F(LocalDoorTest, ConnectionsBeyondTheCapAreRefusedAndTheOthersServed) {
  settings_.maxConnections = 4;
  settings_.idleTimeout = 1min;
  open();
  auto clients = greetedClients(4);
  expectNextConnectionRefused();

  clients.front()->write(set(1, 1));
  ASSERT_TRUE(clients.front()->answer());
  clients.pop_back();  // makes room
  const auto served = answerOnceThereIsRoom(set(2, 1));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, door::Status::Acknowledged);
}

// A client that writes and never reads: the door takes a few requests and
// then reads no more until their answers are read; none is lost.
TEST_F(LocalDoorTest, AClientThatDoesNotReadIsNotReadFromUntilItDoes) {
  settings_.maxQueuedPerConnection = 4;
  settings_.idleTimeout = 1min;
  open();
  boards_.hold();
  const Client client(settings_.socketPath);
  constexpr std::size_t Requests = 1000;
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < Requests; ++i) {
    const auto request =
        set(static_cast<std::uint8_t>(1 + i % 8), static_cast<std::uint8_t>(i % 16));
    all.insert(all.end(), request.begin(), request.end());
  }
  std::thread writer([&] { client.write(all); });  // blocks once the socket's buffers are full
  ASSERT_TRUE(boards_.waitForCalls(4));
  std::this_thread::sleep_for(200ms);  // room for a fifth, were the door to read one
  EXPECT_EQ(boards_.calls().size(), 4u);
  boards_.releaseInReverse();
  for (std::size_t i = 0; i < Requests; ++i) {
    const auto answer = client.answer();
    ASSERT_TRUE(answer) << "answer " << i;
    ASSERT_EQ(answer->status, door::Status::Acknowledged) << "answer " << i;
  }
  writer.join();
  const auto calls = boards_.calls();
  ASSERT_EQ(calls.size(), Requests);
  for (std::size_t i = 0; i < Requests; ++i) EXPECT_EQ(calls[i].change.values, i % 16);
}

// Answers given on the board control's thread go from there until the
// client's socket is full; the door's thread writes the rest once the client
// reads, and meanwhile reads no more than its cap of requests. One request at
// a time: the answer that meets the full socket is given while the door's
// thread sleeps.
TEST_F(LocalDoorTest, AClientThatReadsLateGetsEveryAnswerInOrder) {
  settings_.maxQueuedPerConnection = 1;
  settings_.idleTimeout = 1min;
  boards_.outcome = Outcome::NotAcknowledged;
  boards_.numbered = true;
  boards_.answerOnAThreadOfItsOwn();
  open();
  const Client client(settings_.socketPath);
  // Far more answers than a socket's buffers hold.
  constexpr std::size_t Requests = 3000;
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < Requests; ++i) {
    const auto request = set(static_cast<std::uint8_t>(1 + i % 8), 1);
    all.insert(all.end(), request.begin(), request.end());
  }
  std::thread writer([&] { client.write(all); });
  ASSERT_TRUE(boards_.waitForCalls(1));
  std::size_t taken = 0;
  for (;;) {  // until the door stops reading
    std::this_thread::sleep_for(100ms);
    const std::size_t now = boards_.calls().size();
    if (now == taken) break;
    taken = now;
  }
  EXPECT_LT(taken, Requests) << "the door read on while its answers could not be written";
  for (std::size_t i = 0; i < Requests; ++i) {
    const auto answer = client.answer();
    ASSERT_TRUE(answer) << "answer " << i;
    ASSERT_EQ(answer->text, "call " + std::to_string(i));
  }
  writer.join();
  EXPECT_EQ(boards_.calls().size(), Requests);
}

// While the board control works on a request, its connection is not idle,
// however long that takes; once the answer went (from the board control's
// thread), the idle time starts and the door closes the connection at its end.
TEST_F(LocalDoorTest, AConnectionWaitingForAnAnswerIsNotIdleAndIsClosedAfterIt) {
  settings_.idleTimeout = 200ms;
  open();
  boards_.hold();
  const Client client(settings_.socketPath);
  client.write(set(1, 1));
  ASSERT_TRUE(boards_.waitForCalls(1));
  std::this_thread::sleep_for(3 * settings_.idleTimeout);
  std::thread answering([&] { boards_.releaseInReverse(); });
  const auto answer = client.answer();
  answering.join();
  ASSERT_TRUE(answer) << "closed while the board control was working";
  EXPECT_EQ(answer->status, door::Status::Acknowledged);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closedByDoor()) << "never closed after its answer";
  EXPECT_GE(std::chrono::steady_clock::now() - answered, settings_.idleTimeout / 2);
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The thread that gives an answer writes it to the client's socket: once the
// door closed that connection, the answer goes nowhere, not to the
// connection that took the closed descriptor's number since.
TEST_F(LocalDoorTest, AnAnswerGivenAfterItsConnectionClosedReachesNoOtherClient) {
  open();
  boards_.hold();
  const std::size_t before = openDescriptors();
  {
    const Client gone(settings_.socketPath);
    gone.write(set(1, 1));
    ASSERT_TRUE(boards_.waitForCalls(1));
  }
  // Hung up both ways: the door closes its side too.
  for (int i = 0; i < 500 && openDescriptors() > before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(openDescriptors(), before);
  const Client next(settings_.socketPath);  // takes the numbers freed
  next.write(door::encodeRequest({door::Kind::Hello, 0, 0}));
  auto answer = next.answer();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->text, "1-4.2");  // accepted before the late answer is given
  boards_.releaseInReverse();
  next.write(door::encodeRequest({door::Kind::Hello, 0, 0}));
  answer = next.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "1-4.2") << "another connection's answer came first";
}

// Clients that hang up while the board control's thread answers them, many
// times over: under the address sanitizer, an answer written through a
// connection already gone shows; the clients after them are served as usual.
TEST_F(LocalDoorTest, ClientsHangingUpWhileAnsweredLeaveTheOthersServed) {
  boards_.answerOnAThreadOfItsOwn();
  open();
  for (int i = 0; i < 300; ++i) {
    {
      const Client leaving(settings_.socketPath);
      leaving.write(set(static_cast<std::uint8_t>(1 + i % 8), 1));
      if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 50));
    }
    const Client staying(settings_.socketPath);
    staying.write(door::encodeRequest({door::Kind::Hello, 0, 0}));
    staying.write(set(2, 1));
    const auto hello = staying.answer();
    ASSERT_TRUE(hello) << i;
    ASSERT_EQ(hello->text, "1-4.2") << i;
    const auto answer = staying.answer();
    ASSERT_TRUE(answer) << i;
    ASSERT_EQ(answer->status, door::Status::Acknowledged) << i;
  }
}

TEST_F(LocalDoorTest, TheSocketIsTheGroupsAloneAndAStaleOneIsReplaced) {
  {
    // What a daemon killed with -9 leaves behind.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, settings_.socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  const mode_t before = ::umask(077);  // the service's
  open();
  ::umask(before);
  struct stat status {};
  ASSERT_EQ(::stat(settings_.socketPath.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  EXPECT_EQ(status.st_gid, ::getegid());
  const Client client(settings_.socketPath);
  client.write(set(1, 1));
  ASSERT_TRUE(client.answer());

  // A second door on a live socket leaves it to the first.
  LocalDoor second(boards_, settings_);
  const auto started = second.start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("another daemon answers"), std::string::npos);
  const Client still(settings_.socketPath);
  still.write(set(1, 1));
  EXPECT_TRUE(still.answer());

  door_.reset();
  EXPECT_FALSE(std::filesystem::exists(settings_.socketPath)) << "removed when the door closes";
}

TEST_F(LocalDoorTest, AFileThatIsNotASocketIsLeftAlone) {
  std::ofstream(settings_.socketPath) << "keep me";
  LocalDoor door(boards_, settings_);
  const auto started = door.start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("is not a socket"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(settings_.socketPath));
}

// Runs `body` in a child process under `uid` (and the group of that number);
// the child's exit status: `body`'s, 100 when it could not become that user.
int runAs(uid_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr uid_t Nobody = 65534;

// One user's idle connections must not lock the others out: beyond its share
// a user's connection is refused with an answer the library recognises,
// while another user's program is served.
TEST_F(LocalDoorTest, AUsersConnectionsBeyondItsShareAreRefusedAndAnotherUserIsServed) {
  settings_.maxConnectionsPerUser = 3;
  settings_.idleTimeout = 1min;
  open();
  auto mine = greetedClients(3);
  expectNextConnectionRefused();

  if (::geteuid() == 0) {
    // The way in for another user, which the daemon's group gives in service.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(settings_.socketPath.c_str(), 0666), 0);
    const int other = runAs(Nobody, [&] {
      const Client client(settings_.socketPath);
      client.write(set(2, 1));
      const auto served = client.answer();
      return served && served->status == door::Status::Acknowledged ? 0 : 1;
    });
    EXPECT_EQ(other, 0) << "another user's program was not served";
  }
  // Room again for this user once one of its connections goes.
  mine.pop_back();
  const auto served = answerOnceThereIsRoom(set(3, 1));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, door::Status::Acknowledged);
}

std::chrono::system_clock::time_point at(std::chrono::milliseconds sinceEpoch) {
  return std::chrono::system_clock::time_point(sinceEpoch);
}

// orvane status asks from board 1, then from the board after each answer,
// until the answer names none: every listed board once, nothing sent.
TEST_F(LocalDoorTest, ABoardQuestionIsAnsweredWithTheNextListedBoardsState) {
  BoardState gate;
  gate.board = 3;
  gate.name = "Garden gate";
  gate.outputs = 0b0101;
  gate.acknowledgedAt = at(1'700'000'000'123ms);
  gate.wiring[0].pulse = 500ms;
  gate.wiring[2].maxOn = 1h;
  gate.offAt[0] = at(1'700'000'000'623ms);
  gate.offAt[1] = at(1'700'000'001'000ms);  // S2 is off: no timer runs on it
  gate.offAt[2] = at(1'700'003'600'123ms);
  BoardState never;
  never.board = 7;
  boards_.list({gate, never});
  open();
  const Client client(settings_.socketPath);
  struct Case {
    std::uint8_t from;
    door::BoardReport expected;
  };
  const Case cases[] = {
      {1,
       {3,
        0b0101,
        0b0001,
        0b0100,
        1'700'000'000'123,
        {1'700'000'000'623, {}, 1'700'003'600'123, {}},
        "Garden gate"}},
      {3,
       {3,
        0b0101,
        0b0001,
        0b0100,
        1'700'000'000'123,
        {1'700'000'000'623, {}, 1'700'003'600'123, {}},
        "Garden gate"}},
      {4, {7, 0, 0, 0, {}, {}, ""}},
      {8, {}},
      {32, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(int{test.from});
    client.write(door::encodeRequest({door::Kind::Board, test.from, 0}));
    const auto bytes = client.answerBytes();
    ASSERT_TRUE(bytes);
    const auto report = door::decodeBoardReport(*bytes);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, test.expected);
  }
  EXPECT_TRUE(boards_.calls().empty());
}

// A flood of requests is a few lines and a count, not one line each: enough
// lines and journald's rate limit would drop the daemon's warnings.
TEST_F(LocalDoorTest, AFloodOfRequestsIsAFewLogLinesNotOneEach) {
  open();
  const auto logFile = folder_ / "stderr";
  const int saved = ::dup(2);
  const int file = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, 2), 2);
  constexpr int Requests = 200;
  {
    const Client client(settings_.socketPath);
    for (int i = 0; i < Requests; ++i) {
      client.write(set(static_cast<std::uint8_t>(1 + i % 8), static_cast<std::uint8_t>(i % 16)));
      if (!client.answer()) break;
    }
  }
  door_.reset();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(logFile);
  int requestLines = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(" set to ") != std::string::npos) ++requestLines;
  EXPECT_LT(requestLines, 20) << Requests << " requests";
}

// Makes chmod() and fchmodat() fail in this process from now on: a mode
// changed by path would follow whatever a writable folder put there.
bool forbidModeChangesByPath() {
  std::vector<sock_filter> filter{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr)))};
  std::vector<long> calls{SYS_fchmodat};
#ifdef SYS_chmod
  calls.push_back(SYS_chmod);
#endif
#ifdef SYS_fchmodat2
  calls.push_back(SYS_fchmodat2);
#endif
  for (const long call : calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The socket's mode comes from the umask around bind, under the service's
// strict umask too: nothing is changed by path after it, which a symlink put
// in the socket's place would have turned onto another file.
TEST_F(LocalDoorTest, TheSocketIsMade0660WithoutAModeChangedByPath) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!forbidModeChangesByPath()) ::_exit(10);
    ::umask(077);
    LocalDoor door(boards_, settings_);
    if (!door.start()) ::_exit(1);
    struct stat status {};
    if (::lstat(settings_.socketPath.c_str(), &status) != 0) ::_exit(2);
    const bool right = S_ISSOCK(status.st_mode) && (status.st_mode & 07777) == 0660;
    door.stop();
    ::_exit(right ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 10) << "no seccomp filter could be installed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the door did not start; 3: the socket's mode is wrong";
}

// A long error text is cut to what an answer holds, never inside a character.
TEST(DoorProtocol, AnAnswersTextIsCutBetweenCharacters) {
  const std::string text = std::string(door::MaxAnswerText - 1, 'x') + "é and more";
  const auto answer = door::decodeAnswer(door::encodeAnswer(door::Status::Error, text));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, std::string(door::MaxAnswerText - 1, 'x'));
  const auto whole = door::decodeAnswer(door::encodeAnswer(door::Status::NotAcknowledged, "é"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, door::Status::NotAcknowledged);
  EXPECT_EQ(whole->text, "é");
}

// Each request kind's bytes, both ways, and what the door finds wrong with
// the bytes of a board question.
TEST(DoorProtocol, RequestsAreTheirBytesAndABoardQuestionCarriesNoMask) {
  struct Case {
    door::RequestBytes bytes;
    std::optional<std::string> problem;
  };
  const auto bytes = [](std::uint8_t kind, std::uint8_t board, std::uint8_t mask,
                        std::uint8_t last = 0) {
    return door::RequestBytes{'O', 'V', 'D', 1, kind, board, mask, last};
  };
  EXPECT_EQ(door::encodeRequest({door::Kind::Hello, 0, 0}), bytes(1, 0, 0));
  EXPECT_EQ(door::encodeRequest({door::Kind::Set, 7, 9}), bytes(2, 7, 9));
  EXPECT_EQ(door::encodeRequest({door::Kind::Board, 5, 0}), bytes(3, 5, 0));
  const Case cases[] = {
      {bytes(3, 1, 0), std::nullopt},
      {bytes(3, 32, 0), std::nullopt},
      {bytes(3, 0, 0), "board 0 is not 1 to 32"},
      {bytes(3, 33, 0), "board 33 is not 1 to 32"},
      {bytes(3, 4, 1), "a board question carries no mask"},
      {bytes(3, 4, 0, 1), "a board question carries no mask"},
      {bytes(4, 4, 0), "unknown request kind 4"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(door::requestProblem(test.bytes), test.problem);
    if (!test.problem) {
      const auto request = door::decodeRequest(test.bytes);
      EXPECT_EQ(request.kind, door::Kind::Board);
      EXPECT_EQ(request.board, test.bytes[5]);
    }
  }
}

// A board's state goes and comes back whole: every field at its place, the
// times to the millisecond (before 1970 too), a long name cut between
// characters.
TEST(DoorProtocol, ABoardReportComesBackAsItWent) {
  const door::BoardReport full{
      32,
      0b1111,
      0b0011,
      0b1100,
      1'765'000'000'123,
      {{1'765'000'000'623, -5, 0, std::numeric_limits<std::int64_t>::max()}},
      "Éclairage"};
  const door::BoardReport none{1, 0, 0, 0, {}, {}, ""};
  const door::BoardReport end{};
  for (const auto& report : {full, none, end}) {
    const auto decoded = door::decodeBoardReport(door::encodeBoardReport(report));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, report);
  }
  const auto bytes = door::encodeBoardReport(full);
  EXPECT_EQ(bytes[6], 32);
  EXPECT_EQ(bytes[7], 0b1111);
  EXPECT_EQ(bytes[8], 0b1100'0011);
  EXPECT_EQ(bytes[9], 0b1'1111);
  EXPECT_EQ(bytes[5], std::string("Éclairage").size());

  door::BoardReport longName = none;
  longName.name = std::string(door::MaxBoardName - 1, 'x') + "é";
  const auto cut = door::decodeBoardReport(door::encodeBoardReport(longName));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->name, std::string(door::MaxBoardName - 1, 'x'));
}

// Bytes that are no board report are not taken for one: the client then
// reads them as an answer (an older daemon's refusal).
TEST(DoorProtocol, BytesThatAreNoBoardReportAreRefused) {
  const auto good = door::encodeBoardReport({3, 1, 0, 0, {}, {}, "x"});
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"another magic", 0, 'X'},
      {"another version", 3, 2},
      {"an error", 4, 3},
      {"a refusal", 4, 4},
      {"name too long", 5, 15},
      {"board 33", 6, 33},
      {"outputs beyond S4", 7, 0x10},
      {"unknown known bits", 9, 0x20},
  };
  for (const auto& test : cases) {
    auto bytes = good;
    bytes[test.at] = test.value;
    EXPECT_FALSE(door::decodeBoardReport(bytes)) << test.name;
  }
  const auto older =
      door::decodeAnswer(door::encodeAnswer(door::Status::Error, "unknown request kind 3"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->text, "unknown request kind 3");
  const auto refused =
      door::decodeAnswer(door::encodeAnswer(door::Status::Refused, door::TooManyClients));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, door::Status::Refused);
  auto beyond = door::encodeAnswer(door::Status::Refused, "");
  beyond[4] = 5;
  EXPECT_FALSE(door::decodeAnswer(beyond)) << "no status 5";
}

}  // namespace
}  // namespace orvane::daemon::local
