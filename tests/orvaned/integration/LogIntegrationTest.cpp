// The daemon's log as an administrator reads it: on a terminal, the level
// and the component; at level debug, every frame and reply in hex.
#include "Harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

namespace orvane::daemon::integration {
namespace {

TEST(OrvanedLog, AtLevelDebugEveryFrameAndReplyIsTracedInHex) {
  char pattern[] = "/tmp/orvaned-log-it-XXXXXX";
  const std::filesystem::path directory = ::mkdtemp(pattern);
  {
    Broker broker(directory);
    broker.start();
    Daemon daemon(directory, std::string("[mqtt]\nhost = \"127.0.0.1\"\nport = ")
                                 .append(std::to_string(broker.port()))
                                 .append("\nnode = \"garage\"\n[boards]\n7 = \"\"\n"
                                         "[web]\nenabled = false\n[log]\nlevel = \"debug\"\n"));
    daemon.start();
    TestClient client(broker.port());
    ASSERT_TRUE(eventually([&] {
      return daemon.log().find("transmitter open") != std::string::npos;
    })) << daemon.log();
    client.publish("orvane/garage/board/07/set", R"({"s1":"ON","s4":"ON"})");
    ASSERT_TRUE(eventually([&] { return daemon.log().find("reply ") != std::string::npos; }))
        << daemon.log();
    const std::string log = daemon.log();
    EXPECT_NE(log.find("debug link: command 4E 03 00 00 00 00 00 00\n"), std::string::npos) << log;
    EXPECT_NE(log.find("debug link: reply   FA "), std::string::npos) << log;
    EXPECT_NE(log.find("info mqtt: broker 127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find("<6>"), std::string::npos) << "journal prefixes on a file: " << log;
    daemon.signalDaemon(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace orvane::daemon::integration
