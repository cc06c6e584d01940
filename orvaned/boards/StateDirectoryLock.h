// One daemon per state directory. Two daemons on one directory would each
// rewrite the state journal under the other, and the states one of them
// acknowledges afterwards would go to a file no longer on disk.
#pragma once

#include "Expected.h"
#include "boards/FileDescriptor.h"

#include <filesystem>

namespace orvane::daemon {

inline constexpr const char* StateLockName = "orvaned.lock";

// An exclusive flock on `orvaned.lock` in the state directory, held for as
// long as the object lives; the kernel lets it go when the process ends,
// however it ends, so a lock file left behind holds nothing. The file keeps
// the holder's pid, for the message a second daemon gives.
class StateDirectoryLock {
 public:
  // Fails with the cause resource_unavailable_try_again, and a message that
  // names the directory and the holder's pid, when another process holds it.
  static Expected<StateDirectoryLock> take(const std::filesystem::path& directory);

 private:
  explicit StateDirectoryLock(FileDescriptor file) : file_(std::move(file)) {}
  FileDescriptor file_;
};

}  // namespace orvane::daemon
