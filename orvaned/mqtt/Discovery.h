// Home Assistant MQTT device discovery (homeassistant/device/<id>/config,
// Home Assistant 2024.11 and later): one device per served board, one for the
// transmitter.
#pragma once

#include "boards/BoardControl.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::daemon {

struct DiscoveryContext {
  std::string node;
  std::string prefix;   // "homeassistant"
  std::string base;     // "orvane/<node>"
  std::string version;  // the daemon's
};

std::string boardDeviceId(std::string_view node, unsigned board);  // orvane_<node>_07
std::string transmitterDeviceId(std::string_view node);            // orvane_<node>_transmitter
std::string discoveryTopic(const DiscoveryContext& context, std::string_view deviceId);

// The board a device id of this node names; none for any other id.
std::optional<unsigned> boardOfDeviceId(std::string_view node, std::string_view deviceId);

std::string boardDiscoveryPayload(const DiscoveryContext& context, const BoardState& board);
std::string transmitterDiscoveryPayload(const DiscoveryContext& context);

// "07"
std::string boardTopicNumber(unsigned board);

}  // namespace orvane::daemon
