// A clock for the board control that stands still until the test steps it:
// a pulse, a time limit or a retry delay passes in one call, without waiting.
#pragma once

#include "boards/Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::daemon::testing {

class SteppedClock final : public Clock {
 public:
  // At the time of day it is made, to the millisecond, as deadlines are kept.
  SteppedClock()
      : wall_(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now())) {}

  WallTime now() const override {
    const std::lock_guard lock(mutex_);
    return wall_;
  }
  SteadyTime steadyNow() const override {
    const std::lock_guard lock(mutex_);
    return steady_;
  }

  bool waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 std::optional<SteadyTime> deadline, const std::function<bool()>& ready) override {
    const std::uint64_t id = enter(wake, *lock.mutex(), ready);
    while (!ready()) {
      if (!sleepUnlessDue(id, deadline)) break;
      wake.wait(lock);
      awake(id);
    }
    leave(id);
    return ready();
  }

  // Moves the time of day and the steady time on by `step`, and wakes every
  // thread that sleeps on this clock. The threads that wait on it are not
  // ended while a step runs (the test's own thread steps and ends them).
  void advance(std::chrono::milliseconds step) {
    std::vector<Sleeper> sleepers;
    {
      const std::lock_guard lock(mutex_);
      wall_ += step;
      steady_ += step;
      ++steps_;
      for (const auto& [_, sleeper] : sleepers_) sleepers.push_back(sleeper);
    }
    // Under the sleeper's own mutex: it is either asleep and hears this, or
    // still awake and about to see the new time.
    for (const auto& sleeper : sleepers) {
      const std::lock_guard theirs(*sleeper.mutex);
      sleeper.wake->notify_all();
    }
  }

  // Waits (in real time, at most `timeout`) until a thread sleeps on this
  // clock having seen its time as it is now, with nothing that would wake
  // it: what the last step or request made due has been done.
  bool waitUntilAsleep(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      std::vector<std::pair<std::uint64_t, Sleeper>> candidates;
      for (const auto& [id, sleeper] : sleepers_)
        if (sleeper.asleepAtStep == steps_) candidates.emplace_back(id, sleeper);
      for (const auto& [id, sleeper] : candidates) {
        // Its own mutex first, as it takes them: while it is held, the
        // sleeper cannot leave its wait, nor its condition change.
        lock.unlock();
        const std::lock_guard theirs(*sleeper.mutex);
        lock.lock();
        const auto still = sleepers_.find(id);
        if (still != sleepers_.end() && still->second.asleepAtStep == steps_ &&
            !(*still->second.ready)())
          return true;
      }
      if (asleep_.wait_until(lock, giveUp) == std::cv_status::timeout) return false;
    }
  }

  // A step the board control has taken when it returns: it was asleep
  // before, and is again after it did what the step made due.
  bool step(std::chrono::milliseconds by) {
    if (!waitUntilAsleep()) return false;
    advance(by);
    return waitUntilAsleep();
  }

 private:
  struct Sleeper {
    std::condition_variable* wake = nullptr;
    std::mutex* mutex = nullptr;
    const std::function<bool()>* ready = nullptr;  // under `mutex`, while it sleeps
    std::optional<std::uint64_t> asleepAtStep;     // none while awake
  };

  std::uint64_t enter(std::condition_variable& wake, std::mutex& mutex,
                      const std::function<bool()>& ready) {
    const std::lock_guard lock(mutex_);
    sleepers_[nextSleeper_] = Sleeper{&wake, &mutex, &ready, std::nullopt};
    return nextSleeper_++;
  }
  // False when the deadline has come; else marks the sleeper asleep at this step.
  bool sleepUnlessDue(std::uint64_t id, std::optional<SteadyTime> deadline) {
    const std::lock_guard lock(mutex_);
    if (deadline && steady_ >= *deadline) return false;
    sleepers_[id].asleepAtStep = steps_;
    asleep_.notify_all();
    return true;
  }
  void awake(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    sleepers_[id].asleepAtStep.reset();
  }
  void leave(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    sleepers_.erase(id);
  }

  mutable std::mutex mutex_;
  std::condition_variable asleep_;
  WallTime wall_;
  SteadyTime steady_{};
  std::uint64_t steps_ = 0;
  std::map<std::uint64_t, Sleeper> sleepers_;
  std::uint64_t nextSleeper_ = 0;
};

}  // namespace orvane::daemon::testing
