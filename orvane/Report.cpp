#include "Report.h"

#include "CommandFrame.h"
#include "DoorProtocol.h"
#include "Text.h"

#include <iterator>

namespace orvane::cli {
namespace {

#ifdef _WIN32
// Windows has no udev: the device is reached through the driver bound to it.
constexpr std::string_view DriverAdvice =
    "bind it to WinUSB with orvane-winusb.inf (right-click, Install) and replug it, or install "
    "UsbDk and set ORVANE_USB_BACKEND=usbdk";
constexpr std::string_view AccessAdvice =
    "WinUSB lets one program at a time use it: close the other program, or check the driver";
#else
constexpr std::string_view AccessAdvice =
    "install the udev rule 70-orvane.rules and replug it, or join the group the rule gives "
    "access to";
#endif

// "transmitter 1-4.2", or "the transmitter" when no port is known.
std::string transmitterName(const LinkError& error, const std::string& requested) {
  const std::string& port = error.portPath.empty() ? requested : error.portPath;
  return port.empty() ? std::string("the transmitter") : concat({"transmitter ", port});
}

}  // namespace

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

std::string boardLine(const BoardCommand& command, bool acknowledged) {
  return concat({"board ", std::to_string(command.board), ": ", describeOutputs(command.mask),
                 " — ", acknowledged ? "OK" : "no acknowledgement"});
}

std::string openFailureLine(const LinkError& error, const std::string& requested) {
  const std::string name = transmitterName(error, requested);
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
    default: return concat({"cannot open ", name, ": ", error.message});
  }
}

int exitCodeOf(const LinkError& openError) {
  return openError.kind == LinkErrorKind::InUse ? ExitInUse : ExitNotFound;
}

std::string versionLine() { return concat({"orvane ", identity::Version}); }

// The board range in the middle comes from its one definition.
constexpr std::string_view HelpHead = R"(Usage: orvane [--device PORT] send BOARD[=OUTPUTS]...
       orvane [--device PORT] probe
       orvane list
       orvane --help | --version

Switches the outputs S1 to S4 of Orvane receiver boards through the USB radio
transmitter.

  send   Sends one command per board, in the order given, and prints one line
         per board ("board 7: S1 S4 — OK"). Stops at the first board whose
         command the transmitter does not acknowledge.
         BOARD is a number from )";
constexpr std::string_view HelpTail = R"(. OUTPUTS is a comma-separated list of
         S1, S2, S3, S4 (any case), or none, or all: the outputs listed are
         switched on and the others off. A bare BOARD switches all four off.
         A board given twice must have the same outputs both times; it is
         sent once. The whole line is checked before anything is sent.
  probe  Says whether the transmitter is found, and on which port.
  list   Prints the USB port path of each attached transmitter, one a line.

  --device PORT  Use the transmitter on USB port PORT (as list prints it,
                 e.g. 1-4.2) instead of the first one found.
  --version      Prints the version.

Exit status:
  0   every command acknowledged (probe: transmitter found; list: at least one)
  16  the transmitter is in use by another program; nothing was sent
  64  usage error; nothing was sent
  69  transmitter not found, or it could not be opened (list: none attached)
  75  a command was not acknowledged; the boards after it were not sent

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

std::string environmentHelp() { return std::string(HelpEnvironment); }
#else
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

std::string_view helpText() {
  static const std::string text = concat({HelpHead, std::to_string(FirstBoard), " to ",
                                          std::to_string(LastBoard), HelpTail, environmentHelp()});
  return text;
}

}  // namespace orvane::cli
