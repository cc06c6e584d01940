// orvane-emulate [--log FILE] [--silent] [--nak] [--absent] [--others N]
//                [--reply HEX14] -- COMMAND [ARGS...]
//
// Runs COMMAND with an emulated Orvane transmitter attached and logs every
// command frame the transmitter receives. Returns COMMAND's exit code, or
// 128 + the signal that ended it; 2 for bad options.
#include "FrameText.h"
#include "Preload.h"
#include "TransmitterEmulator.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Handed to posix_spawnp, so COMMAND inherits this process's environment.
extern char** environ;

namespace {

using namespace orvane;
using namespace orvane::emulator;

constexpr int BadOptions = 2;
// Returned when COMMAND cannot be spawned or waited for, when setting up the log or emulator
// throws, or when the wait status is neither an exit nor a signal.
constexpr int CannotRun = 127;

struct Options {
  std::optional<std::string> logPath;
  bool silent = false;
  bool nak = false;
  bool absent = false;
  unsigned others = 0;
  std::array<std::uint8_t, 7> reply{};
  // Points into argv just past "--". The array stays null-terminated because argv[argc] is always
  // null, and posix_spawnp needs that.
  char** command = nullptr;
};

// A separate type, so that main turns only option errors into exit code 2 and the usage text;
// other runtime errors end with 127.
struct BadOption : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* Usage =
    "usage: orvane-emulate [--log FILE] [--silent] [--nak] [--absent] [--others N] "
    "[--reply HEX14] -- COMMAND [ARGS...]\n";

// Allowing at most four digits keeps stoul from overflowing. "5000" passes here and is then turned
// down by the 1000 limit in parseOptions.
unsigned parseCount(std::string_view text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != text.npos)
    throw BadOption("--others wants a number of devices, not '" + std::string(text) + "'");
  return static_cast<unsigned>(std::stoul(std::string(text)));
}

std::array<std::uint8_t, 7> parseReply(std::string_view text) {
  if (text.size() != 14 || text.find_first_not_of("0123456789abcdefABCDEF") != text.npos)
    throw BadOption("--reply wants 14 hex digits (bytes 1 to 7 of each reply), not '" +
                    std::string(text) + "'");
  std::array<std::uint8_t, 7> bytes{};
  // Each pair of hex digits becomes one byte, in order: "0a0b0c0d0e0f10" gives 0x0a, 0x0b and so
  // on up to 0x10.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16));
  return bytes;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  int i = 1;
  // Takes the next argument as the option's value by advancing i, so the loop does not see it
  // again. A missing value is reported instead of reading past argv.
  auto value = [&](std::string_view option) -> std::string_view {
    if (i + 1 >= argc) throw BadOption(std::string(option) + " wants a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The break leaves i on "--", so the command starts at i + 1.
    if (arg == "--") break;
    if (arg == "--log") options.logPath = std::string(value(arg));
    else if (arg == "--silent") options.silent = true;
    else if (arg == "--nak") options.nak = true;
    else if (arg == "--absent") options.absent = true;
    else if (arg == "--others") options.others = parseCount(value(arg));
    else if (arg == "--reply") options.reply = parseReply(value(arg));
    else throw BadOption("unknown option '" + std::string(arg) + "'");
  }
  // This catches both a missing "--" (i == argc) and a "--" that is the last word (i == argc - 1).
  if (i >= argc - 1) throw BadOption("no COMMAND after --");
  if (options.others > 1000) throw BadOption("--others: at most 1000 devices");
  options.command = argv + i + 1;
  return options;
}

class FrameLog {
 public:
  // Without a path nothing is opened, and write falls back to standard error. Mode "w" truncates
  // an existing file.
  explicit FrameLog(const std::optional<std::string>& path) {
    if (!path) return;
    file_ = std::fopen(path->c_str(), "w");
    if (!file_) throw std::runtime_error("cannot write " + *path + ": " + std::strerror(errno));
  }
  ~FrameLog() {
    if (file_) std::fclose(file_);
  }
  // A copy would close the same FILE a second time.
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;

  // One line per frame, flushed at once: whoever reads the log sees each
  // command as soon as the transmitter has it.
  void write(const Frame& frame) {
    std::FILE* out = file_ ? file_ : stderr;
    std::fprintf(out, "%s\n", commandLogLine(frame).c_str());
    std::fflush(out);
  }

 private:
  std::FILE* file_ = nullptr;
};

DeviceSetup setupFrom(const Options& options) {
  DeviceSetup setup;
  setup.transmitterPresent = !options.absent;
  // Splits the other devices around the transmitter, with the odd one going before: 5 gives 3
  // before and 2 after.
  setup.othersBefore = (options.others + 1) / 2;
  setup.othersAfter = options.others / 2;
  return setup;
}

Behaviour behaviourFrom(const Options& options) {
  Behaviour behaviour;
  behaviour.silent = options.silent;
  // --nak replaces the Ack head byte with 0x00. The tail bytes from --reply are used either way.
  behaviour.replyHead = options.nak ? 0x00 : Ack;
  behaviour.replyTail = options.reply;
  return behaviour;
}

void announce(const TransmitterEmulator& emulator, const Options& options) {
  const std::string where = options.logPath ? *options.logPath : "standard error";
  if (options.absent)
    std::fprintf(stderr, "orvane-emulate: no transmitter attached, %u other USB devices; frames would be logged to %s\n",
                 options.others, where.c_str());
  else
    std::fprintf(stderr, "orvane-emulate: emulated transmitter attached at %s (%u other USB devices); frames logged to %s\n",
                 emulator.devnode().c_str(), options.others, where.c_str());
}

// Written by posix_spawnp and read by passOn. It stays 0 until a spawn succeeds, and passOn skips
// that case because kill with pid 0 would signal this whole process group.
pid_t child = 0;

// A terminal's Ctrl-C reaches COMMAND itself; a termination meant for us is
// passed on, so that COMMAND's end decides the exit code.
void passOn(int signal) {
  if (child > 0) kill(child, signal);
}

int exitCodeOf(int status) {
  // A COMMAND killed by SIGKILL (9) gives 128 + 9 = 137. Any other status maps to CannotRun.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return CannotRun;
}

int runCommand(char** command) {
  // Ignoring these keeps this process alive while COMMAND handles the terminal's keys, so the wait
  // below can still collect COMMAND's status.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGTERM, passOn);
  signal(SIGHUP, passOn);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored dispositions survive exec, so unless these four are reset to default in the child,
  // COMMAND would ignore Ctrl-C as well.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int error = posix_spawnp(&child, command[0], nullptr, &attributes, command, environ);
  posix_spawnattr_destroy(&attributes);
  if (error) {
    std::fprintf(stderr, "orvane-emulate: cannot run %s: %s\n", command[0], std::strerror(error));
    return CannotRun;
  }
  int status = 0;
  // A SIGTERM or SIGHUP handled by passOn can interrupt waitpid with EINTR. The loop then waits
  // again until COMMAND's own status arrives.
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return CannotRun;
  return exitCodeOf(status);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    // Options are parsed before the log file is opened or the emulator is built, so bad options
    // leave no file behind.
    options = parseOptions(argc, argv);
  } catch (const BadOption& error) {
    std::fprintf(stderr, "orvane-emulate: %s\n%s", error.what(), Usage);
    return BadOptions;
  }
  try {
    ensureUnderPreload(argv);
    FrameLog log(options.logPath);
    TransmitterEmulator emulator(setupFrom(options), behaviourFrom(options));
    // Each command frame the emulator receives becomes one line, in the file or on standard error.
    emulator.onCommand([&log](const Frame& frame) { log.write(frame); });
    announce(emulator, options);
    const int code = runCommand(options.command);
    // The callback holds log by reference, so it is detached as soon as COMMAND ends, before
    // emulator and log go out of scope.
    emulator.onCommand({});
    return code;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvane-emulate: %s\n", error.what());
    return CannotRun;
  }
}
