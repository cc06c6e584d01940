// Pulses and time limits with the real daemon, a real mosquitto and the
// emulated transmitter: what the boards receive, and when.
#include "DaemonFixture.h"
#include "Harness.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace orvane::daemon::integration {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string Base = "orvane/garage";
constexpr unsigned S1 = 1, S2 = 2;

// Board 1 opens a gate with a 1 s pulse; board 32 runs a pump for 2 s at most.
std::string wiredConfig(unsigned port) {
  return "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
         "\nnode = \"garage\"\n\n[boards]\n7 = \"Éclairage cour\"\n\n"
         "[boards.1]\nname = \"Portail\"\ns1 = { name = \"Ouvrir\", pulse = \"1s\" }\n\n"
         "[boards.32]\nname = \"Pompe\"\ns1 = { name = \"Pompe\", max_on = \"2s\" }\n"
         "s2 = { name = \"Lampe\", kind = \"light\" }\n\n[web]\nenabled = false\n";
}

class Timers : public DaemonFixture {
 protected:
  Timers() : DaemonFixture("timers") {}
  void SetUp() override {
    DaemonFixture::SetUp();
    daemon_ = std::make_unique<Daemon>(directory_, wiredConfig(broker_->port()));
  }

  void startDaemon() {
    daemon_->start(daemon_->controlOptions());
    client_ = std::make_unique<TestClient>(broker_->port());
    client_->subscribe(Base + "/#");
    ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online")) << daemon_->log();
    // The bridge says it is online once it has subscribed, on the same
    // connection (the transmitter's word comes on another): a request
    // published before that would reach no one.
    ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "online")) << daemon_->log();
  }

  // Waits until the retained state of `board` says `output` is `level`.
  bool stateBecomes(const std::string& board, const std::string& output, const std::string& level,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return eventually(
        [&] {
          const auto states = client_->on(Base + "/board/" + board + "/state");
          return !states.empty() && json::parse(states.back().payload)[output] == level;
        },
        timeout);
  }

  json lastState(const std::string& board) {
    const auto states = client_->on(Base + "/board/" + board + "/state");
    return states.empty() ? json() : json::parse(states.back().payload);
  }

  // The frames of one board, since the daemon last started.
  std::vector<Frame> framesOf(unsigned board) {
    std::vector<Frame> frames;
    for (const auto& frame : daemon_->frames())
      if (frame.board == board) frames.push_back(frame);
    return frames;
  }
};

TEST_F(Timers, APulseIsAnOnFrameThenAnOffFrameASecondLater) {
  startDaemon();
  client_->publish(Base + "/board/01/s1/set", "PRESS");
  ASSERT_TRUE(stateBecomes("01", "s1", "ON"));
  const auto on = Clock::now();
  const auto told = lastState("01");
  ASSERT_TRUE(told.contains("off_at")) << told;
  EXPECT_TRUE(told["off_at"].contains("s1")) << told;
  ASSERT_TRUE(stateBecomes("01", "s1", "OFF"));
  const auto lasted = Clock::now() - on;
  EXPECT_GE(lasted, std::chrono::milliseconds(900));
  EXPECT_LE(lasted, std::chrono::milliseconds(1500));
  EXPECT_FALSE(lastState("01").contains("off_at"));
  EXPECT_EQ(daemon_->frames(), (std::vector<Frame>{{1, S1}, {1, 0}}));
}

TEST_F(Timers, ARestartDuringAPulseEndsWithTheGateOffAndNeverOpensItAgain) {
  startDaemon();
  client_->publish(Base + "/board/01/s1/set", "PRESS");
  ASSERT_TRUE(stateBecomes("01", "s1", "ON"));
  daemon_->signalDaemon(SIGTERM);
  ASSERT_EQ(daemon_->wait(), 0);
  startDaemon();  // the emulator's frame log starts anew
  ASSERT_TRUE(stateBecomes("01", "s1", "OFF"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(framesOf(1), (std::vector<Frame>{{1, 0}})) << "the gate was not opened again";
}

TEST_F(Timers, AKillDuringAPulseAndARestartAfterItsDeadlineSendOffFirst) {
  startDaemon();
  client_->publish(Base + "/board/07/set", R"({"s3":"ON"})");
  ASSERT_TRUE(stateBecomes("07", "s3", "ON"));
  client_->publish(Base + "/board/01/s1/set", "ON");
  ASSERT_TRUE(stateBecomes("01", "s1", "ON"));
  daemon_->signalDaemon(SIGKILL);
  daemon_->wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the deadline
  startDaemon();  // the emulator's frame log starts anew
  ASSERT_TRUE(stateBecomes("01", "s1", "OFF"));
  ASSERT_TRUE(stateBecomes("07", "s3", "ON"));
  const auto after = daemon_->frames();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), (Frame{1, 0})) << "the off goes first";
  for (const auto& frame : framesOf(1))
    EXPECT_FALSE(frame.outputs & S1) << "the gate was opened again";
}

TEST_F(Timers, UnpluggedAcrossADeadlineTheOffIsTheFirstFrameBack) {
  startDaemon();
  client_->publish(Base + "/board/07/set", R"({"s2":"ON"})");
  ASSERT_TRUE(stateBecomes("07", "s2", "ON"));
  client_->publish(Base + "/board/32/s1/set", "ON");
  ASSERT_TRUE(stateBecomes("32", "s1", "ON"));
  daemon_->control("unplug");
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "offline"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(lastState("32")["s1"], "ON") << "nothing was acknowledged meanwhile";
  const std::size_t before = daemon_->frames().size();
  daemon_->control("replug");
  ASSERT_TRUE(stateBecomes("32", "s1", "OFF"));
  const auto after = daemon_->frames();
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after[before], (Frame{32, 0})) << "the off goes first";
}

TEST_F(Timers, AnOffTheTransmitterRefusesIsTriedAgainUntilItIsTaken) {
  startDaemon();
  // The on is acknowledged and every frame after it refused: the off is
  // refused whenever it comes (set once the on is seen, it could come late on
  // a busy machine, after the off had gone out).
  daemon_->control("nak-after 1");
  client_->publish(Base + "/board/01/s1/set", "PRESS");
  ASSERT_TRUE(stateBecomes("01", "s1", "ON"));
  ASSERT_TRUE(eventually([&] { return framesOf(1).size() >= 3; }))
      << "the off, then its first retry";
  EXPECT_EQ(lastState("01")["s1"], "ON") << "on until the off is acknowledged";
  daemon_->control("ack");
  ASSERT_TRUE(stateBecomes("01", "s1", "OFF"));
  const auto frames = framesOf(1);
  EXPECT_EQ(frames.front(), (Frame{1, S1}));
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], (Frame{1, 0}));
  EXPECT_NE(daemon_->log().find("trying again in"), std::string::npos);
}

TEST_F(Timers, ATimeLimitStartsAgainWithEachOn) {
  startDaemon();
  client_->publish(Base + "/board/32/s1/set", "ON");
  ASSERT_TRUE(stateBecomes("32", "s1", "ON"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  client_->publish(Base + "/board/32/set", R"({"s1":"ON","s2":"ON"})");
  ASSERT_TRUE(stateBecomes("32", "s2", "ON"));
  const auto again = Clock::now();
  ASSERT_TRUE(stateBecomes("32", "s1", "OFF"));
  EXPECT_GE(Clock::now() - again, std::chrono::milliseconds(1800)) << "the limit started again";
  EXPECT_EQ(lastState("32")["s2"], "ON") << "the lamp has no limit";
  EXPECT_EQ(framesOf(32), (std::vector<Frame>{{32, S1}, {32, S1 | S2}, {32, S2}}));
}

// No room for the state journal when the daemon starts: it serves all the
// same, the off a time limit owes goes out on time, and each switch is
// refused as not stored until there is room again.
TEST_F(Timers, OnAFullDiskTheDaemonStartsSendsTheOffOwedAndRefusesSwitchesUntilThereIsRoom) {
  startDaemon();
  client_->publish(Base + "/board/32/s1/set", "ON");
  ASSERT_TRUE(stateBecomes("32", "s1", "ON"));
  const auto on = Clock::now();
  daemon_->signalDaemon(SIGKILL);
  daemon_->wait();
  // Soft, so that it can be lifted while the daemon runs: less than the
  // journal's header and one record.
  daemon_->runDaemonUnder({PRLIMIT, "--fsize=64:unlimited", "--"});
  startDaemon();
  ASSERT_TRUE(eventually([&] { return framesOf(32).size() >= 2; }, std::chrono::seconds(10)));
  const auto off = Clock::now();
  EXPECT_EQ(framesOf(32), (std::vector<Frame>{{32, S1}, {32, 0}})) << "restored, then the off";
  EXPECT_GE(off - on, std::chrono::milliseconds(1900)) << "at the deadline, not before";

  const auto request = [&](const std::string& transaction) {
    client_->publish(Base + "/board/07/set",
                     R"({"s1":"ON","transaction":")" + transaction + R"("})");
    EXPECT_TRUE(eventually([&] {
      const auto responses = client_->on(Base + "/bridge/response");
      return std::any_of(responses.begin(), responses.end(), [&](const Message& response) {
        return json::parse(response.payload).value("transaction", "") == transaction;
      });
    }));
    return json::parse(client_->on(Base + "/bridge/response").back().payload);
  };
  const auto refused = request("full");
  EXPECT_EQ(refused["status"], "error") << refused;
  EXPECT_NE(refused.value("error", "").find("could not be stored"), std::string::npos) << refused;

  // Room again, while it runs.
  ASSERT_EQ(std::system((std::string(PRLIMIT) + " --pid " + std::to_string(daemon_->daemonPid()) +
                         " --fsize=unlimited")
                            .c_str()),
            0);
  const auto stored = request("room");
  EXPECT_EQ(stored["status"], "ok") << stored;
  ASSERT_TRUE(stateBecomes("07", "s1", "ON"));
}

}  // namespace
}  // namespace orvane::daemon::integration
