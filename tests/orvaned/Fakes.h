// Stand-ins for the transmitter and the MQTT client, for the daemon's logic.
#pragma once

#include "mqtt/MqttClient.h"
#include "boards/TransmitterLink.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::daemon::testing {

struct SentFrame {
  unsigned board;
  Mask outputs;
  bool operator==(const SentFrame&) const = default;
};

// A transmitter whose answers the test scripts. Thread-safe: the board
// control calls it from its own thread.
class FakeTransmitter final : public TransmitterLink {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SentFrame> frames;
    std::deque<SendOutcome> outcomes;  // next sends; acknowledged when empty
    bool attached = true;              // what isAttached() says while open
    bool canOpen = true;
    bool inUse = false;                // open fails as when another program holds it
    bool open = false;
    unsigned opens = 0;
    unsigned openAttempts = 0;
    bool holdSends = false;            // sends wait until released
    unsigned sendsWaiting = 0;
  };

  explicit FakeTransmitter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Expected<> open() override {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->openAttempts;
    shared_->changed.notify_all();
    if (shared_->inUse)
      return Error("claiming interface 0 of 1-1: LIBUSB_ERROR_BUSY", std::errc::device_or_resource_busy);
    if (!shared_->canOpen) return Error("no transmitter is attached");
    shared_->open = true;
    shared_->attached = true;
    ++shared_->opens;
    shared_->changed.notify_all();
    return {};
  }

  SendOutcome send(unsigned board, Mask outputs) override {
    std::unique_lock lock(shared_->mutex);
    ++shared_->sendsWaiting;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [this] { return !shared_->holdSends; });
    --shared_->sendsWaiting;
    shared_->frames.push_back({board, outputs});
    SendOutcome outcome;
    if (!shared_->outcomes.empty()) {
      outcome = shared_->outcomes.front();
      shared_->outcomes.pop_front();
    }
    shared_->changed.notify_all();
    return outcome;
  }

  bool isAttached() override {
    const std::lock_guard lock(shared_->mutex);
    return shared_->open && shared_->attached;
  }

  void close() override {
    const std::lock_guard lock(shared_->mutex);
    shared_->open = false;
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Waits on `shared` until `ready` holds; false after `timeout`.
template <typename Predicate>
bool waitFor(FakeTransmitter::Shared& shared, Predicate ready,
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_for(lock, timeout, [&] { return ready(shared); });
}

struct Publication {
  std::string topic;
  std::string payload;
  bool retain;
};

class FakeMqttClient final : public MqttClient {
 public:
  void publish(const std::string& topic, std::string_view payload, bool retain) override {
    const std::lock_guard lock(mutex_);
    published_.push_back({topic, std::string(payload), retain});
    changed_.notify_all();
  }
  void subscribe(const std::string& pattern) override {
    const std::lock_guard lock(mutex_);
    subscriptions_.push_back(pattern);
  }

  std::vector<Publication> published() const {
    const std::lock_guard lock(mutex_);
    return published_;
  }
  std::vector<Publication> publishedOn(const std::string& topic) const {
    std::vector<Publication> found;
    for (auto& publication : published())
      if (publication.topic == topic) found.push_back(publication);
    return found;
  }
  std::vector<std::string> subscriptions() const {
    const std::lock_guard lock(mutex_);
    return subscriptions_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    published_.clear();
  }
  // Waits until `count` publications were made on `topic`.
  bool waitForCount(const std::string& topic, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& publication : published_) seen += publication.topic == topic;
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Publication> published_;
  std::vector<std::string> subscriptions_;
};

}  // namespace orvane::daemon::testing
