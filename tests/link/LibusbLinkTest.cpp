// The real library on libusb, on a machine where no transmitter is attached:
// every call fails cleanly, prints nothing and leaves nothing open.
#include "CommandFrame.h"
#include "OrvaneLink.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

// Counts the entries of a directory. On /proc/self/fd and /proc/self/task this gives the process's
// open descriptors and threads. The iterator holds one descriptor of its own while it counts, but
// it does so in every count, so before-and-after comparisons still match.
std::size_t entriesIn(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Sends standard output and standard error to a file while it lives.
class CapturedOutput {
 public:
  // Flushes first so that output already buffered goes to the real streams. It then keeps
  // duplicates of both descriptors and points both at an anonymous temporary file.
  CapturedOutput() : file_(std::tmpfile()) {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  // Restores the streams only if text() has not already done so, then closes the temporary file.
  ~CapturedOutput() {
    restore();
    std::fclose(file_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Restores the streams before reading, which also flushes buffered output into the file. It then
  // reads from the start, byte by byte, up to EOF. Anything printed after this call is not
  // captured.
  std::string text() {
    restore();
    std::string captured;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) captured += static_cast<char>(c);
    return captured;
  }

 private:
  // A negative savedOut_ means the streams are already restored, so this runs at most once.
  // Closing the duplicates returns the descriptor count to what it was before capture.
  void restore() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, STDOUT_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  std::FILE* file_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

// Read from sysfs, so that the check itself opens nothing.
bool transmitterAttached() {
  // A file that is missing or does not parse as hex gives nullopt, which never equals an id, so
  // that entry is passed over.
  const auto readHex = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    unsigned value = 0;
    return (in >> std::hex >> value) ? std::optional<unsigned>(value) : std::nullopt;
  };
  // Uses the error_code overload so that a missing sysfs directory ends the loop without throwing,
  // and the check reports no transmitter.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error)) {
    if (readHex(entry.path() / "idVendor") == orvane::TransmitterVendorId &&
        readHex(entry.path() / "idProduct") == orvane::TransmitterProductId)
      return true;
  }
  return false;
}

TEST(LibusbLink, WithoutATransmitterEveryCallFailsQuietlyAndLeavesNothingOpen) {
  // With a transmitter attached the calls would succeed, so the test has nothing to check.
  if (transmitterAttached())
    GTEST_SKIP() << "a transmitter (0c70:0000) is attached to this machine";
  // Capture starts before the counts are taken, so its file and saved descriptors appear in both.
  // text() is called only after the counts.
  CapturedOutput output;
  const std::size_t filesBefore = entriesIn("/proc/self/fd");
  const std::size_t threadsBefore = entriesIn("/proc/self/task");

  EXPECT_FALSE(OpenUSB());
  EXPECT_FALSE(Orvane(7, 0x09));
  // CloseUSB is called after failed opens and twice in a row, so closing with nothing open must be
  // harmless.
  CloseUSB();
  EXPECT_FALSE(OpenUSB());
  CloseUSB();
  CloseUSB();

  EXPECT_EQ(entriesIn("/proc/self/fd"), filesBefore);
  EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore);
  EXPECT_EQ(output.text(), "");
}

}  // namespace
