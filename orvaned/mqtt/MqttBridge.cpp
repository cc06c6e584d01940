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

}  // namespace

MqttBridge::MqttBridge(BridgeSettings settings, BoardControl& boards, MqttClient& client)
    : settings_(std::move(settings)), boards_(boards), client_(client) {
  listening_ = boards_.listen(Listener{
      [this](const BoardState& state) { publishState(state); },
      [this](bool online) { publishTransmitter(online); },
  });
}

MqttBridge::~MqttBridge() { detach(); }

void MqttBridge::detach() {
  listening_.reset();
  const std::lock_guard lock(publishing_);
  detached_ = true;
}

std::string MqttBridge::stateTopic(unsigned board) const {
  return base() + "/board/" + boardTopicNumber(board) + "/state";
}

void MqttBridge::connected() {
  client_.subscribe(base() + "/board/+/set");
  client_.subscribe(base() + "/board/+/+/set");
  client_.subscribe(base() + "/board/+/resend");
  if (settings_.discovery) client_.subscribe(settings_.discoveryPrefix + "/status");
  // Our own entries come back retained: those of boards no longer served are
  // cleared, and all of them when discovery was turned off.
  client_.subscribe(settings_.discoveryPrefix + "/device/+/config");
  const std::lock_guard lock(publishing_);
  if (detached_) return;
  client_.publish(availabilityTopic(), "online", true);
  client_.publish(transmitterTopic(), boards_.transmitterOnline() ? "online" : "offline", true);
  for (const auto& state : boards_.boards())
    if (state.acknowledgedAt) client_.publish(stateTopic(state.board), statePayload(state), true);
  if (settings_.discovery) publishDiscovery();
}

void MqttBridge::disconnecting() {
  const std::lock_guard lock(publishing_);
  if (!detached_) client_.publish(transmitterTopic(), "offline", true);
}

void MqttBridge::received(const MqttMessage& message) {
  const std::string boardTopics = base() + "/board/";
  if (message.topic.starts_with(boardTopics)) {
    handleBoardTopic(message, std::string_view(message.topic).substr(boardTopics.size()));
    return;
  }
  if (settings_.discovery && message.topic == settings_.discoveryPrefix + "/status") {
    if (message.payload == "online") {
      logger.info("Home Assistant is online: publishing discovery again");
      const std::lock_guard lock(publishing_);
      if (!detached_) publishDiscovery();
    }
    return;
  }
  handleDiscoveryEntry(message);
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
    return refuse(board, message, "board " + boardTopicNumber(board) + " is not served",
                  request.transaction);
  if (!request.error.empty()) return refuse(board, message, request.error, request.transaction);
  submit(board, request.transaction, resend, request.change);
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
  client_.publish(stateTopic(state.board), statePayload(state), true);
}

void MqttBridge::publishTransmitter(bool online) {
  const std::lock_guard lock(publishing_);
  if (detached_) return;
  client_.publish(transmitterTopic(), online ? "online" : "offline", true);
}

void MqttBridge::handleDiscoveryEntry(const MqttMessage& message) {
  const std::string start = settings_.discoveryPrefix + "/device/";
  const std::string end = "/config";
  const std::string_view topic = message.topic;
  if (!message.retain || message.payload.empty() || !topic.starts_with(start) ||
      !topic.ends_with(end) || topic.size() <= start.size() + end.size())
    return;
  const auto id = topic.substr(start.size(), topic.size() - start.size() - end.size());
  if (!settings_.discovery && id == transmitterDeviceId(settings_.node)) {
    logger.info("discovery is off: removing the transmitter's Home Assistant device");
  } else {
    const auto board = boardOfDeviceId(settings_.node, id);
    if (!board) return;
    const auto served = boards_.boards();
    const bool isServed = std::any_of(served.begin(), served.end(), [&](const BoardState& state) {
      return state.board == *board;
    });
    if (settings_.discovery && isServed) return;
    logger.info("board " + boardTopicNumber(*board) +
                (isServed ? ": discovery is off" : " is no longer served") +
                ": removing its Home Assistant device");
  }
  const std::lock_guard lock(publishing_);
  if (!detached_) client_.publish(message.topic, "", true);
}

void MqttBridge::publishDiscovery() {
  const DiscoveryContext context{settings_.node, settings_.discoveryPrefix, base(),
                                 settings_.version};
  client_.publish(discoveryTopic(context, transmitterDeviceId(settings_.node)),
                  transmitterDiscoveryPayload(context), true);
  for (const auto& state : boards_.boards())
    client_.publish(discoveryTopic(context, boardDeviceId(settings_.node, state.board)),
                    boardDiscoveryPayload(context, state), true);
}

}  // namespace orvane::daemon
