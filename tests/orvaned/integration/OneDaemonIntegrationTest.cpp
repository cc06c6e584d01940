// One daemon per state directory and one per node on a broker: a second
// start, on the same folder or with the same node, stops with its reason and
// leaves the running daemon's journal, connections and states alone.
#include "DaemonFixture.h"
#include "Harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::daemon::integration {
namespace {

using nlohmann::json;

const std::string Base = "orvane/garage";
constexpr int InUse = 75;  // EX_TEMPFAIL

// Each daemon has a door of its own in `folder`; the page stays off.
std::string configText(unsigned port, const std::filesystem::path& folder) {
  return "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
         "\nnode = \"garage\"\n\n[boards]\n1 = \"Portail\"\n7 = \"Cour\"\n\n[web]\nenabled = "
         "false\n\n[local]\nsocket = \"" +
         (folder / "orvaned.sock").string() + "\"\n";
}

ino_t inodeOf(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class OneDaemon : public DaemonFixture {
 protected:
  OneDaemon() : DaemonFixture("one") {}

  // The first daemon, serving; `client_` hears all of the node from before it starts.
  void startFirst() {
    daemon_ = std::make_unique<Daemon>(directory_, configText(broker_->port(), directory_));
    client_ = std::make_unique<TestClient>(broker_->port());
    client_->subscribe(Base + "/#");
    daemon_->start(daemon_->controlOptions());
    ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "online")) << daemon_->log();
    ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online")) << daemon_->log();
    client_->clear();
  }

  void setAndWait(const std::string& board, const std::string& request) {
    const auto before = client_->on(Base + "/board/" + board + "/state").size();
    client_->publish(Base + "/board/" + board + "/set", request);
    ASSERT_TRUE(client_->waitFor(Base + "/board/" + board + "/state", before + 1))
        << daemon_->log();
  }

  // What the first daemon's availabilities said since it came online.
  void expectNeverOffline() {
    for (const auto& message : client_->messages()) {
      if (message.topic == Base + "/bridge/state" ||
          message.topic == Base + "/bridge/transmitter") {
        EXPECT_EQ(message.payload, "online") << message.topic;
      }
    }
    EXPECT_EQ(daemon_->log().find("connection lost"), std::string::npos) << daemon_->log();
  }
};

TEST_F(OneDaemon, ASecondStartOnTheSameStateDirectoryStopsAndTouchesNothing) {
  startFirst();
  setAndWait("07", R"({"s1":"ON"})");
  const auto journal = daemon_->stateDirectory() / "state.journal";
  const ino_t inode = inodeOf(journal);
  ASSERT_NE(inode, 0u);

  // The same configuration and folder, under an emulated transmitter of its own.
  const auto second = directory_ / "second";
  std::filesystem::create_directories(second);
  Process again({ORVANE_EMULATE, "--", ORVANED, "--config", (directory_ / "orvaned.toml").string(),
                 "--state-dir", daemon_->stateDirectory().string()},
                second / "orvaned.log");
  ASSERT_EQ(again.wait(), InUse) << textOf(second / "orvaned.log");
  const std::string said = textOf(second / "orvaned.log");
  EXPECT_NE(said.find("state directory " + daemon_->stateDirectory().string() +
                      " is in use by another orvaned (pid " + std::to_string(daemon_->daemonPid()) +
                      "); stopping"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("connecting"), std::string::npos) << "the broker untouched:\n" << said;

  // The first one's next state goes to the journal it has open, which is the
  // one on disk, and is read back after a restart.
  setAndWait("07", R"({"s2":"ON"})");
  expectNeverOffline();
  EXPECT_EQ(inodeOf(journal), inode) << "the journal was replaced under the running daemon";
  daemon_->signalDaemon(SIGTERM);
  ASSERT_EQ(daemon_->wait(), 0);
  client_.reset();
  broker_->kill();  // without persistence: the journal is all there is
  broker_->start();
  client_ = std::make_unique<TestClient>(broker_->port());
  client_->subscribe(Base + "/board/07/state");
  daemon_->start(daemon_->controlOptions());
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state")) << daemon_->log();
  const auto state = json::parse(client_->on(Base + "/board/07/state").back().payload);
  EXPECT_EQ(state["s1"], "ON");
  EXPECT_EQ(state["s2"], "ON") << "the state acknowledged after the second start was lost";
}

TEST_F(OneDaemon, ASecondDaemonOfTheSameNodeStopsAndTheFirstKeepsItsNode) {
  startFirst();
  const pid_t first = daemon_->daemonPid();
  const auto folder = directory_ / "second";
  std::filesystem::create_directories(folder);
  Daemon second(folder, configText(broker_->port(), folder));
  second.start();
  ASSERT_EQ(second.wait(), InUse) << second.log();
  EXPECT_NE(second.log().find("node garage is served by another orvaned (pid " +
                              std::to_string(first) + " on host "),
            std::string::npos)
      << second.log();
  EXPECT_NE(second.log().find("; two daemons with one node would knock each other off the "
                              "broker; stopping"),
            std::string::npos)
      << second.log();
  EXPECT_EQ(second.log().find("as orvaned-garage"), std::string::npos) << second.log();
  EXPECT_NE(daemon_->log().find("asked whether node garage is served"), std::string::npos)
      << daemon_->log();

  setAndWait("01", R"({"s3":"ON"})");
  expectNeverOffline();
}

// A daemon that finds its client id taken (by a daemon that took it for
// dead, or one of a version that does not ask) gives way rather than take it
// back: before it connects again it asks, finds the node served, and stops.
TEST_F(OneDaemon, ADaemonWhoseNodeIsTakenStopsRatherThanTakeItBack) {
  startFirst();
  const std::string taker = "pid 1 on host elsewhere";
  TestClient watching(broker_->port(), "watching");
  watching.subscribe(Base + "/bridge/#");
  {
    // As a daemon would: the node's id, its own values kept on the node's
    // topics (the broker publishes the loser's last will when the id is
    // taken), and an answer to every question.
    TestClient took(broker_->port(), "orvaned-garage");
    const auto sayServed = [&] {
      took.publish(Base + "/bridge/state", "online", true);
      took.publish(Base + "/bridge/holder", taker, true);
    };
    sayServed();
    std::size_t seen = 0;
    ASSERT_TRUE(eventually(
        [&] {
          const auto messages = watching.messages();
          for (; seen < messages.size(); ++seen) {
            const auto& message = messages[seen];
            if (message.topic == Base + "/bridge/probe")
              took.publish(Base + "/bridge/holder", taker);
            else if ((message.topic == Base + "/bridge/state" && message.payload != "online") ||
                     (message.topic == Base + "/bridge/holder" && message.retain &&
                      message.payload != taker))
              sayServed();
          }
          return daemon_->wait(0ms).has_value();
        },
        30s))
        << daemon_->log();
  }
  EXPECT_EQ(daemon_->wait(), InUse) << daemon_->log();
  EXPECT_NE(daemon_->log().find("node garage is served by another orvaned (" + taker +
                                ") on the broker 127.0.0.1:" + std::to_string(broker_->port()) +
                                "; two daemons with one node would knock each other off the "
                                "broker; stopping"),
            std::string::npos)
      << daemon_->log();
}

// Its other connection still up, the daemon's own "online" and its own answer
// are not another daemon's: the lost connection comes back.
TEST_F(OneDaemon, ADaemonKnowsItsOwnAnswerWhenOneOfItsConnectionsIsLost) {
  startFirst();
  { TestClient kick(broker_->port(), "orvaned-garage-transmitter"); }
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "offline")) << daemon_->log();
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online")) << daemon_->log();
  EXPECT_FALSE(daemon_->wait(0ms).has_value()) << daemon_->log();
  EXPECT_EQ(daemon_->log().find("is served by another orvaned"), std::string::npos)
      << daemon_->log();
  EXPECT_EQ(daemon_->log().find("no orvaned answered"), std::string::npos) << daemon_->log();
}

// A retained "online" that no daemon answers for: a daemon that died before
// the broker noticed, or a broker with persistence restarted after a power
// cut. The node is taken after a while, with a warning.
TEST_F(OneDaemon, AStaleOnlineThatNobodyAnswersForDoesNotKeepTheNode) {
  {
    TestClient ghost(broker_->port(), "ghost");
    ghost.publish(Base + "/bridge/state", "online", true);
    ghost.subscribe(Base + "/bridge/state");
    ASSERT_TRUE(ghost.waitFor(Base + "/bridge/state"));
  }
  daemon_ = std::make_unique<Daemon>(directory_, configText(broker_->port(), directory_));
  client_ = std::make_unique<TestClient>(broker_->port());
  client_->subscribe(Base + "/bridge/transmitter");
  daemon_->start();
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online", 30s)) << daemon_->log();
  EXPECT_NE(daemon_->log().find(Base + "/bridge/state says online, but no orvaned answered"),
            std::string::npos)
      << daemon_->log();
}

// Run by hand without the folder systemd makes for the door, the daemon says
// how to make it.
TEST_F(OneDaemon, AMissingDoorFolderIsSaidWithTheCommandThatMakesIt) {
  const auto folder = directory_ / "run" / "orvaned";
  daemon_ = std::make_unique<Daemon>(directory_, configText(broker_->port(), folder));
  daemon_->start();
  ASSERT_TRUE(eventually([&] {
    return daemon_->log().find("the local door is closed") != std::string::npos;
  })) << daemon_->log();
  EXPECT_NE(daemon_->log().find(folder.string() +
                                " does not exist: orvaned.service makes it "
                                "(RuntimeDirectory=); run by hand, make it "
                                "first, as root: install -d -o orvane -g "
                                "orvane -m 750 " +
                                folder.string()),
            std::string::npos)
      << daemon_->log();
}

}  // namespace
}  // namespace orvane::daemon::integration
