// One piece of work due at a time: a thread that sleeps until the deadline,
// or for as long as nothing is due, so that an idle daemon never wakes up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::daemon {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `due` runs on the deadline's own thread, started when first armed; it may
  // arm the deadline again.
  explicit Deadline(std::function<void()> due);
  // Drops what is still due and joins the thread.
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Runs `due` at `when` (at once when it has passed); a deadline already set
  // moves there.
  void arm(Clock::time_point when);
  void cancel();
  bool armed() const;

 private:
  void run();

  const std::function<void()> due_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> when_;
  bool stopping_ = false;
  std::thread thread_;
};

// Work asked for in bursts runs once per burst: `settle` after the first ask,
// so that the asks that follow are served by the same run, and never sooner
// than `spacing` after its last run, however often it is asked for.
class Coalesced {
 public:
  Coalesced(std::chrono::milliseconds settle, std::chrono::milliseconds spacing,
            std::function<void()> work);
  Coalesced(const Coalesced&) = delete;
  Coalesced& operator=(const Coalesced&) = delete;

  void ask();
  void cancel() { deadline_.cancel(); }

 private:
  const std::chrono::milliseconds settle_;
  const std::chrono::milliseconds spacing_;
  const std::function<void()> work_;
  std::mutex mutex_;
  std::optional<Deadline::Clock::time_point> lastRun_;
  Deadline deadline_;  // last: stopped before what it reaches goes
};

}  // namespace orvane::daemon
