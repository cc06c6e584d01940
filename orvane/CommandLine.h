// What a command line asks of `orvane`, read and checked in full before the
// transmitter is touched: a script that gets one word wrong must not switch
// half of its boards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::cli {

// One command to send: a board (1 to 32) and the outputs to have on.
struct BoardCommand {
  unsigned board = 0;
  std::uint8_t mask = 0;  // bit 0 S1 … bit 3 S4
  friend bool operator==(const BoardCommand&, const BoardCommand&) = default;
};

struct ShowHelp {
  friend bool operator==(const ShowHelp&, const ShowHelp&) = default;
};

struct ShowVersion {
  friend bool operator==(const ShowVersion&, const ShowVersion&) = default;
};

struct ListTransmitters {
  friend bool operator==(const ListTransmitters&, const ListTransmitters&) = default;
};

// `device` is a USB port path such as "1-4.2"; empty for the first transmitter found.
struct Probe {
  std::string device;
  friend bool operator==(const Probe&, const Probe&) = default;
};

// What the daemon knows of the boards it serves, as text or as JSON.
struct ShowStatus {
  bool json = false;
  friend bool operator==(const ShowStatus&, const ShowStatus&) = default;
};

// The commands in the order they go out; each board appears once.
struct Send {
  std::vector<BoardCommand> commands;
  std::string device;
  friend bool operator==(const Send&, const Send&) = default;
};

// One line for the user, naming the word at fault.
struct UsageError {
  std::string message;
  friend bool operator==(const UsageError&, const UsageError&) = default;
};

using Request =
    std::variant<ShowHelp, ShowVersion, ListTransmitters, Probe, Send, ShowStatus, UsageError>;

// `args` are the words after the program name.
Request parseCommandLine(std::span<const std::string_view> args);

// A word from the command line as an error message may show it: in double
// quotes, cut to its first 40 characters (then "…"), with control characters,
// bytes that are not UTF-8, backslashes and double quotes escaped, so that
// whatever a script passes cannot flood or drive the terminal.
std::string quotedWord(std::string_view word);

// Text from outside the program (the daemon's answers, a board's name) as a
// line may show it: control characters, bytes that are not UTF-8 and
// backslashes escaped as quotedWord() escapes them, nothing cut or quoted.
std::string printable(std::string_view text);

}  // namespace orvane::cli
