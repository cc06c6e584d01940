/*
 * Checks the parser and the text helpers of the orvane command-line tool with gtest. Each line is
 * split on whitespace into words, and the words go as string_views to parseCommandLine. The
 * resulting Request variant is compared with the expected Send, Probe or other request, or it must
 * be a UsageError whose one-line message quotes the offending word. Parameterized suites group the
 * accepted and the rejected lines by theme, and MisplacedOption reparses the line that an error
 * suggests to prove that line is accepted. The remaining tests cover printable, quotedWord,
 * describeOutputs and boardLine.
 */
#include "CommandLine.h"
#include "Report.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane::cli;

// Any run of whitespace separates words, so the line-based helpers never produce an empty word.
std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

Request parse(const std::vector<std::string>& words) {
  // The views borrow from words, which outlives the call; they arrive as a shell would pass them,
  // without the program name.
  const std::vector<std::string_view> views(words.begin(), words.end());
  return parseCommandLine(views);
}

Request parseLine(const std::string& line) { return parse(splitWords(line)); }

// One accepted line and the commands expected from it, in order; PrintTo names each case after its
// line instead of dumping the struct.
struct AcceptedLine {
  const char* line;
  std::vector<BoardCommand> commands;
  friend void PrintTo(const AcceptedLine& c, std::ostream* os) { *os << '"' << c.line << '"'; }
};

class AcceptedSend : public testing::TestWithParam<AcceptedLine> {};

TEST_P(AcceptedSend, GivesTheCommandsInTheOrderGiven) {
  const auto request = parseLine(GetParam().line);
  // If the line is refused, the UsageError's message is printed to show why.
  ASSERT_TRUE(std::holds_alternative<Send>(request))
      << GetParam().line << ": " << std::get<UsageError>(request).message;
  EXPECT_EQ(std::get<Send>(request).commands, GetParam().commands);
}

// Masks follow S1=0x01, S2=0x02, S3=0x04, S4=0x08, so S1,S4 gives 0x09, all gives 0x0F, and no
// list or none gives 0x00; names are case-insensitive and leading zeros in the board are allowed.
INSTANTIATE_TEST_SUITE_P(
    Lines, AcceptedSend,
    testing::Values(
        AcceptedLine{"send 7=S1,S4", {{7, 0x09}}}, AcceptedLine{"send 7", {{7, 0x00}}},
        AcceptedLine{"send 7=none", {{7, 0x00}}}, AcceptedLine{"send 7=NONE", {{7, 0x00}}},
        AcceptedLine{"send 7=all", {{7, 0x0F}}}, AcceptedLine{"send 32=All", {{32, 0x0F}}},
        AcceptedLine{"send 1=s3,S2", {{1, 0x06}}}, AcceptedLine{"send 1=S4,s1,S4", {{1, 0x09}}},
        AcceptedLine{"send 07=S2", {{7, 0x02}}},
        AcceptedLine{"send 12 3=S2 7=all 32=s4", {{12, 0x00}, {3, 0x02}, {7, 0x0F}, {32, 0x08}}},
        // The same board for the same outputs goes out once, where it first appears.
        AcceptedLine{"send 7=S1 3 7=s1", {{7, 0x01}, {3, 0x00}}},
        AcceptedLine{"send 7 07=none", {{7, 0x00}}},
        AcceptedLine{"send 5=all 5=S1,S2,S3,S4", {{5, 0x0F}}}));

// namedWord carries its own quotes, so a match proves the word was quoted and not merely
// mentioned.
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

// Boards must be plain decimal numbers from 1 to 32, read without wrapping; signs, hex, decimals,
// letters and an empty board before = are refused.
INSTANTIATE_TEST_SUITE_P(
    Boards, RejectedCommandLine,
    testing::Values(RejectedLine{"send 0", "\"0\""}, RejectedLine{"send 33", "\"33\""},
                    RejectedLine{"send 33=S1", "\"33\""}, RejectedLine{"send 255", "\"255\""},
                    // 2^32 + 7 would read as board 7 if the number wrapped.
                    RejectedLine{"send 4294967303", "\"4294967303\""},
                    RejectedLine{"send 99999999999999999999999", "\"99999999999999999999999\""},
                    RejectedLine{"send x", "\"x\""}, RejectedLine{"send seven=S1", "\"seven\""},
                    RejectedLine{"send -7", "\"-7\""}, RejectedLine{"send +7", "\"+7\""},
                    RejectedLine{"send 7.0", "\"7.0\""}, RejectedLine{"send 0x07", "\"0x07\""},
                    RejectedLine{"send =S1", "\"=S1\""}));

// An output list holds S1 to S4 separated by single commas, or all or none alone; an empty list or
// item quotes the whole word, while a bad name quotes only that name.
INSTANTIATE_TEST_SUITE_P(
    Outputs, RejectedCommandLine,
    testing::Values(RejectedLine{"send 7=S5", "\"S5\""}, RejectedLine{"send 7=S0", "\"S0\""},
                    RejectedLine{"send 7=S1,S5", "\"S5\""}, RejectedLine{"send 7=S", "\"S\""},
                    RejectedLine{"send 7=S1S2", "\"S1S2\""}, RejectedLine{"send 7=on", "\"on\""},
                    RejectedLine{"send 7=S1=S2", "\"S1=S2\""}, RejectedLine{"send 7=", "\"7=\""},
                    RejectedLine{"send 7=S1,", "\"7=S1,\""},
                    RejectedLine{"send 7=,S1", "\"7=,S1\""},
                    RejectedLine{"send 7=S1,,S2", "\"7=S1,,S2\""},
                    RejectedLine{"send 7=S1,all", "\"all\""},
                    RejectedLine{"send 7=none,S2", "\"none\""}));

// A board may repeat only with the same outputs. Each command takes only its own arguments (status
// takes only --json), and --device goes before send or probe, never after them; a misplaced option
// is answered with the corrected line.
INSTANTIATE_TEST_SUITE_P(
    Lines, RejectedCommandLine,
    testing::Values(
        RejectedLine{"send 7=S1 7=S2", "\"7=S2\""},
        RejectedLine{"send 7=all 3 07=S1,S2", "\"07=S1,S2\""}, RejectedLine{"send 7=S1 7", "\"7\""},
        // A bad word late in the line fails the whole line.
        RejectedLine{"send 1 2 3 4=S1 33", "\"33\""}, RejectedLine{"send", "send"},
        RejectedLine{"sned 7", "\"sned\""}, RejectedLine{"7=S1", "\"7=S1\""},
        RejectedLine{"probe 7", "\"7\""}, RejectedLine{"--help send", "\"send\""},
        RejectedLine{"--verbose", "\"--verbose\""}, RejectedLine{"--version 7", "\"7\""},
        RejectedLine{"list 1-4", "\"1-4\""},
        RejectedLine{"send 7=S1 --device 1-1",
                     "options come before the command: \"orvane --device 1-1 send 7=S1\""},
        RejectedLine{"send 3 --device=1-4.2 7=S1",
                     "options come before the command: \"orvane --device=1-4.2 send 3 7=S1\""},
        RejectedLine{"probe --device 2-1", "\"orvane --device 2-1 probe\""},
        RejectedLine{"status 7", "\"7\""}, RejectedLine{"status --json -v", "\"-v\""},
        RejectedLine{"--device 1-1 status", "--device does not apply to \"status\""}));

// A misplaced option is refused with the line that works instead.
class MisplacedOption : public testing::TestWithParam<const char*> {};

// Takes the first quoted text starting with orvane from the message and parses it without that
// first word; the suggestion must not be refused in turn.
TEST_P(MisplacedOption, SuggestsALineThatIsAccepted) {
  const auto request = parseLine(GetParam());
  ASSERT_TRUE(std::holds_alternative<UsageError>(request));
  const std::string& message = std::get<UsageError>(request).message;
  const auto start = message.find("\"orvane ");
  ASSERT_NE(start, std::string::npos) << message;
  // Searching from start + 1 skips the opening quote, so find lands on the closing one.
  const auto end = message.find('"', start + 1);
  ASSERT_NE(end, std::string::npos) << message;
  const auto suggested = splitWords(message.substr(start + 1, end - start - 1));
  ASSERT_EQ(suggested.front(), "orvane");
  const auto again = parse({suggested.begin() + 1, suggested.end()});
  EXPECT_FALSE(std::holds_alternative<UsageError>(again))
      << message << " -> " << std::get<UsageError>(again).message;
}

INSTANTIATE_TEST_SUITE_P(Lines, MisplacedOption,
                         testing::Values("send 7=S1 --device 1-1", "probe --device=2-1",
                                         "send 7=S1 --help", "send 7=S1 -h", "probe --help",
                                         "send 3 --version"));

// --device takes a port path as `orvane list` prints it, before the command.
INSTANTIATE_TEST_SUITE_P(
    Devices, RejectedCommandLine,
    testing::Values(
        RejectedLine{"--device", "--device"}, RejectedLine{"--device send 7", "\"send\""},
        RejectedLine{"--device 1 probe", "\"1\""}, RejectedLine{"--device 1- probe", "\"1-\""},
        RejectedLine{"--device -4 probe", "\"-4\""}, RejectedLine{"--device 0-4 probe", "\"0-4\""},
        RejectedLine{"--device 1-0 probe", "\"1-0\""},
        RejectedLine{"--device 01-4 probe", "\"01-4\""},
        RejectedLine{"--device 1-4. probe", "\"1-4.\""},
        RejectedLine{"--device 1-4..2 probe", "\"1-4..2\""},
        RejectedLine{"--device 1-256 probe", "\"1-256\""},
        RejectedLine{"--device 1-1.2.3.4.5.6.7.8 probe", "\"1-1.2.3.4.5.6.7.8\""},
        RejectedLine{"--device usb1 probe", "\"usb1\""}, RejectedLine{"--device= probe", "\"\""},
        RejectedLine{"--device 1-4 --device 1-5 probe", "--device"},
        RejectedLine{"--device 1-4 list", "\"list\""},
        RejectedLine{"--device 1-4 --help", "\"--help\""},
        RejectedLine{"--device 1-4 --version", "\"--version\""},
        RejectedLine{"--devices 1-4 probe", "\"--devices\""},
        RejectedLine{"send --device 1-4 7", "\"--device\""}));

// Both words are quoted so that the two disagreeing commands are both named.
TEST(CommandLine, NamesBothWordsOfABoardGivenTwiceWithDifferentOutputs) {
  const auto request = parseLine("send 7=S1 3 7=S2");
  ASSERT_TRUE(std::holds_alternative<UsageError>(request));
  const std::string& message = std::get<UsageError>(request).message;
  EXPECT_NE(message.find("\"7=S1\""), std::string::npos) << message;
  EXPECT_NE(message.find("\"7=S2\""), std::string::npos) << message;
}

// Only parse can pass an empty word, since splitWords never yields one.
TEST(CommandLine, RejectsAnEmptyWord) {
  const auto request = parse({"send", "7", ""});
  ASSERT_TRUE(std::holds_alternative<UsageError>(request));
  EXPECT_NE(std::get<UsageError>(request).message.find("\"\""), std::string::npos);
}

// With no words there is no command to read, and the result is a usage error rather than help.
TEST(CommandLine, RejectsAnEmptyLine) {
  EXPECT_TRUE(std::holds_alternative<UsageError>(parse({})));
}

// The requests compare equal to default-built ones; status --json only sets ShowStatus's flag.
TEST(CommandLine, ReadsProbeListHelpAndVersion) {
  EXPECT_EQ(parseLine("probe"), Request{Probe{}});
  EXPECT_EQ(parseLine("list"), Request{ListTransmitters{}});
  EXPECT_EQ(parseLine("--help"), Request{ShowHelp{}});
  EXPECT_EQ(parseLine("-h"), Request{ShowHelp{}});
  EXPECT_EQ(parseLine("--version"), Request{ShowVersion{}});
  EXPECT_EQ(parseLine("status"), Request{ShowStatus{false}});
  EXPECT_EQ(parseLine("status --json"), Request{ShowStatus{true}});
}

// What comes from the daemon is shown escaped as a bad word is, without
// quotes or a cut: a daemon's text cannot drive the terminal either.
TEST(CommandLine, PrintableTextKeepsCharactersAndEscapesControls) {
  // Unlike quotedWord, printable adds no quotes and does not cut the text, as the 100-character
  // case shows. Valid UTF-8 such as é and the dash stays as it is, while ESC, BEL, newline,
  // backslash, C1 controls and stray bytes are escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"board 7: \"acknowledged\" — é", "board 7: \"acknowledged\" — é"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"a\nb\\c", "a\\nb\\\\c"},
      {"\xc2\x9b"
       "31m\xff",
       "\\xc2\\x9b31m\\xff"},
      {std::string(100, 'x'), std::string(100, 'x')},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown);
}

struct DeviceLine {
  const char* line;
  Request request;
  friend void PrintTo(const DeviceLine& c, std::ostream* os) { *os << '"' << c.line << '"'; }
};

class NamedDevice : public testing::TestWithParam<DeviceLine> {};

// Whole Requests are compared, so both the commands and the device path must match.
TEST_P(NamedDevice, GoesWithTheRequest) {
  EXPECT_EQ(parseLine(GetParam().line), GetParam().request);
}

// Accepted paths are a bus, a dash, then dot-separated ports, each from 1 to 255, with at most
// seven ports; without --device the Send carries an empty path.
INSTANTIATE_TEST_SUITE_P(Lines, NamedDevice,
                         testing::Values(DeviceLine{"--device 1-4.2 probe", Probe{"1-4.2"}},
                                         DeviceLine{"--device=3-1 probe", Probe{"3-1"}},
                                         DeviceLine{"--device 1-1.2.3.4.5.6.7 probe",
                                                    Probe{"1-1.2.3.4.5.6.7"}},
                                         DeviceLine{"--device 255-255 probe", Probe{"255-255"}},
                                         DeviceLine{"--device 2-10.4 send 7=S1 3",
                                                    Send{{{7, 0x01}, {3, 0x00}}, "2-10.4"}},
                                         DeviceLine{"send 7", Send{{{7, 0x00}}, ""}}));

// PrintTo shows the expected text, already escaped, because the word itself may hold raw controls
// or 100 000 bytes.
struct QuotedCase {
  std::string word;
  std::string expected;
  friend void PrintTo(const QuotedCase& c, std::ostream* os) { *os << c.expected; }
};

class QuotedWord : public testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedWord, IsShortAndInert) { EXPECT_EQ(quotedWord(GetParam().word), GetParam().expected); }

// quotedWord wraps the word in double quotes. It escapes quote and backslash with a backslash,
// writes controls and DEL as \r, \n, \t or \xNN, and shows invalid UTF-8 byte by byte. After forty
// characters it stops and puts an ellipsis after the closing quote, so thirty-nine x and two
// carriage returns keep only one \r.
INSTANTIATE_TEST_SUITE_P(
    Words, QuotedWord,
    testing::Values(
        QuotedCase{"7=S5", "\"7=S5\""}, QuotedCase{"", "\"\""}, QuotedCase{"7=S1\r", "\"7=S1\\r\""},
        QuotedCase{"a\nb\tc", "\"a\\nb\\tc\""},
        QuotedCase{"\x1b[2J\x07\x7f", "\"\\x1b[2J\\x07\\x7f\""},
        QuotedCase{std::string("a\0b", 3), "\"a\\x00b\""},
        QuotedCase{"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
        QuotedCase{"Carte n°7 é", "\"Carte n°7 é\""},
        // C1 controls (CSI here) drive terminals as ESC does; bytes that are
        // not UTF-8 are shown as bytes.
        QuotedCase{"\xc2\x9b"
                   "2J",
                   "\"\\xc2\\x9b2J\""},
        QuotedCase{"\xff\xfe", "\"\\xff\\xfe\""}, QuotedCase{"\xe2\x82", "\"\\xe2\\x82\""},
        QuotedCase{"\xc0\xaf", "\"\\xc0\\xaf\""}, QuotedCase{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        QuotedCase{std::string(40, 'x'), "\"" + std::string(40, 'x') + "\""},
        QuotedCase{std::string(41, 'x'), "\"" + std::string(40, 'x') + "\"…"},
        QuotedCase{std::string(100'000, '7'), "\"" + std::string(40, '7') + "\"…"},
        // Forty characters, not forty bytes; escapes count as one.
        QuotedCase{[] {
                     // Fifty é go in and forty come out: the cut counts characters, not their
                     // bytes.
                     std::string word;
                     for (int i = 0; i < 50; ++i) word += "é";
                     return word;
                   }(),
                   [] {
                     std::string text = "\"";
                     for (int i = 0; i < 40; ++i) text += "é";
                     return text + "\"…";
                   }()},
        QuotedCase{std::string(39, 'x') + "\r\r", "\"" + std::string(39, 'x') + "\\r\"…"}));

// PrintTo widens the mask to unsigned, because a uint8_t streamed as it is would print as a
// character.
struct OutputsText {
  std::uint8_t mask;
  const char* text;
  friend void PrintTo(const OutputsText& c, std::ostream* os) { *os << unsigned{c.mask}; }
};

class DescribedOutputs : public testing::TestWithParam<OutputsText> {};

TEST_P(DescribedOutputs, ListTheOutputsThatAreOn) {
  EXPECT_EQ(describeOutputs(GetParam().mask), GetParam().text);
}

// The set bits are named from S1 upward, separated by single spaces, and a mask of 0 gives none.
INSTANTIATE_TEST_SUITE_P(Masks, DescribedOutputs,
                         testing::Values(OutputsText{0x00, "none"}, OutputsText{0x01, "S1"},
                                         OutputsText{0x02, "S2"}, OutputsText{0x04, "S3"},
                                         OutputsText{0x08, "S4"}, OutputsText{0x09, "S1 S4"},
                                         OutputsText{0x06, "S2 S3"},
                                         OutputsText{0x0F, "S1 S2 S3 S4"}));

// boardLine joins the board number, the described outputs and either OK or no acknowledgement,
// with a dash before the result.
TEST(BoardLine, SaysWhetherTheBoardWasAcknowledged) {
  EXPECT_EQ(boardLine({7, 0x09}, true), "board 7: S1 S4 — OK");
  EXPECT_EQ(boardLine({32, 0x00}, false), "board 32: none — no acknowledgement");
}

}  // namespace
