#include "web/BoardEvents.h"

#include "web/ApiJson.h"

namespace orvane::daemon::web {

std::optional<std::string> BoardEvents::take(Clock::time_point now) {
  if (stillAllowed_ && !stillAllowed_()) return std::nullopt;
  if (!greeted_) {
    greeted_ = true;
    // The cursor is read before the snapshot: a change in between is sent twice, never lost.
    cursor_ = hub_.latest();
    nextCall_ = now + keepAlive_;
    return "retry: 2000\n\n" + sseEvent("boards", boardsJson(boards_));
  }
  const auto batch = hub_.after(cursor_);
  if (batch.stopped) return std::nullopt;
  std::string out;
  if (batch.missed) {
    out = sseEvent("boards", boardsJson(boards_));
  } else {
    for (const auto& event : batch.events) out += event;
  }
  if (out.empty() && now >= nextCall_) out = ": keep-alive\n\n";
  if (!out.empty()) nextCall_ = now + keepAlive_;
  return out;
}

}  // namespace orvane::daemon::web
