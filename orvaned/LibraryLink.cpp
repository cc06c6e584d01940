#include "LibraryLink.h"

namespace orvane::daemon {

std::optional<std::string> LibraryLink::open() {
  if (const auto error = transmitter_.open(portPath_)) return error->message;
  return std::nullopt;
}

SendOutcome LibraryLink::send(unsigned board, Mask outputs) {
  const auto error = transmitter_.send(static_cast<std::uint8_t>(board), outputs);
  if (!error) return {};
  // A transmitter that answers "no" is still there; any other failure means
  // it must be found and brought up again before the next frame.
  const auto kind =
      error->kind == LinkErrorKind::NotAcknowledged ? SendOutcome::Refused : SendOutcome::Lost;
  return {kind, error->message};
}

}  // namespace orvane::daemon
