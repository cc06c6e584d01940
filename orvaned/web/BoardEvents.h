// The page's event stream: every board first, then what changes, from the hub
// the board listener publishes to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "boards/BoardControl.h"
#include "web/EventHub.h"
#include "web/HttpServer.h"

namespace orvane::daemon::web {

inline constexpr const char* EventStreamType = "text/event-stream";

// One stream: a comment when nothing changed for a while, so that proxies and
// browsers keep it open.
class BoardEvents final : public StreamSource {
 public:
  // Holds one of `hub`'s stream slots, taken for `address`. The stream ends
  // once `stillAllowed`, when given, says no: a session that ended (logout,
  // expiry, a new password) takes its stream with it.
  BoardEvents(EventHub& hub, std::string address, const BoardControl& boards,
              Clock::duration keepAlive, std::function<bool()> stillAllowed)
      : hub_(hub),
        address_(std::move(address)),
        boards_(boards),
        keepAlive_(keepAlive),
        stillAllowed_(std::move(stillAllowed)) {}
  ~BoardEvents() override { hub_.closeStream(address_); }
  BoardEvents(const BoardEvents&) = delete;
  BoardEvents& operator=(const BoardEvents&) = delete;

  std::optional<std::string> take(Clock::time_point now) override;
  Clock::time_point nextCall() const override { return nextCall_; }

 private:
  EventHub& hub_;
  std::string address_;
  const BoardControl& boards_;
  Clock::duration keepAlive_;
  std::function<bool()> stillAllowed_;
  std::uint64_t cursor_ = 0;
  bool greeted_ = false;
  Clock::time_point nextCall_;
};

}  // namespace orvane::daemon::web
