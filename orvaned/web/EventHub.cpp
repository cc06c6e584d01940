/*
 * Keeps the newest backlog_ events numbered up to last_, hands each stream those after its cursor,
 * and counts open streams in all and per address.
 */
#include "web/EventHub.h"

namespace orvane::daemon::web {

void EventHub::publish(std::string event) {
  const std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  if (events_.size() > backlog_) events_.pop_front();
  ++last_;
}

EventHub::Batch EventHub::after(std::uint64_t& cursor) const {
  const std::lock_guard lock(mutex_);
  Batch batch;
  if (stopped_) {
    batch.stopped = true;
    return batch;
  }
  // E.g. backlog 128, last_ 300: first is 173; cursor 100 is missed, cursor 250 gets 251 to 300
  // from indexes 78 to 127.
  const std::uint64_t first = last_ - events_.size() + 1;  // sequence number of events_.front()
  if (cursor + 1 < first) {
    batch.missed = true;
  } else {
    for (auto n = cursor + 1; n <= last_; ++n) batch.events.push_back(events_[n - first]);
  }
  // Moved to the newest even when missed: the stream sends a full snapshot instead.
  cursor = last_;
  return batch;
}

std::uint64_t EventHub::latest() const {
  const std::lock_guard lock(mutex_);
  return last_;
}

void EventHub::stop() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
}

bool EventHub::tryOpenStream(const std::string& address, std::size_t most,
                             std::size_t mostPerAddress) {
  const std::lock_guard lock(mutex_);
  if (stopped_ || streams_ >= most) return false;
  auto& ofAddress = streamsByAddress_[address];
  if (ofAddress >= mostPerAddress) return false;
  ++ofAddress;
  ++streams_;
  return true;
}

void EventHub::closeStream(const std::string& address) {
  const std::lock_guard lock(mutex_);
  // Guarded so that a close without an open cannot wrap the count.
  if (streams_ > 0) --streams_;
  const auto found = streamsByAddress_.find(address);
  if (found == streamsByAddress_.end()) return;
  // Addresses with no stream left are dropped from the map.
  if (--found->second == 0) streamsByAddress_.erase(found);
}

std::size_t EventHub::openStreams() const {
  const std::lock_guard lock(mutex_);
  return streams_;
}

}  // namespace orvane::daemon::web
