/*
 * Turns what the transmitter link and the daemon report into lines, JSON, exit codes and help text
 * for the user. When a transmitter cannot be opened, openFailureLine() and exitCodeOf() read the
 * same LinkErrorKind, so the message and the exit status agree. statusText() and statusJson()
 * render one DaemonStatus through per-board helpers, and pass every string from outside through
 * printable() first. The help text is assembled on the first call to helpText() and kept in a
 * function-local static from then on.
 */
#include "Report.h"

#include "CommandFrame.h"
#include "DoorProtocol.h"
#include "Text.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace orvane::cli {
namespace {

#ifdef _WIN32
// Windows has no udev: the device is reached through the driver bound to it.
constexpr std::string_view DriverAdvice =
    "bind it to WinUSB with orvane-winusb.inf (right-click, Install) and replug it, or install "
    "UsbDk and set ORVANE_USB_BACKEND=usbdk";
// On Windows, being refused access means WinUSB already serves another program, so the advice is
// about the other program rather than about permissions.
constexpr std::string_view AccessAdvice =
    "WinUSB lets one program at a time use it: close the other program, or check the driver";
#else
constexpr std::string_view AccessAdvice =
    "install the udev rule 70-orvane.rules and replug it, or join the group the rule gives "
    "access to";
#endif

// The login name to join the daemon's group with.
std::string userName() {
#ifndef _WIN32
  // getpwuid_r writes the entry's strings into this buffer; if the lookup fails or finds no entry,
  // the literal USER is returned, which is how the help text writes the name.
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_name;
#endif
  return "USER";
}

// "transmitter 1-4.2", or "the transmitter" when no port is known.
std::string transmitterName(const LinkError& error, const std::string& requested) {
  // The port the link reports wins over the requested one: with nothing requested and an error
  // port of "1-4.2", the result is "transmitter 1-4.2".
  const std::string& port = error.portPath.empty() ? requested : error.portPath;
  return port.empty() ? std::string("the transmitter") : concat({"transmitter ", port});
}

std::string daemonRefusalLine(const LinkError& error) {
  // Access denied on the daemon's socket is a group matter, so the advice names the login name to
  // add; any other refusal is told to retry later.
  if (error.kind == LinkErrorKind::DaemonAccessDenied)
    return concat({error.message, ": it is for the daemon's group; join it with \"sudo adduser ",
                   userName(), " orvane\", then log in again"});
  return concat({error.message, "; try again once other programs of yours have let it go"});
}

}  // namespace

// Only the S1 to S4 bits are read, in that order: a mask of S1|S4 gives "S1 S4", and 0 gives
// "none".
std::string describeOutputs(std::uint8_t mask) {
  std::string text;
  constexpr std::uint8_t bits[] = {S1, S2, S3, S4};
  for (unsigned output = 0; output < std::size(bits); ++output) {
    if (!(mask & bits[output])) continue;
    if (!text.empty()) text += ' ';
    text += 'S';
    text += std::to_string(output + 1);
  }
  return text.empty() ? "none" : text;
}

// For board 7 with S1|S4 acknowledged, this gives "board 7: S1 S4 — OK".
std::string boardLine(const BoardCommand& command, bool acknowledged) {
  return concat({"board ", std::to_string(command.board), ": ", describeOutputs(command.mask),
                 " — ", acknowledged ? "OK" : "no acknowledgement"});
}

std::string openFailureLine(const LinkError& error, const std::string& requested) {
  const std::string name = transmitterName(error, requested);
  // NotFound quotes the USB identity and the requested port, if there was one. The NoDriver case
  // is compiled only on Windows; elsewhere such an error falls to the default line.
  switch (error.kind) {
    case LinkErrorKind::NotFound:
      if (requested.empty()) return concat({"transmitter not found (", identity::UsbId, ")"});
      return concat({"transmitter not found on port ", requested, " (", identity::UsbId, ")"});
    case LinkErrorKind::InUse: return concat({name, " is in use by another program"});
    case LinkErrorKind::AccessDenied:
      return concat({"no permission to open ", name, " (", error.message, "): ", AccessAdvice});
#ifdef _WIN32
    case LinkErrorKind::NoDriver:
      return concat({"no driver serves ", name, " (", error.message, "): ", DriverAdvice});
#endif
    case LinkErrorKind::Gone: return concat({name, " was unplugged (", error.message, ")"});
    case LinkErrorKind::DaemonAccessDenied:
    case LinkErrorKind::DaemonRefused: return daemonRefusalLine(error);
    default: return concat({"cannot open ", name, ": ", error.message});
  }
}

// Every kind not listed, AccessDenied and Gone included, maps to ExitNotFound, which the help
// describes as "not found, or it could not be opened".
int exitCodeOf(const LinkError& openError) {
  switch (openError.kind) {
    case LinkErrorKind::InUse: return ExitInUse;
    case LinkErrorKind::DaemonAccessDenied: return ExitNoPermission;
    case LinkErrorKind::DaemonRefused: return ExitDaemonBusy;
    default: return ExitNotFound;
  }
}

// For status, NotFound means no daemon answered on the socket, so the line points at the service
// rather than at USB.
std::string statusFailureLine(const LinkError& error) {
  switch (error.kind) {
    case LinkErrorKind::NotFound:
      return concat({error.message,
                     ": orvane status tells what the orvaned daemon knows, and it is not running "
                     "(systemctl status orvaned)"});
    case LinkErrorKind::DaemonAccessDenied:
    case LinkErrorKind::DaemonRefused: return daemonRefusalLine(error);
    default: return error.message;
  }
}

namespace {

// "2026-12-15T02:03:04.123Z", as the daemon's API and MQTT say a time.
std::string isoTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring to milliseconds first makes subseconds() count milliseconds, which fits the
  // three-digit field. The whole days give the date, and the remainder gives the time of day in
  // UTC.
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  const auto day = floor<days>(milliseconds);
  const year_month_day date{day};
  const hh_mm_ss clock{milliseconds - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()),
                int(clock.subseconds().count()));
  return text;
}

// A string as JSON writes it, from text already made printable().
std::string jsonString(std::string_view text) {
  // Quotes and backslashes are escaped, and bytes below 0x20 are dropped rather than escaped. The
  // input is expected to have been through printable() already, so its controls are "\n"-style
  // text by now, whose backslash is doubled here. UTF-8 bytes pass through unchanged.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
  }
  return quoted + '"';
}

}  // namespace

namespace {

constexpr unsigned StatusOutputs = 4;

// Expects an output from 1 to StatusOutputs: 1 gives 0x01 and 4 gives 0x08.
std::uint8_t bitOf(unsigned output) { return static_cast<std::uint8_t>(1u << (output - 1)); }

// "S1 pulse ends 2026-12-15T02:03:09.000Z", for each output a timer runs on.
std::string timersText(const DaemonBoard& board) {
  std::string text;
  for (unsigned output = 1; output <= StatusOutputs; ++output) {
    // Only outputs with a running timer are listed. The pulses bit tells a pulse from a time
    // limit, e.g. "; S2 pulse ends …".
    const auto& offAt = board.offAt[output - 1];
    if (!offAt) continue;
    const bool pulse = board.pulses & bitOf(output);
    text += concat({"; S", std::to_string(output), pulse ? " pulse" : " time limit", " ends ",
                    isoTime(*offAt)});
  }
  return text;
}

std::string boardStatusLine(const DaemonBoard& board) {
  std::string line = concat({"board ", std::to_string(board.board)});
  if (!board.name.empty()) line += concat({" \"", printable(board.name), "\""});
  // The outputs shown are the daemon's record of what is on, not what this process sent.
  line += concat({": ", describeOutputs(board.outputs), " on, "});
  line += board.acknowledgedAt ? concat({"acknowledged ", isoTime(*board.acknowledgedAt)})
                               : std::string("never acknowledged");
  return line + timersText(board);
}

std::string outputKey(unsigned output) { return concat({"s", std::to_string(output)}); }

// ["s1","s3"]: the outputs of `mask`.
std::string outputList(std::uint8_t mask) {
  std::string list;
  for (unsigned output = 1; output <= StatusOutputs; ++output)
    if (mask & bitOf(output))
      list += concat({list.empty() ? "" : ",", jsonString(outputKey(output))});
  return concat({"[", list, "]"});
}

// The keys "s1" to "s4" are always present as "ON" or "OFF". acknowledged_at, off_at, pulse and
// max_on appear only when set, e.g. {"board":7,"s1":"ON",…,"pulse":["s1"]}.
std::string boardJson(const DaemonBoard& board) {
  std::string object = concat({"{\"board\":", std::to_string(board.board)});
  if (!board.name.empty()) object += concat({",\"name\":", jsonString(printable(board.name))});
  for (unsigned output = 1; output <= StatusOutputs; ++output)
    object += concat({",", jsonString(outputKey(output)), ":",
                      board.outputs & bitOf(output) ? "\"ON\"" : "\"OFF\""});
  if (board.acknowledgedAt)
    object += concat({",\"acknowledged_at\":", jsonString(isoTime(*board.acknowledgedAt))});
  std::string offAt;
  for (unsigned output = 1; output <= StatusOutputs; ++output)
    if (const auto& at = board.offAt[output - 1])
      offAt += concat(
          {offAt.empty() ? "" : ",", jsonString(outputKey(output)), ":", jsonString(isoTime(*at))});
  if (!offAt.empty()) object += concat({",\"off_at\":{", offAt, "}"});
  if (board.pulses) object += concat({",\"pulse\":", outputList(board.pulses)});
  if (board.limits) object += concat({",\"max_on\":", outputList(board.limits)});
  return object + "}";
}

}  // namespace

// The port is shown only while the transmitter is online; an empty board list gets its own line,
// so the output is never just the header.
std::string statusText(const DaemonStatus& status) {
  std::string text = concat({"orvaned at ", printable(status.socketPath), ": transmitter ",
                             status.transmitterOnline ? "online" : "offline"});
  if (status.transmitterOnline && !status.portPath.empty())
    text += concat({" (", printable(status.portPath), ")"});
  text += '\n';
  if (status.boards.empty()) text += "no board is listed in its configuration\n";
  for (const DaemonBoard& board : status.boards) text += boardStatusLine(board) + '\n';
  return text;
}

// The whole status is one JSON object on one line, with a newline at the end; board objects are
// joined with commas in the daemon's order.
std::string statusJson(const DaemonStatus& status) {
  std::string text =
      concat({"{\"socket\":", jsonString(printable(status.socketPath)),
              ",\"transmitter\":", status.transmitterOnline ? "\"online\"" : "\"offline\""});
  if (status.transmitterOnline && !status.portPath.empty())
    text += concat({",\"port\":", jsonString(printable(status.portPath))});
  text += ",\"boards\":[";
  for (std::size_t i = 0; i < status.boards.size(); ++i)
    text += concat({i ? "," : "", boardJson(status.boards[i])});
  return text + "]}\n";
}

std::string versionLine() { return concat({"orvane ", identity::Version}); }

// The board range in the middle comes from its one definition.
constexpr std::string_view HelpHead = R"(Usage: orvane [--device PORT] send BOARD[=OUTPUTS]...
       orvane [--device PORT] probe
       orvane list
       orvane status [--json]
       orvane --help | --version

Switches the outputs S1 to S4 of Orvane receiver boards through the USB radio
transmitter.

  send   Sends one command per board, in the order given, and prints one line
         per board ("board 7: S1 S4 — OK"). Stops at the first board whose
         command the transmitter does not acknowledge.
         BOARD is a number from )";
// HelpHead stops at "from " and HelpTail starts at the full stop; helpText() puts the board range
// from FirstBoard and LastBoard between them, so the range is defined in one place.
constexpr std::string_view HelpTail = R"(. OUTPUTS is a comma-separated list of
         S1, S2, S3, S4 (any case), or none, or all: the outputs listed are
         switched on and the others off. A bare BOARD switches all four off.
         A board given twice must have the same outputs both times; it is
         sent once. The whole line is checked before anything is sent.
  probe  Says whether the transmitter is found, and on which port.
  list   Prints the USB port path of each attached transmitter, one a line.
  status What the orvaned daemon knows of each board its configuration
         lists: the outputs last acknowledged and when, and a pulse or time
         limit that runs; --json for the same as one JSON object.

  --device PORT  Use the transmitter on USB port PORT (as list prints it,
                 e.g. 1-4.2) instead of the first one found.
  --version      Prints the version.

Exit status:
  0   every command acknowledged (probe: transmitter found; list: at least one;
      status: the daemon answered)
  16  the transmitter is in use by another program; nothing was sent
  64  usage error; nothing was sent
  69  transmitter not found, or it could not be opened (list: none attached;
      status: no daemon answers, or it is too old to tell)
  75  a command was not acknowledged, the boards after it not sent; or the
      daemon refused: too many clients (try again later)
  77  permission denied on the daemon's socket: join its group
      (sudo adduser USER orvane, then log in again); nothing was sent

Example:
  orvane send 7=S1,S4 12=all 3
)";
#ifdef _WIN32
constexpr std::string_view HelpEnvironment = R"(
Environment:
  ORVANE_USB_BACKEND  winusb (the default): the transmitter bound to WinUSB,
                      e.g. by orvane-winusb.inf; usbdk: through UsbDk, which
                      must be installed.
)";

// Only the USB backend variable is described here; there is no daemon section on this platform.
std::string environmentHelp() { return std::string(HelpEnvironment); }
#else
// Explains how send and probe reach the transmitter through the daemon, and names the socket
// variable and its default from door's constants.
std::string environmentHelp() {
  return concat({R"(
Where orvaned runs and holds the transmitter, send and probe go through it, on
its local door, unless --device names a port: that always means the
transmitter itself.

Environment:
  )",
                 door::SocketEnvironment, "  the daemon's socket (default ",
                 door::DefaultSocketPath, ").\n"});
}
#endif

// The static is built once, on the first call, and its initialisation is thread-safe; the returned
// view stays valid until the program ends.
std::string_view helpText() {
  static const std::string text = concat({HelpHead, std::to_string(FirstBoard), " to ",
                                          std::to_string(LastBoard), HelpTail, environmentHelp()});
  return text;
}

}  // namespace orvane::cli
