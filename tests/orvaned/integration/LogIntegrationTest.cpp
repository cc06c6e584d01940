// The daemon's log as an administrator reads it: on a terminal, the level
// and the component; at level debug, every frame and reply in hex.
#include "DaemonFixture.h"
#include "Harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

namespace orvane::daemon::integration {
namespace {

// Board 7 of node "garage" on a broker of the test's own, the page off.
class OrvanedLog : public DaemonFixture {
 protected:
  OrvanedLog() : DaemonFixture("log-it") {}
  Daemon& startDaemon(const std::string& more = "") {
    daemon_ = std::make_unique<Daemon>(
        directory_, "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker_->port()) +
                        "\nnode = \"garage\"\n[boards]\n7 = \"\"\n[web]\nenabled = false\n" + more);
    daemon_->start();
    return *daemon_;
  }
};

TEST_F(OrvanedLog, AtLevelDebugEveryFrameAndReplyIsTracedInHex) {
  Daemon& daemon = startDaemon("[log]\nlevel = \"debug\"\n");
  TestClient client(broker_->port());
  // The daemon says it is online after it has subscribed, on the same
  // connection: a request published before that would reach no one.
  client.subscribe("orvane/garage/bridge/state");
  ASSERT_TRUE(client.waitForLast("orvane/garage/bridge/state", "online")) << daemon.log();
  ASSERT_TRUE(eventually([&] {
    return daemon.log().find("transmitter open") != std::string::npos;
  })) << daemon.log();
  client.publish("orvane/garage/board/07/set", R"({"s1":"ON","s4":"ON"})");
  ASSERT_TRUE(eventually([&] { return daemon.log().find("reply ") != std::string::npos; }))
      << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("info transmitter: transmitter open\n"), std::string::npos) << log;
  EXPECT_NE(log.find("debug transmitter: command 4E 03 00 00 00 00 00 00\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("debug transmitter: reply   FA "), std::string::npos) << log;
  EXPECT_NE(log.find("info mqtt: broker 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("<6>"), std::string::npos) << "journal prefixes on a file: " << log;
  daemon.signalDaemon(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

// A client that floods the daemon with refused requests, on a topic of 60 KB
// or with payloads that are not JSON, fills no disk: each line quotes a short
// excerpt, and after the first few of a kind one line says how many more came.
TEST_F(OrvanedLog, AFloodOfRefusedRequestsIsAFewShortLinesAndTheirCount) {
  Daemon& daemon = startDaemon();
  TestClient client(broker_->port());
  client.subscribe("orvane/garage/bridge/#");
  ASSERT_TRUE(client.waitForLast("orvane/garage/bridge/transmitter", "online")) << daemon.log();
  const auto before = daemon.log().size();

  const std::string longTopic = "orvane/garage/board/" + std::string(60 * 1024, 'x') + "/set";
  std::size_t sent = 0;
  // In rounds, so that the broker's queue for the daemon never overflows.
  const auto flood = [&](const std::string& topic, const std::string& payload, int count) {
    for (int i = 0; i < count; ++i) client.publish(topic, payload);
    sent += static_cast<std::size_t>(count);
    ASSERT_TRUE(client.waitFor("orvane/garage/bridge/response", sent, 60s));
  };
  for (int round = 0; round < 4; ++round) flood(longTopic, R"({"s1":"ON"})", 100);
  for (int round = 0; round < 4; ++round) flood("orvane/garage/board/07/set", "not json", 250);
  const std::string summary = "refused … and ";
  ASSERT_TRUE(eventually([&] { return daemon.log().find(summary) != std::string::npos; }, 30s))
      << "the count comes when the window ends, though nothing else is logged";

  const std::string log = daemon.log();
  EXPECT_LT(log.size() - before, 16u * 1024) << "flooded log: " << log.size() - before << " bytes";
  // Every refusal is either written or counted.
  std::istringstream lines(log);
  std::size_t written = 0, counted = 0;
  const std::regex counting("refused … and ([0-9]+) more like it");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, counting))
      counted += std::stoul(match[1]);
    else if (line.starts_with("warning mqtt: refused "))
      ++written;
  }
  EXPECT_LE(written, 10u) << log;
  EXPECT_EQ(written + counted, sent) << log;
  daemon.signalDaemon(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

}  // namespace
}  // namespace orvane::daemon::integration
