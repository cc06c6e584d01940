// What both windows decide (panel/core), case by case: the Qt window's tests
// run it on Linux, the Win32 window's under wine.
#include "PanelDecisions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::panel {
namespace {

TEST(PanelDecisions, TheListNamesTheBoardsInOrder) {
  EXPECT_EQ(boardName(1), "Carte n\u00B01");
  EXPECT_EQ(boardName(7), "Carte n\u00B07");
  EXPECT_EQ(boardName(32), "Carte n\u00B032");
  // The degree sign, U+00B0, in UTF-8: no code page between us and it.
  EXPECT_EQ(boardName(10), std::string("Carte n\xC2\xB0") + "10");
}

TEST(PanelDecisions, ASelectedRowGivesItsBoardOnEightBits) {
  struct Case {
    int row;
    std::optional<std::uint8_t> board;
  };
  const Case cases[] = {
      {-1, std::nullopt},  // nothing selected: 0 on 8 bits
      {0, 1},
      {6, 7},
      {31, 32},            // the bottom item: 32, never 0 or 33
      {32, std::nullopt},  // past the list
      {254, std::nullopt},
      {255, std::nullopt},  // wraps to 0
      {-2, std::nullopt},   // wraps to 255
  };
  for (const auto& [row, board] : cases) {
    EXPECT_EQ(selectedBoard(row), board) << "row " << row;
  }
}

TEST(PanelDecisions, TheBoxesMakeTheMask) {
  struct Case {
    Outputs ticked;
    std::uint8_t mask;
  };
  const Case cases[] = {
      {{false, false, false, false}, 0x00}, {{true, false, false, false}, 0x01},
      {{false, true, false, false}, 0x02},  {{false, false, true, false}, 0x04},
      {{false, false, false, true}, 0x08},  {{true, false, false, true}, 0x09},
      {{true, false, true, false}, 0x05},   {{true, true, true, true}, 0x0F},
  };
  for (const auto& [ticked, mask] : cases) {
    EXPECT_EQ(outputMask(ticked), mask)
        << "S1..S4 " << ticked[0] << ticked[1] << ticked[2] << ticked[3];
  }
}

TEST(PanelDecisions, ACommandNeedsABoard) {
  EXPECT_EQ(commandFor(6, {true, false, false, true}), (Command{7, 0x09}));
  EXPECT_EQ(commandFor(31, {true, true, true, true}), (Command{32, 0x0F}));
  EXPECT_EQ(commandFor(0, {false, false, false, false}), (Command{1, 0x00}));
  EXPECT_EQ(commandFor(-1, {true, true, true, true}), std::nullopt);
}

TEST(PanelDecisions, EachResultHasItsStatusText) {
  EXPECT_EQ(openStatus(true), "Connect\u00E9");
  EXPECT_EQ(openStatus(false), "ERR");
  EXPECT_EQ(sendStatus(true), "OK");
  EXPECT_EQ(sendStatus(false), "ERR");
}

TEST(PanelDecisions, TheBoxesSayWhatWentWrong) {
  EXPECT_EQ(ConnectionFailed.text, "Impossible d'acceder au montage via la liaison USB");
  EXPECT_EQ(ConnectionFailed.caption, "Erreur de connection");
  EXPECT_TRUE(ConnectionFailed.errorIcon);
  EXPECT_EQ(NoBoardSelected.text, "Selectionez une carte cible");
  EXPECT_EQ(NoBoardSelected.caption, "Erreur de selection");
  EXPECT_FALSE(NoBoardSelected.errorIcon);
}

TEST(PanelDecisions, TheTitleAndTheVersionLine) {
  EXPECT_EQ(TitleText, "Orvane");
  EXPECT_EQ(versionLine(), "Version " ORVANE_TEST_SHORT_VERSION);
}

}  // namespace
}  // namespace orvane::panel
