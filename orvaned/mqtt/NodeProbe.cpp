/*
 * Asks the broker, on a throwaway connection with a random client id, whether another daemon
 * serves the node. mayConnect starts the client and sleeps on changed_, while connected and
 * received fill the fields under mutex_ and wake it; verdict decides once the probe's own question
 * has come back. cancel wakes the wait and makes it answer false.
 */
#include "mqtt/NodeProbe.h"

#include "Log.h"
#include "boards/Payloads.h"
#include "mqtt/Topics.h"

#include <random>

namespace orvane::daemon {
namespace {

const Logger logger{"mqtt"};

// Its own id, so that it takes nobody's connection: two daemons may ask at once.
std::string probeClientId(const std::string& node) {
  std::random_device random;
  constexpr char Hex[] = "0123456789abcdef";
  std::string id = bridgeClientId(node) + "-probe-";
  // Eight random hex digits follow the prefix.
  for (int i = 0; i < 8; ++i) id.push_back(Hex[random() % 16]);
  return id;
}

}  // namespace

NodeProbe::NodeProbe(BrokerSettings broker, std::string password, std::string node,
                     std::string self, std::function<void(const std::string& holder)> whenHeld)
    : broker_(std::move(broker)),
      password_(std::move(password)),
      node_(std::move(node)),
      self_(std::move(self)),
      clientId_(probeClientId(node_)),
      whenHeld_(std::move(whenHeld)) {}

void NodeProbe::cancel() {
  {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool NodeProbe::mayConnect() {
  std::optional<Verdict> found;
  std::string holder;
  {
    // The block bounds the probe client: it is stopped and gone before whenHeld_ runs or the
    // warning is logged.
    MosquittoClient client(ClientSettings{
        broker_, password_, clientId_, "", "whether another orvaned serves node " + node_, {}, {}});
    std::unique_lock lock(mutex_);
    if (cancelled_) return false;
    forget();
    client_ = &client;
    // connected and received lock mutex_, so it must be free while the client starts.
    lock.unlock();
    client.start(*this);
    lock.lock();
    // Woken by every message, and once the holder's time is up.
    for (;;) {
      if (cancelled_ || (found = verdict(std::chrono::steady_clock::now()))) break;
      // Time only matters once the question is back, so only then is the wait bounded; e.g. asked
      // at t with no answer, the wake at t + 10 s finds Stale.
      if (questionBack_)
        changed_.wait_until(lock, asked_ + HolderAnswerTime);
      else
        changed_.wait(lock);
    }
    // Cleared under the lock before stop, so a late connected() finds no client and subscribes
    // nothing.
    client_ = nullptr;
    holder = payloadExcerpt(answer_.value_or(""));
    lock.unlock();
    client.stop();
  }
  if (!found) return false;
  if (*found == Verdict::Held) {
    whenHeld_(holder);
    return false;
  }
  if (*found == Verdict::Stale)
    logger.warning(availabilityTopic(node_) + " says online, but no orvaned answered within " +
                   std::to_string(HolderAnswerTime.count()) +
                   " s: taking the node (its daemon died before the broker noticed)");
  return true;
}

// Undecided until the question is back. Then nothing retained, "offline", or this daemon's own
// name retained on bridge/holder is Free; another daemon's answer is Held; otherwise Stale once
// HolderAnswerTime has passed since the question.
std::optional<NodeProbe::Verdict> NodeProbe::verdict(
    std::chrono::steady_clock::time_point now) const {
  if (!questionBack_) return std::nullopt;
  if (availability_ != "online" || lastHolder_ == self_) return Verdict::Free;
  if (answer_) return Verdict::Held;
  if (now >= asked_ + HolderAnswerTime) return Verdict::Stale;
  return std::nullopt;
}

void NodeProbe::forget() {
  questionBack_ = false;
  availability_.reset();
  lastHolder_.reset();
  answer_.reset();
}

// On every connection: the broker sends what it retains again.
void NodeProbe::connected() {
  MosquittoClient* client = nullptr;
  {
    const std::lock_guard lock(mutex_);
    forget();
    client = client_;
  }
  if (!client) return;
  client->subscribe(availabilityTopic(node_), Heard::Everyone);
  // What the broker kept there comes with the retain flag, an answer without.
  client->subscribe(holderTopic(node_), Heard::OthersOnly);
  client->subscribe(probeTopic(node_), Heard::Everyone);
  // Published after the subscriptions, so its echo arrives after the retained values they bring.
  client->publish(probeTopic(node_), clientId_, false);
}

void NodeProbe::received(const MqttMessage& message) {
  {
    const std::lock_guard lock(mutex_);
    // Only availability heard before the question came back counts: that is what the broker
    // retained.
    if (message.topic == availabilityTopic(node_) && !questionBack_) {
      availability_ = message.payload;
    } else if (message.topic == probeTopic(node_) && message.payload == clientId_) {
      // A repeated echo keeps the first time, so the wait for an answer is not pushed back.
      if (!questionBack_) asked_ = std::chrono::steady_clock::now();
      questionBack_ = true;
    } else if (message.topic == holderTopic(node_)) {
      // This daemon's own bridge answers the probe of its other connection.
      if (message.retain)
        lastHolder_ = message.payload;
      else if (message.payload != self_)
        answer_ = message.payload;
    }
  }
  changed_.notify_all();
}

}  // namespace orvane::daemon
