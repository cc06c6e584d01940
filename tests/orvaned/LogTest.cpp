// What a log line looks like on a terminal and in the journal, and that text
// from the network cannot break a line or garble a terminal.
#include "Log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::daemon {
namespace {

TEST(Log, ALineSaysItsLevelAndComponent) {
  struct Case {
    LogLevel level;
    bool journal;
    const char* line;
  };
  const Case cases[] = {
      {LogLevel::Debug, false, "debug transmitter: command 4E 03"},
      {LogLevel::Info, false, "info transmitter: command 4E 03"},
      {LogLevel::Warning, false, "warning transmitter: command 4E 03"},
      {LogLevel::Error, false, "error transmitter: command 4E 03"},
      {LogLevel::Debug, true, "<7>transmitter: command 4E 03"},
      {LogLevel::Info, true, "<6>transmitter: command 4E 03"},
      {LogLevel::Warning, true, "<4>transmitter: command 4E 03"},
      {LogLevel::Error, true, "<3>transmitter: command 4E 03"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logLine(c.level, "transmitter", "command 4E 03", c.journal), c.line);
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

TEST(Log, ALongMessageIsCutAtACharacterAndSaysItsLength) {
  const std::string topic = "orvane/garage/board/" + std::string(60 * 1024, 'x') + "/set";
  const std::string line = logLine(LogLevel::Warning, "mqtt", "refused " + topic, false);
  EXPECT_LT(line.size(), 2 * MaxLoggedBytes);
  EXPECT_TRUE(line.starts_with("warning mqtt: refused orvane/garage/board/xxx")) << line;
  EXPECT_TRUE(line.ends_with("x… (" + std::to_string(8 + topic.size()) + " bytes)")) << line;

  // "é" is two bytes: the cut never splits it into escaped halves.
  std::string accents;
  while (accents.size() < MaxLoggedBytes + 10) accents += "é";
  const std::string oddStart = "x" + accents;
  for (const std::string& message : {accents, oddStart}) {
    const std::string cut = logLine(LogLevel::Info, "mqtt", message, false);
    EXPECT_EQ(cut.find("\\x"), std::string::npos) << cut;
    EXPECT_TRUE(cut.ends_with("é… (" + std::to_string(message.size()) + " bytes)")) << cut;
  }
  EXPECT_EQ(logLine(LogLevel::Info, "mqtt", std::string(MaxLoggedBytes, 'y'), false),
            "info mqtt: " + std::string(MaxLoggedBytes, 'y'));
}

// What a flood gate let through, line by line.
class Written {
 public:
  FloodGate::Write writer() {
    return [this](LogLevel level, std::string_view component, std::string_view message) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(logLine(level, component, message, false));
    };
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits up to five seconds for `count` lines.
  bool waitFor(std::size_t count) const {
    for (int i = 0; i < 500 && lines().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lines().size() >= count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(FloodGate, AFloodIsAFewLinesAndOneThatCountsTheRest) {
  Written written;
  {
    FloodGate gate(3, std::chrono::hours(1), written.writer());
    for (int i = 0; i < 1000; ++i)
      gate.pass(LogLevel::Warning, "mqtt", Kind{"refused"}, "refused " + std::to_string(i));
    // Other kinds and components keep their own count.
    gate.pass(LogLevel::Info, "mqtt", Kind{"birth"}, "Home Assistant is online");
    gate.pass(LogLevel::Warning, "web", Kind{"refused"}, "refused a login");
    EXPECT_EQ(written.lines(),
              (std::vector<std::string>{
                  "warning mqtt: refused 0", "warning mqtt: refused 1", "warning mqtt: refused 2",
                  "info mqtt: Home Assistant is online", "warning web: refused a login"}));
  }
  // The gate goes (the daemon stops) before the window ends: the count is not lost.
  ASSERT_EQ(written.lines().size(), 6u);
  EXPECT_EQ(written.lines().back(), "warning mqtt: refused … and 997 more like it");
}

TEST(FloodGate, TheCountIsWrittenWhenTheWindowEndsThoughNothingElseIsLogged) {
  Written written;
  FloodGate gate(2, std::chrono::milliseconds(200), written.writer());
  for (int i = 0; i < 50; ++i) gate.pass(LogLevel::Warning, "mqtt", Kind{"refused"}, "refused");
  gate.pass(LogLevel::Error, "mqtt", Kind{"refused"}, "refused badly");
  ASSERT_TRUE(written.waitFor(3)) << "no summary without a next line";
  EXPECT_EQ(written.lines()[2], "error mqtt: refused … and 49 more like it");

  // The window is over: the next line opens a new one and passes.
  gate.pass(LogLevel::Warning, "mqtt", Kind{"refused"}, "refused again");
  EXPECT_EQ(written.lines().size(), 4u);
  EXPECT_EQ(written.lines().back(), "warning mqtt: refused again");
}

TEST(FloodGate, NoSummaryWhenNothingWasHeldBack) {
  Written written;
  {
    FloodGate gate(2, std::chrono::milliseconds(20), written.writer());
    gate.pass(LogLevel::Warning, "mqtt", Kind{"refused"}, "refused");
    gate.pass(LogLevel::Warning, "mqtt", Kind{"refused"}, "refused");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(written.lines().size(), 2u);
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
