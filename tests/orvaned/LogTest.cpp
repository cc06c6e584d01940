// What a log line looks like on a terminal and in the journal, and that text
// from the network cannot break a line or garble a terminal.
#include "Log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane::daemon {
namespace {

TEST(Log, ALineSaysItsLevelAndComponent) {
  struct Case {
    LogLevel level;
    bool journal;
    const char* line;
  };
  const Case cases[] = {
      {LogLevel::Debug, false, "debug link: command 4E 03"},
      {LogLevel::Info, false, "info link: command 4E 03"},
      {LogLevel::Warning, false, "warning link: command 4E 03"},
      {LogLevel::Error, false, "error link: command 4E 03"},
      {LogLevel::Debug, true, "<7>link: command 4E 03"},
      {LogLevel::Info, true, "<6>link: command 4E 03"},
      {LogLevel::Warning, true, "<4>link: command 4E 03"},
      {LogLevel::Error, true, "<3>link: command 4E 03"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logLine(c.level, "link", "command 4E 03", c.journal), c.line);
}

TEST(Log, WhatIsNotPrintableUtf8IsEscaped) {
  struct Case {
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"Éclairage cour", "Éclairage cour"},   // UTF-8 passes
      {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},  // one line
      {"\x1b[2J", "\\x1B[2J"},                // ESC
      {"\x7f", "\\x7F"},
      {"\xc2\x9b"
       "31m",
       "\\xC2\\x9B31m"},        // C1 CSI
      {"caf\xe9", "caf\\xE9"},  // Latin-1, not UTF-8
      {"\xff\xfe", "\\xFF\\xFE"},
      {"\xc3", "\\xC3"},                             // cut sequence
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xf0\x9f\x92\xa1", "\xf0\x9f\x92\xa1"},      // 4-byte sequence passes
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logLine(LogLevel::Info, "mqtt", c.message, false), "info mqtt: " + c.logged);
}

// systemd names the stream it connected; a program run from a shell that
// inherited the variable writes to a terminal or a file, not the journal.
TEST(Log, StandardErrorIsTheJournalOnlyWhenItIsTheStreamNamed) {
  char path[] = "/tmp/orvaned-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const int savedStderr = ::dup(2);
  ASSERT_EQ(::dup2(fd, 2), 2);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  const std::string named = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);

  ::unsetenv("JOURNAL_STREAM");
  const bool without = stderrIsJournal();
  ::setenv("JOURNAL_STREAM", named.c_str(), 1);
  const bool withIt = stderrIsJournal();
  ::setenv("JOURNAL_STREAM", other.c_str(), 1);
  const bool withAnother = stderrIsJournal();
  ::setenv("JOURNAL_STREAM", "garbage", 1);
  const bool withGarbage = stderrIsJournal();
  ::unsetenv("JOURNAL_STREAM");

  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  ::close(fd);
  ::unlink(path);
  EXPECT_FALSE(without);
  EXPECT_TRUE(withIt);
  EXPECT_FALSE(withAnother);
  EXPECT_FALSE(withGarbage);
}

}  // namespace
}  // namespace orvane::daemon
