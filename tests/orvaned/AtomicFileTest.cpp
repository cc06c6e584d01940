/*
 * Checks writeFileWhole, which puts a whole file in place under its final name, and writeAll and
 * writeAllAt, which write into a descriptor already open. Each test works in a folder emptied in
 * SetUp and removed in TearDown. filesInFolder counting one entry therefore shows that no
 * temporary file was left beside the target. Failures come back as Expected<>, and problemOf turns
 * them into text that the tests search for words such as "cannot write" or "cannot rename". A
 * FileSizeLimit held in a scope makes writes past its size fail with EFBIG until the scope ends.
 */
#include "boards/AtomicFile.h"

#include "FileSizeLimit.h"
#include "boards/FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orvane::daemon {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs in separate folders. remove_all first
    // clears anything an earlier run with the same id left there.
    folder_ = fs::temp_directory_path() / ("orvaned-atomic-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path file() const { return folder_ / "state.json"; }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Counts every entry, temporary files included, so after a write the only entry expected is the
  // target itself.
  std::size_t filesInFolder() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  fs::path folder_;
};

// What went wrong, or empty when the write was done.
std::string problemOf(const Expected<>& written) {
  return written ? std::string() : written.error().message();
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // Masks off the file-type bits, leaving permission, setuid, setgid and sticky bits to compare
  // with the mode asked for.
  return status.st_mode & 07777;
}

using testing::FileSizeLimit;

// The mode asked for, whatever the umask says.
TEST_F(AtomicFileTest, WritesTheContentsWithExactlyTheModeAsked) {
  // Each pair is a mode and a umask. Under umask 077, mode 0644 would come out as 0600 if the
  // umask applied, so equality here shows the mode is set whatever the umask.
  for (const auto& [mode, creationMask] :
       {std::pair<mode_t, mode_t>{0600, 0}, {0644, 077}, {0640, 022}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << "mode " << mode << " umask " << creationMask);
    // The umask is process-wide, so it is put back before the ASSERT that follows, which could
    // leave the test early with the changed mask still set.
    const mode_t saved = ::umask(creationMask);
    const auto problem = problemOf(writeFileWhole(file(), "{\"version\":1}\n", mode));
    ::umask(saved);
    ASSERT_EQ(problem, "");
    EXPECT_EQ(read(file()), "{\"version\":1}\n");
    EXPECT_EQ(modeOf(file()), mode);
    EXPECT_EQ(filesInFolder(), 1u) << "a temporary file was left behind";
  }
}

TEST_F(AtomicFileTest, ReplacesAnOldFileAndAFailedWriteLeavesItAsItWas) {
  ASSERT_EQ(problemOf(writeFileWhole(file(), "old", 0644)), "");
  ASSERT_EQ(problemOf(writeFileWhole(file(), "newer and longer", 0644)), "");
  EXPECT_EQ(read(file()), "newer and longer");

  std::string problem;
  {
    // Writes past 8 bytes now fail. The 16-byte file written before the limit must survive a
    // 4096-byte write that cannot fit.
    const FileSizeLimit diskFull(8);
    problem = problemOf(writeFileWhole(file(), std::string(4096, 'x'), 0644));
  }
  EXPECT_NE(problem.find("cannot write"), std::string::npos) << problem;
  EXPECT_EQ(read(file()), "newer and longer");
  EXPECT_EQ(filesInFolder(), 1u) << "the temporary file of the failed write was left behind";
}

TEST_F(AtomicFileTest, SaysWhatFailedAndLeavesNothingBehind) {
  // Renaming a file over a folder fails once everything else went well.
  fs::create_directories(file());
  // The target path is a folder, so the temporary file can be written but the final rename fails.
  // The message must name the target, and the temporary file must be gone.
  const auto overFolder = problemOf(writeFileWhole(file(), "text", 0644));
  EXPECT_NE(overFolder.find("cannot rename"), std::string::npos) << overFolder;
  EXPECT_NE(overFolder.find(file().string()), std::string::npos) << overFolder;
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(filesInFolder(), 1u) << "the temporary file was left behind";

  // A missing parent folder fails before any temporary file exists, and the message names that
  // folder.
  const auto noFolder = problemOf(writeFileWhole(folder_ / "absent" / "state.json", "text", 0644));
  EXPECT_NE(noFolder.find("cannot write in " + (folder_ / "absent").string()), std::string::npos)
      << noFolder;
}

// The journal appends in place with these; a full disk must come back as the
// system's word, with errno still saying it for callers that word it themselves.
TEST_F(AtomicFileTest, WritesInPlaceAndAFullDiskSaysWhy) {
  // writeAllAt writes at an offset without moving the descriptor's position, as the lseek check
  // shows. writeAll then writes at the current position, still 0.
  const FileDescriptor fd(::open(file().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(problemOf(writeAllAt(fd.get(), "abcdef", 0)), "");
  ASSERT_EQ(problemOf(writeAllAt(fd.get(), "XY", 2)), "");
  EXPECT_EQ(read(file()), "abXYef");
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "writing at an offset moved the file's position";

  Expected<> written;
  int errnoAfter = 0;
  {
    const FileSizeLimit diskFull(8);
    // 64 bytes against an 8-byte limit: the first 8 land and the rest fail with EFBIG. errno is
    // read right after the call, inside the scope, before anything else can overwrite it.
    written = writeAll(fd.get(), std::string(64, 'x'));
    errnoAfter = errno;
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), std::strerror(EFBIG));
  EXPECT_EQ(written.error().cause(), std::errc::file_too_large);
  EXPECT_EQ(errnoAfter, EFBIG);
  EXPECT_EQ(read(file()), "xxxxxxxx") << "the part that fitted was not written whole";
}

TEST_F(AtomicFileTest, KeepsTheOwnerOfTheFileItReplacesOnlyWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  constexpr uid_t Someone = 4242;
  constexpr gid_t TheirGroup = 4343;
  // KeepExisting must give the new file the old file's owner and group, here 4242 and 4343. Writer
  // leaves it owned by this process's effective user and group.
  for (const auto owner : {FileOwner::KeepExisting, FileOwner::Writer}) {
    ASSERT_EQ(problemOf(writeFileWhole(file(), "old", 0600)), "");
    ASSERT_EQ(::chown(file().c_str(), Someone, TheirGroup), 0);
    ASSERT_EQ(problemOf(writeFileWhole(file(), "new", 0600, owner)), "");
    struct stat status {};
    ASSERT_EQ(::stat(file().c_str(), &status), 0);
    const bool kept = owner == FileOwner::KeepExisting;
    EXPECT_EQ(status.st_uid, kept ? Someone : ::geteuid());
    EXPECT_EQ(status.st_gid, kept ? TheirGroup : ::getegid());
  }
}

}  // namespace
}  // namespace orvane::daemon
