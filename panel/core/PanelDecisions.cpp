/*
 * Turns what the window shows into what the transmitter library takes. A list row becomes a board
 * number checked against the library's range, and the four ticks become an output mask. Each
 * result picks its status text. commandFor chains selectedBoard and outputMask, and it gives no
 * command when no board comes out.
 */
#include "PanelDecisions.h"

#include "OrvaneLink.h"
#include "TransmitterIdentity.h"

namespace orvane::panel {

// The list the window fills must hold exactly the boards that the library accepts.
static_assert(BoardCount == ORVANE_LAST_BOARD - ORVANE_FIRST_BOARD + 1);

std::string boardName(int board) { return "Carte n°" + std::to_string(board); }

std::optional<std::uint8_t> selectedBoard(int row) {
  // On 8 bits like the board number sent: "no selection" wraps to 0.
  const auto board = static_cast<std::uint8_t>(row + 1);
  if (board < ORVANE_FIRST_BOARD || board > ORVANE_LAST_BOARD) return std::nullopt;
  return board;
}

std::uint8_t outputMask(const Outputs& ticked) {
  constexpr std::array<std::uint8_t, 4> bits{ORVANE_S1, ORVANE_S2, ORVANE_S3, ORVANE_S4};
  std::uint8_t mask = 0;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // Tick i sets bits[i]: S1 and S4 ticked give ORVANE_S1 | ORVANE_S4.
    if (ticked[i]) mask |= bits[i];
  }
  return mask;
}

std::optional<Command> commandFor(int selectedRow, const Outputs& ticked) {
  const auto board = selectedBoard(selectedRow);
  if (!board) return std::nullopt;
  return Command{*board, outputMask(ticked)};
}

std::string_view openStatus(bool opened) { return opened ? "Connecté" : "ERR"; }

std::string_view sendStatus(bool acknowledged) { return acknowledged ? "OK" : "ERR"; }

std::string versionLine() {
  // major.minor of the project's version.
  return "Version " + std::string(identity::ShortVersion);
}

}  // namespace orvane::panel
