// One daemon per state directory: the lock holds while its holder lives, says
// who holds it, and takes nothing but a regular file of its own name.
#include "boards/StateDirectoryLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace orvane::daemon {
namespace {

namespace fs = std::filesystem;

class StateDirectoryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvaned-lock-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string lockFileText() const {
    std::ifstream in(folder_ / StateLockName);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder_;
};

TEST_F(StateDirectoryLockTest, HeldUntilItsHolderGoesAndSaysWhoHoldsIt) {
  {
    auto first = StateDirectoryLock::take(folder_);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(lockFileText(), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(fs::status(folder_ / StateLockName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const auto second = StateDirectoryLock::take(folder_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().cause(), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(second.error().message(),
              "state directory " + folder_.string() + " is in use by another orvaned (pid " +
                  std::to_string(::getpid()) +
                  "); stopping: two daemons on one state directory would overwrite each "
                  "other's states");
  }
  // The file stays behind, but holds nothing once its holder has gone.
  EXPECT_TRUE(fs::exists(folder_ / StateLockName));
  EXPECT_TRUE(StateDirectoryLock::take(folder_));
}

// What stands where the lock file goes is never followed, written or waited on.
TEST_F(StateDirectoryLockTest, RefusesWhatIsNotARegularFileOfItsOwn) {
  const auto elsewhere = folder_ / "elsewhere";
  std::ofstream(elsewhere) << "keep\n";
  fs::create_symlink(elsewhere, folder_ / StateLockName);
  auto taken = StateDirectoryLock::take(folder_);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("a symbolic link: refused"), std::string::npos)
      << taken.error().message();
  std::ifstream in(elsewhere);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep");

  fs::remove(folder_ / StateLockName);
  ASSERT_EQ(::mkfifo((folder_ / StateLockName).c_str(), 0600), 0);
  taken = StateDirectoryLock::take(folder_);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("not a regular file"), std::string::npos)
      << taken.error().message();
  EXPECT_NE(taken.error().cause(), std::errc::resource_unavailable_try_again);
}

}  // namespace
}  // namespace orvane::daemon
