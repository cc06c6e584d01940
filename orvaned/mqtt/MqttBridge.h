// The boards on MQTT: topics under orvane/<node>/, requests in, states and
// responses out, and Home Assistant discovery.
#pragma once

#include "boards/BoardControl.h"
#include "mqtt/MqttClient.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::daemon {

struct BridgeSettings {
  std::string node;
  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
  std::string version;  // the daemon's, shown in discovery
};

class MqttBridge final : public MqttHandler {
 public:
  MqttBridge(BridgeSettings settings, BoardControl& boards, MqttClient& client);
  ~MqttBridge() override;
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // On every connection: subscribe, then publish availability, the states and
  // discovery again (a broker restarted without persistence has none of them).
  void connected() override;
  void received(const MqttMessage& message) override;
  // The transmitter goes offline with the bridge: its retained "online" would
  // otherwise outlive the daemon.
  void disconnecting() override;

  // Stops listening to the boards; what is still answered afterwards is dropped.
  void detach();

  std::string base() const { return "orvane/" + settings_.node; }
  // The retained payloads the bridge publishes on a connection, by topic.
  std::string availabilityTopic() const { return base() + "/bridge/state"; }
  std::string transmitterTopic() const { return base() + "/bridge/transmitter"; }
  std::string responseTopic() const { return base() + "/bridge/response"; }
  std::string stateTopic(unsigned board) const;

 private:
  void handleBoardTopic(const MqttMessage& message, std::string_view rest);
  void handleDiscoveryEntry(const MqttMessage& message);
  void submit(unsigned board, const std::string& transaction, bool resend, OutputChange change);
  void refuse(unsigned board, const MqttMessage& message, const std::string& error,
              const std::string& transaction = {});
  void respond(unsigned board, const std::string& error, const std::string& transaction);
  void publishState(const BoardState& state);
  void publishTransmitter(bool online);
  void publishDiscovery();

  const BridgeSettings settings_;
  BoardControl& boards_;
  MqttClient& client_;
  std::mutex publishing_;  // keeps a board's retained state in acknowledgement order
  bool detached_ = false;
  std::shared_ptr<void> listening_;
};

}  // namespace orvane::daemon
