// The JSON that sets a board's outputs, the same on every front end:
// {"s1":"ON","s3":"OFF","transaction":"…"}, whole or partial. Strict on
// purpose: a home-automation system that sends "on" or true has a mistake in
// its configuration, and guessing would switch a pump the wrong way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "../BoardControl.h"

namespace orvane::daemon {

inline constexpr std::size_t kMaxTransactionLength = 256;

struct SetRequest {
  OutputChange change;
  std::optional<std::string> transaction;
};

struct PayloadError {
  std::string message;                     // one line, safe to send back
  std::optional<std::string> transaction;  // when it could be read
};

std::variant<SetRequest, PayloadError> parseSetPayload(std::string_view text);

// "ON" / "OFF", exactly: what a single output's topic or key takes.
std::optional<bool> parseOnOff(std::string_view text);

}  // namespace orvane::daemon
