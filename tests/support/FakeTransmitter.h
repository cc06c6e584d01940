// A transmitter whose answers the test scripts, for the daemon's logic and
// its front ends: the real board control drives it from its own thread.
#pragma once

#include "boards/Radio.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::daemon::testing {

struct SentFrame {
  unsigned board;
  Mask outputs;
  bool operator==(const SentFrame&) const = default;
};

// A transmitter whose answers the test scripts. Thread-safe: the board
// control calls it from its own thread.
class FakeTransmitter final : public Radio {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SentFrame> frames;
    std::deque<Expected<void, SendFailure>> outcomes;  // next sends; acknowledged when empty
    bool attached = true;                              // what isAttached() says while open
    bool canOpen = true;
    bool inUse = false;  // open fails as when another program holds it
    bool open = false;
    unsigned opens = 0;
    unsigned openAttempts = 0;
    bool holdSends = false;  // sends wait until released
    unsigned sendsWaiting = 0;
    // Whether it tells of arrivals and departures (the test calls
    // announceAttachments()), rather than leaving the board control to look.
    bool announces = false;
    std::function<void()> attachmentsChanged;  // while watched
  };

  explicit FakeTransmitter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Expected<> open() override {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->openAttempts;
    shared_->changed.notify_all();
    if (shared_->inUse)
      return Error("claiming interface 0 of 1-1: LIBUSB_ERROR_BUSY",
                   std::errc::device_or_resource_busy);
    if (!shared_->canOpen) return Error("no transmitter is attached");
    shared_->open = true;
    shared_->attached = true;
    ++shared_->opens;
    shared_->changed.notify_all();
    return {};
  }

  Expected<void, SendFailure> send(unsigned board, Mask outputs) override {
    std::unique_lock lock(shared_->mutex);
    ++shared_->sendsWaiting;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [this] { return !shared_->holdSends; });
    --shared_->sendsWaiting;
    shared_->frames.push_back({board, outputs});
    Expected<void, SendFailure> outcome;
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

  std::shared_ptr<void> watchAttachments(std::function<void()> changed) override {
    const std::lock_guard lock(shared_->mutex);
    if (!shared_->announces) return nullptr;
    shared_->attachmentsChanged = std::move(changed);
    return std::shared_ptr<void>(shared_.get(), [shared = shared_](void*) {
      const std::lock_guard lock(shared->mutex);
      shared->attachmentsChanged = nullptr;
    });
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Tells the board control watching `shared` that a transmitter arrived or
// left, as the system does after `attached` or `canOpen` changed.
inline void announceAttachments(FakeTransmitter::Shared& shared) {
  std::function<void()> changed;
  {
    const std::lock_guard lock(shared.mutex);
    changed = shared.attachmentsChanged;
  }
  if (changed) changed();
}

// Waits on `shared` until `ready` holds; false after `timeout`.
template <typename Predicate>
bool waitFor(FakeTransmitter::Shared& shared, Predicate ready,
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_for(lock, timeout, [&] { return ready(shared); });
}

}  // namespace orvane::daemon::testing
