// orvane-emulate [OPTION...] -- COMMAND [ARGS...]
//
// Runs COMMAND with emulated Orvane transmitters attached, logs every command
// frame they receive, and lets a test unplug, replug or silence them while
// COMMAND runs. See Usage below.
#include "EmulatedBus.h"
#include "FrameText.h"
#include "Preload.h"
#include "TransmitterEmulator.h"
#include "TransmitterIdentity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The process environment, handed unchanged to posix_spawnp so that COMMAND inherits it as it
// stands.
extern char** environ;

namespace {

using namespace orvane;
using namespace orvane::emulator;

// Used when parseOptions rejects the command line, and also when the log file or control pipe
// cannot be opened, because those throw BadOption too.
constexpr int BadOptions = 2;
// Returned when spawning or waiting fails, when the wait status is neither an exit nor a signal,
// and when any exception other than BadOption or invalid_argument escapes.
constexpr int CannotRun = 127;

const char* Usage = "usage: orvane-emulate [OPTION...] -- COMMAND [ARGS...]\n";

// A printf format: its one %s takes the transmitter's USB id in main, so any literal percent sign
// added here has to be written twice.
const char* Help =
    "Runs COMMAND with emulated Orvane transmitters (USB %s) attached, on an\n"
    "emulated USB bus that COMMAND and its children see through libusb, and logs\n"
    "every command frame a transmitter receives.\n"
    "\n"
    "Options:\n"
    "  --log FILE      write the frame log to FILE instead of standard error\n"
    "  --log-append FILE  the same, after what FILE holds, so that a command run\n"
    "                  again (a daemon restarted by a test) keeps the earlier frames\n"
    "  --port PATH     a transmitter on USB port PATH (BUS-PORT[.PORT...], e.g. 1-4.2),\n"
    "                  behind the hubs the path names; repeat for several. Without it,\n"
    "                  one transmitter among the other devices (on 1-1 when alone)\n"
    "  --others N      N other USB devices on the bus (at most 1000)\n"
    "  --absent        no transmitter at all\n"
    "  --nak           transmitters answer with byte 0 = 0x00, not the acknowledgement\n"
    "  --silent        transmitters take commands and never answer\n"
    "  --reply HEX14   bytes 1 to 7 of every reply (default all zero)\n"
    "  --control FIFO  read control lines from the named pipe FIFO while COMMAND runs;\n"
    "                  it is created (and removed at the end) when missing\n"
    "  -h, --help      show this help and exit\n"
    "\n"
    "Control lines, one per line; without PORT a line applies to every transmitter:\n"
    "  unplug [PORT]   unplug: handles open on it fail, it leaves the bus\n"
    "  replug [PORT]   plug it back into the same port, under a new device address\n"
    "  nak [PORT]      answer with byte 0 = 0x00\n"
    "  ack [PORT]      answer with the acknowledgement again\n"
    "  nak-after N [PORT]  answer the next N commands as now, then as nak\n"
    "  silent [PORT]   take commands and never answer\n"
    "Each line is confirmed on standard error once it has taken effect:\n"
    "  orvane-emulate: control: replug 1-4.2: done\n"
    "\n"
    "Frame log, one line per frame, flushed at once:\n"
    "  4E 03 00 00 00 00 00 00  board 7: S1 on, S2 off, S3 off, S4 on\n"
    "With --port, each line ends with the transmitter's port: \"  [1-4.2]\".\n"
    "\n"
    "Exit status: COMMAND's; 128+N when signal N ended it; 2 for bad options;\n"
    "127 when COMMAND or the emulation cannot start.\n";

// Filled by parseOptions. `command` points into argv just past "--", so it stays valid for main's
// whole run and is the null-terminated argument vector posix_spawnp expects.
struct Options {
  std::optional<std::string> logPath;
  bool logAppends = false;
  std::optional<std::string> controlPath;
  std::vector<std::string> ports;
  bool silent = false;
  bool nak = false;
  bool absent = false;
  bool help = false;
  unsigned others = 0;
  // Value-initialised to seven zero bytes, which is the reply tail when --reply is not given.
  std::array<std::uint8_t, 7> reply{};
  char** command = nullptr;
};

struct BadOption : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Allowing at most four decimal digits keeps stoul from overflowing or meeting a sign. "12345" is
// refused here, while "1500" passes and is refused later by the 1000 limit in parseOptions.
unsigned parseCount(std::string_view text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != text.npos)
    throw BadOption("--others wants a number of devices, not '" + std::string(text) + "'");
  return static_cast<unsigned>(std::stoul(std::string(text)));
}

std::array<std::uint8_t, 7> parseReply(std::string_view text) {
  // Length and digits are checked first, so no stoul call below can throw.
  if (text.size() != 14 || text.find_first_not_of("0123456789abcdefABCDEF") != text.npos)
    throw BadOption("--reply wants 14 hex digits (bytes 1 to 7 of each reply), not '" +
                    std::string(text) + "'");
  std::array<std::uint8_t, 7> bytes{};
  // Pairs are read left to right: digits 0 and 1 become bytes[0] (reply byte 1), and digits 12 and
  // 13 become bytes[6]. For example, "0A..." gives bytes[0] = 0x0A.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] =
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16));
  return bytes;
}

// Stores the port in the form parsePortPath's text() gives, not as typed. ControlPipe::apply
// converts control-line ports to the same form, so the two compare equal as map keys.
std::string parsePort(std::string_view text) {
  const auto path = parsePortPath(text);
  if (!path)
    throw BadOption("--port wants a USB port path such as 1-4.2, not '" + std::string(text) + "'");
  return path->text();
}

Options parseOptions(int argc, char** argv) {
  Options options;
  int i = 1;
  // Advances the shared index past the option's value, so the loop's ++i then lands on the next
  // option. It throws when the option is the last argument.
  auto value = [&](std::string_view option) -> std::string_view {
    if (i + 1 >= argc) throw BadOption(std::string(option) + " wants a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The loop leaves i on "--", so COMMAND starts at argv[i + 1].
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help")
      options.help = true;
    else if (arg == "--log" || arg == "--log-append") {
      // Catches a second --log or --log-append, in either order.
      if (options.logPath) throw BadOption("one of --log and --log-append, once");
      options.logPath = std::string(value(arg));
      options.logAppends = arg == "--log-append";
    } else if (arg == "--control")
      options.controlPath = std::string(value(arg));
    else if (arg == "--port")
      options.ports.push_back(parsePort(value(arg)));
    else if (arg == "--silent")
      options.silent = true;
    else if (arg == "--nak")
      options.nak = true;
    else if (arg == "--absent")
      options.absent = true;
    else if (arg == "--others")
      options.others = parseCount(value(arg));
    else if (arg == "--reply")
      options.reply = parseReply(value(arg));
    else
      throw BadOption("unknown option '" + std::string(arg) + "'");
  }
  // Returned before the remaining checks, so "-h" on its own, with no COMMAND, is accepted.
  if (options.help) return options;
  // Also true when "--" never appeared, because the loop then ends with i == argc. A trailing "--"
  // leaves i == argc - 1, which is refused as well.
  if (i >= argc - 1) throw BadOption("no COMMAND after --");
  if (options.others > 1000) throw BadOption("--others: at most 1000 devices");
  // These checks run after all options are read, so the order of options on the command line does
  // not matter.
  if (options.absent && !options.ports.empty())
    throw BadOption("--absent and --port exclude each other");
  options.command = argv + i + 1;
  return options;
}

class FrameLog {
 public:
  FrameLog(const Options& options, bool namePorts) : namePorts_(namePorts) {
    const auto& path = options.logPath;
    if (!path) return;
    // The "e" mode flag opens with close-on-exec, so COMMAND does not inherit the log descriptor.
    // "a" keeps what the file already holds.
    file_ = std::fopen(path->c_str(), options.logAppends ? "ae" : "we");
    if (!file_)
      throw BadOption(std::string(options.logAppends ? "--log-append" : "--log") +
                      ": cannot write " + *path + ": " + std::strerror(errno));
  }
  ~FrameLog() {
    if (file_) std::fclose(file_);
  }
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;

  // One line per frame, flushed at once: whoever reads the log sees each
  // command as soon as the transmitter has it.
  void write(const TakenCommand& command) {
    // With no --log, frames share standard error with the announce and control messages.
    std::FILE* out = file_ ? file_ : stderr;
    std::string line = commandLogLine(command.frame);
    if (namePorts_) line += "  [" + command.port + "]";
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
  }

 private:
  std::FILE* file_ = nullptr;
  bool namePorts_;
};

// Control lines from a named pipe, applied on a thread of their own while
// COMMAND runs. The pipe is held open for writing too, so that writers may
// come and go without it ever reading as ended.
class ControlPipe {
 public:
  ControlPipe(const std::string& path, TransmitterEmulator& emulator, const Behaviour& initial)
      : path_(path), emulator_(emulator) {
    // mkfifo fails with EEXIST whenever anything exists at the path, so stat then checks that it
    // is a pipe. created_ is set only for a pipe made here, so cleanUp never removes one it did
    // not make.
    if (mkfifo(path.c_str(), 0600) == 0) {
      created_ = true;
    } else {
      struct stat status {};
      if (errno != EEXIST || stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))
        throw BadOption(
            "--control: cannot make the named pipe " + path + ": " +
            (errno == EEXIST ? std::string("it exists and is no pipe") : std::strerror(errno)));
    }
    // O_RDWR keeps open from waiting for a writer. O_NONBLOCK makes a read with nothing to take
    // fail instead of hanging, and readLines skips that case.
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    // stop_ is a pipe to this same object: the destructor writes one byte into stop_[1] to wake
    // the reader's poll.
    if (fd_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      const std::string reason = std::strerror(errno);
      cleanUp();
      throw BadOption("--control: cannot open " + path + ": " + reason);
    }
    // Seeds one entry per port the emulator has now; known() refuses every other port. The reader
    // thread is started only after all of this, so it sees every member ready.
    for (const std::string& port : emulator.ports()) behaviours_[port] = initial;
    reader_ = std::thread([this] { readLines(); });
  }
  // The reader is joined before cleanUp closes fd_, so the thread never polls a closed descriptor.
  ~ControlPipe() {
    const char stop = 0;
    if (::write(stop_[1], &stop, 1) < 0) std::perror("orvane-emulate: control");
    reader_.join();
    cleanUp();
  }
  ControlPipe(const ControlPipe&) = delete;
  ControlPipe& operator=(const ControlPipe&) = delete;

 private:
  void cleanUp() {
    if (fd_ >= 0) close(fd_);
    for (int end : stop_)
      if (end >= 0) close(end);
    if (created_) unlink(path_.c_str());
  }

  void readLines() {
    std::string pending;
    pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (true) {
      // No timeout. An interruption by a signal (such as one caught by passOn) is retried; any
      // other poll failure ends the thread, and no further control lines are applied.
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop request is checked before data, so bytes still unread at shutdown are dropped.
      if (watched[1].revents) return;
      char buffer[512];
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      // Zero or a failed non-blocking read brings nothing, so the loop simply polls again.
      if (got <= 0) continue;
      pending.append(buffer, static_cast<std::size_t>(got));
      // Each complete line is applied in arrival order, and a partial tail waits for the next
      // read. For example, reading "nak\nunpl" applies "nak" and keeps "unpl".
      for (auto end = pending.find('\n'); end != pending.npos; end = pending.find('\n')) {
        apply(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      if (pending.size() > 4096) pending.clear();  // no line is that long
    }
  }

  // Words are read in order: action, then a count for nak-after only, then PORT, then anything
  // left, which is an error. "nak-after 3 1-4.2" gives count "3" and port "1-4.2". A blank line is
  // ignored without any message.
  void apply(const std::string& line) {
    std::istringstream words(line);
    std::string action, count, port, extra;
    words >> action;
    if (action == "nak-after") words >> count;
    words >> port >> extra;
    if (action.empty()) return;
    try {
      if (!extra.empty()) throw std::invalid_argument("one PORT at most");
      // This resolves to the class's own six-digit parseCount, not the four-digit one used for
      // --others.
      const std::size_t answered = action == "nak-after" ? parseCount(count) : 0;
      if (!port.empty()) {
        const auto path = parsePortPath(port);
        if (!path) throw std::invalid_argument("not a USB port path: '" + port + "'");
        port = path->text();
      }
      act(action, port, answered);
      // Printed only after act returned, so "done" means the change has been handed to the
      // emulator.
      std::fprintf(stderr, "orvane-emulate: control: %s: done\n", line.c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "orvane-emulate: control: %s: %s\n", line.c_str(), error.what());
    }
  }

  // `answered`: nak-after's count.
  void act(const std::string& action, const std::string& port, std::size_t answered) {
    // An empty port means every transmitter, through the emulator's overloads that take no port.
    if (action == "unplug") {
      port.empty() ? emulator_.unplug() : emulator_.unplug(port);
    } else if (action == "replug") {
      port.empty() ? emulator_.replug() : emulator_.replug(port);
    } else if (action == "nak" || action == "ack" || action == "silent") {
      // A range-for over the temporary vector keeps it alive for the whole loop.
      for (const std::string& each :
           port.empty() ? emulator_.ports() : std::vector<std::string>{port}) {
        // The stored Behaviour is changed and then sent whole, so settings the line does not name
        // (replyTail, and for nak-after also silent and replyHead) stay as earlier lines left
        // them.
        Behaviour& behaviour = behaviours_.at(known(each));
        // All three actions set both fields. "silent" therefore also restores the Ack head, and
        // resetting nakAfter cancels any countdown started earlier.
        behaviour.silent = action == "silent";
        behaviour.replyHead = action == "nak" ? 0x00 : Ack;
        behaviour.nakAfter.reset();
        emulator_.setBehaviour(each, behaviour);
      }
    } else if (action == "nak-after") {
      for (const std::string& each :
           port.empty() ? emulator_.ports() : std::vector<std::string>{port}) {
        Behaviour& behaviour = behaviours_.at(known(each));
        behaviour.nakAfter = answered;
        emulator_.setBehaviour(each, behaviour);
      }
    } else {
      throw std::invalid_argument(
          "unknown control line (unplug, replug, nak, ack, silent, nak-after)");
    }
  }

  static std::size_t parseCount(const std::string& word) {
    const bool digits =
        !word.empty() && word.size() <= 6 &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) throw std::invalid_argument("nak-after needs a count from 0 to 999999");
    return std::stoul(word);
  }

  // Returns its argument, so the check can sit inline inside the map lookup.
  const std::string& known(const std::string& port) const {
    if (!behaviours_.contains(port)) throw std::invalid_argument("no transmitter on port " + port);
    return port;
  }

  std::string path_;
  TransmitterEmulator& emulator_;
  std::map<std::string, Behaviour> behaviours_;  // as the control lines left them
  bool created_ = false;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread reader_;
};

// Other devices are split around the transmitters, with the odd one placed before them: 5 gives 3
// before and 2 after, 1 gives 1 before and 0 after.
DeviceSetup setupFrom(const Options& options) {
  DeviceSetup setup;
  setup.transmitterPresent = !options.absent;
  setup.ports = options.ports;
  setup.othersBefore = (options.others + 1) / 2;
  setup.othersAfter = options.others / 2;
  return setup;
}

// nakAfter keeps its default value here; only control lines set it.
Behaviour behaviourFrom(const Options& options) {
  Behaviour behaviour;
  behaviour.silent = options.silent;
  behaviour.replyHead = options.nak ? 0x00 : Ack;
  behaviour.replyTail = options.reply;
  return behaviour;
}

void announce(const TransmitterEmulator& emulator, const Options& options) {
  const std::string where = options.logPath ? *options.logPath : "standard error";
  std::string attached;
  // Builds "PORT (DEVNODE)" entries joined by ", ".
  for (const std::string& port : emulator.ports())
    attached += (attached.empty() ? "" : ", ") + port + " (" + emulator.devnode(port) + ")";
  const auto count = emulator.ports().size();
  std::string line = count == 0   ? "no transmitter attached"
                     : count == 1 ? "emulated transmitter attached on " + attached
                                  : "emulated transmitters attached on " + attached;
  line += " with " + std::to_string(options.others) + " other USB devices; frames ";
  line += options.absent ? "would be logged to " + where : "logged to " + where;
  if (options.controlPath) line += "; control lines read from " + *options.controlPath;
  std::fprintf(stderr, "orvane-emulate: %s\n", line.c_str());
}

// A global so the signal handler can reach it. It stays 0 until posix_spawnp stores the pid, so a
// signal arriving before the spawn is not forwarded.
pid_t child = 0;

// A terminal's Ctrl-C reaches COMMAND itself; a termination meant for us is
// passed on, so that COMMAND's end decides the exit code.
void passOn(int signal) {
  if (child > 0) kill(child, signal);
}

// A COMMAND killed by SIGTERM (15) yields 128 + 15 = 143, the way shells report it.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return CannotRun;
}

int runCommand(char** command) {
  // An ignored disposition survives exec, so the spawn attributes below reset all four signals to
  // their defaults in COMMAND. Without that, COMMAND would also ignore Ctrl-C.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGTERM, passOn);
  signal(SIGHUP, passOn);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp searches PATH and returns an error number rather than setting errno, hence
  // strerror(error).
  const int error = posix_spawnp(&child, command[0], nullptr, &attributes, command, environ);
  posix_spawnattr_destroy(&attributes);
  if (error) {
    std::fprintf(stderr, "orvane-emulate: cannot run %s: %s\n", command[0], std::strerror(error));
    return CannotRun;
  }
  int status = 0;
  // Retried when passOn's signals interrupt the wait.
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return CannotRun;
  return exitCodeOf(status);
}

// Objects are declared in dependency order. The sink captures log by reference, so the control
// thread is stopped and the sink cleared before the emulator and the log are destroyed.
int emulateAndRun(const Options& options) {
  FrameLog log(options, !options.ports.empty());
  const Behaviour behaviour = behaviourFrom(options);
  TransmitterEmulator emulator(setupFrom(options), behaviour);
  emulator.onCommand([&log](const TakenCommand& command) { log.write(command); });
  std::optional<ControlPipe> control;
  if (options.controlPath) control.emplace(*options.controlPath, emulator, behaviour);
  announce(emulator, options);
  // Blocks until COMMAND ends. Meanwhile frames reach the log through the sink, and control lines
  // arrive on the pipe thread.
  const int code = runCommand(options.command);
  // Stops reading control lines as soon as COMMAND has ended, before the sink is detached.
  control.reset();
  emulator.onCommand({});
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    // A BadOption here is printed with the usage line and yields exit status 2.
    options = parseOptions(argc, argv);
  } catch (const BadOption& error) {
    std::fprintf(stderr, "orvane-emulate: %s\n%s", error.what(), Usage);
    return BadOptions;
  }
  if (options.help) {
    std::printf("%s\n", Usage);
    std::printf(Help, std::string(orvane::identity::UsbId).c_str());
    return 0;
  }
  try {
    ensureUnderPreload(argv);
    return emulateAndRun(options);
  } catch (const BadOption& error) {
    std::fprintf(stderr, "orvane-emulate: %s\n", error.what());
    return BadOptions;
  } catch (const std::invalid_argument& error) {  // a layout the bus cannot have
    std::fprintf(stderr, "orvane-emulate: %s\n%s", error.what(), Usage);
    return BadOptions;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvane-emulate: %s\n", error.what());
    return CannotRun;
  }
}
