/*
 * Reads a secret through one descriptor: it opens the path, refusing a symlink only for
 * daemon-written secrets, then checks that opened file's type, permission bits and size with
 * fstat, and reads it whole. A file whose first line is empty is refused. Each failure comes back
 * as an Error prefixed with the setting's name and path, and content already read is wiped before
 * it is dropped.
 */
#include "SecretFile.h"

#include "boards/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvane::daemon {
namespace {

// Keeps only the permission bits as four octal digits: st_mode 0100640 gives "0640", and eight
// bytes hold the digits and the terminator.
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The one message for a secret that is too open, whatever the secret.
Error tooOpen(mode_t mode, std::string_view who, std::string_view fix) {
  return Error(std::string(who) + " may read it (mode " + modeText(mode) + "): refused; " +
               std::string(fix));
}

// The checks run in this order, so the first rule broken names the error: a key at 0640 passes for
// an administrator, but the daemon's own file at 0640 is refused with "chmod 600 it".
Expected<> checkStatus(const struct stat& status, SecretOrigin origin) {
  if (!S_ISREG(status.st_mode)) return Error("not a regular file");
  if (status.st_mode & S_IRWXO) return tooOpen(status.st_mode, "others", "chmod o-rwx it");
  if (origin == SecretOrigin::Daemon && (status.st_mode & S_IRWXG))
    return tooOpen(status.st_mode, "its group", "chmod 600 it");
  if (status.st_size > static_cast<off_t>(MaxSecretFileSize))
    return Error("larger than " + std::to_string(MaxSecretFileSize) + " bytes");
  return {};
}

// Reads up to `size` bytes, retrying reads cut short by a signal; a file that shrank after fstat
// comes back shorter, resized to what was read.
Expected<std::string> readWhole(int fd, off_t size) {
  std::string content(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(content);
      return Error(std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

}  // namespace

Expected<std::string> readSecretFile(const std::filesystem::path& path, std::string_view what,
                                     SecretOrigin origin) {
  const std::string context = std::string(what) + " " + path.string();
  // With O_NOFOLLOW, opening a symlink fails with ELOOP, which gets its own message below.
  const int noFollow = origin == SecretOrigin::Daemon ? O_NOFOLLOW : 0;
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | noFollow));
  if (fd.get() < 0) {
    if (errno == ELOOP)
      return Error(context +
                   ": a symlink; the daemon writes this file itself "
                   "and follows no link to it");
    return Error(context + ": " + std::strerror(errno));
  }
  // Checked on the opened file, so that what is read is what was checked.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Error(context + ": " + std::strerror(errno));
  if (auto checked = checkStatus(status, origin); !checked) return checked.error().within(context);
  auto content = readWhole(fd.get(), status.st_size);
  if (!content) return content.error().within(context);
  // Content such as "\n" or "\r\nkey" is refused here as empty too.
  if (firstLine(*content).empty()) {
    wipe(*content);
    return Error(context + ": empty");
  }
  return content;
}

std::string firstLine(std::string_view content) {
  // With no newline, find gives npos and the whole content is the line; a trailing carriage return
  // from a CRLF file is dropped.
  std::string_view line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

void wipe(std::string& secret) {
  // volatile keeps the compiler from dropping stores to memory about to be freed.
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

}  // namespace orvane::daemon
