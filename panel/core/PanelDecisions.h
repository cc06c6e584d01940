// What the operator's window decides, whatever toolkit draws it: the board a
// list position selects, the mask the four boxes make, and the texts that
// follow each result. The Qt window (panel/) and the Win32 window
// (panel/windows/) hold only their view; both ask here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::panel {

// The board list, top to bottom: "Carte n°1" to "Carte n°32".
inline constexpr int BoardCount = 32;
std::string boardName(int board);

// The board that list position `row` (-1 for none) selects, counted on 8 bits
// like the number sent; no board when that is not 1 to 32.
std::optional<std::uint8_t> selectedBoard(int row);

// S1 to S4 ticked or not, in that order.
using Outputs = std::array<bool, 4>;
std::uint8_t outputMask(const Outputs& ticked);

// One command for the library, or none when no board is selected (then the
// window shows NoBoardSelected and sends nothing).
struct Command {
  std::uint8_t board;
  std::uint8_t mask;
  friend bool operator==(const Command&, const Command&) = default;
};
std::optional<Command> commandFor(int selectedRow, const Outputs& ticked);

// Status panel 0 after OpenUSB, and after Orvane.
std::string_view openStatus(bool opened);
std::string_view sendStatus(bool acknowledged);

// A message box: text, caption, and whether it carries the error icon
// (MB_ICONERROR) or none (MB_OK).
struct Notice {
  std::string_view text;
  std::string_view caption;
  bool errorIcon;
};
inline constexpr Notice ConnectionFailed{"Impossible d'acceder au montage via la liaison USB",
                                         "Erreur de connection", true};
inline constexpr Notice NoBoardSelected{"Selectionez une carte cible", "Erreur de selection",
                                        false};

// The window's caption once shown, and the About box's version line.
inline constexpr std::string_view TitleText = "Orvane";
std::string versionLine();

}  // namespace orvane::panel
