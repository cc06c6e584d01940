// The MQTT front end on what any client of the broker publishes: the bridge
// reads the topic (which board, which output, set or resend) and the payload
// (Payloads.cpp), then asks the boards or answers on bridge/response. Input:
// a byte of choices (bit 0: published retained; bit 1: the boards fail the
// request), the topic up to a NUL byte, then the payload.
// Checks, against a reading of the topic of this file's own: a command topic
// gets a request to the boards or a refusal on bridge/response (a request
// gets a response too when it fails or carries a transaction); a request
// reaches the board the topic names, and only a served one, with the outputs
// the topic and payload name; a response is a JSON object with its status
// (and its board, when it names one); any other topic gets nothing at all.
#include "Fuzz.h"
#include "Log.h"
#include "boards/BoardControl.h"
#include "mqtt/MqttBridge.h"
#include "mqtt/MqttClient.h"
#include "mqtt/Topics.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace orvane::daemon;
using orvane::fuzz::FuzzInput;
using orvane::fuzz::require;

constexpr std::string_view BoardTopics = "orvane/node/board/";

struct Publication {
  std::string topic;
  std::string payload;
  bool retain;
};

class RecordingClient final : public MqttClient {
 public:
  void publish(const std::string& topic, std::string_view payload, bool retain) override {
    published.push_back({topic, std::string(payload), retain});
  }
  void subscribe(const std::string&, Heard) override {}
  std::vector<Publication> published;
};

struct Asked {
  unsigned board;
  bool resend;
  OutputChange change;
};

// Boards 1, 2, 7 and 32; S1 of board 2 pulses. Each request is answered at
// once, as acknowledged or as refused by the transmitter.
class RecordingBoards final : public BoardControl {
 public:
  explicit RecordingBoards(bool failing) : failing_(failing) {
    for (const unsigned board : {1u, 2u, 7u, 32u}) {
      BoardState state;
      state.board = board;
      boards_.push_back(state);
    }
    boards_[1].wiring[0].pulse = std::chrono::seconds(1);
  }
  void change(unsigned board, OutputChange change, Done done) override {
    asked.push_back({board, false, change});
    done(result());
  }
  void resend(unsigned board, Done done) override {
    asked.push_back({board, true, {}});
    done(result());
  }
  // Only the local door sends boards the configuration does not list.
  void setAnyBoard(unsigned, Mask, Done) override { std::abort(); }
  std::vector<BoardState> boards() const override { return boards_; }
  bool transmitterOnline() const override { return true; }
  std::shared_ptr<void> listen(Listener) override { return std::make_shared<int>(0); }

  std::vector<Asked> asked;

 private:
  Result result() const {
    if (!failing_) return {};
    return {Outcome::NotAcknowledged, "the transmitter did not acknowledge", {}};
  }
  bool failing_;
  std::vector<BoardState> boards_;
};

bool isServed(unsigned board) { return board == 1 || board == 2 || board == 7 || board == 32; }

// What a topic asks, read here apart from the bridge: orvane/node/board/NN/
// then "set", "resend" or "sN/set".
struct CommandTopic {
  std::optional<unsigned> board;   // NN when it is 01 to 32
  std::optional<unsigned> output;  // sN/set: N when it is 1 to 4
  bool setOne = false;
  bool resend = false;
};

std::optional<CommandTopic> commandTopic(std::string_view topic) {
  if (!topic.starts_with(BoardTopics)) return std::nullopt;
  topic.remove_prefix(BoardTopics.size());
  std::vector<std::string_view> levels;
  for (std::size_t slash; (slash = topic.find('/')) != std::string_view::npos;) {
    levels.push_back(topic.substr(0, slash));
    topic.remove_prefix(slash + 1);
  }
  levels.push_back(topic);
  CommandTopic command;
  if (levels.size() == 2 && (levels[1] == "set" || levels[1] == "resend")) {
    command.resend = levels[1] == "resend";
  } else if (levels.size() == 3 && levels[2] == "set") {
    command.setOne = true;
    if (levels[1].size() == 2 && levels[1][0] == 's' && levels[1][1] >= '1' && levels[1][1] <= '4')
      command.output = static_cast<unsigned>(levels[1][1] - '0');
  } else {
    return std::nullopt;
  }
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (levels[0].size() == 2 && digit(levels[0][0]) && digit(levels[0][1])) {
    const auto board = static_cast<unsigned>((levels[0][0] - '0') * 10 + (levels[0][1] - '0'));
    if (board >= 1 && board <= 32) command.board = board;
  }
  return command;
}

void checkResponse(const Publication& response, const CommandTopic& command) {
  require(response.topic == "orvane/node/bridge/response" && !response.retain,
          "a response goes on bridge/response, not retained");
  const auto json = nlohmann::json::parse(response.payload, nullptr, false);
  require(json.is_object(), "a response is a JSON object");
  const auto status = json.find("status");
  require(status != json.end() && (*status == "ok" || *status == "error"),
          "a response says ok or error");
  if (const auto board = json.find("board"); board != json.end())
    require(command.board && *board == *command.board, "a response names the topic's board");
}

void checkRequest(const Asked& asked, const CommandTopic& command, bool retained) {
  require(command.board && asked.board == *command.board, "a request goes to the topic's board");
  require(isServed(asked.board), "a request goes to a served board only");
  require(!retained, "a retained command is never taken");
  require(asked.resend == command.resend, "set is set, resend is resend");
  if (asked.resend) return;
  require(asked.change.which != 0 && (asked.change.which & ~orvane::AllOutputs) == 0,
          "a set changes some of S1 to S4");
  require((asked.change.values & ~asked.change.which) == 0, "a set switches on what it changes");
  if (command.setOne)
    require(command.output && asked.change.which == orvane::outputBit(*command.output),
            "sN/set changes output N alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (setLogLevel(LogLevel::Error), true);
  (void)quiet;
  FuzzInput input(data, size);
  const std::uint8_t choices = input.byte();
  MqttMessage message{std::string(input.until('\0')), std::string(input.rest()),
                      (choices & 0x01) != 0};

  RecordingBoards boards((choices & 0x02) != 0);
  RecordingClient client, transmitterClient;
  // What the bridge does later on its own (discovery again, its retained
  // topics restored) waits far beyond this run.
  BridgeSettings settings;
  settings.node = "node";
  settings.settle = settings.spacing = std::chrono::hours(1);
  MqttBridge bridge(settings, boards, client, transmitterClient);
  bridge.received(message);

  require(transmitterClient.published.empty(), "a message says nothing about the transmitter");
  if (message.topic == probeTopic(settings.node)) {
    // Another daemon asks whether the node is served: a live question is
    // answered on the holder topic, not retained; a retained one is old.
    require(boards.asked.empty(), "a probe asks the boards nothing");
    require(message.retain ? client.published.empty()
                           : client.published.size() == 1 &&
                                 client.published.front().topic == holderTopic(settings.node) &&
                                 !client.published.front().retain,
            "a live probe gets one answer on the holder topic");
    return 0;
  }
  const auto command = commandTopic(message.topic);
  if (!command) {
    require(boards.asked.empty() && client.published.empty(),
            "a topic that is no command gets nothing");
    return 0;
  }
  require(boards.asked.size() + client.published.size() >= 1 && boards.asked.size() <= 1 &&
              client.published.size() <= 1,
          "a command gets a request or a response, one of each at most");
  for (const auto& response : client.published) checkResponse(response, *command);
  if (boards.asked.empty()) return 0;
  checkRequest(boards.asked.front(), *command, message.retain);
  return 0;
}
