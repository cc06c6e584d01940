// The sender's run against a scripted stand-in for the transmitter: what
// reaches the transmitter, what is printed, and the exit code.
#include "Report.h"
#include "Run.h"
#include "TransmitterAccess.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane::cli;
using orvane::LinkError;
using orvane::LinkErrorKind;
using Calls = std::vector<std::string>;

// Answers from a script and records every call: "list", "open()",
// "open(1-4.2)", "send(7, 0x09)".
class ScriptedTransmitter final : public TransmitterAccess {
 public:
  // One transmitter is attached by default, on port 1-4.2. An open with no port falls back to the
  // first entry, so every test that expects "1-4.2" in its output depends on this order.
  std::vector<orvane::AttachedTransmitter> attached{{"1-4.2", 1, 5}};
  std::optional<LinkError> listError;
  std::optional<LinkError> openError;
  // Each send pops the front result, and an empty {} entry counts as acknowledged. So {{},
  // refused()} acknowledges the first board and refuses the second.
  std::deque<orvane::Expected<void, LinkError>> sendResults;  // past the end: acknowledged
  // When set, an open with no port reports the daemon's port instead of the first attached one,
  // and daemonSocket() returns the daemon's socket path.
  std::optional<orvane::SharingDaemon> daemon;                // reached through it when set
  // sharingDaemon() returns this error before it looks at daemon at all.
  std::optional<LinkError> daemonRefusal;                     // a daemon there that will not answer
  // If this is left unset, daemonStatus() fails with a NotFound error that names
  // /run/orvaned/orvaned.sock.
  std::optional<orvane::Expected<orvane::DaemonStatus, LinkError>> status;
  std::optional<std::string> badSetting;  // settingError()
  // Only list, open, status and send are recorded here. portPath(), daemonSocket(),
  // sharingDaemon() and settingError() leave no trace, so expected call lists never contain them.
  Calls calls;

  // The call is recorded before the error check, so a failed listing still shows up as "list".
  orvane::Expected<std::vector<orvane::AttachedTransmitter>, LinkError> list() override {
    calls.push_back("list");
    if (listError) return *listError;
    return attached;
  }
  // The requested path is recorded verbatim, and an empty one shows as "open()". This happens
  // before openError is checked, so a failed open still counts as exactly one call.
  orvane::Expected<void, LinkError> open(const std::string& portPath) override {
    calls.push_back("open(" + portPath + ")");
    if (openError) return *openError;
    // An empty path uses attached.at(0), which throws std::out_of_range if attached is empty. The
    // daemon override runs only after this line, so attached must still hold an entry even when a
    // daemon is set.
    openPort_ = portPath.empty() ? attached.at(0).portPath : portPath;
    // A named port is kept even when a daemon is set. Only an unnamed open reports the daemon's
    // port, and that port may itself be empty, as in the probe-through-daemon cases.
    if (daemon && portPath.empty()) openPort_ = daemon->portPath;
    return {};
  }
  std::string portPath() const override { return openPort_; }
  std::string daemonSocket() const override { return daemon ? daemon->socketPath : ""; }
  orvane::Expected<std::optional<orvane::SharingDaemon>, LinkError> sharingDaemon() override {
    if (daemonRefusal) return *daemonRefusal;
    return daemon;
  }
  orvane::Expected<orvane::DaemonStatus, LinkError> daemonStatus() override {
    calls.push_back("status");
    if (status) return *status;
    return LinkError{LinkErrorKind::NotFound, "no daemon answers on /run/orvaned/orvaned.sock"};
  }
  std::optional<std::string> settingError() const override { return badSetting; }
  // The board prints in decimal and the mask as two uppercase hex digits, so board 7 with S1 and
  // S4 reads "send(7, 0x09)".
  orvane::Expected<void, LinkError> send(std::uint8_t board, std::uint8_t mask) override {
    char call[32];
    std::snprintf(call, sizeof call, "send(%u, 0x%02X)", unsigned{board}, unsigned{mask});
    calls.push_back(call);
    if (sendResults.empty()) return {};
    // The front is copied before pop_front destroys it. A reference taken here would dangle once
    // the element is popped.
    auto result = sendResults.front();
    sendResults.pop_front();
    return result;
  }

 private:
  // This stays empty until an open succeeds. portPath() returns it so the program can name the
  // port it reached.
  std::string openPort_;
};

// Holds what one run of runOrvane leaves behind: its return value and everything it wrote to each
// stream.
struct Outcome {
  int exitCode;
  std::string out;
  std::string err;
};

// Both streams are captured in string buffers, so tests compare exact bytes without a terminal.
// The transmitter is taken by reference so its call log can still be read after the run.
Outcome run(std::vector<std::string_view> args, ScriptedTransmitter& transmitter) {
  std::ostringstream out;
  std::ostringstream err;
  const int exitCode = runOrvane(args, transmitter, out, err);
  return {exitCode, out.str(), err.str()};
}

// For tests that only look at output: a default transmitter with one attached port that
// acknowledges every send.
Outcome run(std::vector<std::string_view> args) {
  ScriptedTransmitter transmitter;
  return run(std::move(args), transmitter);
}

// Builds the NotAcknowledged error whose message the program prints after "orvane: ". The port is
// repeated as the error's third field.
LinkError refused(const std::string& port = "1-4.2") {
  return {LinkErrorKind::NotAcknowledged,
          port + " did not acknowledge the command: reply byte 0 was 0x00, not 0xFA", port};
}

// --- send -----------------------------------------------------------------

TEST(Send, SendsEachBoardInOrderOnTheFirstTransmitter) {
  ScriptedTransmitter transmitter;
  // Masks are bits S1=0x01, S2=0x02, S3=0x04, S4=0x08. So "7=S1,S4" gives 0x09, "all" gives 0x0F,
  // a bare board gives 0x00, and "16=s1,S3" gives 0x05, which shows that output names are
  // case-insensitive. Boards go out in command-line order, not sorted.
  const auto outcome = run({"send", "7=S1,S4", "32=all", "1", "16=s1,S3"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(transmitter.calls, (Calls{"open()", "send(7, 0x09)", "send(32, 0x0F)", "send(1, 0x00)",
                                      "send(16, 0x05)"}));
  // Each acknowledged board prints its outputs in S1 to S4 order, or "none" for an empty mask,
  // followed by the outcome.
  EXPECT_EQ(outcome.out,
            "board 7: S1 S4 — OK\n"
            "board 32: S1 S2 S3 S4 — OK\n"
            "board 1: none — OK\n"
            "board 16: S1 S3 — OK\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(Send, OpensTheTransmitterOnTheNamedPort) {
  ScriptedTransmitter transmitter;
  // --device comes before the command word, and its value reaches open unchanged.
  const auto outcome = run({"--device", "2-1.3", "send", "5=S2"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(transmitter.calls, (Calls{"open(2-1.3)", "send(5, 0x02)"}));
}

TEST(Send, StopsAtTheFirstBoardNotAcknowledgedAndSaysWhy) {
  ScriptedTransmitter transmitter;
  // The first send is acknowledged and the second refused, so board 9 is never sent: the run stops
  // at the first refusal.
  transmitter.sendResults = {{}, refused()};
  const auto outcome = run({"send", "3=S2", "5=all", "9"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitNotAcknowledged);
  EXPECT_EQ(transmitter.calls, (Calls{"open()", "send(3, 0x02)", "send(5, 0x0F)"}));
  // The refused board still gets its line on standard output, marked as not acknowledged. The
  // reason goes only to standard error.
  EXPECT_EQ(outcome.out,
            "board 3: S2 — OK\n"
            "board 5: S1 S2 S3 S4 — no acknowledgement\n");
  EXPECT_EQ(outcome.err,
            "orvane: 1-4.2 did not acknowledge the command: reply byte 0 was 0x00, not 0xFA\n");
}

TEST(Send, AnUnpluggedTransmitterStopsTheSend) {
  ScriptedTransmitter transmitter;
  // A Gone error during a send is reported like a refusal, with the same exit code, and board 4 is
  // never tried.
  transmitter.sendResults = {LinkError{
      LinkErrorKind::Gone, "writing the command to 1-4.2: LIBUSB_ERROR_NO_DEVICE", "1-4.2"}};
  const auto outcome = run({"send", "3", "4"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitNotAcknowledged);
  EXPECT_EQ(transmitter.calls, (Calls{"open()", "send(3, 0x00)"}));
  EXPECT_EQ(outcome.out, "board 3: none — no acknowledgement\n");
  EXPECT_EQ(outcome.err, "orvane: writing the command to 1-4.2: LIBUSB_ERROR_NO_DEVICE\n");
}

// --- a transmitter that cannot be opened --------------------------------

struct OpenFailure {
  const char* name;
  // These words go before the command word, so a case can name a port with --device or name none.
  std::vector<std::string_view> deviceWords;
  LinkError error;
  // This is the expected standard-error text after the "orvane: " prefix and before the newline.
  const char* line;
  int exitCode;
};

// Lets gtest print a failing case by its name instead of dumping the struct's raw bytes.
void PrintTo(const OpenFailure& c, std::ostream* out) { *out << c.name; }

class CannotOpen : public testing::TestWithParam<OpenFailure> {};

TEST_P(CannotOpen, SendsNothingAndNamesTheCause) {
  // Both commands that open the transmitter are checked against every case. send also needs a
  // board word, or it would fail as a usage error before it ever opened.
  for (const std::string_view command : {"send", "probe"}) {
    SCOPED_TRACE(command);
    ScriptedTransmitter transmitter;
    transmitter.openError = GetParam().error;
    std::vector<std::string_view> args = GetParam().deviceWords;
    args.push_back(command);
    if (command == "send") args.push_back("7=S1");

    const auto outcome = run(args, transmitter);

    EXPECT_EQ(outcome.exitCode, GetParam().exitCode);
    // Exactly one call, the open attempt, is recorded, so nothing is sent after a failed open.
    EXPECT_EQ(transmitter.calls.size(), 1u);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, std::string("orvane: ") + GetParam().line + "\n");
  }
}

// Each LinkError is rewritten into its own line. AccessDenied, Gone and Failed all share
// ExitNotFound, and only InUse gets ExitInUse. When the error's port field is empty, as in
// BusUnreadable, the line says "the transmitter" rather than naming one. Each instantiation is
// named by its name field, for example .../InUse.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CannotOpen,
    testing::Values(
        OpenFailure{"NoneAttached",
                    {},
                    {LinkErrorKind::NotFound, "no transmitter (0c70:0000) is attached", ""},
                    "transmitter not found (0c70:0000)",
                    ExitNotFound},
        OpenFailure{"NoneOnTheNamedPort",
                    {"--device", "1-4.2"},
                    {LinkErrorKind::NotFound, "no transmitter (0c70:0000) on port 1-4.2", "1-4.2"},
                    "transmitter not found on port 1-4.2 (0c70:0000)",
                    ExitNotFound},
        OpenFailure{
            "InUse",
            {},
            {LinkErrorKind::InUse, "claiming interface 0 of 1-4.2: LIBUSB_ERROR_BUSY", "1-4.2"},
            "transmitter 1-4.2 is in use by another program",
            ExitInUse},
        OpenFailure{
            "InUseOnTheNamedPort",
            {"--device=3-2"},
            {LinkErrorKind::InUse, "selecting the configuration of 3-2: LIBUSB_ERROR_BUSY", "3-2"},
            "transmitter 3-2 is in use by another program",
            ExitInUse},
        OpenFailure{"AccessDenied",
                    {},
                    {LinkErrorKind::AccessDenied, "opening 1-4.2: LIBUSB_ERROR_ACCESS", "1-4.2"},
                    "no permission to open transmitter 1-4.2 (opening 1-4.2: LIBUSB_ERROR_ACCESS): "
                    "install the udev rule 70-orvane.rules and replug it, or join the group the "
                    "rule gives access to",
                    ExitNotFound},
        OpenFailure{"UnpluggedWhileOpening",
                    {},
                    {LinkErrorKind::Gone, "opening 1-4.2: LIBUSB_ERROR_NO_DEVICE", "1-4.2"},
                    "transmitter 1-4.2 was unplugged (opening 1-4.2: LIBUSB_ERROR_NO_DEVICE)",
                    ExitNotFound},
        OpenFailure{"OtherFailure",
                    {},
                    {LinkErrorKind::Failed,
                     "binding reply endpoint 0x81 of 1-4.2: LIBUSB_ERROR_NOT_FOUND", "1-4.2"},
                    "cannot open transmitter 1-4.2: binding reply endpoint 0x81 of 1-4.2: "
                    "LIBUSB_ERROR_NOT_FOUND",
                    ExitNotFound},
        OpenFailure{"BusUnreadable",
                    {},
                    {LinkErrorKind::Failed, "listing the USB devices: LIBUSB_ERROR_IO", ""},
                    "cannot open the transmitter: listing the USB devices: LIBUSB_ERROR_IO",
                    ExitNotFound}),
    [](const auto& info) { return info.param.name; });

// --- probe and list ---------------------------------------------------------

TEST(Probe, SaysOnWhichPortTheTransmitterWasFound) {
  ScriptedTransmitter transmitter;
  const auto outcome = run({"probe"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  // probe opens the first transmitter and sends nothing. The port it prints comes from portPath()
  // after the open.
  EXPECT_EQ(transmitter.calls, Calls{"open()"});
  EXPECT_EQ(outcome.out, "transmitter found on 1-4.2\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(List, PrintsOnePortPathALineAndOpensNothing) {
  ScriptedTransmitter transmitter;
  // The three ports are given out of order and printed sorted. Only list is called; no transmitter
  // is opened.
  transmitter.attached = {{"1-4.2", 1, 5}, {"2-1", 2, 3}, {"1-4.3", 1, 9}};
  const auto outcome = run({"list"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(transmitter.calls, Calls{"list"});
  EXPECT_EQ(outcome.out, "1-4.2\n1-4.3\n2-1\n");
  EXPECT_EQ(outcome.err, "");
}

// By bus, then hub port by hub port as numbers: 1-9 before 1-10, a hub's
// port before the ports behind it; whatever order the bus lists them in.
TEST(List, SortsPortsByBusThenPortNumbers) {
  ScriptedTransmitter transmitter;
  // An entry with an empty port path prints as "?" and sorts after every real port, whatever its
  // position in the bus's order.
  transmitter.attached = {{"10-1", 10, 2}, {"1-10", 1, 4}, {"", 0, 0},    {"1-4.2", 1, 5},
                          {"2-1", 2, 3},   {"1-9", 1, 6},  {"1-4", 1, 7}, {"1-4.10", 1, 8}};
  const auto outcome = run({"list"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(outcome.out, "1-4\n1-4.2\n1-4.10\n1-9\n1-10\n2-1\n10-1\n?\n");
}

TEST(List, NoneAttachedIsUnavailableWithAnEmptyList) {
  ScriptedTransmitter transmitter;
  // With nothing attached, list fails with ExitNotFound, prints nothing on standard output and
  // reports on standard error.
  transmitter.attached.clear();
  const auto outcome = run({"list"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitNotFound);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "orvane: no transmitter attached (0c70:0000)\n");
}

TEST(List, AnUnreadableBusSaysWhy) {
  ScriptedTransmitter transmitter;
  // This error carries no port, and its message is printed unchanged after "orvane: ".
  transmitter.listError =
      LinkError{LinkErrorKind::Failed, "listing the USB devices: LIBUSB_ERROR_IO"};
  const auto outcome = run({"list"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitNotFound);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "orvane: listing the USB devices: LIBUSB_ERROR_IO\n");
}

TEST(Probe, SaysWhichDaemonTheTransmitterIsReachedThrough) {
  struct Case {
    std::string daemonsPort;
    std::string out;
  };
  // A daemon that does not give its port leaves the port out of the probe line entirely, rather
  // than printing it empty.
  const Case cases[] = {
      {"1-4.2", "transmitter found on 1-4.2, reached through the daemon at /run/d.sock\n"},
      {"", "transmitter reached through the daemon at /run/d.sock\n"},
  };
  for (const auto& test : cases) {
    ScriptedTransmitter transmitter;
    transmitter.daemon = orvane::SharingDaemon{"/run/d.sock", test.daemonsPort};
    const auto outcome = run({"probe"}, transmitter);
    EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
    EXPECT_EQ(outcome.out, test.out);
  }
}

// Standard output stays one port a line for scripts; the daemon is said apart.
TEST(List, SaysOnStandardErrorWhichDaemonHoldsATransmitter) {
  ScriptedTransmitter transmitter;
  transmitter.attached = {{"2-1", 2, 3}, {"1-4.2", 1, 5}};
  // The daemon's port matches an attached one. That port is listed like any other, and only the
  // extra note on standard error mentions the daemon.
  transmitter.daemon = orvane::SharingDaemon{"/run/d.sock", "1-4.2"};
  auto outcome = run({"list"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(outcome.out, "1-4.2\n2-1\n");
  EXPECT_EQ(outcome.err,
            "orvane: 1-4.2 is held by the daemon at /run/d.sock; send and probe reach it through "
            "the daemon\n");
  // The same transmitter object is reused, so its call log grows across both runs. With nothing
  // attached and the daemon's port cleared, list fails with ExitNotFound but still names the
  // daemon.
  transmitter.attached.clear();  // a bus this program cannot see
  transmitter.daemon->portPath.clear();
  outcome = run({"list"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitNotFound);
  EXPECT_NE(outcome.err.find("a transmitter is held by the daemon at /run/d.sock"),
            std::string::npos)
      << outcome.err;
}

// --- the daemon's door --------------------------------------------------------

std::string loginName() {
  // getpwuid returns null when the uid has no passwd entry. In that case the expected line
  // contains the literal USER.
  const passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_name : "USER";
}

// This error has no port, so the program's message can come only from this text and the error
// kind.
const LinkError NoPermission{LinkErrorKind::DaemonAccessDenied,
                             "permission denied on the daemon's socket /run/orvaned/orvaned.sock"};
const LinkError TooMany{LinkErrorKind::DaemonRefused,
                        "the daemon refused: too many clients (its socket /run/d.sock)"};

// A user outside the daemon's group reads what it is and how to join, with
// its own exit code, from every command that goes to the daemon.
TEST(Daemon, NoPermissionOnItsSocketSaysHowToJoinTheGroup) {
  // The expected line includes the current user's login name, so it matches whichever account runs
  // the test.
  const std::string line =
      "orvane: permission denied on the daemon's socket "
      "/run/orvaned/orvaned.sock: it is for the daemon's group; join it with "
      "\"sudo adduser " +
      loginName() + " orvane\", then log in again\n";
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"send", "7=S1"}, {"probe"}, {"list"}, {"status"}}) {
    SCOPED_TRACE(args.front());
    ScriptedTransmitter transmitter;
    // All three daemon-facing hooks fail the same way. Whichever one a command reaches first, the
    // same message and exit code result.
    transmitter.openError = NoPermission;
    transmitter.daemonRefusal = NoPermission;
    transmitter.status = NoPermission;
    const auto outcome = run(args, transmitter);
    EXPECT_EQ(outcome.exitCode, ExitNoPermission);
    EXPECT_EQ(outcome.err, line);
    // Counting calls that start with "send" checks that no command got as far as sending, whatever
    // else it tried first.
    EXPECT_EQ(
        std::ranges::count_if(transmitter.calls,
                              [](const std::string& call) { return call.starts_with("send"); }),
        0);
  }
}

TEST(Daemon, ARefusalForTooManyClientsIsSaidAndWorthAnotherTry) {
  // list is not in this loop. Here only open and daemonStatus fail, while sharingDaemon() still
  // answers with no daemon.
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"send", "7=S1"}, {"probe"}, {"status"}}) {
    SCOPED_TRACE(args.front());
    ScriptedTransmitter transmitter;
    transmitter.openError = TooMany;
    transmitter.status = TooMany;
    const auto outcome = run(args, transmitter);
    // ExitDaemonBusy is separate from every other failure, and the message goes on to say to try
    // again.
    EXPECT_EQ(outcome.exitCode, ExitDaemonBusy);
    EXPECT_TRUE(
        outcome.err.starts_with("orvane: the daemon refused: too many clients (its socket "
                                "/run/d.sock); try again"))
        << outcome.err;
  }
}

// Text from the daemon (an answer's, a port, a board's name) cannot drive
// the terminal: it is escaped as a bad word of the command line is.
TEST(Daemon, ItsTextReachesTheTerminalEscaped) {
  ScriptedTransmitter transmitter;
  // The daemon's port carries an escape sequence, which probe must print as visible backslash-x
  // text.
  transmitter.daemon = orvane::SharingDaemon{"/run/d.sock", "1-1\x1b[2J"};
  // The daemon's error message holds an escape sequence and a BEL byte. Both must reach standard
  // error written out as \x text.
  transmitter.sendResults = {
      LinkError{LinkErrorKind::Failed, "the daemon at /run/d.sock: \x1b]0;owned\x07\x1b[31m"}};
  auto outcome = run({"send", "7=S1"}, transmitter);
  EXPECT_EQ(outcome.err, "orvane: the daemon at /run/d.sock: \\x1b]0;owned\\x07\\x1b[31m\n");
  outcome = run({"probe"}, transmitter);
  EXPECT_EQ(outcome.out,
            "transmitter found on 1-1\\x1b[2J, reached through the daemon at /run/d.sock\n");
  outcome = run({"list"}, transmitter);
  // For list, only the absence of a raw ESC byte is checked, because the daemon's port appears in
  // its standard-error note.
  EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << outcome.err;

  orvane::DaemonStatus status;
  status.socketPath = "/run/d.sock";
  // The board's name mixes control bytes with plain letters. Both output forms must drop every raw
  // byte of that kind but keep "Gate".
  status.boards.push_back({.board = 3,
                           .name = "\x1b[2JGate\xc2\x9b",
                           .outputs = 1,
                           .pulses = 0,
                           .limits = 0,
                           .acknowledgedAt = std::nullopt,
                           .offAt = {}});
  transmitter.status = status;
  // An empty format means plain status, so the loop covers text and JSON with the same status
  // value.
  for (const char* format : {"", "--json"}) {
    std::vector<std::string_view> args{"status"};
    if (*format) args.push_back(format);
    outcome = run(args, transmitter);
    EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("\xc2\x9b"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Gate"), std::string::npos) << outcome.out;
  }
}

// Builds two boards that between them cover every field: one fully set and one with nothing set.
orvane::DaemonStatus twoBoards() {
  using std::chrono::milliseconds;
  // Turns milliseconds since the system_clock epoch into a time_point, so printed timestamps are
  // exact to the millisecond.
  const auto at = [](std::int64_t ms) {
    return std::chrono::system_clock::time_point(milliseconds(ms));
  };
  orvane::DaemonStatus status;
  status.socketPath = "/run/orvaned/orvaned.sock";
  status.transmitterOnline = true;
  status.portPath = "1-4.2";
  // outputs 0b0101 puts S1 and S3 on, pulses 0b0001 marks S1 and limits 0b0100 marks S3. offAt has
  // one slot per output: S1 ends 500 ms after the acknowledgement (...623 against ...123) and S3
  // ends 3'600'000 ms, one hour, after it.
  status.boards.push_back(
      {.board = 5,
       .name = "Portail",
       .outputs = 0b0101,
       .pulses = 0b0001,
       .limits = 0b0100,
       .acknowledgedAt = at(1'765'000'000'123),
       .offAt = {at(1'765'000'000'623), std::nullopt, at(1'765'003'600'123), std::nullopt}});
  // Board 7 has no name, nothing on and no acknowledgement. Text then says "never acknowledged",
  // and JSON leaves out name, acknowledged_at, off_at, pulse and max_on.
  status.boards.push_back({.board = 7,
                           .name = "",
                           .outputs = 0,
                           .pulses = 0,
                           .limits = 0,
                           .acknowledgedAt = std::nullopt,
                           .offAt = {}});
  return status;
}

TEST(Status, SaysEachListedBoardAsTextOrJson) {
  ScriptedTransmitter transmitter;
  transmitter.status = twoBoards();
  auto outcome = run({"status"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  // status talks only to the daemon: the single recorded call is "status", with no list or open.
  EXPECT_EQ(transmitter.calls, Calls{"status"}) << "no transmitter is opened";
  EXPECT_EQ(outcome.out,
            "orvaned at /run/orvaned/orvaned.sock: transmitter online (1-4.2)\n"
            "board 5 \"Portail\": S1 S3 on, acknowledged 2025-12-06T05:46:40.123Z; S1 pulse ends "
            "2025-12-06T05:46:40.623Z; S3 time limit ends 2025-12-06T06:46:40.123Z\n"
            "board 7: none on, never acknowledged\n");
  EXPECT_EQ(outcome.err, "");
  // In the JSON, pulses become the "pulse" array and limits become "max_on". off_at lists only the
  // slots that are set, and each output gets a lowercase key s1 to s4 with ON or OFF.
  outcome = run({"status", "--json"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(
      outcome.out,
      R"({"socket":"/run/orvaned/orvaned.sock","transmitter":"online","port":"1-4.2",)"
      R"("boards":[{"board":5,"name":"Portail","s1":"ON","s2":"OFF","s3":"ON","s4":"OFF",)"
      R"("acknowledged_at":"2025-12-06T05:46:40.123Z","off_at":{"s1":"2025-12-06T05:46:40.623Z",)"
      R"("s3":"2025-12-06T06:46:40.123Z"},"pulse":["s1"],"max_on":["s3"]},)"
      R"({"board":7,"s1":"OFF","s2":"OFF","s3":"OFF","s4":"OFF"}]})"
      "\n");
}

TEST(Status, WithoutADaemonOrWithAnOlderOneSaysWhy) {
  ScriptedTransmitter transmitter;
  // With status unset, daemonStatus fails with NotFound. The program appends why status needs the
  // daemon and how to check whether it runs.
  auto outcome = run({"status"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitNotFound);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "orvane: no daemon answers on /run/orvaned/orvaned.sock: orvane status tells what the "
            "orvaned daemon knows, and it is not running (systemctl status orvaned)\n");
  transmitter.status = LinkError{LinkErrorKind::Failed,
                                 "the daemon at /run/d.sock: it does not tell the boards' states "
                                 "(unknown request kind 3): it is older than this program"};
  // A Failed error from daemonStatus passes through word for word with ExitNotFound, and --json
  // changes nothing on failure.
  outcome = run({"status", "--json"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitNotFound);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "orvane: the daemon at /run/d.sock: it does not tell the boards' states (unknown "
            "request kind 3): it is older than this program\n");
}

// --- usage errors ---------------------------------------------------------

class BadLine : public testing::TestWithParam<std::vector<std::string_view>> {};

// Exactly one newline means each bad command line yields a single message. The empty call log
// shows it is refused before list or open is attempted.
TEST_P(BadLine, TouchesNoTransmitterAndExitsWithUsage) {
  ScriptedTransmitter transmitter;
  const auto outcome = run(GetParam(), transmitter);
  EXPECT_EQ(outcome.exitCode, ExitUsage);
  EXPECT_EQ(transmitter.calls, Calls{});
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("orvane: ")) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
}

using Words = std::vector<std::string_view>;
// Among the cases: boards 0 and 33 are refused while 1 and 32 pass elsewhere, 7=S5 names no
// output, a repeated board 7 and an empty 7= are refused, --device is refused before list and with
// the value x, and a trailing carriage return in a word is refused.
INSTANTIATE_TEST_SUITE_P(Kinds, BadLine,
                         testing::Values(Words{}, Words{"send"}, Words{"send", "0"},
                                         Words{"send", "7=S1", "33"}, Words{"send", "7=S5"},
                                         Words{"send", "7=S1", "7="}, Words{"send", "x"},
                                         Words{"send", "7=S1", "7=S2"}, Words{"probe", "now"},
                                         Words{"switch", "7"}, Words{"list", "all"},
                                         Words{"--device", "1-4", "list"},
                                         Words{"--device", "x", "send", "7"}, Words{"--device"},
                                         Words{"--version", "now"}, Words{"send", "7=S1\r"}));

// A setting no request can work with (on Windows, an unknown USB backend):
// every request on the transmitter stops before touching it, as for a bad
// word; help and version still answer.
class BadSetting : public testing::TestWithParam<std::vector<std::string_view>> {};

TEST_P(BadSetting, TouchesNoTransmitterAndExitsWithUsage) {
  ScriptedTransmitter transmitter;
  // The setting's message is printed verbatim after "orvane: ".
  transmitter.badSetting = "ORVANE_USB_BACKEND=\"bogus\" names no USB backend";
  const auto outcome = run(GetParam(), transmitter);
  EXPECT_EQ(outcome.exitCode, ExitUsage);
  EXPECT_EQ(transmitter.calls, Calls{});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "orvane: ORVANE_USB_BACKEND=\"bogus\" names no USB backend\n");
}

// Even --device with a valid port stops on the setting before any open.
INSTANTIATE_TEST_SUITE_P(Requests, BadSetting,
                         testing::Values(Words{"probe"}, Words{"list"}, Words{"send", "7=S1"},
                                         Words{"--device", "1-4.2", "send", "7"}));

TEST(BadSetting, LeavesHelpAndVersionAnswering) {
  for (const Words& words : {Words{"--help"}, Words{"--version"}}) {
    ScriptedTransmitter transmitter;
    transmitter.badSetting = "no backend";
    // Help and version need no transmitter, so a bad setting leaves their exit code at
    // ExitAcknowledged.
    EXPECT_EQ(run(words, transmitter).exitCode, ExitAcknowledged) << words.front();
  }
}

// A script can pass anything; what comes back must stay short and inert.
TEST(BadLine, AHugeWordComesBackShortened) {
  // A 100'000-character word is cut to its first 40 characters, quoted and followed by an
  // ellipsis, which keeps the whole message under 200 bytes. On failure, the printed diagnostic is
  // capped at 400 characters.
  const std::string huge(100'000, '7');
  const auto outcome = run({"send", huge});
  EXPECT_EQ(outcome.exitCode, ExitUsage);
  EXPECT_LT(outcome.err.size(), 200u) << outcome.err.substr(0, 400);
  EXPECT_NE(outcome.err.find('"' + std::string(40, '7') + "\"…"), std::string::npos) << outcome.err;
}

TEST(BadLine, ControlCharactersReachTheTerminalEscaped) {
  const auto outcome = run({"send", "7=S1\r", "\x1b]0;owned\x07"});
  ASSERT_EQ(outcome.exitCode, ExitUsage);
  // Drops the single trailing newline, the one control byte the message may hold. Every other byte
  // below 0x20, and DEL, must come out escaped.
  const std::string line = outcome.err.substr(0, outcome.err.size() - 1);
  EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  })) << line;
  // Both the bad output name and the word it came from are quoted, with the carriage return
  // written as a backslash and r.
  EXPECT_NE(line.find("\"S1\\r\" in \"7=S1\\r\""), std::string::npos) << line;
}

// --- help and version -----------------------------------------------------

TEST(Help, PrintsUsageWithoutTouchingTheTransmitter) {
  ScriptedTransmitter transmitter;
  const auto outcome = run({"--help"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  // --help records no call at all, not even a list.
  EXPECT_EQ(transmitter.calls, Calls{});
  EXPECT_TRUE(outcome.out.starts_with("Usage: orvane [--device PORT] send BOARD[=OUTPUTS]"))
      << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

TEST(Version, IsTheProjectVersion) {
  ScriptedTransmitter transmitter;
  const auto outcome = run({"--version"}, transmitter);
  EXPECT_EQ(outcome.exitCode, ExitAcknowledged);
  EXPECT_EQ(transmitter.calls, Calls{});
  // EXPECTED_VERSION is a string literal joined to its neighbours, so the whole expected text is a
  // single literal.
  EXPECT_EQ(outcome.out,
            "orvane " EXPECTED_VERSION
            "\nCopyright 2026 the Orvane developers. Released under the MIT licence.\n");
}

std::string readFile(const char* path) {
  std::ifstream file(path);
  // A path that cannot be opened yields an empty string rather than an error. The test below turns
  // that into a failure that names the path.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Scripts go by the documented numbers, so --help and the man page must name
// the codes the program returns.
TEST(Help, DocumentsEveryExitCodeTheProgramReturns) {
  const std::string help{helpText()};
  const std::string manPage = readFile(ORVANE_MAN_PAGE);
  ASSERT_FALSE(manPage.empty()) << ORVANE_MAN_PAGE;
  for (const int code : {ExitAcknowledged, ExitInUse, ExitUsage, ExitNotFound, ExitNotAcknowledged,
                         ExitDaemonBusy, ExitNoPermission}) {
    // Each code is padded to four characters, so a one-digit code gets three trailing spaces. It
    // must follow a newline and two spaces in the help, and sit alone on a .B line in the man
    // page.
    std::string padded = std::to_string(code);
    padded.resize(4, ' ');
    EXPECT_NE(help.find("\n  " + padded), std::string::npos) << code;
    EXPECT_NE(manPage.find("\n.B " + std::to_string(code) + "\n"), std::string::npos) << code;
  }
}

}  // namespace
