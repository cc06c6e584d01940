// orvaned end to end: a real mosquitto on a free loopback port, the daemon on
// the real library and the emulated transmitter, an MQTT 5 client as the user.
#include "DaemonFixture.h"
#include "Harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace orvane::daemon::integration {
namespace {

using nlohmann::json;

// Prefix of every topic the tests publish to or expect from the daemon; it ends in the same name
// that configText writes as the node.
const std::string Base = "orvane/garage";

// The web page stays off: its fixed port would keep tests from running side by side.
std::string configText(unsigned port, const std::string& boards, const std::string& extra = {}) {
  // The board lines are pasted in as given, and `extra` lands after them, so a caller can append a
  // whole section such as [transmitter]. Keys that belong in [mqtt] are instead inserted before
  // "node = " in the returned text.
  return "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
         "\nnode = \"garage\"\n\n[boards]\n" + boards + extra + "\n[web]\nenabled = false\n";
}

// Boards at both ends of the range 1 to 32 and one between; board 05 stays unconfigured, which the
// refusal and discovery-clearing tests rely on. The state and discovery tests compare one of these
// non-ASCII names byte for byte.
const std::string ThreeBoards = "1 = \"Portail\"\n7 = \"Éclairage cour\"\n32 = \"Pompe\"\n";

// Every board from 1 to 32, each named after its number, for the burst that addresses them all.
std::string allBoards() {
  std::string boards;
  for (unsigned board = 1; board <= 32; ++board)
    boards += std::to_string(board) + " = \"Carte n°" + std::to_string(board) + "\"\n";
  return boards;
}

class OrvanedIntegration : public DaemonFixture {
 protected:
  OrvanedIntegration() : DaemonFixture("it") {}

  // Starts the daemon and waits until it serves: online, with the transmitter.
  void startDaemon(const std::string& boards = ThreeBoards, const std::string& extra = {}) {
    // A daemon already built is reused, so a restart keeps its directory and state; on such a call
    // `boards` and `extra` are ignored.
    if (!daemon_)
      daemon_ = std::make_unique<Daemon>(directory_, configText(broker_->port(), boards, extra));
    daemon_->start(daemon_->controlOptions());
    // A new client for each start; a test restarting the daemon resets client_ first, so waits see
    // only this run's messages.
    client_ = std::make_unique<TestClient>(broker_->port());
    client_->subscribe(Base + "/#");
    // Both topics must read online before a test publishes: requests sent while the transmitter is
    // offline are answered with an error, as the unplug test shows.
    ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "online")) << daemon_->log();
    ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online")) << daemon_->log();
  }

  // A topic that received nothing yields a null json, so a lookup such as ["s1"] then compares
  // unequal to "ON" instead of indexing an empty list.
  json lastJson(const std::string& topic) {
    const auto messages = client_->on(topic);
    return messages.empty() ? json() : json::parse(messages.back().payload);
  }

  // All responses so far, oldest first; a payload that is not JSON makes json::parse throw here.
  std::vector<json> responses() {
    std::vector<json> all;
    for (const auto& message : client_->on(Base + "/bridge/response"))
      all.push_back(json::parse(message.payload));
    return all;
  }
};

TEST_F(OrvanedIntegration, SetReachesTheTransmitterThenTheStateIsRetained) {
  startDaemon();
  // s1 and s4 are bits 0 and 3, so the one frame board 7 must get is 0b1001; the board number in
  // the topic is two digits, zero-padded.
  client_->publish(Base + "/board/07/set", R"({"s1":"ON","s4":"ON","transaction":"t1"})");
  ASSERT_TRUE(client_->waitFor(Base + "/bridge/response"));
  EXPECT_EQ(responses().back(), json::parse(R"({"board":7,"status":"ok","transaction":"t1"})"));
  EXPECT_EQ(daemon_->frames(), (std::vector<Frame>{{7, 0b1001}}));

  // A client that comes later gets the acknowledged state, retained.
  TestClient later(broker_->port(), "later");
  // Subscribing only now, this client can get the state solely from the broker's retained copy.
  later.subscribe(Base + "/board/07/state");
  ASSERT_TRUE(later.waitFor(Base + "/board/07/state"));
  const auto state = later.on(Base + "/board/07/state").back();
  EXPECT_TRUE(state.retain);
  const auto payload = json::parse(state.payload);
  EXPECT_EQ(payload["s1"], "ON");
  // Outputs the request never named are still listed, as OFF: the state always carries all four.
  EXPECT_EQ(payload["s2"], "OFF");
  EXPECT_EQ(payload["s3"], "OFF");
  EXPECT_EQ(payload["s4"], "ON");
  EXPECT_EQ(payload["name"], "Éclairage cour");
  // Only present: its value depends on the time of the test.
  EXPECT_TRUE(payload.contains("acknowledged_at"));
}

TEST_F(OrvanedIntegration, PartialRequestsMergeIntoTheAcknowledgedState) {
  startDaemon();
  // s2 and s3 give 0b0110. The counts passed to waitFor are cumulative for the topic, so each wait
  // ends on the state produced by its own request.
  client_->publish(Base + "/board/32/set", R"({"s2":"ON","s3":"ON"})");
  ASSERT_TRUE(client_->waitFor(Base + "/board/32/state", 1));
  // The single-output topic merges into what was acknowledged: adding s1 gives 0b0111, and turning
  // s3 off afterwards gives 0b0011.
  client_->publish(Base + "/board/32/s1/set", "ON");
  ASSERT_TRUE(client_->waitFor(Base + "/board/32/state", 2));
  client_->publish(Base + "/board/32/set", R"({"s3":"OFF","transaction":"last"})");
  ASSERT_TRUE(client_->waitFor(Base + "/board/32/state", 3));
  // Every frame carries all four outputs of the board, not only the one that changed.
  EXPECT_EQ(daemon_->frames(), (std::vector<Frame>{{32, 0b0110}, {32, 0b0111}, {32, 0b0011}}));
  EXPECT_EQ(lastJson(Base + "/board/32/state")["s3"], "OFF");
  EXPECT_EQ(lastJson(Base + "/board/32/state")["s1"], "ON");
}

TEST_F(OrvanedIntegration, BurstOf128OneOutputRequestsForAllBoards) {
  startDaemon(allBoards());
  std::map<unsigned, unsigned> expected;
  // Boards vary fastest: i 0 to 31 set output 1 of boards 1 to 32, i 32 to 63 set output 2, and so
  // on, so each board gets four requests, one per output.
  for (unsigned i = 0; i < 128; ++i) {
    const unsigned board = i % 32 + 1;
    const unsigned output = i / 32 + 1;
    // ON when board plus output is even: board 1 ends with outputs 1 and 3 (0b0101), board 2 with
    // outputs 2 and 4 (0b1010). Outputs told OFF add no bit, since no board was set before.
    const bool on = (board + output) % 2 == 0;
    if (on) expected[board] |= 1u << (output - 1);
    char topic[64];
    // %02u zero-pads the board, so board 7 becomes ".../board/07/set".
    std::snprintf(topic, sizeof topic, "%s/board/%02u/set", Base.c_str(), board);
    // Each request carries a transaction, so that each is answered.
    client_->publish(topic,
                     json{{std::string("s").append(std::to_string(output)), on ? "ON" : "OFF"},
                          {"transaction", std::to_string(i)}}
                         .dump());
  }
  // All 128 answers within a minute; on failure the count so far is printed.
  ASSERT_TRUE(client_->waitFor(Base + "/bridge/response", 128, 60s)) << responses().size();
  std::set<std::string> answered;
  for (const auto& response : responses()) {
    EXPECT_EQ(response["status"], "ok") << response;
    // A set of transaction ids, so a duplicated answer cannot make up for a missing one.
    answered.insert(response["transaction"].get<std::string>());
  }
  EXPECT_EQ(answered.size(), 128u);

  std::map<unsigned, unsigned> framesPerBoard;
  std::map<unsigned, unsigned> lastFrame;
  for (const auto& frame : daemon_->frames()) {
    ++framesPerBoard[frame.board];
    lastFrame[frame.board] = frame.outputs;
  }
  for (unsigned board = 1; board <= 32; ++board) {
    // Four requests reach each board but one or two frames are accepted: the daemon may fold
    // requests for one board together, yet must send at least one.
    EXPECT_GE(framesPerBoard[board], 1u) << board;
    EXPECT_LE(framesPerBoard[board], 2u) << board;
    // The last frame holds every output merged, whatever order the requests were handled in.
    EXPECT_EQ(lastFrame[board], expected[board]) << board;
  }
  ASSERT_TRUE(eventually([&] { return client_->on(Base + "/board/32/state").size() >= 1; }));
}

TEST_F(OrvanedIntegration, RetainedSetIsRefusedLiveAndOnReplay) {
  // Left on the broker before the daemon starts: replayed with the retain flag.
  {
    // Published retained before the daemon exists, so the daemon only ever sees it replayed with
    // the retain flag set.
    TestClient early(broker_->port(), "early");
    early.publish(Base + "/board/01/set", R"({"s1":"ON","transaction":"old"})", true);
    early.subscribe(Base + "/board/01/set");
    // Receiving its own message back proves the broker holds it before this client disconnects.
    ASSERT_TRUE(early.waitFor(Base + "/board/01/set"));
  }
  startDaemon();
  // The first response is the refusal of the replayed message.
  ASSERT_TRUE(client_->waitFor(Base + "/bridge/response", 1));
  // Published retained while the daemon listens: MQTT 5 keeps the flag for it.
  client_->publish(Base + "/board/07/s1/set", "ON", true);
  ASSERT_TRUE(client_->waitFor(Base + "/bridge/response", 2));
  const auto all = responses();
  // Order matters: the replay is answered before the live retained publish.
  EXPECT_EQ(all[0]["status"], "error");
  EXPECT_EQ(all[0]["transaction"], "old");
  EXPECT_EQ(all[1]["board"], 7);
  for (const auto& response : all)
    EXPECT_NE(response["error"].get<std::string>().find("retained"), std::string::npos) << response;
  EXPECT_TRUE(daemon_->frames().empty());
  // Empty retained payloads delete both retained commands from the broker, so neither is replayed
  // again.
  client_->publish(Base + "/board/01/set", "", true);
  client_->publish(Base + "/board/07/s1/set", "", true);
}

TEST_F(OrvanedIntegration, MalformedPayloadsAreAnsweredAndSendNothing) {
  startDaemon();
  // First: of a flood of refusals, the first few are logged whole.
  const std::vector<std::pair<std::string, std::string>> bad{
      {"/board/07/resend", "again\x01"},
      {"/board/07/set", "{\"s1\":"},
      {"/board/07/set", R"({"s1":"ON","s7":"ON"})"},
      {"/board/07/set", R"({"s1":"on"})"},
      {"/board/07/set", R"({"s1":"1"})"},
      {"/board/07/s1/set", "on"},
      {"/board/07/s1/set", "1"},
      {"/board/05/set", R"({"s1":"ON"})"},
      {"/board/33/set", R"({"s1":"ON"})"},
      {"/board/07/set", std::string(1 << 20, 'a')},
      {"/board/07/set", std::string("{\"s1\":\"ON\"}\0 anything", 22)},
      {"/board/07/set", R"({"s1":"ON","s1":"OFF"})"},
      {"/board/32/resend", ""},  // never set: all off would be a state nobody asked for
  };
  // The list is sent without pauses: a control byte, cut JSON, an unknown output s7, lowercase
  // "on" and "1" as values, the unconfigured board 05, board 33 beyond 32, a 1 MiB payload, JSON
  // followed by a NUL and more bytes (the explicit length 22 keeps what a C-string would cut), a
  // repeated key, and a resend for board 32, which was never set.
  for (const auto& [topic, payload] : bad) client_->publish(Base + topic, payload);
  // One error response per bad payload, thirteen in all.
  ASSERT_TRUE(client_->waitFor(Base + "/bridge/response", bad.size())) << responses().size();
  for (const auto& response : responses()) EXPECT_EQ(response["status"], "error") << response;
  EXPECT_TRUE(daemon_->frames().empty());
  // The resend payload is first in the list, so it is among the refusals logged whole, behind the
  // topic.
  EXPECT_NE(daemon_->log().find("refused orvane/garage/board/07/resend: "), std::string::npos);
  // The 0x01 byte must reach the log as the four printable characters \x01, not raw.
  EXPECT_NE(daemon_->log().find("again\\x01"), std::string::npos) << "control bytes escaped";
  // Still serving.
  client_->publish(Base + "/board/07/s3/set", "ON");
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state"));
  // 0b0100 is s3 alone: none of the refused payloads left anything to merge.
  EXPECT_EQ(daemon_->frames(), (std::vector<Frame>{{7, 0b0100}}));
}

TEST_F(OrvanedIntegration, DiscoveryPayloadsParseAndCarryTheRequiredKeys) {
  {
    // A retained discovery entry for board 05, as a previous run serving that board would have
    // left.
    TestClient old(broker_->port(), "old");
    old.publish("homeassistant/device/orvane_garage_05/config", R"({"device":{"name":"gone"}})",
                true);
  }
  TestClient homeAssistant(broker_->port(), "home-assistant");
  homeAssistant.subscribe("homeassistant/device/+/config");
  // Drops what arrived before the daemon starts, so the waits below count only the daemon's
  // messages.
  homeAssistant.clear();
  startDaemon();
  // The transmitter's device plus one per configured board.
  for (const char* id :
       {"orvane_garage_transmitter", "orvane_garage_01", "orvane_garage_07", "orvane_garage_32"})
    ASSERT_TRUE(homeAssistant.waitFor("homeassistant/device/" + std::string(id) + "/config")) << id;
  // Board 05 is not configured, so its old entry must be cleared with an empty retained payload.
  ASSERT_TRUE(homeAssistant.waitForLast("homeassistant/device/orvane_garage_05/config", ""))
      << "board 5 is no longer served";

  const auto board =
      json::parse(homeAssistant.on("homeassistant/device/orvane_garage_07/config").back().payload);
  // Retained, so a discovery listener that connects later still gets it.
  EXPECT_TRUE(homeAssistant.on("homeassistant/device/orvane_garage_07/config").back().retain);
  EXPECT_EQ(board["device"]["name"], "Éclairage cour");
  for (const char* output : {"s1", "s2", "s3", "s4"}) {
    const auto& component = board["components"][output];
    EXPECT_EQ(component["platform"], "switch");
    // Not optimistic: the switch shows only states the daemon acknowledged; commands not retained,
    // which the daemon would refuse anyway, as shown above.
    EXPECT_EQ(component["optimistic"], false);
    EXPECT_EQ(component["retain"], false);
    EXPECT_FALSE(component["unique_id"].get<std::string>().empty());
    std::set<std::string> availability;
    // Each output depends on both the bridge's and the transmitter's availability topics, no more
    // and no less.
    for (const auto& entry : component["availability"]) availability.insert(entry["topic"]);
    EXPECT_EQ(availability,
              (std::set<std::string>{Base + "/bridge/state", Base + "/bridge/transmitter"}));
  }
  EXPECT_EQ(board["components"]["resend"]["platform"], "button");

  // What Home Assistant's switch sends, on the topic discovery gave it.
  client_->publish(board["components"]["s2"]["command_topic"], "ON");
  // The command topic taken from the discovery payload really reaches board 7.
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state"));
  EXPECT_EQ(lastJson(Base + "/board/07/state")["s2"], "ON");

  // Home Assistant's birth message brings discovery again.
  const auto before = homeAssistant.on("homeassistant/device/orvane_garage_01/config").size();
  client_->publish("homeassistant/status", "online");
  // One more entry for board 01 than before the birth message.
  ASSERT_TRUE(homeAssistant.waitFor("homeassistant/device/orvane_garage_01/config", before + 1));
}

TEST_F(OrvanedIntegration, KilledDaemonLeavesOfflineThroughItsLastWill) {
  startDaemon();
  // SIGKILL cannot be handled, so any offline seen afterwards comes from the broker, not from the
  // daemon.
  daemon_->signalDaemon(SIGKILL);
  // Up to 15 seconds, so the broker can notice the dead connection.
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "offline", 15s));
  TestClient later(broker_->port(), "later");
  later.subscribe(Base + "/bridge/state");
  // A new subscriber sees the retained offline state.
  ASSERT_TRUE(later.waitFor(Base + "/bridge/state"));
  EXPECT_EQ(later.on(Base + "/bridge/state").back().payload, "offline");
  EXPECT_TRUE(later.on(Base + "/bridge/state").back().retain);
  // A reader of the transmitter's topic alone is not told it is served.
  later.subscribe(Base + "/bridge/transmitter");
  ASSERT_TRUE(later.waitFor(Base + "/bridge/transmitter"));
  // The transmitter topic also reads offline and retained, not a stale online.
  EXPECT_EQ(later.on(Base + "/bridge/transmitter").back().payload, "offline");
  EXPECT_TRUE(later.on(Base + "/bridge/transmitter").back().retain);
}

// What the broker kept from the daemon's previous run (its last will, its
// states) is sent again at subscription: not another client's doing, so no
// warning; another client's overwrite still gets one.
TEST_F(OrvanedIntegration, ARestartDoesNotTakeItsOwnLastWillForAnotherClient) {
  startDaemon();
  client_->publish(Base + "/board/07/set", R"({"s1":"ON"})");
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state"));
  // Killed after board 7's state is retained, so the broker keeps both the state and the offline
  // written in the daemon's absence.
  daemon_->signalDaemon(SIGKILL);
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "offline"));
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "offline"));
  // Reaps the killed process before startDaemon reuses the same daemon_.
  daemon_->wait();

  // Dropped so the new client holds only messages from the second run.
  client_.reset();
  startDaemon();
  // An overwrite's warning comes from the pass that handles what the broker
  // sent at subscription, or from a later one.
  const std::string discovery07 = "homeassistant/device/orvane_garage_07/config";
  // A real overwrite by another client; once its warning is logged, the daemon has handled what
  // the broker sent at subscription, so checking for the absent warnings below means something.
  client_->publish(discovery07, R"({"device":{}})", true);
  const std::string overwritten = "another client changed " + discovery07;
  ASSERT_TRUE(
      eventually([&] { return daemon_->log().find(overwritten) != std::string::npos; }, 30s))
      << daemon_->log();
  const std::string log = daemon_->log();
  // None of the daemon's own retained topics may be reported as another client's change.
  for (const auto& topic :
       {Base + "/bridge/state", Base + "/bridge/transmitter", Base + "/board/07/state"})
    EXPECT_EQ(log.find("another client changed " + topic), std::string::npos) << log;
  EXPECT_EQ(client_->on(Base + "/bridge/state").back().payload, "online");
  EXPECT_EQ(client_->on(Base + "/bridge/transmitter").back().payload, "online");
}

// Another client overwrites what the daemon keeps retained: the daemon puts
// its own values back within seconds, and a burst of overwrites costs one
// republication, not one each.
TEST_F(OrvanedIntegration, OverwrittenRetainedValuesAreRestored) {
  TestClient homeAssistant(broker_->port(), "home-assistant");
  // Subscribed before the daemon starts, so the first discovery is caught.
  homeAssistant.subscribe("homeassistant/device/+/config");
  startDaemon();
  client_->publish(Base + "/board/07/set", R"({"s1":"ON"})");
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state"));
  const std::string discovery07 = "homeassistant/device/orvane_garage_07/config";
  ASSERT_TRUE(homeAssistant.waitFor(discovery07));
  // The exact entry is kept to compare byte for byte once restored.
  const std::string entry07 = homeAssistant.on(discovery07).back().payload;
  // Cleared so waitForLast below can only match values republished after the overwrites.
  client_->clear();
  homeAssistant.clear();

  TestClient intruder(broker_->port(), "intruder");
  // Fifty rounds of five topics, 250 overwrites in a burst.
  for (int i = 0; i < 50; ++i) {
    intruder.publish(Base + "/bridge/state", "offline", true);
    intruder.publish(Base + "/bridge/transmitter", "offline", true);
    intruder.publish(Base + "/board/07/state", R"({"s1":"OFF"})", true);
    // Board 01 was never acknowledged in this test.
    intruder.publish(Base + "/board/01/state", R"({"s1":"ON"})", true);
    intruder.publish(discovery07, R"({"device":{}})", true);
  }
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "online"));
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online"));
  // With no acknowledged state to restore, the daemon empties board 01's retained topic.
  ASSERT_TRUE(client_->waitForLast(Base + "/board/01/state", "")) << "never acknowledged: cleared";
  ASSERT_TRUE(homeAssistant.waitForLast(discovery07, entry07));
  // Polled, since the restore may land after some of the intruder's writes.
  ASSERT_TRUE(eventually([&] { return lastJson(Base + "/board/07/state")["s1"] == "ON"; }));

  // What a client that comes later is told.
  TestClient later(broker_->port(), "later");
  later.subscribe(Base + "/#");
  later.subscribe(discovery07);
  ASSERT_TRUE(later.waitFor(discovery07));
  ASSERT_TRUE(later.waitFor(Base + "/board/07/state"));
  EXPECT_EQ(later.on(Base + "/bridge/state").back().payload, "online");
  EXPECT_EQ(later.on(Base + "/bridge/transmitter").back().payload, "online");
  EXPECT_EQ(json::parse(later.on(Base + "/board/07/state").back().payload)["s1"], "ON");
  // Nothing retained remains for board 01, so a new subscriber gets nothing there.
  EXPECT_TRUE(later.on(Base + "/board/01/state").empty());
  EXPECT_EQ(later.on(discovery07).back().payload, entry07);

  // Long enough for echoes of the daemon's own republications to arrive and be handled.
  std::this_thread::sleep_for(3s);  // the daemon's own echoes must not set it off again
  std::size_t republished = 0;
  for (const auto& message : client_->on(Base + "/bridge/state"))
    republished += message.payload == "online";
  // At most two onlines since the clear, against fifty overwrites.
  EXPECT_LE(republished, 2u) << "50 overwrites in a burst";
  // The only frame is the set request's: restoring retained values sends nothing to the boards.
  EXPECT_EQ(daemon_->frames(), (std::vector<Frame>{{7, 0b0001}})) << "no board switched";
}

// Home Assistant (or anyone) saying it is online many times in a row brings
// discovery once, not once per birth.
TEST_F(OrvanedIntegration, ABurstOfHomeAssistantBirthsBringsDiscoveryOnce) {
  TestClient homeAssistant(broker_->port(), "home-assistant");
  homeAssistant.subscribe("homeassistant/device/+/config");
  startDaemon();
  const std::string discovery01 = "homeassistant/device/orvane_garage_01/config";
  // The whole start-up discovery first, so that none of it is counted below.
  for (const char* device : {"transmitter", "01", "07", "32"})
    ASSERT_TRUE(homeAssistant.waitFor("homeassistant/device/orvane_garage_" + std::string(device) +
                                      "/config"));
  // Start-up discovery has all arrived by now, so only what the births cause is counted.
  homeAssistant.clear();
  // 200 births back to back.
  for (int i = 0; i < 200; ++i) client_->publish("homeassistant/status", "online");
  // Board 01's entry marks that the births brought discovery.
  ASSERT_TRUE(homeAssistant.waitFor(discovery01));
  // Time for any further discovery the burst might cause.
  std::this_thread::sleep_for(3s);
  // A one-line summary per message, printed only if the count is wrong.
  std::string said;
  for (const auto& message : homeAssistant.messages())
    said += message.topic + (message.retain ? " (retained) " : " ") +
            std::to_string(message.payload.size()) + " bytes\n";
  // Four entries, one per device, once: not once per birth.
  EXPECT_EQ(homeAssistant.messages().size(), 4u) << "the transmitter and three boards, once:\n"
                                                 << said;
}

TEST_F(OrvanedIntegration, CleanStopPublishesOfflineAndExitsZero) {
  startDaemon();
  // Cleared so only messages from the stop are left.
  client_->clear();
  daemon_->signalDaemon(SIGTERM);
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "offline", 10s));
  // A stop by SIGTERM exits with status 0.
  EXPECT_EQ(daemon_->wait(), 0);
  // The transmitter goes offline first: a client that sees the bridge
  // offline never sees a transmitter still online behind it.
  std::vector<std::string> bridge;
  // Bridge topics with the prefix removed, e.g. "/bridge/state offline".
  for (const auto& message : client_->messages())
    if (message.topic.starts_with(Base + "/bridge/"))
      bridge.push_back(message.topic.substr(Base.size()) + " " + message.payload);
  // Exactly two, transmitter first.
  EXPECT_EQ(bridge,
            (std::vector<std::string>{"/bridge/transmitter offline", "/bridge/state offline"}));
  TestClient later(broker_->port(), "later");
  later.subscribe(Base + "/bridge/transmitter");
  ASSERT_TRUE(later.waitFor(Base + "/bridge/transmitter"));
  EXPECT_EQ(later.on(Base + "/bridge/transmitter").back().payload, "offline");
  // A stop asked for is no broker failure.
  const std::string log = daemon_->log();
  // A requested stop logs neither a lost connection nor a retry.
  EXPECT_EQ(log.find("connection lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("trying again"), std::string::npos) << log;
}

// Another program holds the transmitter while the daemon starts: the daemon
// says so once, with the advice, keeps looking, and takes it when it is let go.
TEST_F(OrvanedIntegration, ATransmitterInUseIsSaidOnceAndTakenWhenLetGo) {
  // The daemon runs here under the emulator through a shell script, not through Daemon, so the
  // config and state directory are made by hand.
  const auto config = directory_ / "orvaned.toml";
  std::ofstream(config) << configText(broker_->port(), ThreeBoards);
  std::filesystem::create_directories(directory_ / "state");
  ::mkfifo((directory_ / "release").c_str(), 0600);
  // The holder's stdin is the hold FIFO, whose only writer is fd 3; the loop waits up to 500 ×
  // 0.01 s for the holder to write to `held`; the daemon starts without fd 3, so it cannot keep
  // that writer open; after the release line is read, closing fd 3 ends the holder's input; the
  // final wait makes the script exit with the daemon's status.
  const std::string script = R"(holder=$1 daemon=$2 config=$3 state=$4 work=$5
mkfifo "$work/hold"
"$holder" --hold <"$work/hold" >"$work/held" &
exec 3>"$work/hold"
for _ in $(seq 500); do [[ -s $work/held ]] && break; sleep 0.01; done
"$daemon" --config "$config" --state-dir "$state" 3>&- &
daemon_pid=$!
echo $daemon_pid >"$work/daemon.pid"
read -r _ <"$work/release"
exec 3>&-
wait $daemon_pid
)";
  // $0 is "in_use"; then come the holder, the daemon, the config, the state directory and the work
  // directory, as the script reads them.
  Process emulated({ORVANE_EMULATE, "--", "/bin/bash", "-c", script, "in_use", TRANSMITTER_OPEN,
                    ORVANED, config.string(), (directory_ / "state").string(), directory_.string()},
                   directory_ / "orvaned.log");
  // Reads the whole log file at each call, as the shell script keeps appending.
  const auto log = [&] {
    std::ifstream in(directory_ / "orvaned.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto count = [&](const std::string& text) {
    const std::string all = log();
    std::size_t found = 0;
    // Searching again from one past each match counts every occurrence.
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
    return found;
  };
  // The daemon has met the busy transmitter.
  ASSERT_TRUE(eventually([&] { return count("in use by another program") > 0; })) << log();
  // The fixture's startDaemon is not used, so the client is made here.
  client_ = std::make_unique<TestClient>(broker_->port());
  client_->subscribe(Base + "/bridge/#");
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "online")) << log();
  // The bridge is online but the transmitter offline while another program holds it.
  EXPECT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "offline"));
  std::this_thread::sleep_for(4s);  // longer than the daemon waits between two looks
  // Opening the FIFO for writing waits until the script's read has it open; the line then unblocks
  // the script.
  std::ofstream(directory_ / "release") << "go" << std::endl;
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online", 10s)) << log();
  // Written by the script before it waits on the release, so it is there by now.
  std::ifstream pidFile(directory_ / "daemon.pid");
  pid_t daemonPid = 0;
  pidFile >> daemonPid;
  ASSERT_GT(daemonPid, 0);
  ::kill(daemonPid, SIGTERM);
  EXPECT_EQ(emulated.wait(), 0) << log();

  // Each message once, after several looks.
  EXPECT_EQ(count("in use by another program"), 1u) << log();
  EXPECT_EQ(count("stop that program"), 1u) << log();
  EXPECT_EQ(count("LIBUSB_ERROR_BUSY"), 1u) << "said once, not at every look:\n" << log();
  EXPECT_EQ(count("the other program let the transmitter go"), 1u) << log();
}

TEST_F(OrvanedIntegration, BrokerRestartBringsSubscriptionsAvailabilityAndStatesBack) {
  startDaemon();
  client_->publish(Base + "/board/01/set", R"({"s1":"ON","s2":"ON"})");
  ASSERT_TRUE(client_->waitFor(Base + "/board/01/state"));
  // The client would lose its broker anyway.
  client_.reset();

  // Killed without persistence, so the daemon must put back every retained value itself.
  broker_->kill();  // without persistence: every retained message is gone
  broker_->start();
  client_ = std::make_unique<TestClient>(broker_->port());
  client_->subscribe(Base + "/#");
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "online", 30s)) << daemon_->log();
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online"));
  // Board 01's state comes back from the daemon, not from the broker.
  ASSERT_TRUE(client_->waitFor(Base + "/board/01/state"));
  EXPECT_EQ(lastJson(Base + "/board/01/state")["s2"], "ON");

  client_->publish(Base + "/board/01/s3/set", "ON");
  // The second state on the new client: the daemon subscribed again and took the request.
  ASSERT_TRUE(client_->waitFor(Base + "/board/01/state", 2)) << "subscribed again";
  // s1 and s2 from before plus s3: 0b0111.
  EXPECT_EQ(daemon_->frames().back(), (Frame{1, 0b0111}));
  const std::string log = daemon_->log();
  // The reason for the loss follows in parentheses.
  EXPECT_NE(log.find("connection lost (The connection was lost)"), std::string::npos) << log;
  // A full stop directly before a semicolon would mean a sentence was pasted into a log line.
  EXPECT_EQ(log.find(".;"), std::string::npos) << "a sentence's full stop inside a log line:\n"
                                               << log;
}

TEST_F(OrvanedIntegration, BrokerAbsentAtStartIsWaitedFor) {
  // No broker exists when the daemon starts.
  broker_->kill();
  daemon_ = std::make_unique<Daemon>(directory_, configText(broker_->port(), ThreeBoards));
  // Plain start, without the control options startDaemon passes.
  daemon_->start();
  ASSERT_TRUE(eventually([&] { return daemon_->log().find("trying again") != std::string::npos; }))
      << daemon_->log();
  broker_->start();
  client_ = std::make_unique<TestClient>(broker_->port());
  client_->subscribe(Base + "/#");
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "online", 30s)) << daemon_->log();
}

// Clean stop first, so the state journal is written.
TEST_F(OrvanedIntegration, StatesSurviveARestartAndAreSentAgain) {
  startDaemon();
  client_->publish(Base + "/board/07/set", R"({"s1":"ON","s3":"ON"})");
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state"));
  daemon_->signalDaemon(SIGTERM);
  ASSERT_EQ(daemon_->wait(), 0);
  ASSERT_TRUE(std::filesystem::exists(daemon_->stateDirectory() / "state.journal"));

  // Same state directory, fresh broker: the file is all there is.
  client_.reset();
  // The new broker has no retained state, so only the journal can bring board 7 back.
  broker_->kill();
  broker_->start();
  // Removed so frames() lists only what the second run sent.
  std::filesystem::remove(directory_ / "frames.log");
  startDaemon();
  ASSERT_TRUE(eventually([&] { return !daemon_->frames().empty(); }));
  // s1 and s3, 0b0101, sent at start-up without any request.
  EXPECT_EQ(daemon_->frames(), (std::vector<Frame>{{7, 0b0101}})) << "restored at start-up";
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state"));
  EXPECT_EQ(lastJson(Base + "/board/07/state")["s3"], "ON");
}

TEST_F(OrvanedIntegration, UnplugAndReplugGoOfflineThenOnlineAndReassertStates) {
  startDaemon();
  // s2 and s4: 0b1010.
  client_->publish(Base + "/board/07/set", R"({"s2":"ON","s4":"ON"})");
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state"));

  daemon_->control("unplug");
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "offline")) << daemon_->log();
  // Sent while the transmitter is away: answered with an error carrying the same transaction.
  client_->publish(Base + "/board/01/set", R"({"s1":"ON","transaction":"while-away"})");
  ASSERT_TRUE(client_->waitFor(Base + "/bridge/response"));
  EXPECT_EQ(responses().back()["status"], "error");
  EXPECT_EQ(responses().back()["transaction"], "while-away");
  // Counted so the frames sent after the replug can be told apart.
  const auto framesBefore = daemon_->frames().size();

  daemon_->control("replug");
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online")) << daemon_->log();
  ASSERT_TRUE(eventually([&] { return daemon_->frames().size() > framesBefore; }));
  // The last frame after the replug is board 7's acknowledged state.
  EXPECT_EQ(daemon_->frames().back(), (Frame{7, 0b1010})) << "board 7's state, restored";
  client_->publish(Base + "/board/01/s1/set", "ON");
  ASSERT_TRUE(client_->waitFor(Base + "/board/01/state")) << daemon_->log();
}

// A transmitter that misses one answer is still there: the request fails, but
// the transmitter stays online and is not brought up again, which would send
// the start-up policy to every board.
TEST_F(OrvanedIntegration, AMissedAnswerFailsTheRequestAndKeepsTheTransmitter) {
  startDaemon();
  client_->publish(Base + "/board/07/set", R"({"s1":"ON"})");
  ASSERT_TRUE(client_->waitFor(Base + "/board/07/state"));

  // Availability messages so far; the count must not grow below.
  const auto availabilityBefore = client_->on(Base + "/bridge/transmitter").size();
  daemon_->control("silent");
  client_->publish(Base + "/board/01/set", R"({"s1":"ON","transaction":"unanswered"})");
  ASSERT_TRUE(client_->waitFor(Base + "/bridge/response")) << daemon_->log();
  EXPECT_EQ(responses().back()["status"], "error");
  EXPECT_EQ(responses().back()["transaction"], "unanswered");
  // Counted after the failure, whatever frame the unanswered request left.
  const auto framesAfterSilence = daemon_->frames().size();

  daemon_->control("ack");
  client_->publish(Base + "/board/01/s2/set", "ON");
  ASSERT_TRUE(client_->waitFor(Base + "/board/01/state")) << daemon_->log();
  // The failed request is not merged: s1 is still OFF.
  EXPECT_EQ(lastJson(Base + "/board/01/state")["s1"], "OFF")
      << "the unanswered request left no trace";
  EXPECT_EQ(lastJson(Base + "/board/01/state")["s2"], "ON");
  // Exactly one new frame, board 1's: the transmitter was not brought up again.
  EXPECT_EQ(daemon_->frames().size(), framesAfterSilence + 1) << "nothing but board 1's frame";
  EXPECT_EQ(client_->on(Base + "/bridge/transmitter").size(), availabilityBefore)
      << "the transmitter never went offline";
}

TEST_F(OrvanedIntegration, NamedPortPicksThatTransmitter) {
  daemon_ = std::make_unique<Daemon>(
      directory_, configText(broker_->port(), ThreeBoards, "[transmitter]\nport = \"1-4.2\"\n"));
  daemon_->start({"--port", "1-3", "--port", "1-4.2"});
  client_ = std::make_unique<TestClient>(broker_->port());
  client_->subscribe(Base + "/#");
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/transmitter", "online")) << daemon_->log();
  client_->publish(Base + "/board/32/s4/set", "ON");
  ASSERT_TRUE(client_->waitFor(Base + "/board/32/state"));
  // The frame log names the port each frame went through.
  EXPECT_NE(daemon_->frameLog().find("board 32: S1 off, S2 off, S3 off, S4 on  [1-4.2]"),
            std::string::npos)
      << daemon_->frameLog();
}

TEST_F(OrvanedIntegration, LogsInWithAPasswordFromItsOwnFileAndNeverShowsIt) {
  const std::string password = "s3cret-Pa55";
  broker_->kill();
  // The broker now refuses anonymous clients.
  broker_->requireLogin("orvaned", password);
  broker_->start();
  const auto secret = directory_ / "mqtt-password";
  std::ofstream(secret) << password << "\n";
  // Owner read and write only: mode 0600.
  std::filesystem::permissions(
      secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string login = "user = \"orvaned\"\npassword_file = \"" + secret.string() + "\"\n";
  auto text = configText(broker_->port(), ThreeBoards);
  // Inserted before "node = ", so the login keys land in [mqtt].
  text.insert(text.find("node = "), login);

  daemon_ = std::make_unique<Daemon>(directory_, text);
  daemon_->start();
  ASSERT_TRUE(eventually([&] { return daemon_->log().find("connected") != std::string::npos; }))
      << daemon_->log();
  daemon_->signalDaemon(SIGTERM);
  ASSERT_EQ(daemon_->wait(), 0);

  // Readable by others: refused before anything starts.
  std::filesystem::permissions(secret, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  // 0600 plus others' read gives 0604, the mode the refusal quotes.
  daemon_->start();
  // Refused with this exit code before anything starts.
  EXPECT_EQ(daemon_->wait(), 78);
  EXPECT_NE(daemon_->log().find("others may read it (mode 0604): refused; chmod o-rwx it"),
            std::string::npos)
      << daemon_->log();
  // Neither run writes the password to the log.
  EXPECT_EQ(daemon_->log().find(password), std::string::npos) << "the password is in the log";
}

TEST_F(OrvanedIntegration, ReachesABrokerOverTlsEvenWhenItComesLate) {
  broker_->kill();
  // TLS on its own port; broker_->port() stays the plain listener.
  const unsigned tlsPort = broker_->addTlsListener();
  auto text = configText(tlsPort, ThreeBoards);
  // The CA file is added to [mqtt] the same way as the login.
  text.insert(text.find("node = "), "ca_file = \"" + (directory_ / "ca.pem").string() + "\"\n");
  daemon_ = std::make_unique<Daemon>(directory_, text);
  daemon_->start();
  // The first attempt meets a closed port: TLS must not leave it hanging there.
  ASSERT_TRUE(eventually([&] { return daemon_->log().find("connecting") != std::string::npos; }));
  // The daemon's first attempt meets a closed port.
  std::this_thread::sleep_for(500ms);
  broker_->start();
  client_ = std::make_unique<TestClient>(broker_->port());  // the plain listener
  client_->subscribe(Base + "/#");
  // Online once the broker comes, although the first attempt failed.
  ASSERT_TRUE(client_->waitForLast(Base + "/bridge/state", "online", 30s)) << daemon_->log();
  client_->publish(Base + "/board/01/s1/set", "ON");
  ASSERT_TRUE(client_->waitFor(Base + "/board/01/state")) << daemon_->log();
}

TEST_F(OrvanedIntegration, CheckConfigExplainsWhatIsWrong) {
  // Writes the config, runs the check alone and returns its exit status; its output goes to
  // check.out.
  const auto run = [&](const std::string& text, const std::filesystem::path& stateDir) {
    std::ofstream(directory_ / "check.toml") << text;
    Process check({ORVANED, "--check-config", "--config", (directory_ / "check.toml").string(),
                   "--state-dir", stateDir.string()},
                  directory_ / "check.out");
    return check.wait();
  };
  const auto output = [&] {
    std::ifstream out(directory_ / "check.out");
    return std::string((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  };
  // Port 1883 is only written into the config; a valid config exits 0 without any note.
  EXPECT_EQ(run(configText(1883, ThreeBoards), directory_), 0);
  EXPECT_EQ(output().find("note:"), std::string::npos) << output();
  // Board 40 lies outside 1 to 32: exit 1.
  EXPECT_EQ(run(configText(1883, "40 = \"x\"\n"), directory_), 1);
  const std::string text = output();
  EXPECT_NE(text.find("boards:      01 (Portail), 07 (Éclairage cour), 32 (Pompe)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"40\" is not a board"), std::string::npos) << text;

  // The service makes its state directory: missing is not the same as read-only.
  EXPECT_EQ(run(configText(1883, ThreeBoards), directory_ / "not-yet"), 0);
  // A missing state directory is only noted; the check still exits 0.
  EXPECT_NE(output().find("not-yet does not exist yet"), std::string::npos) << output();
}

}  // namespace
}  // namespace orvane::daemon::integration
