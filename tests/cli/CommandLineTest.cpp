#include "CommandLine.h"
#include "Report.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane::cli;

std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

Request parse(const std::vector<std::string>& words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return parseCommandLine(views);
}

Request parseLine(const std::string& line) { return parse(splitWords(line)); }

struct AcceptedLine {
  const char* line;
  std::vector<BoardCommand> commands;
  friend void PrintTo(const AcceptedLine& c, std::ostream* os) { *os << '"' << c.line << '"'; }
};

class AcceptedSend : public testing::TestWithParam<AcceptedLine> {};

TEST_P(AcceptedSend, GivesTheCommandsInTheOrderGiven) {
  const auto request = parseLine(GetParam().line);
  ASSERT_TRUE(std::holds_alternative<Send>(request))
      << GetParam().line << ": " << std::get<UsageError>(request).message;
  EXPECT_EQ(std::get<Send>(request).commands, GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AcceptedSend,
    testing::Values(
        AcceptedLine{"send 7=S1,S4", {{7, 0x09}}},
        AcceptedLine{"send 7", {{7, 0x00}}},
        AcceptedLine{"send 7=none", {{7, 0x00}}},
        AcceptedLine{"send 7=NONE", {{7, 0x00}}},
        AcceptedLine{"send 7=all", {{7, 0x0F}}},
        AcceptedLine{"send 32=All", {{32, 0x0F}}},
        AcceptedLine{"send 1=s3,S2", {{1, 0x06}}},
        AcceptedLine{"send 1=S4,s1,S4", {{1, 0x09}}},
        AcceptedLine{"send 07=S2", {{7, 0x02}}},
        AcceptedLine{"send 12 3=S2 7=all 32=s4", {{12, 0x00}, {3, 0x02}, {7, 0x0F}, {32, 0x08}}},
        // The same board for the same outputs goes out once, where it first appears.
        AcceptedLine{"send 7=S1 3 7=s1", {{7, 0x01}, {3, 0x00}}},
        AcceptedLine{"send 7 07=none", {{7, 0x00}}},
        AcceptedLine{"send 5=all 5=S1,S2,S3,S4", {{5, 0x0F}}}));

struct RejectedLine {
  const char* line;
  const char* namedWord;  // what the message must quote
  friend void PrintTo(const RejectedLine& c, std::ostream* os) { *os << '"' << c.line << '"'; }
};

class RejectedCommandLine : public testing::TestWithParam<RejectedLine> {};

TEST_P(RejectedCommandLine, IsOneLineNamingTheBadWord) {
  const auto request = parseLine(GetParam().line);
  ASSERT_TRUE(std::holds_alternative<UsageError>(request)) << GetParam().line;
  const std::string& message = std::get<UsageError>(request).message;
  EXPECT_NE(message.find(GetParam().namedWord), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, RejectedCommandLine,
    testing::Values(RejectedLine{"send 0", "\"0\""},
                    RejectedLine{"send 33", "\"33\""},
                    RejectedLine{"send 33=S1", "\"33\""},
                    RejectedLine{"send 255", "\"255\""},
                    // 2^32 + 7 would read as board 7 if the number wrapped.
                    RejectedLine{"send 4294967303", "\"4294967303\""},
                    RejectedLine{"send 99999999999999999999999", "\"99999999999999999999999\""},
                    RejectedLine{"send x", "\"x\""},
                    RejectedLine{"send seven=S1", "\"seven\""},
                    RejectedLine{"send -7", "\"-7\""},
                    RejectedLine{"send +7", "\"+7\""},
                    RejectedLine{"send 7.0", "\"7.0\""},
                    RejectedLine{"send 0x07", "\"0x07\""},
                    RejectedLine{"send =S1", "\"=S1\""}));

INSTANTIATE_TEST_SUITE_P(
    Outputs, RejectedCommandLine,
    testing::Values(RejectedLine{"send 7=S5", "\"S5\""},
                    RejectedLine{"send 7=S0", "\"S0\""},
                    RejectedLine{"send 7=S1,S5", "\"S5\""},
                    RejectedLine{"send 7=S", "\"S\""},
                    RejectedLine{"send 7=S1S2", "\"S1S2\""},
                    RejectedLine{"send 7=on", "\"on\""},
                    RejectedLine{"send 7=S1=S2", "\"S1=S2\""},
                    RejectedLine{"send 7=", "\"7=\""},
                    RejectedLine{"send 7=S1,", "\"7=S1,\""},
                    RejectedLine{"send 7=,S1", "\"7=,S1\""},
                    RejectedLine{"send 7=S1,,S2", "\"7=S1,,S2\""},
                    RejectedLine{"send 7=S1,all", "\"all\""},
                    RejectedLine{"send 7=none,S2", "\"none\""}));

INSTANTIATE_TEST_SUITE_P(
    Lines, RejectedCommandLine,
    testing::Values(RejectedLine{"send 7=S1 7=S2", "\"7=S2\""},
                    RejectedLine{"send 7=all 3 07=S1,S2", "\"07=S1,S2\""},
                    RejectedLine{"send 7=S1 7", "\"7\""},
                    // A bad word late in the line fails the whole line.
                    RejectedLine{"send 1 2 3 4=S1 33", "\"33\""},
                    RejectedLine{"send", "send"},
                    RejectedLine{"sned 7", "\"sned\""},
                    RejectedLine{"7=S1", "\"7=S1\""},
                    RejectedLine{"probe 7", "\"7\""},
                    RejectedLine{"--help send", "\"send\""},
                    RejectedLine{"--verbose", "\"--verbose\""}));

TEST(CommandLine, NamesBothWordsOfABoardGivenTwiceWithDifferentOutputs) {
  const auto request = parseLine("send 7=S1 3 7=S2");
  ASSERT_TRUE(std::holds_alternative<UsageError>(request));
  const std::string& message = std::get<UsageError>(request).message;
  EXPECT_NE(message.find("\"7=S1\""), std::string::npos) << message;
  EXPECT_NE(message.find("\"7=S2\""), std::string::npos) << message;
}

TEST(CommandLine, RejectsAnEmptyWord) {
  const auto request = parse({"send", "7", ""});
  ASSERT_TRUE(std::holds_alternative<UsageError>(request));
  EXPECT_NE(std::get<UsageError>(request).message.find("\"\""), std::string::npos);
}

TEST(CommandLine, RejectsAnEmptyLine) {
  EXPECT_TRUE(std::holds_alternative<UsageError>(parse({})));
}

TEST(CommandLine, ReadsProbeAndHelp) {
  EXPECT_EQ(parseLine("probe"), Request{Probe{}});
  EXPECT_EQ(parseLine("--help"), Request{ShowHelp{}});
  EXPECT_EQ(parseLine("-h"), Request{ShowHelp{}});
}

struct OutputsText {
  std::uint8_t mask;
  const char* text;
  friend void PrintTo(const OutputsText& c, std::ostream* os) { *os << unsigned{c.mask}; }
};

class DescribedOutputs : public testing::TestWithParam<OutputsText> {};

TEST_P(DescribedOutputs, ListTheOutputsThatAreOn) {
  EXPECT_EQ(describeOutputs(GetParam().mask), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Masks, DescribedOutputs,
                         testing::Values(OutputsText{0x00, "none"}, OutputsText{0x01, "S1"},
                                         OutputsText{0x02, "S2"}, OutputsText{0x04, "S3"},
                                         OutputsText{0x08, "S4"}, OutputsText{0x09, "S1 S4"},
                                         OutputsText{0x06, "S2 S3"},
                                         OutputsText{0x0F, "S1 S2 S3 S4"}));

TEST(BoardLine, SaysWhetherTheBoardWasAcknowledged) {
  EXPECT_EQ(boardLine({7, 0x09}, true), "board 7: S1 S4 — OK");
  EXPECT_EQ(boardLine({32, 0x00}, false), "board 32: none — no acknowledgement");
}

}  // namespace
