/*
 * Produces the text orvane prints. Output masks are named by looping over the four output bits,
 * each board's result line is built from its number, its outputs and whether it was acknowledged,
 * and the help text is a fixed string.
 */
#include "Report.h"

#include "CommandFrame.h"

#include <iterator>

namespace orvane::cli {

std::string describeOutputs(std::uint8_t mask) {
  std::string text;
  constexpr std::uint8_t bits[] = {S1, S2, S3, S4};
  for (unsigned output = 0; output < std::size(bits); ++output) {
    // Only the four S bits are looked at, so other bits in the mask never show up. A mask of S1 |
    // S4 gives "S1 S4".
    if (!(mask & bits[output])) continue;
    if (!text.empty()) text += ' ';
    text += "S" + std::to_string(output + 1);
  }
  // A mask with none of the four bits set reads "none" rather than an empty string.
  return text.empty() ? "none" : text;
}

std::string boardLine(const BoardCommand& command, bool acknowledged) {
  // Gives a line such as "board 12: S1 S2 S3 S4 — OK".
  return "board " + std::to_string(command.board) + ": " + describeOutputs(command.mask) + " — " +
         (acknowledged ? "OK" : "no acknowledgement");
}

std::string_view helpText() {
  return R"(Usage: orvane send BOARD[=OUTPUTS]...
       orvane probe
       orvane --help

Switches the outputs S1 to S4 of Orvane receiver boards through the USB radio
transmitter.

  send   Sends one command per board, in the order given, and prints one line
         per board ("board 7: S1 S4 — OK"). Stops at the first board whose
         command the transmitter does not acknowledge.
         BOARD is a number from 1 to 32. OUTPUTS is a comma-separated list of
         S1, S2, S3, S4 (any case), or none, or all: the outputs listed are
         switched on and the others off. A bare BOARD switches all four off.
         A board given twice must have the same outputs both times; it is
         sent once. The whole line is checked before anything is sent.
  probe  Says whether the transmitter is found.

Exit status:
  0   every command acknowledged (probe: transmitter found)
  64  usage error; nothing was sent
  69  transmitter not found, or it could not be opened
  75  a command was not acknowledged; the boards after it were not sent

Example:
  orvane send 7=S1,S4 12=all 3
)";
}

}  // namespace orvane::cli
