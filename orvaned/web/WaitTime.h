// How long a poll or an epoll_wait may sleep before a deadline: rounded up, so
// that a thread woken just before its deadline does not spin until it passes;
// forever (-1) when nothing is due.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

namespace orvane::daemon::web {

inline int waitMilliseconds(std::chrono::steady_clock::time_point deadline,
                            std::chrono::steady_clock::time_point now) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

}  // namespace orvane::daemon::web
