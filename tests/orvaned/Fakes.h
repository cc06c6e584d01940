// Stand-ins for the transmitter and the MQTT client, for the daemon's logic.
#pragma once

#include "FakeTransmitter.h"
#include "mqtt/MqttClient.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::daemon::testing {

// One recorded publish call: its topic, a copy of its payload, and its retain flag.
struct Publication {
  std::string topic;
  std::string payload;
  bool retain;
};

// Records publications and subscriptions under one mutex, so tests can read them while other
// threads publish; changed_ wakes waitForCount.
class FakeMqttClient final : public MqttClient {
 public:
  void publish(const std::string& topic, std::string_view payload, bool retain) override {
    const std::lock_guard lock(mutex_);
    published_.push_back({topic, std::string(payload), retain});
    // Notifies after every publish, so a waiting waitForCount counts the topic again.
    changed_.notify_all();
  }
  void subscribe(const std::string& pattern, Heard heard) override {
    const std::lock_guard lock(mutex_);
    subscriptions_.push_back(pattern);
    // Every pattern goes into subscriptions_; OthersOnly patterns are also kept in othersOnly_.
    if (heard == Heard::OthersOnly) othersOnly_.push_back(pattern);
  }

  std::vector<Publication> published() const {
    const std::lock_guard lock(mutex_);
    return published_;
  }
  std::vector<Publication> publishedOn(const std::string& topic) const {
    std::vector<Publication> found;
    // The list returned by published() is a locked copy, so this filtering needs no lock.
    for (auto& publication : published())
      if (publication.topic == topic) found.push_back(publication);
    return found;
  }
  std::vector<std::string> subscriptions() const {
    const std::lock_guard lock(mutex_);
    return subscriptions_;
  }
  // Those that do not hear the client's own publications.
  std::vector<std::string> othersOnly() const {
    const std::lock_guard lock(mutex_);
    return othersOnly_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    // Clears only the publications; the recorded subscriptions stay.
    published_.clear();
  }
  // Waits until `count` publications were made on `topic`.
  bool waitForCount(const std::string& topic, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // Counts every matching publication, including those made before the call, and returns false
    // if the count is not reached before the timeout.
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
  std::vector<std::string> othersOnly_;
};

}  // namespace orvane::daemon::testing
