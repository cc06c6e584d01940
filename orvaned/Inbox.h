// Where other threads leave word for a thread that sleeps in epoll: the ids of
// what it must look at again, and an eventfd that wakes it. Shared with
// whoever posts, so that a word posted after the loop stopped finds it still
// there (and goes nowhere).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "boards/FileDescriptor.h"

namespace orvane::daemon {

class Inbox {
 public:
  Inbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // Negative when no eventfd could be made: adding it to an epoll set fails.
  int fd() const { return wake_.get(); }

  void post(std::uint64_t id) {
    {
      const std::lock_guard lock(mutex_);
      ids_.push_back(id);
    }
    wake();
  }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  }
  // What was posted since, in order; the wake-up is taken with it.
  std::vector<std::uint64_t> take() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wake_.get(), &count, sizeof count);
    const std::lock_guard lock(mutex_);
    return std::exchange(ids_, {});
  }

 private:
  FileDescriptor wake_;
  std::mutex mutex_;
  std::vector<std::uint64_t> ids_;
};

}  // namespace orvane::daemon
