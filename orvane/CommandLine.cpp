#include "CommandLine.h"

#include "CommandFrame.h"
#include "Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

namespace orvane::cli {
namespace {

constexpr std::string_view OutputChoices = "(S1 to S4, none, all)";
constexpr std::string_view Commands = "(send, probe, list, status, --help, --version)";
constexpr std::size_t QuotedCharacters = 40;

// "(1 to 32)", from the one definition of the board range.
std::string boardRange() {
  return concat({"(", std::to_string(FirstBoard), " to ", std::to_string(LastBoard), ")"});
}

// "in "7=S5"" when the bad part is only a piece of the word the user typed.
std::string within(std::string_view part, std::string_view word) {
  return part == word ? quotedWord(part) : concat({quotedWord(part), " in ", quotedWord(word)});
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A number without sign or leading zero, from `low` to `high`.
std::optional<unsigned> plainNumber(std::string_view text, unsigned low, unsigned high) {
  if (!allDigits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// A parsed piece or the message that rejects it.
template <typename T>
using Checked = std::variant<T, UsageError>;

Checked<unsigned> parseBoard(std::string_view text, std::string_view word) {
  if (!allDigits(text))
    return UsageError{concat({within(text, word), " is not a board number ", boardRange()})};
  unsigned board = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), board);
  if (error != std::errc{} || end != text.data() + text.size() || board < FirstBoard ||
      board > LastBoard)
    return UsageError{concat({"board ", within(text, word), " is out of range ", boardRange()})};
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
  if (text.empty())
    return UsageError{concat({quotedWord(word), " has no outputs after \"=\" ", OutputChoices})};
  if (equalsIgnoringCase(text, "none")) return std::uint8_t{0};
  if (equalsIgnoringCase(text, "all")) return AllOutputs;
  std::uint8_t mask = 0;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view name = text.substr(start, comma - start);
    if (name.empty())
      return UsageError{concat({quotedWord(word), " has an empty output name ", OutputChoices})};
    if (equalsIgnoringCase(name, "none") || equalsIgnoringCase(name, "all"))
      return UsageError{concat({within(name, word), " cannot be combined with other outputs"})};
    const auto bit = outputBit(name);
    if (!bit) return UsageError{concat({within(name, word), " is not an output ", OutputChoices})};
    mask |= *bit;
    start = comma + 1;
  }
  return mask;
}

Checked<BoardCommand> parseBoardWord(std::string_view word) {
  const std::size_t equals = word.find('=');
  const auto board = parseBoard(word.substr(0, equals), word);
  if (const auto* error = std::get_if<UsageError>(&board)) return *error;
  if (equals == std::string_view::npos) return BoardCommand{std::get<unsigned>(board), 0};
  const auto mask = parseOutputs(word.substr(equals + 1), word);
  if (const auto* error = std::get_if<UsageError>(&mask)) return *error;
  return BoardCommand{std::get<unsigned>(board), std::get<std::uint8_t>(mask)};
}

// A board named twice for the same outputs goes out once, where it first
// appears; named twice for different outputs, the line cannot say what is meant.
Request parseSend(std::span<const std::string_view> words, std::string device) {
  if (words.empty()) return UsageError{"send needs at least one BOARD[=OUTPUTS]"};
  Send send{.commands = {}, .device = std::move(device)};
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
      const auto earlierWord =
          wordOfCommand[static_cast<std::size_t>(earlier - send.commands.begin())];
      return UsageError{concat({"board ", std::to_string(command.board),
                                " is given twice with different outputs: ", quotedWord(earlierWord),
                                " and ", quotedWord(word)})};
    }
  }
  return send;
}

// "1-4.2": a bus number, a dash, then the hub ports down to the device, as
// `orvane list` prints them. Checked here so that nothing else has to quote it.
bool isPortPath(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || !plainNumber(text.substr(0, dash), 1, 255)) return false;
  constexpr unsigned MaximumTiers = 7;
  unsigned tiers = 0;
  for (std::size_t start = dash + 1; start <= text.size(); ++tiers) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    if (tiers == MaximumTiers || !plainNumber(text.substr(start, dot - start), 1, 255))
      return false;
    start = dot + 1;
  }
  return true;
}

struct Options {
  std::string device;
  bool deviceGiven = false;
};

// Reads the options before the command; `args` is left at the command.
std::optional<UsageError> readOptions(std::span<const std::string_view>& args, Options& options) {
  constexpr std::string_view Device = "--device";
  while (!args.empty() && args.front().starts_with(Device)) {
    const std::string_view word = args.front();
    std::string_view value;
    if (word == Device) {
      if (args.size() < 2)
        return UsageError{"--device needs a USB port path, e.g. 1-4.2 (see orvane list)"};
      value = args[1];
      args = args.subspan(2);
    } else if (word[Device.size()] == '=') {
      value = word.substr(Device.size() + 1);
      args = args.subspan(1);
    } else {
      break;  // some other word that begins the same way
    }
    if (options.deviceGiven) return UsageError{"--device is given twice"};
    if (!isPortPath(value))
      return UsageError{
          concat({quotedWord(value), " is not a USB port path (e.g. 1-4.2; see orvane list)"})};
    options.device = value;
    options.deviceGiven = true;
  }
  return std::nullopt;
}

// --help and --version stand alone.
std::optional<UsageError> takesNothingMore(std::string_view command, const Options& options,
                                           std::span<const std::string_view> rest) {
  if (!rest.empty())
    return UsageError{
        concat({quotedWord(command), " takes no arguments, got ", quotedWord(rest.front())})};
  if (options.deviceGiven)
    return UsageError{concat({"--device does not apply to ", quotedWord(command)})};
  return std::nullopt;
}

// `status [--json]`: the daemon's boards, never a transmitter of its own.
Request parseStatus(const Options& options, std::span<const std::string_view> rest) {
  if (options.deviceGiven)
    return UsageError{"--device does not apply to \"status\": it asks the daemon"};
  if (rest.empty()) return ShowStatus{false};
  if (rest.size() == 1 && rest.front() == "--json") return ShowStatus{true};
  const auto extra = rest.front() == "--json" ? rest[1] : rest.front();
  return UsageError{concat({"status takes only --json, got ", quotedWord(extra)})};
}

void appendEscaped(std::string& text, unsigned char byte) {
  switch (byte) {
    case '\n': text += "\\n"; return;
    case '\r': text += "\\r"; return;
    case '\t': text += "\\t"; return;
    case '\\': text += "\\\\"; return;
    case '"': text += "\\\""; return;
    default: break;
  }
  constexpr char Digits[] = "0123456789abcdef";
  text += "\\x";
  text += Digits[byte >> 4];
  text += Digits[byte & 0x0F];
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when it is not one (overlong forms, surrogates and stray bytes included).
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead == 0xE0)
    length = 3, low = 0xA0;
  else if (lead == 0xED)
    length = 3, high = 0x9F;
  else if (lead >= 0xE1 && lead <= 0xEF)
    length = 3;
  else if (lead == 0xF0)
    length = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3)
    length = 4;
  else if (lead == 0xF4)
    length = 4, high = 0x8F;
  else
    return 0;
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// C1 control characters (U+0080 to U+009F) drive some terminals as ESC does.
bool isC1Control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
         static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

// Appends up to `characters` characters of `text`, escaped; returns how many
// bytes of it were taken. Double quotes are escaped only `inQuotes`.
std::size_t appendEscapedText(std::string& text, std::string_view word, std::size_t characters,
                              bool inQuotes) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < word.size() && taken < characters; ++taken) {
    const auto byte = static_cast<unsigned char>(word[at]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && (byte != '"' || !inQuotes)) {
      text += word[at++];
      continue;
    }
    if (byte < 0x80) {
      appendEscaped(text, byte);
      ++at;
      continue;
    }
    // A UTF-8 character is kept unless it is a control; each byte of a
    // malformed one is one escaped character.
    const std::size_t length = utf8SequenceLength(word.substr(at));
    const std::string_view sequence = word.substr(at, std::max<std::size_t>(length, 1));
    if (length && !isC1Control(sequence)) {
      text.append(sequence);
    } else {
      for (const char part : sequence) appendEscaped(text, static_cast<unsigned char>(part));
    }
    at += sequence.size();
  }
  return at;
}

}  // namespace

std::string quotedWord(std::string_view word) {
  std::string text = "\"";
  const std::size_t taken = appendEscapedText(text, word, QuotedCharacters, true);
  text += '"';
  if (taken < word.size()) text += "…";
  return text;
}

std::string printable(std::string_view text) {
  std::string shown;
  appendEscapedText(shown, text, text.size(), false);
  return shown;
}

// An option after the command (`send 7=S1 --device 1-1`): the line as it
// should have been, with the option first.
std::optional<UsageError> optionAfterCommand(std::string_view command,
                                             std::span<const std::string_view> rest) {
  // "-7" is a board number gone wrong, not an option.
  const auto option = std::ranges::find_if(rest, [](std::string_view word) {
    return word.size() > 1 && word[0] == '-' &&
           (word[1] == '-' || std::isalpha(static_cast<unsigned char>(word[1])));
  });
  if (option == rest.end()) return std::nullopt;
  // --help and --version stand alone, so the line that works is them alone.
  if (*option == "--help" || *option == "-h" || *option == "--version")
    return UsageError{concat({quotedWord(*option), " stands alone, before any command: ",
                              quotedWord(concat({"orvane ", *option}))})};
  const auto at = static_cast<std::size_t>(option - rest.begin());
  const bool takesValue = *option == "--device" && at + 1 < rest.size();
  std::string line = concat({"orvane ", *option});
  if (takesValue) line += concat({" ", rest[at + 1]});
  line += concat({" ", command});
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (i != at && !(takesValue && i == at + 1)) line += concat({" ", rest[i]});
  return UsageError{
      concat({quotedWord(*option),
              " is an option, and options come before the command: ", quotedWord(line)})};
}

Request parseCommandLine(std::span<const std::string_view> args) {
  Options options;
  if (auto error = readOptions(args, options)) return *error;
  if (args.empty()) return UsageError{concat({"no command given ", Commands})};
  const std::string_view command = args.front();
  const auto rest = args.subspan(1);
  if (command == "--help" || command == "-h") {
    if (auto error = takesNothingMore(command, options, rest)) return *error;
    return ShowHelp{};
  }
  if (command == "--version") {
    if (auto error = takesNothingMore(command, options, rest)) return *error;
    return ShowVersion{};
  }
  if (command == "list") {
    if (auto error = takesNothingMore(command, options, rest)) return *error;
    return ListTransmitters{};
  }
  if (command == "status") return parseStatus(options, rest);
  if (command == "send" || command == "probe")
    if (auto error = optionAfterCommand(command, rest)) return *error;
  if (command == "probe") {
    if (!rest.empty())
      return UsageError{concat({"probe takes no arguments, got ", quotedWord(rest.front())})};
    return Probe{options.device};
  }
  if (command == "send") return parseSend(rest, options.device);
  if (command.starts_with("-"))
    return UsageError{concat({"unknown option ", quotedWord(command), " ", Commands})};
  return UsageError{concat({"unknown command ", quotedWord(command), " ", Commands})};
}

}  // namespace orvane::cli
