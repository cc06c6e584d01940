// The boards on MQTT: topics under orvane/<node>/, requests in, states and
// responses out, and Home Assistant discovery.
#pragma once

#include "Deadline.h"
#include "boards/BoardControl.h"
#include "mqtt/MqttClient.h"
#include "mqtt/Topics.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace orvane::daemon {

struct BridgeSettings {
  std::string node;
  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
  std::string version;  // the daemon's, shown in discovery
  // What the bridge does on its own (discovery again for Home Assistant's
  // births, its retained topics again when another client overwrote them)
  // waits `settle` for the burst that asked for it to end, and runs at most
  // once per `spacing`.
  std::chrono::milliseconds settle = std::chrono::seconds(1);
  std::chrono::milliseconds spacing = std::chrono::seconds(5);
  // Who serves the node ("pid 1234 on host pi"): the answer to another
  // daemon that asks before it takes the node (NodeProbe).
  std::string holder;
};

// The daemon's retained topics hold what it last published, on its two
// connections: the transmitter's availability goes on a connection of its own
// (`transmitterClient`, the transmitter handler's), whose last will says
// "offline" there, so that a daemon that dies never leaves it "online".
class MqttBridge final : public MqttHandler {
 public:
  MqttBridge(BridgeSettings settings, BoardControl& boards, MqttClient& client,
             MqttClient& transmitterClient);
  ~MqttBridge() override;
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // On every connection: subscribe, then publish availability, the states and
  // discovery again (a broker restarted without persistence has none of them).
  void connected() override;
  // Another client's value on one of the bridge's retained topics is replaced
  // by the bridge's own, once the burst settles.
  void received(const MqttMessage& message) override;
  void disconnecting() override;

  // What the transmitter's connection tells.
  MqttHandler& transmitterHandler() { return transmitterHandler_; }

  // Stops listening to the boards; what is still answered afterwards is dropped.
  void detach();

  std::string base() const { return nodeBase(settings_.node); }
  // The retained payloads the bridge publishes on a connection, by topic.
  std::string availabilityTopic() const { return daemon::availabilityTopic(settings_.node); }
  std::string transmitterTopic() const { return daemon::transmitterTopic(settings_.node); }
  std::string responseTopic() const { return base() + "/bridge/response"; }
  std::string stateTopic(unsigned board) const;

 private:
  class TransmitterHandler final : public MqttHandler {
   public:
    explicit TransmitterHandler(MqttBridge& bridge) : bridge_(bridge) {}
    void connected() override;
    void received(const MqttMessage&) override {}
    void disconnecting() override;
    void disconnected() override;

   private:
    MqttBridge& bridge_;
  };

  void handleBoardTopic(const MqttMessage& message, std::string_view rest);
  void answerProbe(const MqttMessage& message);
  bool isOwnRetainedTopic(std::string_view topic) const;
  void heard(const MqttMessage& message);
  void restoreOwnValues();
  std::string removalReason(std::string_view topic) const;
  void submit(unsigned board, const std::string& transaction, bool resend, OutputChange change);
  void refuse(unsigned board, const MqttMessage& message, const std::string& error,
              const std::string& transaction = {});
  void respond(unsigned board, const std::string& error, const std::string& transaction);
  void publishState(const BoardState& state);
  void publishTransmitter(bool online);
  // With `publishing_` held: publishes and remembers a retained value.
  void publishRetained(const std::string& topic, const std::string& payload);
  void publishHeld(const std::string& topic, const std::string& payload);
  void publishDiscovery();

  const BridgeSettings settings_;
  BoardControl& boards_;
  MqttClient& client_;
  MqttClient& transmitterClient_;
  TransmitterHandler transmitterHandler_{*this};
  std::mutex publishing_;  // keeps a board's retained state in acknowledgement order
  bool detached_ = false;
  bool leaving_ = false;                  // the clean stop's last words are said
  bool transmitterConnectionUp_ = false;  // the MQTT connection that carries bridge/transmitter
  // What the broker last said on one of the bridge's topics (none: too long
  // to be the bridge's), and whether another client published it while the
  // bridge listened, rather than the broker keeping it from before.
  struct HeardValue {
    std::optional<std::string> payload;
    bool live = false;
  };
  // Of the bridge's retained topics: what the bridge last published (none:
  // nothing, it clears them), and what the broker last said.
  std::map<std::string, std::string, std::less<>> own_;
  std::map<std::string, HeardValue, std::less<>> heard_;
  // Published on this connection of `client_`: what the broker retained there
  // before it, sent at subscription, is already replaced.
  std::set<std::string, std::less<>> publishedHere_;
  std::shared_ptr<void> listening_;
  // Last: they stop before what they reach goes.
  Coalesced rediscover_;
  Coalesced restore_;
};

}  // namespace orvane::daemon
