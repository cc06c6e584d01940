/*
 * Builds the Home Assistant discovery topics and JSON payloads for each served board and for the
 * transmitter, and maps a device id back to its board number. A board's payload has one component
 * per output plus a resend button. Each of these is available only while both the bridge state
 * topic and the transmitter topic say so. The transmitter's payload has a single connectivity
 * sensor that depends on the bridge state alone. Device ids join the node with the two-digit board
 * number, and boardOfDeviceId reverses that join.
 */
#include "mqtt/Discovery.h"

#include "boards/Payloads.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace orvane::daemon {
namespace {

using nlohmann::json;

// Board components pair these topics with availability_mode "all", so an entity is unavailable as
// soon as either topic is not online.
json availability(const DiscoveryContext& context, bool withTransmitter) {
  json topics = json::array({json{{"topic", context.base + "/bridge/state"}}});
  if (withTransmitter) topics.push_back(json{{"topic", context.base + "/bridge/transmitter"}});
  return topics;
}

json origin(const DiscoveryContext& context) {
  return json{{"name", "orvaned"}, {"sw_version", context.version}};
}

// What Home Assistant makes of one output: a gate's pulse is a button that
// starts it; a lamp a light; anything else a switch, an outlet shown as one.
// Only keys of that platform: Home Assistant refuses a configuration with others.
json outputComponent(const ServedOutput& output, const std::string& boardTopic,
                     const std::string& key) {
  // For example, a board topic "orvane/n/board/07" with key "s1" gives "orvane/n/board/07/s1/set",
  // the command topic that MqttBridge subscribes to as "/board/+/+/set".
  const std::string commandTopic = boardTopic + "/" + key + "/set";
  // A pulse output returns here, before any state keys: a button has no state to show.
  if (output.pulse)
    return json{{"platform", "button"}, {"command_topic", commandTopic}, {"payload_press", Press}};
  // Reads this output's field, under the same key, from the JSON the board publishes on its state
  // topic.
  const std::string value = "{{ value_json." + key + " }}";
  if (output.kind == OutputKind::Light)
    return json{{"platform", "light"},
                {"command_topic", commandTopic},
                {"state_topic", boardTopic + "/state"},
                {"state_value_template", value},
                {"payload_on", On},
                {"payload_off", Off},
                {"optimistic", false}};
  // Unlike the light, a switch also needs state_on and state_off to match the templated value
  // against.
  json component{{"platform", "switch"},
                 {"command_topic", commandTopic},
                 {"state_topic", boardTopic + "/state"},
                 {"value_template", value},
                 {"payload_on", On},
                 {"payload_off", Off},
                 {"state_on", On},
                 {"state_off", Off},
                 {"optimistic", false}};
  if (output.kind == OutputKind::Outlet) component["device_class"] = "outlet";
  return component;
}

}  // namespace

std::string boardTopicNumber(unsigned board) {
  // The board number is reduced modulo 100, so "%02u" writes at most two digits and fits with its
  // terminator: 7 becomes "07", and 107 also becomes "07".
  char text[4];
  std::snprintf(text, sizeof text, "%02u", board % 100);
  return text;
}

std::string boardDeviceId(std::string_view node, unsigned board) {
  return "orvane_" + std::string(node) + "_" + boardTopicNumber(board);
}

std::string transmitterDeviceId(std::string_view node) {
  return "orvane_" + std::string(node) + "_transmitter";
}

std::string discoveryTopic(const DiscoveryContext& context, std::string_view deviceId) {
  return context.prefix + "/device/" + std::string(deviceId) + "/config";
}

std::optional<unsigned> boardOfDeviceId(std::string_view node, std::string_view deviceId) {
  const std::string start = "orvane_" + std::string(node) + "_";
  if (!deviceId.starts_with(start)) return std::nullopt;
  // With node "n", the id "orvane_n_07" leaves "07", which gives 7. "orvane_n_transmitter",
  // "orvane_n_7" and "orvane_n_007" fail the two-digit check.
  const auto number = deviceId.substr(start.size());
  if (number.size() != 2 || number[0] < '0' || number[0] > '9' || number[1] < '0' ||
      number[1] > '9')
    return std::nullopt;
  const unsigned board = static_cast<unsigned>((number[0] - '0') * 10 + (number[1] - '0'));
  // Two digits can still name a board outside the valid range, such as "00" or "99".
  if (!isBoardNumber(board)) return std::nullopt;
  return board;
}

std::string boardDiscoveryPayload(const DiscoveryContext& context, const BoardState& board) {
  const std::string id = boardDeviceId(context.node, board.board);
  const std::string topic = context.base + "/board/" + boardTopicNumber(board.board);
  // A board without a name is shown as "Board 07".
  const std::string name =
      board.name.empty() ? std::string("Board ").append(boardTopicNumber(board.board)) : board.name;
  json components = json::object();
  // Output numbers start at 1, while wiring is indexed from 0.
  for (unsigned output = 1; output <= OutputCount; ++output) {
    const std::string key = outputKey(output);
    json component = outputComponent(board.wiring[output - 1], topic, key);
    component["unique_id"] = id + "_" + key;
    component["name"] = outputName(board.wiring, output);
    component["retain"] = false;
    component["qos"] = 1;
    component["availability"] = availability(context, true);
    component["availability_mode"] = "all";
    components[key] = std::move(component);
  }
  components["resend"] = json{
      {"platform", "button"},
      {"unique_id", id + "_resend"},
      {"name", "Resend"},
      {"command_topic", topic + "/resend"},
      {"payload_press", Press},
      {"retain", false},
      {"qos", 1},
      {"availability", availability(context, true)},
      {"availability_mode", "all"},
  };
  const json payload{
      {"device",
       {{"identifiers", json::array({id})},
        {"name", name},
        {"manufacturer", "Orvane"},
        {"model", "Receiver board " + boardTopicNumber(board.board)},
        {"via_device", transmitterDeviceId(context.node)}}},
      {"origin", origin(context)},
      {"components", std::move(components)},
  };
  // Compact output; the replace handler substitutes invalid UTF-8, for example in a board name,
  // rather than throwing.
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string transmitterDiscoveryPayload(const DiscoveryContext& context) {
  const std::string id = transmitterDeviceId(context.node);
  const json payload{
      {"device",
       {{"identifiers", json::array({id})},
        {"name", "Orvane transmitter (" + context.node + ")"},
        {"manufacturer", "Orvane"},
        {"model", "USB radio transmitter"},
        {"sw_version", context.version}}},
      {"origin", origin(context)},
      {"components",
       {{"connectivity",
         {{"platform", "binary_sensor"},
          {"unique_id", id + "_connectivity"},
          {"name", "Transmitter"},
          {"device_class", "connectivity"},
          {"entity_category", "diagnostic"},
          {"state_topic", context.base + "/bridge/transmitter"},
          {"payload_on", "online"},
          {"payload_off", "offline"},
          {"qos", 1},
          {"availability", availability(context, false)}}}}},
  };
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace orvane::daemon
