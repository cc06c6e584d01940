// Fans the daemon's news out to the page's open event streams. The board
// logic publishes from its transmitter thread, which must never wait on a
// slow browser: publishing only appends to a bounded backlog under a short
// lock, and each stream catches up when the server asks it to.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::daemon::web {

class EventHub {
 public:
  explicit EventHub(std::size_t backlog = 128) : backlog_(backlog) {}

  void publish(std::string event);

  struct Batch {
    std::vector<std::string> events;
    bool missed = false;   // the stream fell behind the backlog: send it everything again
    bool stopped = false;  // the server is stopping: end the stream
  };
  // Events published after `cursor`, without waiting; moves `cursor`.
  Batch after(std::uint64_t& cursor) const;
  std::uint64_t latest() const;
  void stop();

  // Slots for open streams, so that their number stays bounded: `most` in
  // all, `mostPerAddress` for one client address, so that one address cannot
  // take every slot from the others.
  bool tryOpenStream(const std::string& address, std::size_t most, std::size_t mostPerAddress);
  void closeStream(const std::string& address);
  std::size_t openStreams() const;

 private:
  std::size_t backlog_;
  mutable std::mutex mutex_;
  std::deque<std::string> events_;  // the newest has sequence number `last_`
  std::uint64_t last_ = 0;
  bool stopped_ = false;
  std::size_t streams_ = 0;
  std::map<std::string, std::size_t> streamsByAddress_;
};

}  // namespace orvane::daemon::web
