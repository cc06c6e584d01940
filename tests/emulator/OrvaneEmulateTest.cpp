// orvane-emulate from the outside, as a shell runs it, with orvane-send (a
// plain user of libOrvaneLink) as the command.
#include "FrameText.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the orvane-emulate program as a child process, with orvane-send or a shell script as its
// command. It checks the exit code, the standard output and error, and the frame log the program
// writes. runEmulate spawns it with posix_spawn, points both output streams at TempFile files,
// waits, then reads them back; lines splits them for comparison. In the control tests, the script
// writes lines into a FIFO and waits for each done confirmation on the standard error it shares
// with the emulator. environ is passed so that the child inherits this process's environment.
extern char** environ;

namespace orvane::emulator {
namespace {

struct Outcome {
  // Stays -1 when posix_spawn fails.
  int exitCode = -1;
  std::string errors;  // standard error
  std::string output;  // standard output
};

class TempFile {
 public:
  // mkstemp both picks a unique name and creates the file. runEmulate relies on that, since it
  // opens these paths without O_CREAT. The descriptor is closed at once and only the path is kept.
  explicit TempFile(const std::string& stem) {
    std::string pattern = ::testing::TempDir() + stem + "XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    path_ = pattern;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  // Reads the whole file; a file that cannot be opened reads as empty.
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

Outcome runEmulate(std::vector<std::string> args) {
  // The program path becomes argv[0], which posix_spawn uses as the file to run and the child sees
  // as its own name.
  args.insert(args.begin(), ORVANE_EMULATE_FILE);
  std::vector<char*> argv;
  // The pointers point into args, which outlives the spawn. The list ends with the null pointer
  // that argv needs.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  TempFile errors("orvane-emulate-stderr");
  TempFile output("orvane-emulate-stdout");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC empties the files the spawn reopens. O_WRONLY without O_CREAT works only because
  // TempFile already made each file.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.path().c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.path().c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  Outcome run;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A killed orvane-emulate becomes 1000 plus the signal, above any exit status. It thus cannot
    // be confused with the 128 plus signal that orvane-emulate returns for a killed command.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.errors = errors.contents();
  run.output = output.contents();
  return run;
}

// Splits on newlines; a final newline adds no empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

const std::string Send = ORVANE_SEND_FILE;

TEST(OrvaneEmulate, LogsEachFrameInHexAndDecodedToTheLogFile) {
  TempFile log("orvane-emulate-log");
  const Outcome run =
      runEmulate({"--log", log.path(), "--reply", "0102030405060A", "--", Send, "7:9", "5:0x0C"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(lines(log.contents()),
            (std::vector<std::string>{
                "4E 03 00 00 00 00 00 00  board 7: S1 on, S2 off, S3 off, S4 on",
                "0A 03 03 03 04 05 06 0A  board 5: S1 off, S2 off, S3 on, S4 on",
            }));
  // With a log file, standard error holds only the attach notice, which names that file.
  const auto errorLines = lines(run.errors);
  ASSERT_EQ(errorLines.size(), 1u) << run.errors;
  EXPECT_NE(errorLines[0].find("emulated transmitter attached"), std::string::npos);
  EXPECT_NE(errorLines[0].find(log.path()), std::string::npos);
}

// A test that restarts the command under the emulator keeps every frame.
TEST(OrvaneEmulate, LogAppendKeepsWhatTheFileHeldAndLogReplacesIt) {
  // Each run starts a new emulator with the default reply, so the second frame carries zeros
  // instead of reply bytes.
  TempFile log("orvane-emulate-log");
  for (const char* board : {"7:9", "5:0x0C"})
    EXPECT_EQ(runEmulate({"--log-append", log.path(), "--", Send, board}).exitCode, 0);
  EXPECT_EQ(lines(log.contents()),
            (std::vector<std::string>{
                "4E 03 00 00 00 00 00 00  board 7: S1 on, S2 off, S3 off, S4 on",
                "0A 03 03 00 00 00 00 00  board 5: S1 off, S2 off, S3 on, S4 on",
            }));
  // --log truncates, so only this run's frame remains.
  EXPECT_EQ(runEmulate({"--log", log.path(), "--", Send, "7:9"}).exitCode, 0);
  EXPECT_EQ(
      lines(log.contents()),
      (std::vector<std::string>{"4E 03 00 00 00 00 00 00  board 7: S1 on, S2 off, S3 off, S4 on"}));
}

TEST(OrvaneEmulate, LogsToStandardErrorByDefault) {
  // Without --log, the frames go to standard error after a notice saying so. 0x0F on board 32 sets
  // all four outputs.
  const Outcome run = runEmulate({"--", Send, "32:0x0F"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const auto errorLines = lines(run.errors);
  ASSERT_EQ(errorLines.size(), 2u) << run.errors;
  EXPECT_NE(errorLines[0].find("standard error"), std::string::npos);
  EXPECT_EQ(errorLines[1], "C0 03 03 00 00 00 00 00  board 32: S1 on, S2 on, S3 on, S4 on");
}

TEST(OrvaneEmulate, ReturnsTheCommandsExitCode) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"--", Send, "1:1"}, 0},
      {{"--nak", "--", Send, "1:1"}, 3},
      {{"--silent", "--", Send, "1:1"}, 3},
      {{"--absent", "--others", "3", "--", Send}, 1},
      {{"--others", "6", "--", Send, "1:1"}, 0},
      {{"--", "/bin/sh", "-c", "exit 42"}, 42},
      {{"--", "/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {{"--", "/nonexistent/command"}, 127},
  };
  // orvane-emulate returns its command's status. That is 3 from orvane-send after a nak or
  // silence, 1 with no transmitter among the others, 42 from the shell, 128 plus the signal for a
  // killed command, and 127 when the command cannot run.
  for (const auto& [args, exitCode] : cases) {
    const Outcome run = runEmulate(args);
    EXPECT_EQ(run.exitCode, exitCode) << testing::PrintToString(args) << "\n" << run.errors;
  }
}

TEST(OrvaneEmulate, RefusesBadOptionsWithExitCode2) {
  // Each case must give exit 2 and a usage line. The cases are an unknown or malformed option, a
  // reply that is not 14 hex digits, a missing argument or command, both log options, and a bad or
  // repeated port. Two more are a port with --absent and a port already taken by the others.
  const std::vector<std::string> bad[] = {
      {"--bogus", "--", "true"},
      {"--others", "x", "--", "true"},
      {"--reply", "0102", "--", "true"},
      {"--reply", "01020304050G07", "--", "true"},
      {"--log"},
      {"--log-append"},
      {"--log", "/tmp/a", "--log-append", "/tmp/b", "--", "true"},
      {"--silent", "--"},
      {"true"},
      {"--control"},
      {"--port", "1-0", "--", "true"},
      {"--port", "usb1", "--", "true"},
      {"--port", "1-4.2", "--port", "1-4.2", "--", "true"},
      {"--absent", "--port", "1-1", "--", "true"},
      {"--others", "2", "--port", "1-2", "--", "true"},  // the others are on 1-1 and 1-2
  };
  for (const auto& args : bad) {
    const Outcome run = runEmulate(args);
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(args);
    EXPECT_NE(run.errors.find("usage:"), std::string::npos) << run.errors;
  }
  const Outcome unwritable = runEmulate({"--log", "/nonexistent/dir/log", "--", "true"});
  EXPECT_EQ(unwritable.exitCode, 2);
  EXPECT_NE(unwritable.errors.find("/nonexistent/dir/log"), std::string::npos) << unwritable.errors;
}

TEST(OrvaneEmulate, HelpGivesUsageOptionsControlLinesAndExitStatus) {
  for (const char* help : {"--help", "-h"}) {
    // Help wins over the --nak before it: usage goes to standard output, nothing to standard
    // error, and the exit code is 0.
    const Outcome run = runEmulate({"--nak", help});
    EXPECT_EQ(run.exitCode, 0) << help;
    EXPECT_EQ(run.errors, "") << help;
    EXPECT_TRUE(run.output.starts_with("usage: orvane-emulate [OPTION...] -- COMMAND [ARGS...]\n"))
        << run.output;
    for (const char* topic : {"--log FILE", "--log-append FILE", "--port PATH", "--control FIFO",
                              "--others N", "--reply HEX14", "unplug [PORT]", "replug [PORT]",
                              "nak [PORT]", "ack [PORT]", "silent [PORT]", "Exit status"})
      EXPECT_NE(run.output.find(topic), std::string::npos) << help << " lacks " << topic;
  }
}

TEST(OrvaneEmulate, WithPortsEachLogLineNamesTheTransmitter) {
  TempFile log("orvane-emulate-log");
  // With --port, each log line ends in the port in brackets, and the notice gives the port with
  // its device path. The bus follows the port's first field: 1 gives 001 and 3 gives 003.
  const Outcome run = runEmulate({"--port", "1-4.2", "--log", log.path(), "--", Send, "7:9"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(lines(log.contents()),
            std::vector<std::string>{
                "4E 03 00 00 00 00 00 00  board 7: S1 on, S2 off, S3 off, S4 on  [1-4.2]"});
  EXPECT_NE(run.errors.find("emulated transmitter attached on 1-4.2 (/dev/bus/usb/001/"),
            std::string::npos)
      << run.errors;

  // Two ports give one plural notice that names both.
  const Outcome two = runEmulate({"--port", "1-4.2", "--port", "3-1", "--", "true"});
  EXPECT_EQ(two.exitCode, 0) << two.errors;
  EXPECT_NE(two.errors.find("emulated transmitters attached on 1-4.2 (/dev/bus/usb/001/"),
            std::string::npos)
      << two.errors;
  EXPECT_NE(two.errors.find(", 3-1 (/dev/bus/usb/003/"), std::string::npos) << two.errors;
}

// A shell function for the commands below: `step LINE` writes LINE to the
// control pipe $ctl and waits for its confirmation on the standard error the
// command shares with orvane-emulate.
const std::string StepFunction = R"sh(
done_lines=0
step() {
  printf '%s\n' "$1" > "$ctl"
  done_lines=$((done_lines + 1)); tries=0
  until [ "$(grep -c '^orvane-emulate: control: .*: done$' /proc/self/fd/2)" -ge $done_lines ]; do
    tries=$((tries + 1)); [ $tries -gt 500 ] && exit 99
    sleep 0.02
  done
}
)sh";

// The command drives the emulator through its control pipe, one step at a time.
const std::string ControlScript = "ctl=$1; send=$2\n" + StepFunction + R"sh(
"$send" 1:1 >/dev/null; echo "at start $?"
step nak;    "$send" 2:1 >/dev/null; echo "nak $?"
step ack;    "$send" 3:1 >/dev/null; echo "ack $?"
step silent; "$send" 4:1 >/dev/null; echo "silent $?"
step ack
step unplug; "$send" 5:1 >/dev/null; echo "unplugged $?"
step replug; "$send" 6:1 >/dev/null; echo "replugged $?"
step 'nak-after 1'
"$send" 7:1 >/dev/null; echo "answered $?"
"$send" 8:1 >/dev/null; echo "then nak $?"
)sh";

TEST(OrvaneEmulate, ControlLinesUnplugReplugAndChangeTheAnswer) {
  TempFile log("orvane-emulate-log");
  // The pipe is named after this process so that parallel runs do not collide. orvane-emulate
  // makes it and must remove it on exit.
  const std::string fifo =
      ::testing::TempDir() + "orvane-emulate-control-" + std::to_string(getpid());
  const Outcome run = runEmulate({"--control", fifo, "--log", log.path(), "--", "/bin/sh", "-c",
                                  ControlScript, "sh", fifo, Send});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // nak and silent give 3, while unplugged gives 1, as with no transmitter. replug and ack give 0
  // again. nak-after 1 answers one send, then naks.
  EXPECT_EQ(lines(run.output),
            (std::vector<std::string>{"at start 0", "nak 3", "ack 0", "silent 3", "unplugged 1",
                                      "replugged 0", "answered 0", "then nak 3"}))
      << run.errors;
  std::vector<unsigned> boards;
  for (const std::string& line : lines(log.contents()))
    boards.push_back(std::stoul(line.substr(line.find("board ") + 6)));
  EXPECT_EQ(boards, (std::vector<unsigned>{1, 2, 3, 4, 6, 7, 8})) << log.contents();
  EXPECT_NE(run.errors.find("orvane-emulate: control: replug: done\n"), std::string::npos)
      << run.errors;
  EXPECT_NE(access(fifo.c_str(), F_OK), 0) << "the pipe it made outlives it";
}

// Lines that name a port touch that transmitter alone. orvane-send opens the
// first transmitter libusb lists: 1-5 before 1-4.2 while both are there.
const std::string PortControlScript = "ctl=$1; send=$2; log=$3\n" + StepFunction + R"sh(
sent() { "$send" "$1" >/dev/null; echo "$1 $? $(tail -n 1 "$log" | sed 's/.*\[//; s/\]//')"; }
sent 1:1
step 'nak 1-4.2';    sent 2:1
step 'unplug 1-5';   sent 3:1
step 'ack 1-4.2';    sent 4:1
step 'unplug 1-4.2'; "$send" 5:1 >/dev/null; echo "none $?"
step 'replug 1-5';   sent 6:1
)sh";

TEST(OrvaneEmulate, ControlLinesWithAPortTouchThatTransmitterAlone) {
  TempFile log("orvane-emulate-log");
  const std::string fifo =
      ::testing::TempDir() + "orvane-emulate-control-ports-" + std::to_string(getpid());
  const Outcome run =
      runEmulate({"--port", "1-4.2", "--port", "1-5", "--control", fifo, "--log", log.path(), "--",
                  "/bin/sh", "-c", PortControlScript, "sh", fifo, Send, log.path()});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // 1-5 is listed first, so sends go there while it is present, and nak 1-4.2 leaves 2:1
  // untouched. Once 1-5 is unplugged, 3:1 falls to the refusing 1-4.2 and gets 3, and ack restores
  // 0. With both gone, the send gives 1; replug brings 1-5 back.
  EXPECT_EQ(lines(run.output), (std::vector<std::string>{"1:1 0 1-5", "2:1 0 1-5", "3:1 3 1-4.2",
                                                         "4:1 0 1-4.2", "none 1", "6:1 0 1-5"}))
      << run.errors;
}

TEST(OrvaneEmulate, BadControlLinesAreReportedAndTheRestStillApplies) {
  const std::string fifo =
      ::testing::TempDir() + "orvane-emulate-control-bad-" + std::to_string(getpid());
  // The test makes this pipe itself, so orvane-emulate must use it and leave it in place.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const char* script = R"sh(
printf 'bogus\nunplug 9-9\nnak 1-1 1-2\nreplug 1-0\nnak-after -1\n\nnak 1-1\n' > "$1"
tries=0
until grep -q 'control: nak 1-1: done' /proc/self/fd/2; do
  tries=$((tries + 1)); [ $tries -gt 500 ] && exit 99; sleep 0.02
done
"$2" 1:1 >/dev/null; echo "$?")sh";
  const Outcome run =
      runEmulate({"--control", fifo, "--", "/bin/sh", "-c", script, "sh", fifo, Send});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // Each malformed line is reported on standard error and ignored. The final nak 1-1 still reaches
  // the lone transmitter, so the send fails with 3.
  EXPECT_EQ(run.output, "3\n") << "the last line still applies";
  for (const char* complaint :
       {"orvane-emulate: control: bogus: unknown control line",
        "orvane-emulate: control: unplug 9-9: no emulated transmitter on port '9-9'",
        "orvane-emulate: control: nak 1-1 1-2: one PORT at most",
        "orvane-emulate: control: replug 1-0: not a USB port path",
        "orvane-emulate: control: nak-after -1: nak-after needs a count from 0 to 999999"})
    EXPECT_NE(run.errors.find(complaint), std::string::npos) << complaint << "\n" << run.errors;
  EXPECT_EQ(access(fifo.c_str(), F_OK), 0) << "a pipe it did not make stays";
  std::remove(fifo.c_str());

  TempFile notAPipe("orvane-emulate-not-a-pipe");
  // A --control path that is not a FIFO is refused with exit code 2.
  EXPECT_EQ(runEmulate({"--control", notAPipe.path(), "--", "true"}).exitCode, 2);
}

TEST(OrvaneEmulate, CommandSeesTheEmulatedEnvironment) {
  // The command's environment must carry a non-empty UMOCKDEV_DIR.
  const Outcome run = runEmulate({"--", "/bin/sh", "-c", "test -n \"$UMOCKDEV_DIR\""});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
}

TEST(FrameText, DescribesBoardAndOutputs) {
  const struct {
    Frame frame;
    const char* text;
  } cases[] = {
      {{0x00, 0x00, 0x00}, "board 32: S1 off, S2 off, S3 off, S4 off"},
      {{0x80, 0x00, 0x03}, "board 32: S1 off, S2 on, S3 on, S4 off"},
      {{0x3E, 0x03, 0x00}, "board 31: S1 off, S2 off, S3 off, S4 on"},
  };
  // describeCommand gives the same text that follows the hex on each log line.
  for (const auto& [frame, text] : cases) EXPECT_EQ(describeCommand(frame), text);
}

}  // namespace
}  // namespace orvane::emulator
