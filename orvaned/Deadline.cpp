/*
 * Deadline keeps at most one pending time and lazily starts a single thread on the first arm,
 * which sleeps on a condition variable until that time or a change, then runs the callback.
 * Coalesced puts a Deadline behind a spacing rule and records each run's start before doing its
 * work.
 */
#include "Deadline.h"

#include <algorithm>

namespace orvane::daemon {

Deadline::Deadline(std::function<void()> due) : due_(std::move(due)) {}

Deadline::~Deadline() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Deadline::arm(Clock::time_point when) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    when_ = when;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void Deadline::cancel() {
  {
    const std::lock_guard lock(mutex_);
    when_.reset();
  }
  changed_.notify_all();
}

bool Deadline::armed() const {
  const std::lock_guard lock(mutex_);
  return when_.has_value();
}

void Deadline::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!when_) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < *when_) {
      changed_.wait_until(lock, *when_);
      continue;
    }
    // The time is cleared and the lock dropped before calling, so `due_` can re-arm without
    // deadlocking and a re-arm made meanwhile is kept.
    when_.reset();
    lock.unlock();
    due_();
    lock.lock();
  }
}

Coalesced::Coalesced(std::chrono::milliseconds settle, std::chrono::milliseconds spacing,
                     std::function<void()> work)
    : settle_(settle), spacing_(spacing), work_(std::move(work)), deadline_([this] {
        {
          const std::lock_guard lock(mutex_);
          lastRun_ = Deadline::Clock::now();
        }
        work_();
      }) {}

void Coalesced::ask() {
  const std::lock_guard lock(mutex_);
  if (deadline_.armed()) return;
  auto when = Deadline::Clock::now() + settle_;
  // With settle 100ms, spacing 1s and the last run at t=0, an ask at t=200ms gives max(300ms,
  // 1000ms), which is 1000ms.
  if (lastRun_) when = std::max(when, *lastRun_ + spacing_);
  deadline_.arm(when);
}

}  // namespace orvane::daemon
