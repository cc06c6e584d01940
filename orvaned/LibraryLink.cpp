#include "LibraryLink.h"

namespace orvane::daemon {
namespace {

// A transmitter that answers "no", or misses one answer, is still there: the
// frame failed, not the link. Reopening it would replay the start-up policy
// to every board at each missed answer. Any other failure means it must be
// found and brought up again before the next frame.
SendOutcome::Kind outcomeOf(LinkErrorKind kind) {
  switch (kind) {
    case LinkErrorKind::NotAcknowledged:
    case LinkErrorKind::TimedOut:
      return SendOutcome::Refused;
    default:
      return SendOutcome::Lost;
  }
}

}  // namespace

std::optional<std::string> LibraryLink::open() {
  if (const auto error = transmitter_.open(portPath_)) return error->message;
  return std::nullopt;
}

SendOutcome LibraryLink::send(unsigned board, Mask outputs) {
  const auto error = transmitter_.send(static_cast<std::uint8_t>(board), outputs);
  if (!error) return {};
  return {outcomeOf(error->kind), error->message};
}

}  // namespace orvane::daemon
