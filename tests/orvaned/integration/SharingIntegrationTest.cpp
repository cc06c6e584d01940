// The transmitter shared through the daemon's local door, with the real
// daemon on the emulated transmitter, a real mosquitto and the real
// libOrvaneLink.so: a user's program, `orvane`, MQTT and the page switching
// boards at once; a daemon killed during a call; who may use the door.
#include "DaemonFixture.h"
#include "Harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace orvane::daemon::integration {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
const std::string Base = "orvane/atelier";

struct Finished {
  int status;
  std::string output;
};

Finished runToEnd(std::vector<std::string> argv, const std::filesystem::path& output) {
  std::filesystem::remove(output);
  Process process(std::move(argv), output);
  const auto status = process.wait(30s);
  return {status.value_or(-1), textOf(output)};
}

// One HTTP/1.1 exchange with the page on loopback; the status and the body.
std::pair<int, std::string> http(unsigned port, const std::string& method, const std::string& path,
                                 const std::string& body = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {0, {}};
  }
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!body.empty())
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  [[maybe_unused]] const auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    response.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  const auto bodyStart = response.find("\r\n\r\n");
  if (response.size() < 12 || bodyStart == std::string::npos) return {0, response};
  return {std::stoi(response.substr(9, 3)), response.substr(bodyStart + 4)};
}

// The outputs as MQTT, the page and the journal say them: {"s1":"ON",…}.
json outputsOf(const json& state) {
  json outputs = json::object();
  for (const char* key : {"s1", "s2", "s3", "s4"}) outputs[key] = state.at(key);
  return outputs;
}

json maskOutputs(unsigned mask) {
  json outputs = json::object();
  const char* const keys[] = {"s1", "s2", "s3", "s4"};
  for (unsigned bit = 0; bit < 4; ++bit) outputs[keys[bit]] = (mask >> bit) & 1 ? "ON" : "OFF";
  return outputs;
}

// The last record of each board in the state journal.
std::map<unsigned, json> journalStates(const std::filesystem::path& journal) {
  std::map<unsigned, json> states;
  for (const auto& line : linesOf(textOf(journal))) {
    const auto brace = line.find('{');
    if (brace == std::string::npos) continue;
    const auto record = json::parse(line.substr(brace), nullptr, false);
    if (record.is_object() && record.contains("board"))
      states[record["board"].get<unsigned>()] = record;
  }
  return states;
}

std::string config(unsigned brokerPort, unsigned pagePort, const std::filesystem::path& socket) {
  return "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(brokerPort) +
         "\nnode = \"atelier\"\n\n[homeassistant]\ndiscovery = false\n\n"
         "[boards]\n1 = \"Un\"\n2 = \"Deux\"\n3 = \"Trois\"\n4 = \"Quatre\"\n\n"
         "[boards.5]\nname = \"Portail\"\ns1 = { name = \"Ouvrir\", pulse = \"500ms\" }\n\n"
         "[web]\nlisten = \"127.0.0.1:" +
         std::to_string(pagePort) + "\"\n\n[local]\nsocket = \"" + socket.string() + "\"\n";
}

class Sharing : public DaemonFixture {
 protected:
  Sharing() : DaemonFixture("sharing") {}
  void SetUp() override {
    DaemonFixture::SetUp();
    socket_ = directory_ / "orvaned.sock";
    pagePort_ = freeLoopbackPort();
  }
  void startDaemon(std::vector<std::string> wrapper = {}) {
    daemon_ = std::make_unique<Daemon>(directory_, config(broker_->port(), pagePort_, socket_));
    daemon_->runDaemonUnder(std::move(wrapper));
    daemon_->start();
    client_ = std::make_unique<TestClient>(broker_->port());
    client_->subscribe(Base + "/#");
    ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online")) << daemon_->log();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_); })) << daemon_->log();
  }
  // A command run with the door's socket in its environment.
  std::vector<std::string> withSocket(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/env", "ORVANE_DAEMON_SOCKET=" + socket_.string()});
    return argv;
  }

  std::filesystem::path socket_;
  unsigned pagePort_ = 0;
};

// A user's program on the three exports, `orvane send`, MQTT and the page,
// all at once, each on its own board: every answer is right, every frame a
// program asked for reached the transmitter in its order, and MQTT, the page
// and the journal agree on every state.
TEST_F(Sharing, EveryFrontEndSwitchesBoardsAtOnceAndAllAgree) {
  startDaemon();
  const std::vector<unsigned> libraryMasks{1, 3, 7, 15, 0, 5, 10, 12};
  const std::vector<std::string> cliOutputs{"S1", "S2,S3", "all", "S4", "none", "S1,S3"};
  const std::vector<unsigned> cliMasks{1, 6, 15, 8, 0, 5};

  Finished library{}, page{};
  std::vector<Finished> cli;
  std::thread libraryThread([&] {
    std::vector<std::string> argv{ORVANE_SEND};
    for (const unsigned mask : libraryMasks) argv.push_back("1:" + std::to_string(mask));
    library = runToEnd(withSocket(argv), directory_ / "library.out");
  });
  std::thread cliThread([&] {
    for (std::size_t i = 0; i < cliOutputs.size(); ++i)
      cli.push_back(
          runToEnd(withSocket({ORVANE_CLI, "send", "2=" + cliOutputs[i]}), directory_ / "cli.out"));
  });
  std::thread pageThread([&] {
    for (const char* value : {"ON", "OFF", "ON"}) {
      const auto [status, body] = http(pagePort_, "POST", "/api/boards/4",
                                       std::string(R"({"s2":")") + value + R"(","s3":"ON"})");
      page = {status, body};
      if (status != 200) return;
    }
  });
  for (unsigned mask : {2u, 6u, 9u, 4u}) {
    client_->publish(Base + "/board/03/set", maskOutputs(mask).dump());
    std::this_thread::sleep_for(20ms);
  }
  libraryThread.join();
  cliThread.join();
  pageThread.join();

  EXPECT_EQ(library.status, 0) << library.output;
  const auto libraryLines = linesOf(library.output);
  ASSERT_EQ(libraryLines.size(), libraryMasks.size()) << library.output;
  for (const auto& line : libraryLines) EXPECT_NE(line.find(": true"), std::string::npos) << line;
  for (const auto& run : cli) EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(page.status, 200) << page.output;

  // Each request of the two programs is its own frame, in its order.
  std::vector<unsigned> board1, board2;
  for (const auto& frame : daemon_->frames()) {
    if (frame.board == 1) board1.push_back(frame.outputs);
    if (frame.board == 2) board2.push_back(frame.outputs);
  }
  EXPECT_EQ(board1, libraryMasks);
  EXPECT_EQ(board2, cliMasks);

  const std::map<unsigned, unsigned> expected{
      {1, libraryMasks.back()}, {2, cliMasks.back()}, {3, 4}, {4, 0b0110}};
  for (const auto& [board, mask] : expected) {
    SCOPED_TRACE("board " + std::to_string(board));
    const std::string topic = Base + "/board/0" + std::to_string(board) + "/state";
    ASSERT_TRUE(eventually([&] {
      const auto messages = client_->on(topic);
      return !messages.empty() &&
             outputsOf(json::parse(messages.back().payload)) == maskOutputs(mask);
    })) << "MQTT";
    const auto [status, body] = http(pagePort_, "GET", "/api/boards/" + std::to_string(board));
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(outputsOf(json::parse(body)), maskOutputs(mask)) << "the page";
    const auto journal = journalStates(daemon_->stateDirectory() / "state.journal");
    ASSERT_TRUE(journal.contains(board));
    EXPECT_EQ(outputsOf(journal.at(board)), maskOutputs(mask)) << "the journal";
  }
  // Whose requests were, in the log (written once the answer went): the first
  // few of a while; the rest are counted, not written.
  EXPECT_TRUE(eventually([&] {
    const std::string log = daemon_->log();
    return log.find("local: board 1 set to S1 for ") != std::string::npos &&
           log.find("orvane-send (pid ") != std::string::npos;
  })) << daemon_->log();
}

// A pulse output switched on from a program ends after its pulse, as from
// anywhere else; a board the configuration does not list is sent as the
// transmitter itself would, and nothing of it is kept or published.
TEST_F(Sharing, APulseFromAProgramEndsAndAnUnlistedBoardIsSentAndKeptNowhere) {
  startDaemon();
  const auto run = runToEnd(withSocket({ORVANE_SEND, "5:1", "9:1"}), directory_ / "library.out");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Orvane(5, 0x01): true"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Orvane(9, 0x01): true"), std::string::npos) << run.output;
  ASSERT_TRUE(eventually([&] {
    const auto frames = daemon_->frames();
    return !frames.empty() && frames.back() == Frame{5, 0};
  })) << daemon_->frameLog();
  const auto frames = daemon_->frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), Frame{5, 1}), 1);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), Frame{9, 1}), 1);
  EXPECT_EQ(daemon_->log().find("board 9 is not served"), std::string::npos) << daemon_->log();
  EXPECT_TRUE(client_->on(Base + "/board/09/state").empty()) << "published";
  EXPECT_FALSE(journalStates(daemon_->stateDirectory() / "state.journal").contains(9));
}

TEST_F(Sharing, OrvaneProbeAndListSayWhichDaemonTheTransmitterIsReachedThrough) {
  startDaemon();
  const auto probe = runToEnd(withSocket({ORVANE_CLI, "probe"}), directory_ / "probe.out");
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_NE(probe.output.find("transmitter reached through the daemon at " + socket_.string()),
            std::string::npos)
      << probe.output;
  // Outside the emulator this program sees no transmitter on its bus; the
  // daemon's is said all the same.
  const auto list = runToEnd(withSocket({ORVANE_CLI, "list"}), directory_ / "list.out");
  EXPECT_NE(list.output.find("a transmitter is held by the daemon at " + socket_.string()),
            std::string::npos)
      << list.output;
  // --device means the transmitter itself, never the daemon.
  const auto direct =
      runToEnd(withSocket({ORVANE_CLI, "--device", "1-1", "probe"}), directory_ / "direct.out");
  EXPECT_NE(direct.status, 0) << direct.output;
  EXPECT_EQ(direct.output.find("daemon"), std::string::npos) << direct.output;
}

// Hundreds of clients at the door, some garbling, one writing without ever
// reading: the door caps them and MQTT and the page go on as before; once
// they are gone, a program is served again.
TEST_F(Sharing, ClientsMisbehavingAtTheDoorLeaveTheOtherFrontEndsAlone) {
  startDaemon();
  std::vector<int> hogs;
  const auto connect = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    hogs.push_back(fd);
    return fd;
  };
  const std::uint8_t garbled[] = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'};
  [[maybe_unused]] auto sent = ::send(connect(), garbled, sizeof garbled, MSG_NOSIGNAL);
  const int flooder = connect();
  const std::uint8_t request[] = {'O', 'V', 'D', 1, 2, 3, 1, 0};  // board 3, S1
  for (int i = 0; i < 1000; ++i) sent = ::send(flooder, request, sizeof request, MSG_NOSIGNAL);
  for (int i = 0; i < 300; ++i) connect();

  client_->publish(Base + "/board/04/set", R"({"s4":"ON"})");
  ASSERT_TRUE(client_->waitFor(Base + "/board/04/state")) << daemon_->log();
  EXPECT_EQ(outputsOf(json::parse(client_->on(Base + "/board/04/state").back().payload)),
            maskOutputs(8));
  const auto [status, body] = http(pagePort_, "POST", "/api/boards/2", R"({"s2":"ON"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(daemon_->log().find("refusing clients"), std::string::npos) << daemon_->log();
  // This user's connections are all taken (one more is refused): its orvane
  // is told so.
  bool shareTaken = false;
  for (int i = 0; i < 64 && !shareTaken; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    hogs.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    const std::uint8_t hello[] = {'O', 'V', 'D', 1, 1, 0, 0, 0};
    sent = ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
    std::uint8_t answer[64]{};
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    shareTaken = ::recv(fd, answer, sizeof answer, MSG_WAITALL) == 64 && answer[4] == 4;
  }
  ASSERT_TRUE(shareTaken) << "never refused";
  const auto refused = runToEnd(withSocket({ORVANE_CLI, "send", "2=S1"}), directory_ / "busy.out");
  EXPECT_EQ(refused.status, 75) << refused.output;
  EXPECT_NE(refused.output.find("orvane: the daemon refused: too many clients"), std::string::npos)
      << refused.output;
  EXPECT_NE(daemon_->log().find("refused: not a request"), std::string::npos) << daemon_->log();

  for (const int fd : hogs) ::close(fd);
  ASSERT_TRUE(eventually([&] {
    return runToEnd(withSocket({ORVANE_SEND, "1:5"}), directory_ / "after.out").status == 0;
  })) << textOf(directory_ / "after.out");
}

// `orvane status` through the daemon: every listed board with its state, as
// text and as JSON, the transmitter's state; without a daemon, why not.
TEST_F(Sharing, OrvaneStatusSaysWhatTheDaemonKnowsOfEachListedBoard) {
  startDaemon();
  ASSERT_EQ(
      runToEnd(withSocket({ORVANE_CLI, "send", "2=S1,S3", "5=S1"}), directory_ / "send.out").status,
      0);
  const auto text = runToEnd(withSocket({ORVANE_CLI, "status"}), directory_ / "status.out");
  EXPECT_EQ(text.status, 0) << text.output;
  const auto lines = linesOf(text.output);
  ASSERT_EQ(lines.size(), 6u) << text.output;
  EXPECT_EQ(lines[0], "orvaned at " + socket_.string() + ": transmitter online");
  EXPECT_EQ(lines[1], "board 1 \"Un\": none on, never acknowledged");
  EXPECT_TRUE(lines[2].starts_with("board 2 \"Deux\": S1 S3 on, acknowledged 20")) << lines[2];
  EXPECT_TRUE(lines[5].starts_with("board 5 \"Portail\": ")) << lines[5];

  // The JSON as the page's API says a board; the pulse of board 5 runs, or
  // has ended already on a slow machine.
  const auto asJson =
      runToEnd(withSocket({ORVANE_CLI, "status", "--json"}), directory_ / "status.json");
  EXPECT_EQ(asJson.status, 0) << asJson.output;
  const auto status = json::parse(asJson.output, nullptr, false);
  ASSERT_TRUE(status.is_object()) << asJson.output;
  EXPECT_EQ(status["transmitter"], "online");
  ASSERT_EQ(status["boards"].size(), 5u);
  const auto& two = status["boards"][1];
  EXPECT_EQ(two["board"], 2);
  EXPECT_EQ(two["name"], "Deux");
  EXPECT_EQ(outputsOf(two), maskOutputs(0b0101));
  const auto [pageStatus, pageBody] = http(pagePort_, "GET", "/api/boards/2");
  ASSERT_EQ(pageStatus, 200);
  EXPECT_EQ(two["acknowledged_at"], json::parse(pageBody)["acknowledged_at"]) << "as the page";
  const auto& gate = status["boards"][4];
  EXPECT_EQ(gate["pulse"], json::array({"s1"}));
  if (gate["s1"] == "ON") {
    EXPECT_TRUE(gate["off_at"].contains("s1")) << gate.dump();
  }

  const auto none =
      runToEnd({"/usr/bin/env", "ORVANE_DAEMON_SOCKET=" + (directory_ / "none.sock").string(),
                ORVANE_CLI, "status"},
               directory_ / "none.out");
  EXPECT_EQ(none.status, 69) << none.output;
  EXPECT_NE(none.output.find("no daemon answers on "), std::string::npos) << none.output;
}

// A daemon whose configuration lists board 7 alone: `orvane send 5=S1`
// through it works as on the transmitter itself. The frame goes out, the
// request is logged with its program; no topic, no state for board 5.
class UnlistedBoard : public DaemonFixture {
 protected:
  UnlistedBoard() : DaemonFixture("unlisted") {}
};

TEST_F(UnlistedBoard, OrvaneSendsABoardTheDaemonDoesNotList) {
  const auto socket = directory_ / "orvaned.sock";
  daemon_ = std::make_unique<Daemon>(
      directory_, "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker_->port()) +
                      "\nnode = \"atelier\"\n\n[homeassistant]\ndiscovery = false\n\n"
                      "[boards]\n7 = \"Sept\"\n\n[web]\nenabled = false\n\n[local]\nsocket = \"" +
                      socket.string() + "\"\n");
  daemon_->start();
  client_ = std::make_unique<TestClient>(broker_->port());
  client_->subscribe(Base + "/#");
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online")) << daemon_->log();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); })) << daemon_->log();

  const auto sent = runToEnd({"/usr/bin/env", "ORVANE_DAEMON_SOCKET=" + socket.string(), ORVANE_CLI,
                              "send", "5=S1", "7=S2"},
                             directory_ / "send.out");
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_EQ(sent.output, "board 5: S1 — OK\nboard 7: S2 — OK\n");
  const auto frames = daemon_->frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), Frame{5, 1}), 1) << daemon_->frameLog();
  EXPECT_TRUE(eventually([&] {
    const std::string log = daemon_->log();
    return log.find("local: board 5 set to S1 for ") != std::string::npos &&
           log.find("orvane (pid ") != std::string::npos &&
           log.find("a board the configuration does not list: nothing kept") != std::string::npos;
  })) << daemon_->log();
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state"));
  EXPECT_TRUE(client_->on(Base + "/board/05/state").empty()) << "published";
  EXPECT_FALSE(journalStates(daemon_->stateDirectory() / "state.journal").contains(5));
  const auto status =
      runToEnd({"/usr/bin/env", "ORVANE_DAEMON_SOCKET=" + socket.string(), ORVANE_CLI, "status"},
               directory_ / "status.out");
  EXPECT_EQ(status.output.find("board 5"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("board 7 \"Sept\": S2 on"), std::string::npos) << status.output;
}

// A user id and two group ids that name nobody on this machine.
struct Strangers {
  uid_t user;
  gid_t inside;
  gid_t outside;
};

Strangers unusedIds() {
  uid_t user = 61000;
  while (::getpwuid(user)) ++user;
  gid_t group = 61000;
  while (::getgrgid(group)) ++group;
  gid_t other = group + 1;
  while (::getgrgid(other)) ++other;
  return {user, group, other};
}

// Exactly those in the daemon's group get in: the socket is its group's,
// mode 0660. One outside it is refused at the socket; the library then looks
// for the transmitter itself, and this program sees none on its bus.
TEST_F(Sharing, OnlyTheDaemonsGroupGetsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs as other users and groups";
  const Strangers ids = unusedIds();
  ASSERT_EQ(::chmod(directory_.c_str(), 0711), 0);  // the way to the socket, as /run/orvaned
  startDaemon({SETPRIV, "--regid=" + std::to_string(ids.inside), "--clear-groups"});
  struct stat status {};
  ASSERT_EQ(::stat(socket_.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, ids.inside);
  EXPECT_EQ(status.st_mode & 07777, 0660u);

  const auto as = [&](gid_t group, const std::string& name) {
    return runToEnd(
        withSocket({SETPRIV, "--reuid=" + std::to_string(ids.user),
                    "--regid=" + std::to_string(group), "--clear-groups", ORVANE_SEND, "7:1"}),
        directory_ / (name + ".out"));
  };
  // Board 7 is not in the configuration: sent all the same.
  const auto member = as(ids.inside, "member");
  EXPECT_NE(member.output.find("Orvane(7, 0x01): true"), std::string::npos) << member.output;
  EXPECT_NE(daemon_->log().find("for uid " + std::to_string(ids.user) + ", orvane-send (pid "),
            std::string::npos)
      << daemon_->log();
  const auto stranger = as(ids.outside, "stranger");
  EXPECT_EQ(stranger.status, 1) << stranger.output;
  EXPECT_NE(stranger.output.find("OpenUSB: false"), std::string::npos) << stranger.output;
  // orvane says what it is, and how to get in, with its own exit status.
  for (const char* command : {"send", "probe", "status"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> argv{SETPRIV,
                                  "--reuid=" + std::to_string(ids.user),
                                  "--regid=" + std::to_string(ids.outside),
                                  "--clear-groups",
                                  ORVANE_CLI,
                                  command};
    if (std::string(command) == "send") argv.push_back("7=S1");
    const auto cli = runToEnd(withSocket(argv), directory_ / "stranger-cli.out");
    EXPECT_EQ(cli.status, 77) << cli.output;
    EXPECT_NE(cli.output.find("permission denied on the daemon's socket " + socket_.string()),
              std::string::npos)
        << cli.output;
    EXPECT_NE(cli.output.find(" orvane\", then log in again"), std::string::npos) << cli.output;
  }
  const auto member2 = runToEnd(
      withSocket({SETPRIV, "--reuid=" + std::to_string(ids.user),
                  "--regid=" + std::to_string(ids.inside), "--clear-groups", ORVANE_SEND, "1:3"}),
      directory_ / "member2.out");
  EXPECT_EQ(member2.status, 0) << member2.output;
  EXPECT_EQ(daemon_->frames().back(), (Frame{1, 3}));
}

// The daemon and a user's program under one emulated transmitter, so that
// they contend for it as on a real machine.
class SharedBus : public Sharing {
 protected:
  void SetUp() override {
    Sharing::SetUp();
    std::ofstream(directory_ / "orvaned.toml") << config(broker_->port(), pagePort_, socket_);
    std::filesystem::create_directories(directory_ / "state");
    for (const char* fifo : {"commands", "script"})
      ASSERT_EQ(::mkfifo((directory_ / fifo).c_str(), 0600), 0);
    const std::string script = R"script(daemon=$1 config=$2 state=$3 work=$4 client=$5
start() {
  "$daemon" --config "$config" --state-dir "$state" >>"$work/orvaned.log" 2>&1 &
  echo $! >"$work/daemon.pid"
}
start
ORVANE_DAEMON_SOCKET="$work/orvaned.sock" "$client" <"$work/commands" >"$work/client.out" 2>&1 &
# One opening of the script's pipe for the whole run: reopened for each line,
# a line could meet the end of the previous writer's and be lost.
exec 5<"$work/script"
while read -r line <&5; do
  case $line in
    start) start ;;
    end) break ;;
  esac
done
kill "$(cat "$work/daemon.pid")" 2>/dev/null
wait
)script";
    emulated_ = std::make_unique<Process>(
        std::vector<std::string>{ORVANE_EMULATE, "--log", (directory_ / "frames.log").string(),
                                 "--", "/bin/bash", "-c", script, "shared", ORVANED,
                                 (directory_ / "orvaned.toml").string(),
                                 (directory_ / "state").string(), directory_.string(), DOOR_CLIENT},
        directory_ / "emulator.log");
    ASSERT_TRUE(eventually([&] {
      commands_ = ::open((directory_ / "commands").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return commands_ >= 0;
    }));
    ASSERT_TRUE(eventually([&] {
      script_ = ::open((directory_ / "script").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return script_ >= 0;
    }));
    ASSERT_TRUE(eventually([&] { return log().find("local door on") != std::string::npos; }))
        << log();
    ASSERT_TRUE(eventually([&] { return log().find("transmitter open") != std::string::npos; }))
        << log();
  }
  void TearDown() override {
    if (commands_ >= 0) ::close(commands_);
    if (script_ >= 0) {
      tellScript("end");
      ::close(script_);
    }
    if (emulated_) emulated_->wait(15s);
    if (HasFailure())
      std::cerr << "--- orvaned log ---\n"
                << log() << "--- client ---\n"
                << textOf(directory_ / "client.out") << "--- emulator and script ---\n"
                << textOf(directory_ / "emulator.log");
    emulated_.reset();
    Sharing::TearDown();
  }
  std::string log() const { return textOf(directory_ / "orvaned.log"); }
  bool tellScript(const std::string& line) const {
    const std::string text = line + "\n";
    return ::write(script_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Sends a line to the program and returns its answer.
  std::string ask(const std::string& line) {
    const std::string text = line + "\n";
    const auto before = linesOf(textOf(directory_ / "client.out")).size();
    EXPECT_EQ(::write(commands_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string answer;
    eventually(
        [&] {
          const auto lines = linesOf(textOf(directory_ / "client.out"));
          if (lines.size() <= before) return false;
          answer = lines[before];
          return true;
        },
        30s);
    return answer;
  }
  pid_t daemonPid() const {
    std::ifstream in(directory_ / "daemon.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::unique_ptr<Process> emulated_;
  int commands_ = -1;
  int script_ = -1;
};

TEST_F(SharedBus, ADaemonKilledDuringACallFailsItAndTheNextOpenIsDirectUntilADaemonIsBack) {
  ASSERT_EQ(ask("open"), "open true");
  ASSERT_EQ(ask("send 1 1").substr(0, 9), "send true");
  ASSERT_TRUE(eventually([&] {
    return log().find("local: board 1 set to S1") != std::string::npos;
  })) << "through the daemon";

  // The daemon stops answering in the middle of a call, then dies.
  const pid_t daemon = daemonPid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  const std::string text = "send 2 1\n";
  ASSERT_EQ(::write(commands_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::this_thread::sleep_for(300ms);  // the call is waiting for its answer
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  std::string answer;
  ASSERT_TRUE(eventually([&] {
    const auto lines = linesOf(textOf(directory_ / "client.out"));
    if (lines.size() < 3) return false;
    answer = lines[2];
    return true;
  }));
  // Well before the library's own wait for an answer (4 s) would end it.
  EXPECT_LT(Clock::now() - killed, 3s);
  EXPECT_EQ(answer.substr(0, 10), "send false");

  // No daemon: the next open finds the transmitter free and opens it.
  const auto framesBefore = textOf(directory_ / "frames.log").size();
  ASSERT_EQ(ask("open"), "open true");
  ASSERT_EQ(ask("send 3 5").substr(0, 9), "send true");
  EXPECT_NE(
      textOf(directory_ / "frames.log").find("board 3: S1 on, S2 off, S3 on, S4 off", framesBefore),
      std::string::npos);

  // A daemon started again waits while the program holds the transmitter,
  // takes it once the program lets it go, and serves the program's next open.
  ASSERT_TRUE(tellScript("start"));
  ASSERT_TRUE(eventually([&] {
    return log().find("in use by another program") != std::string::npos;
  })) << log();
  ASSERT_EQ(ask("close"), "closed");
  ASSERT_TRUE(eventually([&] {
    return log().find("the other program let the transmitter go") != std::string::npos;
  })) << log();
  ASSERT_NE(log().find("local door on"), log().rfind("local door on")) << "the second daemon's";
  ASSERT_EQ(ask("open"), "open true");
  ASSERT_EQ(ask("send 4 2").substr(0, 9), "send true");
  EXPECT_TRUE(eventually([&] {
    return log().find("local: board 4 set to S2") != std::string::npos;
  })) << log();
}

}  // namespace
}  // namespace orvane::daemon::integration
