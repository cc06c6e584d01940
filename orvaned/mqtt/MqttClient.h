// The little the MQTT front end needs of a client, so that its topic and
// payload logic runs against a fake in unit tests.
#pragma once

#include <string>
#include <string_view>

namespace orvane::daemon {

struct MqttMessage {
  std::string topic;
  std::string payload;
  // Heard::Everyone: as published (MQTT 5 "retain as published");
  // Heard::OthersOnly: set only on what the broker retained before the
  // subscription and sends at subscription.
  bool retain = false;
};

// Whose messages a subscription hears.
enum class Heard {
  Everyone,
  // Not the client's own publications (MQTT 5 "No Local"); what the broker
  // retains is still sent at subscription, whoever published it, with the
  // retain flag, and only that: so what was there before tells itself apart
  // from what another client publishes now.
  OthersOnly,
};

class MqttClient {
 public:
  virtual ~MqttClient() = default;
  // QoS 1. Dropped while the client is not connected: everything that
  // matters is published again on every connection.
  virtual void publish(const std::string& topic, std::string_view payload, bool retain) = 0;
  // QoS 1.
  virtual void subscribe(const std::string& pattern, Heard heard) = 0;
};

// What a client tells its owner.
class MqttHandler {
 public:
  virtual ~MqttHandler() = default;
  virtual void connected() = 0;
  virtual void received(const MqttMessage& message) = 0;
  // The client is about to disconnect cleanly: the last words before the
  // client's own "offline" on its will topic.
  virtual void disconnecting() {}
  // The connection went, cleanly or not: the broker says "offline" on the
  // will topic in the client's stead.
  virtual void disconnected() {}
};

}  // namespace orvane::daemon
