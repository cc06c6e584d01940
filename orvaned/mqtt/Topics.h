// A node's topics that more than the bridge names: the daemon's connections
// (their last wills) and the probe that asks whether the node is served.
#pragma once

#include <string>
#include <string_view>

namespace orvane::daemon {

inline std::string nodeBase(std::string_view node) { return "orvane/" + std::string(node); }
// Retained "online" / "offline": the daemon, and the transmitter behind it.
inline std::string availabilityTopic(std::string_view node) {
  return nodeBase(node) + "/bridge/state";
}
inline std::string transmitterTopic(std::string_view node) {
  return nodeBase(node) + "/bridge/transmitter";
}
// A starting daemon asks on `probe` whether the node is served; the daemon
// that serves it answers on `holder`, where it also keeps its own name
// retained (to know its own "online" after a broker restart).
inline std::string probeTopic(std::string_view node) { return nodeBase(node) + "/bridge/probe"; }
inline std::string holderTopic(std::string_view node) { return nodeBase(node) + "/bridge/holder"; }

// The client ids the daemon connects with: one connection per id on a broker,
// so one daemon per node.
inline std::string bridgeClientId(std::string_view node) { return "orvaned-" + std::string(node); }
inline std::string transmitterClientId(std::string_view node) {
  return bridgeClientId(node) + "-transmitter";
}

}  // namespace orvane::daemon
