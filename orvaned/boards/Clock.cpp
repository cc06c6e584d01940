/*
 * Gives the whole process one clock, built on std::chrono's system and steady clocks, whose waits
 * use the condition variable's own predicate-taking waits.
 */
#include "boards/Clock.h"

namespace orvane::daemon {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  bool waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 std::optional<SteadyTime> deadline, const std::function<bool()>& ready) override {
    // With no deadline the wait ends only once ready() holds, so true is the only possible result.
    if (!deadline) {
      wake.wait(lock, ready);
      return true;
    }
    return wake.wait_until(lock, *deadline, ready);
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace orvane::daemon
