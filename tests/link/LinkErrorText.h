// A link error as one line, "Kind: message" ("ok" when there is none), so that
// a failed expectation shows the kind and the message at once.
#pragma once

#include "Transmitter.h"

#include <string>

namespace orvane::testing {

inline const char* nameOf(LinkErrorKind kind) {
  switch (kind) {
    case LinkErrorKind::NotFound: return "NotFound";
    case LinkErrorKind::InUse: return "InUse";
    case LinkErrorKind::AccessDenied: return "AccessDenied";
    case LinkErrorKind::Gone: return "Gone";
    case LinkErrorKind::TimedOut: return "TimedOut";
    case LinkErrorKind::NotAcknowledged: return "NotAcknowledged";
    case LinkErrorKind::NoDriver: return "NoDriver";
    case LinkErrorKind::DaemonAccessDenied: return "DaemonAccessDenied";
    case LinkErrorKind::DaemonRefused: return "DaemonRefused";
    case LinkErrorKind::Failed: return "Failed";
  }
  return "?";
}

inline std::string text(const Expected<void, LinkError>& result) {
  if (result) return "ok";
  std::string line = nameOf(result.error().kind);
  line += ": ";
  line += result.error().message;
  return line;
}

}  // namespace orvane::testing
