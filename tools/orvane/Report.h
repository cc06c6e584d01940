// What `orvane` tells its caller: the exit codes scripts test, the line printed
// for each board, and the help text.
#pragma once

#include "CommandLine.h"

#include <string>
#include <string_view>

namespace orvane::cli {

// sysexits(3) values, so that scripts can tell a retry worth trying (no
// acknowledgement) from a transmitter that is not there at all.
enum ExitCode : int {
  ExitAcknowledged = 0,
  ExitUsage = 64,             // EX_USAGE: nothing was sent
  ExitNotFound = 69,          // EX_UNAVAILABLE: no transmitter could be opened
  ExitNotAcknowledged = 75,   // EX_TEMPFAIL: a command went unanswered or was refused
};

// "S1 S4", or "none" when every output is off.
std::string describeOutputs(std::uint8_t mask);

// "board 7: S1 S4 — OK" or "board 7: S1 S4 — no acknowledgement".
std::string boardLine(const BoardCommand& command, bool acknowledged);

std::string_view helpText();

}  // namespace orvane::cli
