// The time the board control's timers run on. The daemon gives it the
// system's clocks; unit tests give it one they step, so that a pulse or a
// retry delay passes without waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace orvane::daemon {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The time of day: deadlines are kept in it, since they are stored and
  // outlive a restart.
  virtual WallTime now() const = 0;
  // A time that only goes forward, for delays between tries.
  virtual SteadyTime steadyNow() const = 0;
  // With `lock` held on the mutex `wake` is used with: sleeps until `ready()`
  // holds when `wake` is notified, or until steadyNow() reaches `deadline`
  // (none: no deadline); returns ready().
  virtual bool waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                         std::optional<SteadyTime> deadline,
                         const std::function<bool()>& ready) = 0;
};

// The system's clocks, for the whole process.
Clock& systemClock();

}  // namespace orvane::daemon
