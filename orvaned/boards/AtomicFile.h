// Files the daemon replaces whole (the state journal when it is compacted, the
// web password's hash): a crash or a full disk leaves the old file or the new
// one, never half of one.
#pragma once

#include "Expected.h"

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace orvane::daemon {

enum class FileOwner {
  Writer,        // the process that writes it
  KeepExisting,  // the owner of the file it replaces, when there is one
};

// Writes `contents` to a temporary file beside `path` with exactly `mode`,
// flushes it to disk, renames it into place and flushes the folder. When
// anything fails the temporary file is removed and `path` is left as it was;
// the error names the file.
Expected<> writeFileWhole(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                          FileOwner owner = FileOwner::Writer);

// Flushes the folder's entries (a rename, a file made or removed) to disk.
Expected<> syncFolder(const std::filesystem::path& folder);

// Writes all of `contents`, through short writes and signals. The error is
// the system's word for the failed write, with its errno as the cause; errno
// too is left as that write set it.
Expected<> writeAll(int fd, std::string_view contents);
// The same at `offset`, the file's position left as it was.
Expected<> writeAllAt(int fd, std::string_view contents, off_t offset);

}  // namespace orvane::daemon
