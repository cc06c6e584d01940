// What `orvane` tells its caller: the exit codes scripts test, the lines it
// prints, and the help text.
#pragma once

#include "CommandLine.h"
#include "Transmitter.h"

#include <string>
#include <string_view>

namespace orvane::cli {

// sysexits(3) values where one fits, so that scripts can tell a retry worth
// trying (no acknowledgement) from a transmitter that is not there at all;
// "in use" has none, and takes EBUSY's number.
enum ExitCode : int {
  ExitAcknowledged = 0,
  ExitInUse = 16,            // another program holds the transmitter; nothing was sent
  ExitUsage = 64,            // EX_USAGE: nothing was sent
  ExitNotFound = 69,         // EX_UNAVAILABLE: no transmitter could be opened (list: none attached)
  ExitNotAcknowledged = 75,  // EX_TEMPFAIL: a command went unanswered or was refused
  ExitDaemonBusy = 75,       // EX_TEMPFAIL: the daemon refused: too many clients; try again
  ExitNoPermission = 77,     // EX_NOPERM: no permission on the daemon's socket
};

// "S1 S4", or "none" when every output is off.
std::string describeOutputs(std::uint8_t mask);

// "board 7: S1 S4 — OK" or "board 7: S1 S4 — no acknowledgement".
std::string boardLine(const BoardCommand& command, bool acknowledged);

// The line for a transmitter that could not be opened, without the program's
// name, and the exit code that goes with it. `requested` is the --device port.
std::string openFailureLine(const LinkError& error, const std::string& requested);
int exitCodeOf(const LinkError& openError);

// `orvane status`: every board the daemon lists, one a line, or as JSON.
std::string statusText(const DaemonStatus& status);
std::string statusJson(const DaemonStatus& status);
// Why the daemon's boards could not be read, and the exit code that goes with it.
std::string statusFailureLine(const LinkError& error);

std::string_view helpText();
// "orvane 1.0.0"
std::string versionLine();

}  // namespace orvane::cli
