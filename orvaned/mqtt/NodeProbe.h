// Whether another orvaned serves a node on the broker, asked before each
// connection under the node's client ids: a broker lets one connection have
// an id and gives it to the newest, so a second daemon would take the node
// from the first, and each would take it back from the other.
#pragma once

#include "mqtt/MosquittoClient.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::daemon {

// A serving daemon answers at once; a retained "online" that nobody answers
// for this long is taken for stale.
inline constexpr auto HolderAnswerTime = std::chrono::seconds(10);

// A connection of its own (its own client id, no last will) subscribes to the
// node's bridge/state, bridge/holder and bridge/probe, then asks on
// bridge/probe; its own question coming back says that what the broker
// retains has been sent. No retained "online": the node is free. A retained
// "online" is this daemon's own (bridge/holder, retained, names it: a broker
// with persistence restarted), a serving daemon's, which answers on
// bridge/holder, or one that died without the broker noticing (its host lost
// before the broker's keep-alive ran out, or the host and a broker with
// persistence restarted after a power cut), which cannot: after
// HolderAnswerTime without an answer the node is taken, with a warning. A
// daemon taken for dead that was only slow finds the node served when it
// connects again, and stops.
class NodeProbe final : public ConnectionGate, private MqttHandler {
 public:
  // `self`: this daemon's words on bridge/holder ("pid 1234 on host pi").
  // `whenHeld` hears the holder's words when another daemon serves the node.
  NodeProbe(BrokerSettings broker, std::string password, std::string node, std::string self,
            std::function<void(const std::string& holder)> whenHeld);

  // Waits for the broker as long as it takes.
  bool mayConnect() override;
  void cancel() override;

 private:
  enum class Verdict { Free, Stale, Held };
  std::optional<Verdict> verdict(std::chrono::steady_clock::time_point now) const;
  void forget();  // what an earlier question found; with `mutex_` held
  void connected() override;
  void received(const MqttMessage& message) override;

  const BrokerSettings broker_;
  const std::string password_;
  const std::string node_;
  const std::string self_;
  const std::string clientId_;
  const std::function<void(const std::string&)> whenHeld_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  MosquittoClient* client_ = nullptr;  // while asking
  bool cancelled_ = false;
  bool questionBack_ = false;                // what the broker retains has been sent
  std::optional<std::string> availability_;  // bridge/state, as the broker retains it
  std::optional<std::string> lastHolder_;    // bridge/holder, as the broker retains it
  std::optional<std::string> answer_;        // another daemon's answer
  std::chrono::steady_clock::time_point asked_;
};

}  // namespace orvane::daemon
