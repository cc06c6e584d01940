/*
 * Drives an MqttBridge over a Boards instance whose transmitter and MQTT connections are fakes.
 * Messages reach the bridge through received(), as a broker would deliver them, and the tests read
 * back what it published on each fake client and which frames reached the transmitter. The fixture
 * serves boards 1, 7 and 32 and starts the boards with the transmitter connection already up. It
 * then clears both fakes, so each test counts only its own publications. Because the bridge
 * publishes on its own timing, many checks wait for a count on a topic and then sleep a multiple
 * of Settle or Spacing. The last two tests call the discovery payload builders directly, without
 * the fixture.
 */
#include "Fakes.h"
#include "SteppedClock.h"
#include "boards/Boards.h"
#include "mqtt/Discovery.h"
#include "mqtt/MqttBridge.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeMqttClient;
using testing::FakeTransmitter;
using testing::SentFrame;
using testing::SteppedClock;

// Holds one bridge with client_ for its main connection and transmitterClient_ for the
// transmitter's availability. Both sit on boards that share transmitter_ with the fake
// transmitter.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoardsSettings settings;
    // Board numbers with their names; index 0 is board 1, which the next statement reaches through
    // served[0].
    settings.served = {{1, "Portail"}, {7, "Éclairage cour"}, {32, "Pompe"}};
    // The gate's opener on board 1 wants a pulse.
    settings.served[0].outputs[1] = {
        "Ouvrir", OutputKind::Switch, std::chrono::milliseconds(300), {}};
    transmitter_->announces = true;
    boards_ =
        std::make_unique<Boards>(settings, std::make_unique<FakeTransmitter>(transmitter_), clock_);
    bridge_ =
        std::make_unique<MqttBridge>(bridgeSettings(true), *boards_, client_, transmitterClient_);
    bridge_->transmitterHandler().connected();  // says "offline": the boards are not started
    boards_->start();
    // Two publications are expected here: the "offline" from connected() above, and one more once
    // the started boards bring the transmitter up. ASSERT in SetUp stops the test before its body
    // if they never come.
    ASSERT_TRUE(transmitterClient_.waitForCount("orvane/garage/bridge/transmitter", 2));
    // Dropping the setup publications lets each test count from zero.
    client_.clear();
    transmitterClient_.clear();
  }
  void TearDown() override {
    // The bridge is detached before the boards stop, so it is no longer attached while they shut
    // down.
    bridge_->detach();
    boards_->stop();
  }

  // Short delays, so that what the bridge does on its own comes quickly here.
  static BridgeSettings bridgeSettings(bool discovery) {
    // Fields in order: node, discovery on or off, discovery prefix, version, settle delay,
    // spacing, and an empty holder that the probe test replaces.
    return BridgeSettings{"garage", discovery, "homeassistant", "1.0.0", Settle, Spacing, ""};
  }
  // Settle is the delay before a burst is acted on. Tests sleep 4 * Settle (200 ms) to be sure
  // nothing more follows.
  static constexpr auto Settle = 50ms;
  // A second answer of the same kind (a discovery round, a topic restored again) comes no sooner
  // than 600 ms after the first. Waits of Spacing + 4 * Settle = 800 ms outlast it.
  static constexpr auto Spacing = 600ms;

  // Hands a message straight to the bridge, as if the broker had delivered it; retain marks a
  // value the broker kept from before.
  void receive(const std::string& topic, const std::string& payload, bool retain = false) {
    bridge_->received({topic, payload, retain});
  }

  // The broker's echo of all the bridge published, as the bridge's
  // subscriptions bring it back.
  void echo(FakeMqttClient& client) {
    // Replays every recorded publication with its retain flag, in the order the client recorded
    // them.
    for (const auto& publication : client.published())
      bridge_->received({publication.topic, publication.payload, publication.retain});
  }

  // Yields a null json when no answer was published, so a missing answer fails the comparisons
  // instead of throwing.
  json lastResponse() {
    const auto responses = client_.publishedOn("orvane/garage/bridge/response");
    return responses.empty() ? json() : json::parse(responses.back().payload);
  }

  // Copies the frames under the shared mutex, since the fake records them while the boards run.
  std::vector<SentFrame> frames() {
    const std::lock_guard lock(transmitter_->mutex);
    return transmitter_->frames;
  }

  // The time the boards see; a pulse ends only when a test steps it.
  SteppedClock clock_;
  // Shared with the FakeTransmitter handed to Boards, so tests can read its frames and flip
  // canOpen and attached from outside.
  std::shared_ptr<FakeTransmitter::Shared> transmitter_ =
      std::make_shared<FakeTransmitter::Shared>();
  FakeMqttClient client_;
  FakeMqttClient transmitterClient_;
  std::unique_ptr<Boards> boards_;
  std::unique_ptr<MqttBridge> bridge_;
};

// Connecting subscribes nine filters in a fixed order and announces "online" first. It then
// publishes discovery for the transmitter and each served board, all retained.
TEST_F(BridgeTest, ConnectionSubscribesAndPublishesAvailabilityStatesAndDiscovery) {
  bridge_->connected();
  EXPECT_EQ(
      client_.subscriptions(),
      (std::vector<std::string>{"orvane/garage/board/+/set", "orvane/garage/board/+/+/set",
                                "orvane/garage/board/+/resend", "homeassistant/status",
                                "orvane/garage/bridge/state", "orvane/garage/bridge/transmitter",
                                "orvane/garage/board/+/state", "homeassistant/device/+/config",
                                "orvane/garage/bridge/probe"}));
  const auto published = client_.published();
  ASSERT_GE(published.size(), 1u);
  EXPECT_EQ(published[0].topic, "orvane/garage/bridge/state");
  EXPECT_EQ(published[0].payload, "online");
  for (const auto& publication : published) EXPECT_TRUE(publication.retain) << publication.topic;
  // Device ids are the node name followed by a two-digit board number, so board 7 is 07.
  for (const char* id :
       {"orvane_garage_transmitter", "orvane_garage_01", "orvane_garage_07", "orvane_garage_32"})
    EXPECT_EQ(client_.publishedOn("homeassistant/device/" + std::string(id) + "/config").size(), 1u)
        << id;
  // No state was ever acknowledged: none is claimed.
  EXPECT_TRUE(client_.publishedOn("orvane/garage/board/07/state").empty());

  // The transmitter's availability goes on its own connection only, whose
  // last will says "offline" there.
  EXPECT_TRUE(client_.publishedOn("orvane/garage/bridge/transmitter").empty());
  // Nothing is on the transmitter connection yet: SetUp cleared it, and the main bridge's
  // connected() does not touch it.
  EXPECT_TRUE(transmitterClient_.published().empty());
  // Only the transmitter handler's connected() publishes there, and once.
  bridge_->transmitterHandler().connected();
  const auto transmitter = transmitterClient_.published();
  ASSERT_EQ(transmitter.size(), 1u);
  EXPECT_EQ(transmitter[0].topic, "orvane/garage/bridge/transmitter");
  EXPECT_EQ(transmitter[0].payload, "online");
  EXPECT_TRUE(transmitter[0].retain);
}

TEST_F(BridgeTest, SetIsAnsweredAndTheStateFollowsTheAcknowledgement) {
  receive("orvane/garage/board/07/set", R"({"s1":"ON","s4":"ON","transaction":"t1"})");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/bridge/response", 1));
  EXPECT_EQ(lastResponse(), json::parse(R"({"board":7,"status":"ok","transaction":"t1"})"));
  // The requester hears first; the retained state follows.
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/07/state", 1));
  const auto states = client_.publishedOn("orvane/garage/board/07/state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].retain);
  const auto state = json::parse(states[0].payload);
  EXPECT_EQ(state["s1"], "ON");
  EXPECT_EQ(state["s2"], "OFF");
  EXPECT_EQ(state["s4"], "ON");
  EXPECT_TRUE(state.contains("acknowledged_at"));
  // A frame is {board, bits}: s1 is bit 0 and s4 is bit 3, so 1 + 8 = 0x9.
  EXPECT_EQ(frames(), (std::vector<SentFrame>{{7, 0x9}}));

  // One output, as Home Assistant sends it; no transaction, so no answer.
  receive("orvane/garage/board/07/s2/set", "ON");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/07/state", 2));
  // Adding s2 (bit 1, value 2) keeps s1 and s4 on: 0x9 + 0x2 = 0xB. A single-output set changes
  // only its own bit.
  EXPECT_EQ(frames().back(), (SentFrame{7, 0xB}));
  EXPECT_EQ(client_.publishedOn("orvane/garage/bridge/response").size(), 1u);

  // Resend sends the last acknowledged bits again, so 0xB repeats and another state is published.
  receive("orvane/garage/board/07/resend", "PRESS");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/07/state", 3));
  EXPECT_EQ(frames().back(), (SentFrame{7, 0xB}));
}

// Each refused message gets exactly one error response, naming the board when the topic holds a
// valid one. None of them sends a frame or publishes a state.
TEST_F(BridgeTest, RefusedRequestsAreAnsweredAndSendNothing) {
  using namespace std::string_literals;
  struct Case {
    const char* topic;
    std::string payload;
    bool retain;
    json board;  // null when the topic names none
    const char* error;
  };
  // Retained commands are refused whatever their payload. The other cases go through parsing, key
  // and value checks and the served-board check. "7" (one digit) and "33" are not valid board
  // numbers, so those responses carry no board.
  const Case cases[] = {
      {"orvane/garage/board/07/set", R"({"s1":"ON"})", true, 7, "retained command refused"},
      {"orvane/garage/board/07/s1/set", "ON", true, 7, "retained command refused"},
      {"orvane/garage/board/07/resend", "", true, 7, "retained command refused"},
      {"orvane/garage/board/07/set", "not json", false, 7, "not JSON"},
      {"orvane/garage/board/07/set", "{\"s1\":\"ON\"}\0 anything"s, false, 7,
       "payload is not JSON"},
      {"orvane/garage/board/07/set", R"({"s1":"ON","s1":"OFF"})", false, 7,
       "key \"s1\" appears more than once"},
      {"orvane/garage/board/32/resend", "", false, 32,
       "board 32 has no acknowledged state to send again"},
      {"orvane/garage/board/07/set", R"({"s1":"on"})", false, 7, "must be \"ON\" or \"OFF\""},
      {"orvane/garage/board/07/set", R"({"s9":"ON"})", false, 7, "unknown key"},
      {"orvane/garage/board/07/s1/set", "1", false, 7, "must be ON or OFF"},
      {"orvane/garage/board/07/s5/set", "ON", false, 7, "no output \"s5\""},
      {"orvane/garage/board/05/set", R"({"s1":"ON"})", false, 5, "board 5 is not served"},
      {"orvane/garage/board/7/set", R"({"s1":"ON"})", false, nullptr, "boards are 01 to 32"},
      {"orvane/garage/board/33/set", R"({"s1":"ON"})", false, nullptr, "boards are 01 to 32"},
  };
  std::size_t answered = 0;
  for (const auto& c : cases) {
    // c_str() cuts the trace at the first NUL, so the case that hides a NUL after valid JSON shows
    // only its visible part.
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload.c_str());
    receive(c.topic, c.payload, c.retain);
    // Each case must bring exactly one more response than the one before, so answered counts them
    // in step.
    ASSERT_TRUE(client_.waitForCount("orvane/garage/bridge/response", ++answered));
    const auto response = lastResponse();
    EXPECT_EQ(response["status"], "error");
    // A response without a board key compares as null, which matches the cases whose topic names
    // no valid board.
    EXPECT_EQ(response.contains("board") ? response["board"] : json(), c.board);
    // Only a fragment of the error is checked, with find, so the wording around it may vary.
    EXPECT_NE(response["error"].get<std::string>().find(c.error), std::string::npos) << response;
  }
  // 1 << 20 is 1,048,576 bytes, refused for its size alone.
  receive("orvane/garage/board/07/set", std::string(1 << 20, 'x'));
  ASSERT_TRUE(client_.waitForCount("orvane/garage/bridge/response", ++answered));
  EXPECT_NE(lastResponse()["error"].get<std::string>().find("bytes refused"), std::string::npos);
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(client_.publishedOn("orvane/garage/board/07/state").empty());
}

// With the transmitter unable to open and detached, its connection publishes "offline" and a
// request is refused.
TEST_F(BridgeTest, TransmitterOfflineIsPublishedAndRequestsAreRefused) {
  {
    const std::lock_guard lock(transmitter_->mutex);
    transmitter_->canOpen = false;
    transmitter_->attached = false;
  }
  // Makes the fake report the changed attachment, which the bridge turns into an availability
  // publication.
  testing::announceAttachments(*transmitter_);
  ASSERT_TRUE(transmitterClient_.waitForCount("orvane/garage/bridge/transmitter", 1));
  EXPECT_EQ(transmitterClient_.publishedOn("orvane/garage/bridge/transmitter").back().payload,
            "offline");
  receive("orvane/garage/board/01/set", R"({"s1":"ON","transaction":"x"})");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/bridge/response", 1));
  EXPECT_EQ(lastResponse()["status"], "error");
  // The transaction is echoed even on refusal, so the requester can match the error to its
  // request.
  EXPECT_EQ(lastResponse()["transaction"], "x");
  EXPECT_TRUE(frames().empty());
}

// Home Assistant says "online" at every start, and anyone can say it for it:
// a burst of births brings discovery once, and a second burst no sooner than
// the spacing after the first.
TEST_F(BridgeTest, BurstsOfHomeAssistantBirthsBringDiscoveryOnceEach) {
  const std::string board07 = "homeassistant/device/orvane_garage_07/config";
  // An "offline" from Home Assistant brings nothing, even 4 * Settle later.
  receive("homeassistant/status", "offline");
  std::this_thread::sleep_for(4 * Settle);
  EXPECT_TRUE(client_.published().empty());

  // 200 "online" statuses in a row, delivered as fast as the loop runs.
  const auto births = [&] {
    for (int i = 0; i < 200; ++i) receive("homeassistant/status", "online");
  };
  births();
  ASSERT_TRUE(client_.waitForCount(board07, 1));
  std::this_thread::sleep_for(4 * Settle);
  // The transmitter entry plus boards 01, 07 and 32 make 4 publications, so the whole burst was
  // acted on once.
  EXPECT_EQ(client_.published().size(), 4u) << "the transmitter and three boards, once";
  EXPECT_EQ(client_.publishedOn("homeassistant/device/orvane_garage_transmitter/config").size(),
            1u);

  const auto secondBurst = std::chrono::steady_clock::now();
  births();
  ASSERT_TRUE(client_.waitForCount(board07, 2));
  // Settled, it would come after 50 ms; spaced, not before 600 ms after the first.
  EXPECT_GE(std::chrono::steady_clock::now() - secondBurst, 200ms);
  std::this_thread::sleep_for(4 * Settle);
  // Eight in all: two rounds of four.
  EXPECT_EQ(client_.published().size(), 8u);
}

// What the bridge published comes back from the broker: its own echoes change
// nothing, another client's values are replaced by the bridge's, once.
TEST_F(BridgeTest, AnotherClientsValuesOnTheBridgesRetainedTopicsAreReplaced) {
  bridge_->connected();
  // Acknowledging a state on 07 gives the bridge a retained state of its own to defend.
  receive("orvane/garage/board/07/set", R"({"s1":"ON"})");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/07/state", 1));
  const std::string state07 = client_.publishedOn("orvane/garage/board/07/state")[0].payload;
  const std::string discovery07 =
      client_.publishedOn("homeassistant/device/orvane_garage_07/config")[0].payload;
  // Echoing both clients' publications tells the bridge the broker holds its values. After the
  // clear, only what the echoes caused would remain, and that must be nothing.
  echo(client_);
  echo(transmitterClient_);
  client_.clear();
  std::this_thread::sleep_for(4 * Settle);
  EXPECT_TRUE(client_.published().empty()) << "its own echoes";

  struct Case {
    std::string topic;
    std::string overwrite;
    std::string restored;  // empty: cleared
  };
  // Each overwrite is repeated 100 times and answered with one retained publication on that topic.
  // Where the bridge has a value, that value is restored. Where it has none, an empty payload
  // clears the retained message, as for board 01 (never acknowledged) and board 05 (not served).
  const Case cases[] = {
      {"orvane/garage/bridge/state", "offline", "online"},
      {"orvane/garage/board/07/state", R"({"s1":"OFF"})", state07},
      {"orvane/garage/board/07/state", "", state07},           // deleted
      {"orvane/garage/board/01/state", R"({"s1":"ON"})", ""},  // never acknowledged
      {"orvane/garage/board/05/state", R"({"s1":"ON"})", ""},  // not served
      {"homeassistant/device/orvane_garage_07/config", R"({"device":{}})", discovery07},
      {"homeassistant/device/orvane_garage_05/config", R"({"device":{}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.overwrite);
    client_.clear();
    for (int i = 0; i < 100; ++i) receive(c.topic, c.overwrite);
    ASSERT_TRUE(client_.waitForCount(c.topic, 1));
    const auto restored = client_.published();
    ASSERT_EQ(restored.size(), 1u) << "once for the burst, that topic alone";
    EXPECT_EQ(restored[0].payload, c.restored);
    EXPECT_TRUE(restored[0].retain);
    // Echoing the restored value and waiting past the spacing shows the bridge's own value coming
    // back is not taken for another client's.
    echo(client_);
    std::this_thread::sleep_for(Spacing + 4 * Settle);
    EXPECT_EQ(client_.published().size(), 1u) << "the restored value's echo asks for nothing";
  }

  // Not the bridge's: another node's, other devices', malformed board levels.
  client_.clear();
  // These look close to the bridge's topics but are not its own: another node, another device, an
  // id with an extra part, boards outside the two-digit 01 to 32 form, and a per-output state.
  for (const char* topic :
       {"orvane/cellar/bridge/state", "homeassistant/device/zigbee_lamp/config",
        "homeassistant/device/orvane_garage_2_05/config", "orvane/garage/board/7/state",
        "orvane/garage/board/33/state", "orvane/garage/board/07/s1/state"})
    receive(topic, "x", true);
  std::this_thread::sleep_for(Spacing + 4 * Settle);
  EXPECT_TRUE(client_.published().empty());
}

// The broker sends the bridge what it retains when it subscribes, and what
// other clients publish on its topics, never its own publications: a state
// published since is what the broker holds, not another client's doing.
TEST_F(BridgeTest, ItsOwnPublicationsNeedNoEchoToCountAsHeld) {
  bridge_->connected();
  // othersOnly lists the subscriptions made that way: the retained topics and the probe, not the
  // command topics.
  EXPECT_EQ(
      client_.othersOnly(),
      (std::vector<std::string>{"orvane/garage/bridge/state", "orvane/garage/bridge/transmitter",
                                "orvane/garage/board/+/state", "homeassistant/device/+/config",
                                "orvane/garage/bridge/probe"}));
  receive("orvane/garage/board/07/set", R"({"s1":"ON"})");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/07/state", 1));
  // What the broker held at subscription: this state, before it changes.
  receive("orvane/garage/board/07/state",
          client_.publishedOn("orvane/garage/board/07/state")[0].payload, true);
  // Changing s2 publishes a new state that supersedes the retained one received above, with no
  // echo arriving.
  receive("orvane/garage/board/07/set", R"({"s2":"ON"})");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/07/state", 2));
  std::this_thread::sleep_for(Spacing + 4 * Settle);
  client_.clear();

  receive("orvane/garage/bridge/state", "offline");  // another client's, now
  ASSERT_TRUE(client_.waitForCount("orvane/garage/bridge/state", 1));
  std::this_thread::sleep_for(Spacing + 4 * Settle);
  const auto restored = client_.published();
  // Only the bridge state is restored. The 07 state is not republished, since the bridge counts
  // its latest own publication as held without seeing it echoed.
  ASSERT_EQ(restored.size(), 1u) << "another topic published again: " << restored.back().topic;
  EXPECT_EQ(restored[0].payload, "online");
}

// What the broker kept from before the connection (the last will and the
// states of the daemon's previous run) comes at subscription, with the retain
// flag: on a topic the bridge has published on since, the broker holds the
// bridge's value already; elsewhere it is replaced as ever.
TEST_F(BridgeTest, WhatTheBrokerKeptFromBeforeIsReplacedOnlyWhereTheBridgeHasNotPublished) {
  // The state is acknowledged before connected(), so the bridge has published on 07's state topic
  // by the time the retained values arrive.
  receive("orvane/garage/board/07/set", R"({"s1":"ON"})");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/07/state", 1));
  bridge_->connected();
  client_.clear();
  // The old "offline" stays unanswered because connected() already published "online" there; the
  // old 07 state stays for the same reason, because of the acknowledgement above.
  receive("orvane/garage/bridge/state", "offline", true);
  receive("orvane/garage/board/07/state", R"({"s1":"OFF"})", true);
  receive("orvane/garage/board/32/state", R"({"s1":"ON"})", true);  // never acknowledged here
  receive("orvane/garage/bridge/transmitter", "offline", true);     // another connection's
  // Board 32's stale state is the only one replaced on the main client, with an empty payload
  // since nothing was acknowledged. The transmitter's is replaced with "online" on its own
  // connection.
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/32/state", 1));
  ASSERT_TRUE(transmitterClient_.waitForCount("orvane/garage/bridge/transmitter", 1));
  std::this_thread::sleep_for(Spacing + 4 * Settle);
  const auto published = client_.published();
  ASSERT_EQ(published.size(), 1u) << "published again: " << published.back().topic;
  EXPECT_EQ(published[0].payload, "");
  EXPECT_EQ(transmitterClient_.published().back().payload, "online");
}

// A daemon that starts with the same node asks first; this one answers with
// who it is, and never to a question the broker kept.
TEST_F(BridgeTest, AnotherDaemonsProbeIsAnsweredWithTheHolder) {
  // A second bridge on its own client, sharing the fixture's boards and transmitter connection,
  // with a holder string to answer with.
  FakeMqttClient client;
  auto settings = bridgeSettings(true);
  settings.holder = "pid 42 on host pi";
  MqttBridge bridge(settings, *boards_, client, transmitterClient_);
  bridge.connected();
  client.clear();
  // A retained probe is an old question and gets no answer.
  bridge.received({"orvane/garage/bridge/probe", "old question", true});
  EXPECT_TRUE(client.published().empty());
  // A live probe gets the holder on the holder topic, not retained, so the broker keeps no answer
  // for later.
  bridge.received({"orvane/garage/bridge/probe", "orvaned-garage-probe-1234abcd", false});
  const auto answers = client.publishedOn("orvane/garage/bridge/holder");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].payload, "pid 42 on host pi");
  EXPECT_FALSE(answers[0].retain);
  // Detached before the fixture's TearDown stops the boards it shares.
  bridge.detach();
}

TEST_F(BridgeTest, TheTransmittersAvailabilityIsRestoredOnItsOwnConnection) {
  bridge_->connected();
  // A retained "offline" while connected is answered with "online" on the transmitter connection,
  // never on the main one.
  receive("orvane/garage/bridge/transmitter", "offline", true);
  ASSERT_TRUE(transmitterClient_.waitForCount("orvane/garage/bridge/transmitter", 1));
  EXPECT_EQ(transmitterClient_.published().back().payload, "online");
  EXPECT_TRUE(client_.publishedOn("orvane/garage/bridge/transmitter").empty());

  // Its connection lost, the broker's last will speaks for the transmitter:
  // its "offline" is the truth then, and nothing is said there until the
  // connection is back.
  transmitterClient_.clear();
  // After disconnected(), the retained "offline" is left alone, and the transmitter then really
  // goes away.
  bridge_->transmitterHandler().disconnected();
  receive("orvane/garage/bridge/transmitter", "offline", true);
  {
    const std::lock_guard lock(transmitter_->mutex);
    transmitter_->canOpen = false;
    transmitter_->attached = false;
  }
  testing::announceAttachments(*transmitter_);
  std::this_thread::sleep_for(Spacing + 4 * Settle);
  EXPECT_TRUE(transmitterClient_.published().empty());
  // Reconnecting publishes the transmitter's current state once: "offline", because it was
  // unplugged while the connection was down.
  bridge_->transmitterHandler().connected();
  ASSERT_EQ(transmitterClient_.published().size(), 1u);
  EXPECT_EQ(transmitterClient_.published()[0].payload, "offline") << "unplugged meanwhile";
}

// A clean stop's last words ("offline" on both availabilities) are not
// another client's: they stay.
TEST_F(BridgeTest, NothingIsRestoredOnceTheLastWordsAreSaid) {
  bridge_->connected();
  client_.clear();
  // Another client's "offline" would be restored after the settle delay, but disconnecting() comes
  // first.
  receive("orvane/garage/bridge/state", "offline");
  bridge_->disconnecting();
  std::this_thread::sleep_for(Spacing + 4 * Settle);
  // Even past the spacing, nothing is published: after disconnecting() the bridge restores no
  // topic.
  EXPECT_TRUE(client_.published().empty());
}

TEST_F(BridgeTest, DiscoveryOfBoardsNoLongerServedIsRemoved) {
  bridge_->connected();
  // The echo makes the bridge count its own discovery entries as held, so only the foreign entries
  // below can draw an answer.
  echo(client_);
  client_.clear();
  // Board 05 has this node's id form but is not served, so its entry is cleared with a retained
  // empty payload. The 2_05 and zigbee entries are not this node's, and the 06 entry is already
  // empty, so they draw nothing.
  receive("homeassistant/device/orvane_garage_05/config", R"({"device":{}})", true);
  receive("homeassistant/device/orvane_garage_2_05/config", R"({"device":{}})", true);
  receive("homeassistant/device/zigbee_lamp/config", R"({"device":{}})", true);
  receive("homeassistant/device/orvane_garage_06/config", "", true);  // already removed
  ASSERT_TRUE(client_.waitForCount("homeassistant/device/orvane_garage_05/config", 1));
  std::this_thread::sleep_for(4 * Settle);
  const auto published = client_.published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, "homeassistant/device/orvane_garage_05/config");
  EXPECT_EQ(published[0].payload, "");
  EXPECT_TRUE(published[0].retain);
}

TEST_F(BridgeTest, DiscoveryTurnedOffRemovesEveryEntryOfThisNode) {
  FakeMqttClient quietClient;
  MqttBridge quiet(bridgeSettings(false), *boards_, quietClient, transmitterClient_);
  quiet.connected();
  EXPECT_TRUE(quietClient.publishedOn("homeassistant/device/orvane_garage_07/config").empty());
  // It still subscribes to discovery config, which is how it finds this node's old entries to
  // clear.
  const auto subscriptions = quietClient.subscriptions();
  EXPECT_NE(std::find(subscriptions.begin(), subscriptions.end(), "homeassistant/device/+/config"),
            subscriptions.end());
  quietClient.clear();
  // Entries for 07 and the transmitter are this node's and get cleared; orvane_cellar_07 is
  // another node's and stays.
  for (const char* id : {"orvane_garage_07", "orvane_garage_transmitter", "orvane_cellar_07"})
    quiet.received(
        {"homeassistant/device/" + std::string(id) + "/config", R"({"device":{}})", true});
  ASSERT_TRUE(quietClient.waitForCount("homeassistant/device/orvane_garage_transmitter/config", 1));
  // A Home Assistant birth brings no discovery while discovery is off.
  quiet.received({"homeassistant/status", "online", false});
  std::this_thread::sleep_for(4 * Settle);
  const auto published = quietClient.published();
  ASSERT_EQ(published.size(), 2u) << "no discovery when it is off";
  // Entries are cleared in the order they arrived.
  EXPECT_EQ(published[0].topic, "homeassistant/device/orvane_garage_07/config");
  EXPECT_EQ(published[1].topic, "homeassistant/device/orvane_garage_transmitter/config");
  for (const auto& publication : published) EXPECT_EQ(publication.payload, "");
  quiet.detach();
}

// Builds board 7's payload from a context of node, prefix, base topic and version, with no wiring
// given, so all four outputs come out as plain switches.
TEST(Discovery, BoardDeviceCarriesWhatHomeAssistantNeeds) {
  const DiscoveryContext context{"garage", "homeassistant", "orvane/garage", "1.0.0"};
  const auto payload =
      json::parse(boardDiscoveryPayload(context, BoardState{7, "Éclairage cour", 0, {}}));
  EXPECT_EQ(payload["device"]["identifiers"], json::array({"orvane_garage_07"}));
  EXPECT_EQ(payload["device"]["name"], "Éclairage cour");
  EXPECT_EQ(payload["device"]["via_device"], "orvane_garage_transmitter");
  EXPECT_EQ(payload["origin"]["name"], "orvaned");
  const auto& components = payload["components"];
  // Four outputs plus the resend button make 5 components.
  ASSERT_EQ(components.size(), 5u);
  for (const char* key : {"s1", "s2", "s3", "s4"}) {
    const auto& sw = components[key];
    EXPECT_EQ(sw["platform"], "switch");
    EXPECT_EQ(sw["unique_id"], std::string("orvane_garage_07_") + key);
    EXPECT_EQ(sw["command_topic"], std::string("orvane/garage/board/07/") + key + "/set");
    EXPECT_EQ(sw["state_topic"], "orvane/garage/board/07/state");
    // Each switch reads its own key from the board's single state JSON.
    EXPECT_EQ(sw["value_template"], std::string("{{ value_json.") + key + " }}");
    EXPECT_EQ(sw["optimistic"], false);
    EXPECT_EQ(sw["retain"], false);
    // Two availability entries with mode "all", so a switch counts as available only when both say
    // so.
    EXPECT_EQ(sw["availability"].size(), 2u);
    EXPECT_EQ(sw["availability_mode"], "all");
  }
  EXPECT_EQ(components["resend"]["platform"], "button");
  EXPECT_EQ(components["resend"]["command_topic"], "orvane/garage/board/07/resend");

  // The transmitter device exposes its availability topic as a connectivity binary sensor whose
  // "online" means connected.
  const auto transmitter = json::parse(transmitterDiscoveryPayload(context));
  const auto& connectivity = transmitter["components"]["connectivity"];
  EXPECT_EQ(connectivity["platform"], "binary_sensor");
  EXPECT_EQ(connectivity["device_class"], "connectivity");
  EXPECT_EQ(connectivity["state_topic"], "orvane/garage/bridge/transmitter");
  EXPECT_EQ(connectivity["payload_on"], "online");
}

TEST_F(BridgeTest, PressStartsAPulseAndIsRefusedWhereNothingPulses) {
  // s2 on board 1 was given a 300 ms pulse in SetUp, so PRESS turns it on and schedules it off.
  receive("orvane/garage/board/01/s2/set", "PRESS");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/01/state", 1));
  // Stepping the test clock by the pulse length ends the pulse; nothing else ends it.
  ASSERT_TRUE(clock_.step(300ms));
  ASSERT_TRUE(client_.waitForCount("orvane/garage/board/01/state", 2)) << "on, then off by itself";
  // 0b0010 is s2's bit; the second frame turns every output off again.
  EXPECT_EQ(frames(), (std::vector<SentFrame>{{1, 0b0010}, {1, 0}}));
  const auto on = json::parse(client_.publishedOn("orvane/garage/board/01/state").front().payload);
  EXPECT_EQ(on["s2"], "ON");
  // While on, the state names s2, and only s2, under off_at. Once s2 is off, off_at is gone.
  ASSERT_TRUE(on.contains("off_at"));
  EXPECT_TRUE(on["off_at"].contains("s2"));
  EXPECT_EQ(on["off_at"].size(), 1u);
  const auto off = json::parse(client_.publishedOn("orvane/garage/board/01/state").back().payload);
  EXPECT_EQ(off["s2"], "OFF");
  EXPECT_FALSE(off.contains("off_at"));

  // s1 has no pulse, so PRESS is not a valid value there and is refused without a frame.
  receive("orvane/garage/board/01/s1/set", "PRESS");
  ASSERT_TRUE(client_.waitForCount("orvane/garage/bridge/response", 1));
  EXPECT_EQ(lastResponse()["error"], "payload must be ON or OFF, not \"PRESS\"");
  EXPECT_EQ(frames().size(), 2u);
}

// Home Assistant refuses a discovery entry with a key its platform does not
// know, so each component is held to its platform's keys.
const std::map<std::string, std::set<std::string>> PlatformKeys{
    {"switch",
     {"platform", "unique_id", "name", "command_topic", "state_topic", "value_template",
      "payload_on", "payload_off", "state_on", "state_off", "optimistic", "retain", "qos",
      "availability", "availability_mode", "device_class"}},
    {"light",
     {"platform", "unique_id", "name", "command_topic", "state_topic", "state_value_template",
      "payload_on", "payload_off", "optimistic", "retain", "qos", "availability",
      "availability_mode"}},
    {"button",
     {"platform", "unique_id", "name", "command_topic", "payload_press", "retain", "qos",
      "availability", "availability_mode"}},
};

// Wiring turns each output into the platform it calls for. A switch with a pulse becomes a button,
// a light stays a light, and an outlet is a switch with the outlet device class. An unwired output
// stays a switch named after its key.
TEST(Discovery, OutputsAreWhatIsWiredToThemUnderTheirNames) {
  using namespace std::chrono_literals;
  const DiscoveryContext context{"garage", "homeassistant", "orvane/garage", "1.0.0"};
  BoardState board{1, "Portail", 0, {}};
  // wiring[0] is s1. The fields are name, kind, pulse length and a further duration, set here only
  // for the outlet.
  board.wiring[0] = {"Ouvrir", OutputKind::Switch, 1000ms, {}};
  board.wiring[1] = {"Lampe", OutputKind::Light, {}, {}};
  board.wiring[2] = {"Prise", OutputKind::Outlet, {}, 30min};
  const auto payload = json::parse(boardDiscoveryPayload(context, board));
  EXPECT_EQ(payload["device"]["name"], "Portail");
  const auto& components = payload["components"];

  const struct {
    const char* key;
    const char* platform;
    const char* name;
  } expected[] = {{"s1", "button", "Ouvrir"},
                  {"s2", "light", "Lampe"},
                  {"s3", "switch", "Prise"},
                  {"s4", "switch", "S4"}};
  for (const auto& [key, platform, name] : expected) {
    SCOPED_TRACE(key);
    const auto& component = components[key];
    EXPECT_EQ(component["platform"], platform);
    EXPECT_EQ(component["name"], name);
    EXPECT_EQ(component["command_topic"], std::string("orvane/garage/board/01/") + key + "/set");
  }
  EXPECT_EQ(components["s1"]["payload_press"], "PRESS");
  EXPECT_EQ(components["s2"]["state_value_template"], "{{ value_json.s2 }}");
  EXPECT_EQ(components["s2"]["payload_on"], "ON");
  EXPECT_EQ(components["s3"]["device_class"], "outlet");
  EXPECT_FALSE(components["s4"].contains("device_class"));

  // Every component, the resend button included, must keep to its platform's keys. at() throws for
  // a platform missing from the table, which fails the test.
  for (const auto& [key, component] : components.items()) {
    const auto& allowed = PlatformKeys.at(component["platform"]);
    for (const auto& [field, value] : component.items())
      EXPECT_TRUE(allowed.contains(field))
          << key << ": " << field << " is not a key of " << component["platform"];
  }
}

}  // namespace
}  // namespace orvane::daemon
