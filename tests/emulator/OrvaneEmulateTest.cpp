// orvane-emulate from the outside, as a shell runs it, with orvane-send (a
// plain user of libOrvaneLink) as the command.
#include "FrameText.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace orvane::emulator {
namespace {

struct Outcome {
  int exitCode = -1;
  std::string errors;  // standard error
};

class TempFile {
 public:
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
  args.insert(args.begin(), ORVANE_EMULATE_FILE);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  TempFile errors("orvane-emulate-stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.path().c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  Outcome run;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.errors = errors.contents();
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

const std::string Send = ORVANE_SEND_FILE;

TEST(OrvaneEmulate, LogsEachFrameInHexAndDecodedToTheLogFile) {
  TempFile log("orvane-emulate-log");
  const Outcome run = runEmulate({"--log", log.path(), "--reply", "0102030405060A", "--", Send, "7:9", "5:0x0C"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(lines(log.contents()), (std::vector<std::string>{
                                       "4E 03 00 00 00 00 00 00  board 7: S1 on, S2 off, S3 off, S4 on",
                                       "0A 03 03 03 04 05 06 0A  board 5: S1 off, S2 off, S3 on, S4 on",
                                   }));
  const auto errorLines = lines(run.errors);
  ASSERT_EQ(errorLines.size(), 1u) << run.errors;
  EXPECT_NE(errorLines[0].find("emulated transmitter attached"), std::string::npos);
  EXPECT_NE(errorLines[0].find(log.path()), std::string::npos);
}

TEST(OrvaneEmulate, LogsToStandardErrorByDefault) {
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
  for (const auto& [args, exitCode] : cases) {
    const Outcome run = runEmulate(args);
    EXPECT_EQ(run.exitCode, exitCode) << testing::PrintToString(args) << "\n" << run.errors;
  }
}

TEST(OrvaneEmulate, RefusesBadOptionsWithExitCode2) {
  const std::vector<std::string> bad[] = {
      {"--bogus", "--", "true"},        {"--others", "x", "--", "true"},
      {"--reply", "0102", "--", "true"}, {"--reply", "01020304050G07", "--", "true"},
      {"--log"},                         {"--silent", "--"},
      {"true"},
  };
  for (const auto& args : bad) {
    const Outcome run = runEmulate(args);
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(args);
    EXPECT_NE(run.errors.find("usage:"), std::string::npos) << run.errors;
  }
}

TEST(OrvaneEmulate, CommandSeesTheEmulatedEnvironment) {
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
  for (const auto& [frame, text] : cases) EXPECT_EQ(describeCommand(frame), text);
}

}  // namespace
}  // namespace orvane::emulator
