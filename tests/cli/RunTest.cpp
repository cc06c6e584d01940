// The sender's run against a recording stand-in for the three exports: which
// calls reach the library, what is printed, and the exit code.
#include "RecordingLink.h"
#include "Report.h"
#include "Run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane::cli;
using Calls = std::vector<std::string>;

struct Outcome {
  int exitCode;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string_view> args, recording::Script script = {}) {
  recording::reset(std::move(script));
  std::ostringstream out;
  std::ostringstream err;
  const int exitCode = runOrvane(args, out, err);
  return {exitCode, out.str(), err.str()};
}

TEST(Send, SendsEachBoardInOrderBetweenOpenAndClose) {
  const auto outcome = run({"send", "7=S1,S4", "32=all", "1", "16=s1,S3"});
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(recording::callTexts(), (Calls{"OpenUSB", "Orvane(7, 0x09)", "Orvane(32, 0x0F)",
                                           "Orvane(1, 0x00)", "Orvane(16, 0x05)", "CloseUSB"}));
  EXPECT_EQ(outcome.out,
            "board 7: S1 S4 — OK\n"
            "board 32: S1 S2 S3 S4 — OK\n"
            "board 1: none — OK\n"
            "board 16: S1 S3 — OK\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(Send, StopsAtTheFirstBoardNotAcknowledgedAndStillCloses) {
  const auto outcome = run({"send", "3=S2", "5=all", "9"}, {.sendResults = {true, false}});
  EXPECT_EQ(outcome.exitCode, ExitNotAcknowledged);
  EXPECT_EQ(recording::callTexts(), (Calls{"OpenUSB", "Orvane(3, 0x02)", "Orvane(5, 0x0F)", "CloseUSB"}));
  EXPECT_EQ(outcome.out,
            "board 3: S2 — OK\n"
            "board 5: S1 S2 S3 S4 — no acknowledgement\n");
}

TEST(Send, FirstBoardNotAcknowledgedSendsNoOther) {
  const auto outcome = run({"send", "3", "4"}, {.sendResults = {false}});
  EXPECT_EQ(outcome.exitCode, ExitNotAcknowledged);
  EXPECT_EQ(recording::callTexts(), (Calls{"OpenUSB", "Orvane(3, 0x00)", "CloseUSB"}));
  EXPECT_EQ(outcome.out, "board 3: none — no acknowledgement\n");
}

// A failed OpenUSB can leave the device or a pipe open, so it is closed anyway.
TEST(Send, TransmitterNotFoundSendsNothingAndCloses) {
  const auto outcome = run({"send", "7=S1"}, {.openResults = {false}});
  EXPECT_EQ(outcome.exitCode, ExitNotFound);
  EXPECT_EQ(recording::callTexts(), (Calls{"OpenUSB", "CloseUSB"}));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "orvane: transmitter not found (0c70:0000)\n");
}

TEST(Probe, ReportsAFoundTransmitter) {
  const auto outcome = run({"probe"});
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(recording::callTexts(), (Calls{"OpenUSB", "CloseUSB"}));
  EXPECT_EQ(outcome.out, "transmitter found\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(Probe, ReportsAMissingTransmitter) {
  const auto outcome = run({"probe"}, {.openResults = {false}});
  EXPECT_EQ(outcome.exitCode, ExitNotFound);
  EXPECT_EQ(recording::callTexts(), (Calls{"OpenUSB", "CloseUSB"}));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "orvane: transmitter not found (0c70:0000)\n");
}

class BadLine : public testing::TestWithParam<std::vector<std::string_view>> {};

TEST_P(BadLine, TouchesNoExportAndExitsWithUsage) {
  const auto outcome = run(GetParam());
  EXPECT_EQ(outcome.exitCode, ExitUsage);
  EXPECT_EQ(recording::callTexts(), Calls{});
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("orvane: ")) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
}

using Words = std::vector<std::string_view>;
INSTANTIATE_TEST_SUITE_P(Kinds, BadLine,
                         testing::Values(Words{}, Words{"send"}, Words{"send", "0"},
                                         Words{"send", "7=S1", "33"}, Words{"send", "7=S5"},
                                         Words{"send", "7=S1", "7="}, Words{"send", "x"},
                                         Words{"send", "7=S1", "7=S2"}, Words{"probe", "now"},
                                         Words{"switch", "7"}));

TEST(Help, PrintsUsageWithoutTouchingTheTransmitter) {
  const auto outcome = run({"--help"});
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(recording::callTexts(), Calls{});
  EXPECT_TRUE(outcome.out.starts_with("Usage: orvane send BOARD[=OUTPUTS]")) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

std::string readFile(const char* path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Scripts go by the documented numbers, so --help and the man page must name
// the codes the program returns.
TEST(Help, DocumentsEveryExitCodeTheProgramReturns) {
  const std::string help{helpText()};
  const std::string manPage = readFile(ORVANE_MAN_PAGE);
  ASSERT_FALSE(manPage.empty()) << ORVANE_MAN_PAGE;
  for (const int code : {ExitAcknowledged, ExitUsage, ExitNotFound, ExitNotAcknowledged}) {
    EXPECT_NE(help.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
    EXPECT_NE(manPage.find("\n.B " + std::to_string(code) + "\n"), std::string::npos) << code;
  }
}

}  // namespace
