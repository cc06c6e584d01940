#include "boards/LibraryLink.h"

#include "CommandFrame.h"
#include "Log.h"

#include <cstdio>

namespace orvane::daemon {
namespace {

const Logger logger{"link"};

// A transmitter that answers "no", or misses one answer, is still there: the
// frame failed, not the link. Reopening it would replay the start-up policy
// to every board at each missed answer. Any other failure means it must be
// found and brought up again before the next frame.
SendOutcome::Kind outcomeOf(LinkErrorKind kind) {
  switch (kind) {
    case LinkErrorKind::NotAcknowledged:
    case LinkErrorKind::TimedOut: return SendOutcome::Refused;
    default: return SendOutcome::Lost;
  }
}

std::string hex(const Frame& frame) {
  std::string text;
  for (const std::uint8_t byte : frame) {
    char digits[4];
    std::snprintf(digits, sizeof digits, text.empty() ? "%02X" : " %02X", byte);
    text += digits;
  }
  return text;
}

}  // namespace

Expected<> LibraryLink::open() {
  const auto error = transmitter_.open(portPath_);
  if (!error) return {};
  // Another program holding it is worth a word of advice, and a slower retry.
  if (error->kind == LinkErrorKind::InUse)
    return Error(error->message, std::errc::device_or_resource_busy);
  return Error(error->message);
}

SendOutcome LibraryLink::send(unsigned board, Mask outputs) {
  const bool tracing = logs(LogLevel::Debug);
  // The command is what the buffer holds once the board and outputs are
  // written into it: bytes 3 to 7 go out as the last reply left them.
  Frame command = transmitter_.buffer();
  buildCommand(command, static_cast<std::uint8_t>(board), outputs);
  if (tracing) logger.debug("command " + hex(command));
  const auto error = transmitter_.send(static_cast<std::uint8_t>(board), outputs);
  if (tracing && (!error || error->kind == LinkErrorKind::NotAcknowledged))
    logger.debug("reply   " + hex(transmitter_.buffer()));
  if (!error) return {};
  return {outcomeOf(error->kind), error->message};
}

}  // namespace orvane::daemon
