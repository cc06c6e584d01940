#include "boards/AtomicFile.h"

#include "boards/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace orvane::daemon {
namespace {

namespace fs = std::filesystem;

// The system's word for the call that just failed, its errno the cause.
Error systemError() {
  const int code = errno;
  Error error(std::strerror(code), static_cast<std::errc>(code));
  errno = code;
  return error;
}

Error failure(std::string what, const std::string& file) {
  what += ' ';
  what += file;
  return systemError().within(what);
}

// Someone else's file handed back to them after we replace it; a process
// that may not give files away can still replace its own.
bool giveOwnerOf(const fs::path& path, int fd) {
  struct stat previous {};
  if (::stat(path.c_str(), &previous) != 0) return true;
  return ::fchown(fd, previous.st_uid, previous.st_gid) == 0 || previous.st_uid == ::geteuid();
}

// Everything up to the rename, on the open temporary file.
Expected<> fillTemporary(FileDescriptor& fd, const std::string& temporary, const fs::path& path,
                         std::string_view contents, mode_t mode, FileOwner owner) {
  if (::fchmod(fd.get(), mode) != 0) return failure("cannot chmod", temporary);
  if (owner == FileOwner::KeepExisting && !giveOwnerOf(path, fd.get()))
    return failure("cannot give the old owner to", temporary);
  if (auto written = writeAll(fd.get(), contents); !written)
    return written.error().within("cannot write " + temporary);
  if (::fsync(fd.get()) != 0) return failure("cannot flush", temporary);
  if (::close(fd.release()) != 0) return failure("cannot close", temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return failure("cannot rename " + temporary + " to", path.string());
  return {};
}

// Writes all of `contents` with `writeSome`, which writes a part and says how
// much, through short writes and signals.
template <typename WriteSome>
Expected<> writeInPieces(std::string_view contents, WriteSome writeSome) {
  while (!contents.empty()) {
    const ssize_t n = writeSome(contents);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError();
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Expected<> writeFileWhole(const fs::path& path, std::string_view contents, mode_t mode,
                          FileOwner owner) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Hidden and unique: nothing that reads the folder takes it for the real file.
  std::string hidden = ".";
  hidden += path.filename().string();
  hidden += ".XXXXXX";
  std::string temporary = folder / hidden;
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return failure("cannot write in", folder.string());

  if (auto filled = fillTemporary(fd, temporary, path, contents, mode, owner); !filled) {
    ::unlink(temporary.c_str());
    return filled;
  }
  // The rename itself reaches the disk only with the folder.
  return syncFolder(folder);
}

Expected<> syncFolder(const fs::path& folder) {
  const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || ::fsync(directory.get()) != 0)
    return failure("cannot flush the folder", folder.string());
  return {};
}

Expected<> writeAll(int fd, std::string_view contents) {
  return writeInPieces(
      contents, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

Expected<> writeAllAt(int fd, std::string_view contents, off_t offset) {
  return writeInPieces(contents, [fd, &offset](std::string_view rest) {
    const ssize_t written = ::pwrite(fd, rest.data(), rest.size(), offset);
    if (written > 0) offset += written;
    return written;
  });
}

}  // namespace orvane::daemon
