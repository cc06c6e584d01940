/*
 * Turns the words after the program name into one Request: help, probe, a list of board commands,
 * or a UsageError whose message quotes the word at fault. For send, each word is split at its
 * first "=". The board number before it is range-checked, and the comma-separated output names
 * after it are looked up and ORed into a bit mask. Every check returns its error at once, so a
 * Send is produced only when the whole line has parsed, and nothing can be sent from a half-valid
 * line.
 */
#include "CommandLine.h"

#include "CommandFrame.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

namespace orvane::cli {
namespace {

constexpr std::string_view OutputChoices = "(S1 to S4, none, all)";

std::string quoted(std::string_view word) { return "\"" + std::string(word) + "\""; }

// "in "7=S5"" when the bad part is only a piece of the word the user typed.
std::string within(std::string_view part, std::string_view word) {
  return part == word ? quoted(part) : quoted(part) + " in " + quoted(word);
}

// std::ranges::equal also compares lengths, so "S1x" does not match "S1".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool allDigits(std::string_view text) {
  // Rejects empty text, signs and spaces, which leaves from_chars with only overflow and range to
  // catch.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A parsed piece or the message that rejects it.
template <typename T>
using Checked = std::variant<T, UsageError>;

Checked<unsigned> parseBoard(std::string_view text, std::string_view word) {
  if (!allDigits(text)) return UsageError{within(text, word) + " is not a board number (1 to 32)"};
  unsigned board = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), board);
  // An overlong number such as "99999999999" fails in from_chars with result_out_of_range. "0" and
  // "33" fail the range test.
  if (error != std::errc{} || end != text.data() + text.size() || board < 1 || board > BoardCount)
    return UsageError{"board " + within(text, word) + " is out of range (1 to 32)"};
  return board;
}

std::optional<std::uint8_t> outputBit(std::string_view name) {
  constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> outputs{
      {{"S1", S1}, {"S2", S2}, {"S3", S3}, {"S4", S4}}};
  for (const auto& [outputName, bit] : outputs)
    if (equalsIgnoringCase(name, outputName)) return bit;
  return std::nullopt;
}

// `none` and `all` name the whole set, so they cannot be mixed with single outputs.
Checked<std::uint8_t> parseOutputs(std::string_view text, std::string_view word) {
  if (text.empty()) return UsageError{quoted(word) + " has no outputs after \"=\" " + std::string(OutputChoices)};
  if (equalsIgnoringCase(text, "none")) return std::uint8_t{0};
  if (equalsIgnoringCase(text, "all")) return AllOutputs;
  std::uint8_t mask = 0;
  // Using <= lets a trailing comma be seen as an empty name: in "S1," the second pass starts at 3,
  // the size, and finds nothing. The loop ends when no comma is left, because start then becomes
  // size + 1. For "S1,s4" the mask is S1 | S4.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view name = text.substr(start, comma - start);
    if (name.empty()) return UsageError{quoted(word) + " has an empty output name " + std::string(OutputChoices)};
    // "none,S1" reaches this point, since only a "none" or "all" standing alone is accepted above.
    if (equalsIgnoringCase(name, "none") || equalsIgnoringCase(name, "all"))
      return UsageError{within(name, word) + " cannot be combined with other outputs"};
    const auto bit = outputBit(name);
    if (!bit) return UsageError{within(name, word) + " is not an output " + std::string(OutputChoices)};
    mask |= *bit;
    start = comma + 1;
  }
  return mask;
}

Checked<BoardCommand> parseBoardWord(std::string_view word) {
  const std::size_t equals = word.find('=');
  const auto board = parseBoard(word.substr(0, equals), word);
  if (const auto* error = std::get_if<UsageError>(&board)) return *error;
  // With no "=", substr(0, npos) is the whole word, and the board gets mask 0, with every output
  // off. "7=" goes on and fails as having no outputs.
  if (equals == std::string_view::npos) return BoardCommand{std::get<unsigned>(board), 0};
  const auto mask = parseOutputs(word.substr(equals + 1), word);
  if (const auto* error = std::get_if<UsageError>(&mask)) return *error;
  return BoardCommand{std::get<unsigned>(board), std::get<std::uint8_t>(mask)};
}

// A board named twice for the same outputs goes out once, where it first
// appears; named twice for different outputs, the line cannot say what is meant.
Request parseSend(std::span<const std::string_view> words) {
  if (words.empty()) return UsageError{"send needs at least one BOARD[=OUTPUTS]"};
  Send send;
  // Kept in step with send.commands, since both grow together. The index of an earlier command
  // therefore finds the word the user typed for it.
  std::vector<std::string_view> wordOfCommand;
  for (const std::string_view word : words) {
    const auto parsed = parseBoardWord(word);
    if (const auto* error = std::get_if<UsageError>(&parsed)) return *error;
    const auto command = std::get<BoardCommand>(parsed);
    const auto earlier = std::ranges::find(send.commands, command.board, &BoardCommand::board);
    if (earlier == send.commands.end()) {
      send.commands.push_back(command);
      wordOfCommand.push_back(word);
    } else if (earlier->mask != command.mask) {
      const auto earlierWord = wordOfCommand[static_cast<std::size_t>(earlier - send.commands.begin())];
      return UsageError{"board " + std::to_string(command.board) + " is given twice with different outputs: " +
                        quoted(earlierWord) + " and " + quoted(word)};
    }
  }
  return send;
}

}  // namespace

Request parseCommandLine(std::span<const std::string_view> args) {
  if (args.empty()) return UsageError{"no command given (send, probe, --help)"};
  const std::string_view command = args.front();
  const auto rest = args.subspan(1);
  // "-h" is accepted as the same request as "--help".
  if (command == "--help" || command == "-h") {
    if (!rest.empty()) return UsageError{quoted(command) + " takes no arguments, got " + quoted(rest.front())};
    return ShowHelp{};
  }
  if (command == "probe") {
    if (!rest.empty()) return UsageError{"probe takes no arguments, got " + quoted(rest.front())};
    return Probe{};
  }
  if (command == "send") return parseSend(rest);
  return UsageError{"unknown command " + quoted(command) + " (send, probe, --help)"};
}

}  // namespace orvane::cli
