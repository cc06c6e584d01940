/*
 * Takes the one-daemon-per-directory lock. It opens or creates the lock file without following a
 * link or blocking, checks that it is a regular file, then tries an exclusive flock that does not
 * wait. On success it replaces the file's contents with this process's pid; when another process
 * holds the lock, the pid that process wrote is read back for the error message.
 */
#include "boards/StateDirectoryLock.h"

#include "boards/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace orvane::daemon {
namespace {

// The pid the holder wrote: digits and a newline, nothing else trusted.
std::optional<pid_t> holderPid(int fd) {
  char text[16] = {};
  // Reads at most 15 bytes from offset 0, so the buffer always ends in a NUL; "4821\n" gives got 5
  // and parses "4821".
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  // A failed read (-1), an empty file or a lone newline all give no pid.
  if (got <= 1 || text[got - 1] != '\n') return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + got - 1, pid);
  if (error != std::errc() || end != text + got - 1 || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

Expected<StateDirectoryLock> StateDirectoryLock::take(const std::filesystem::path& directory) {
  const auto path = directory / StateLockName;
  // Not through a symlink, and never waiting on whatever else might sit there
  // (a named pipe opens at once with O_NONBLOCK).
  FileDescriptor file(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (file.get() < 0)
    return Error(path.string() + ": " +
                 (errno == ELOOP ? std::string("a symbolic link: refused") : std::strerror(errno)));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return Error(path.string() + ": not a regular file");
  // LOCK_NB makes a second daemon fail at once instead of waiting for the first to exit.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return Error(path.string() + ": cannot lock it: " + std::strerror(errno));
    const auto pid = holderPid(file.get());
    return Error("state directory " + directory.string() + " is in use by another orvaned" +
                     (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()) +
                     "; stopping: two daemons on one state directory would overwrite each "
                     "other's states",
                 std::errc::resource_unavailable_try_again);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter pid from leaving digits of a longer one behind: writing
  // "99\n" over "12345\n" alone would leave "99\n45\n".
  if (::ftruncate(file.get(), 0) != 0)
    return Error(path.string() + ": cannot write the daemon's pid: " + std::strerror(errno));
  if (auto written = writeAllAt(file.get(), pid, 0); !written)
    return std::move(written).within(path.string() + ": writing the daemon's pid").error();
  return StateDirectoryLock(std::move(file));
}

}  // namespace orvane::daemon
