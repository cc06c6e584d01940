#include "mqtt/MqttBridge.h"

#include "Log.h"
#include "boards/Payloads.h"
#include "mqtt/Discovery.h"

#include <algorithm>
#include <vector>

namespace orvane::daemon {
namespace {

const Logger logger{"mqtt"};

std::vector<std::string_view> splitLevels(std::string_view topic) {
  std::vector<std::string_view> levels;
  for (;;) {
    const auto slash = topic.find('/');
    levels.push_back(topic.substr(0, slash));
    if (slash == std::string_view::npos) return levels;
    topic.remove_prefix(slash + 1);
  }
}

// "01" to "32"; zero for anything else ("7", "007", "00", "33").
unsigned parseBoardLevel(std::string_view level) {
  if (level.size() != 2 || level[0] < '0' || level[0] > '9' || level[1] < '0' || level[1] > '9')
    return 0;
  const unsigned board = static_cast<unsigned>((level[0] - '0') * 10 + (level[1] - '0'));
  return isBoardNumber(board) ? board : 0;
}

// "s1" to "s4"; zero otherwise.
unsigned parseOutputLevel(std::string_view level) {
  if (level.size() != 2 || level[0] != 's' || level[1] < '1' ||
      static_cast<unsigned>(level[1] - '0') > OutputCount)
    return 0;
  return static_cast<unsigned>(level[1] - '0');
}

// The device id a discovery topic names; none for any other topic.
std::optional<std::string_view> discoveryDeviceId(std::string_view topic, std::string_view prefix) {
  constexpr std::string_view Device = "/device/", Config = "/config";
  if (!topic.starts_with(prefix) || !topic.substr(prefix.size()).starts_with(Device) ||
      !topic.ends_with(Config) || topic.size() <= prefix.size() + Device.size() + Config.size())
    return std::nullopt;
  topic.remove_prefix(prefix.size() + Device.size());
  topic.remove_suffix(Config.size());
  return topic;
}

}  // namespace

MqttBridge::MqttBridge(BridgeSettings settings, BoardControl& boards, MqttClient& client,
                       MqttClient& transmitterClient)
    : settings_(std::move(settings)),
      boards_(boards),
      client_(client),
      transmitterClient_(transmitterClient),
      rediscover_(settings_.settle, settings_.spacing,
                  [this] {
                    const std::lock_guard lock(publishing_);
                    if (detached_ || leaving_) return;
                    logger.info("Home Assistant is online: publishing discovery again");
                    publishDiscovery();
                  }),
      restore_(settings_.settle, settings_.spacing, [this] { restoreOwnValues(); }) {
  listening_ = boards_.listen(Listener{
      [this](const BoardState& state) { publishState(state); },
      [this](bool online) { publishTransmitter(online); },
  });
}

MqttBridge::~MqttBridge() { detach(); }

void MqttBridge::detach() {
  listening_.reset();
  rediscover_.cancel();
  restore_.cancel();
  const std::lock_guard lock(publishing_);
  detached_ = true;
}

std::string MqttBridge::stateTopic(unsigned board) const {
  return base() + "/board/" + boardTopicNumber(board) + "/state";
}

void MqttBridge::connected() {
  client_.subscribe(base() + "/board/+/set", Heard::Everyone);
  client_.subscribe(base() + "/board/+/+/set", Heard::Everyone);
  client_.subscribe(base() + "/board/+/resend", Heard::Everyone);
  if (settings_.discovery)
    client_.subscribe(settings_.discoveryPrefix + "/status", Heard::Everyone);
  // The bridge's own retained topics come back as the broker holds them, and
  // whenever another client publishes there: what it left is replaced. The
  // bridge's own publications do not come back: each state would cost the
  // broker and the daemon an echo that says nothing new.
  client_.subscribe(availabilityTopic(), Heard::OthersOnly);
  client_.subscribe(transmitterTopic(), Heard::OthersOnly);
  client_.subscribe(base() + "/board/+/state", Heard::OthersOnly);
  client_.subscribe(settings_.discoveryPrefix + "/device/+/config", Heard::OthersOnly);
  client_.subscribe(probeTopic(settings_.node), Heard::OthersOnly);
  const std::lock_guard lock(publishing_);
  if (detached_) return;
  leaving_ = false;
  heard_.clear();  // the broker tells them all again
  publishedHere_.clear();
  publishRetained(availabilityTopic(), "online");
  // Who serves the node: a probe of this daemon's that finds "online" here
  // after a broker restart knows it for its own.
  client_.publish(holderTopic(settings_.node), settings_.holder, true);
  for (const auto& state : boards_.boards())
    if (state.acknowledgedAt) publishRetained(stateTopic(state.board), statePayload(state));
  if (settings_.discovery) publishDiscovery();
}

void MqttBridge::disconnecting() {
  rediscover_.cancel();
  restore_.cancel();
  const std::lock_guard lock(publishing_);
  leaving_ = true;
}

void MqttBridge::TransmitterHandler::connected() {
  const std::lock_guard lock(bridge_.publishing_);
  bridge_.transmitterConnectionUp_ = true;
  if (bridge_.detached_) return;
  bridge_.publishRetained(bridge_.transmitterTopic(),
                          bridge_.boards_.transmitterOnline() ? "online" : "offline");
}

// The client's goodbye, or the broker's last will for it, says "offline".
void MqttBridge::TransmitterHandler::disconnecting() {
  const std::lock_guard lock(bridge_.publishing_);
  bridge_.transmitterConnectionUp_ = false;
  bridge_.own_[bridge_.transmitterTopic()] = "offline";
}

void MqttBridge::TransmitterHandler::disconnected() { disconnecting(); }

void MqttBridge::received(const MqttMessage& message) {
  if (isOwnRetainedTopic(message.topic)) return heard(message);
  if (message.topic == probeTopic(settings_.node)) return answerProbe(message);
  const std::string boardTopics = base() + "/board/";
  if (message.topic.starts_with(boardTopics)) {
    handleBoardTopic(message, std::string_view(message.topic).substr(boardTopics.size()));
    return;
  }
  // Home Assistant's birth: it may come many times in a row (a restart loop,
  // another client): one republication serves them all.
  if (settings_.discovery && message.topic == settings_.discoveryPrefix + "/status" &&
      message.payload == "online")
    rediscover_.ask();
}

void MqttBridge::handleBoardTopic(const MqttMessage& message, std::string_view rest) {
  const auto levels = splitLevels(rest);
  const unsigned board = parseBoardLevel(levels.front());
  const bool setAll = levels.size() == 2 && levels[1] == "set";
  const bool resend = levels.size() == 2 && levels[1] == "resend";
  const bool setOne = levels.size() == 3 && levels[2] == "set";
  if (!setAll && !resend && !setOne) return;  // not a command topic (e.g. our own state)

  if (board == 0)
    return refuse(0, message,
                  "no board \"" + payloadExcerpt(levels.front()) + "\": boards are " +
                      boardTopicNumber(FirstBoard) + " to " + boardTopicNumber(LastBoard));
  const auto served = boards_.boards();
  const auto state = std::find_if(served.begin(), served.end(),
                                  [board](const BoardState& s) { return s.board == board; });
  // Parsed first, so that every refusal carries the request's transaction.
  ParsedRequest request;
  if (setAll) {
    request = parseSetPayload(message.payload);
  } else if (resend) {
    request = parseResendPayload(message.payload);
  } else if (const unsigned output = parseOutputLevel(levels[1]); output != 0) {
    const bool pulses = state != served.end() && state->wiring[output - 1].pulse;
    request = parseOutputPayload(output, message.payload, pulses);
  } else {
    request.error =
        "no output \"" + payloadExcerpt(levels[1]) + "\": outputs are " + outputKeyRange();
  }
  if (message.retain)
    return refuse(board, message,
                  "retained command refused: it would switch the board again at every "
                  "reconnection; publish commands without the retain flag",
                  request.transaction);
  if (state == served.end())
    return refuse(board, message, notServedText(board), request.transaction);
  if (!request.error.empty()) return refuse(board, message, request.error, request.transaction);
  submit(board, request.transaction, resend, request.change);
}

// Another daemon of this node is starting and asks before it connects under
// the node's client ids, which would take them from this one. A question the
// broker retained is an old one: nobody waits for its answer.
void MqttBridge::answerProbe(const MqttMessage& message) {
  if (message.retain) return;
  const std::lock_guard lock(publishing_);
  if (detached_ || leaving_) return;
  logger.info(Kind{"asked"}, "another orvaned (" + payloadExcerpt(message.payload) +
                                 ") asked whether node " + settings_.node +
                                 " is served: answered that this daemon serves it");
  client_.publish(holderTopic(settings_.node), settings_.holder, false);
}

void MqttBridge::submit(unsigned board, const std::string& transaction, bool resend,
                        OutputChange change) {
  auto done = [this, board, transaction](const Result& result) {
    if (result.outcome != Outcome::Ok)
      logger.warning(Kind{"request failed"},
                     "board " + boardTopicNumber(board) + ": request failed: " + result.error);
    if (result.outcome != Outcome::Ok || !transaction.empty())
      respond(board, result.outcome == Outcome::Ok ? std::string() : result.error, transaction);
  };
  if (resend)
    boards_.resend(board, std::move(done));
  else
    boards_.change(board, change, std::move(done));
}

void MqttBridge::refuse(unsigned board, const MqttMessage& message, const std::string& error,
                        const std::string& transaction) {
  logger.warning(Kind{"refused"}, "refused " + payloadExcerpt(message.topic) +
                                      (message.retain ? " (retained)" : "") + ": " + error +
                                      "; payload: " + payloadExcerpt(message.payload));
  respond(board, error, transaction);
}

void MqttBridge::respond(unsigned board, const std::string& error, const std::string& transaction) {
  const std::lock_guard lock(publishing_);
  if (detached_) return;
  client_.publish(responseTopic(), responsePayload(board, error, transaction), false);
}

void MqttBridge::publishState(const BoardState& state) {
  const std::lock_guard lock(publishing_);
  if (detached_) return;
  publishRetained(stateTopic(state.board), statePayload(state));
}

void MqttBridge::publishTransmitter(bool online) {
  const std::lock_guard lock(publishing_);
  if (detached_ || !transmitterConnectionUp_) return;
  // The connection may have come up between the change and this call, and
  // said it already.
  const std::string said = online ? "online" : "offline";
  if (own_[transmitterTopic()] == said) return;
  publishRetained(transmitterTopic(), said);
}

void MqttBridge::publishRetained(const std::string& topic, const std::string& payload) {
  own_[topic] = payload;
  publishHeld(topic, payload);
}

// What the broker holds on one of the bridge's topics once it publishes
// there: no echo comes back to say so.
void MqttBridge::publishHeld(const std::string& topic, const std::string& payload) {
  if (const auto held = heard_.find(topic); held != heard_.end()) held->second = {payload, false};
  if (topic == transmitterTopic()) return transmitterClient_.publish(topic, payload, true);
  publishedHere_.insert(topic);
  client_.publish(topic, payload, true);
}

// The bridge's retained topics: its availability, the transmitter's, the
// boards' states and this node's discovery entries.
bool MqttBridge::isOwnRetainedTopic(std::string_view topic) const {
  if (topic == availabilityTopic() || topic == transmitterTopic()) return true;
  const std::string boards = base() + "/board/";
  if (topic.starts_with(boards)) {
    const auto levels = splitLevels(topic.substr(boards.size()));
    return levels.size() == 2 && levels[1] == "state" && parseBoardLevel(levels[0]) != 0;
  }
  const auto id = discoveryDeviceId(topic, settings_.discoveryPrefix);
  return id && (*id == transmitterDeviceId(settings_.node) ||
                boardOfDeviceId(settings_.node, *id).has_value());
}

void MqttBridge::heard(const MqttMessage& message) {
  // None of the bridge's payloads comes near: what is longer is not its own.
  constexpr std::size_t LongestOwnPayload = 64 * 1024;
  const std::lock_guard lock(publishing_);
  if (detached_ || leaving_) return;
  // Sent at subscription, what the broker kept from before (the last will or
  // the states of the daemon's previous run, most often) on a topic the
  // bridge has published on since: the broker holds the bridge's value now.
  const bool live = !message.retain;
  if (!live && publishedHere_.contains(message.topic)) return;
  const auto own = own_.find(message.topic);
  const std::string_view expected = own == own_.end() ? std::string_view() : own->second;
  HeardValue value{std::nullopt, live};
  if (message.payload.size() <= LongestOwnPayload) value.payload = message.payload;
  heard_.insert_or_assign(message.topic, std::move(value));
  if (message.payload != expected) restore_.ask();
}

// Its own echoes are what the bridge published: only another client's value,
// or one the broker kept from before, differs; once replaced, its echo
// matches and asks for nothing more. What was kept from before is no
// client's doing now (the daemon's own last will, for one): replaced without
// a warning.
void MqttBridge::restoreOwnValues() {
  const std::lock_guard lock(publishing_);
  if (detached_ || leaving_) return;
  for (const auto& [topic, heard] : heard_) {
    const auto own = own_.find(topic);
    const std::string expected = own == own_.end() ? std::string() : own->second;
    if (heard.payload == expected) continue;
    if (topic == transmitterTopic() && !transmitterConnectionUp_) continue;  // its will speaks
    if (expected.empty())
      logger.info(Kind{"removing"}, removalReason(topic));
    else if (heard.live)
      logger.warning(Kind{"overwritten"},
                     "another client changed " + topic + ": publishing the daemon's value again");
    publishHeld(topic, expected);
  }
}

std::string MqttBridge::removalReason(std::string_view topic) const {
  const auto id = discoveryDeviceId(topic, settings_.discoveryPrefix);
  if (!id) return "clearing " + std::string(topic) + ": the daemon published nothing there";
  if (*id == transmitterDeviceId(settings_.node))
    return "discovery is off: removing the transmitter's Home Assistant device";
  const unsigned board = boardOfDeviceId(settings_.node, *id).value_or(0);
  const auto served = boards_.boards();
  const bool isServed = std::any_of(served.begin(), served.end(),
                                    [&](const BoardState& state) { return state.board == board; });
  return "board " + boardTopicNumber(board) +
         (isServed ? ": discovery is off" : " is no longer served") +
         ": removing its Home Assistant device";
}

void MqttBridge::publishDiscovery() {
  const DiscoveryContext context{settings_.node, settings_.discoveryPrefix, base(),
                                 settings_.version};
  publishRetained(discoveryTopic(context, transmitterDeviceId(settings_.node)),
                  transmitterDiscoveryPayload(context));
  for (const auto& state : boards_.boards())
    publishRetained(discoveryTopic(context, boardDeviceId(settings_.node, state.board)),
                    boardDiscoveryPayload(context, state));
}

}  // namespace orvane::daemon
