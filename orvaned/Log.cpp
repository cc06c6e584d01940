#include "Log.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace orvane::daemon {
namespace {

std::atomic<LogLevel> threshold{LogLevel::Info};
std::mutex writing;

const char* word(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
  }
  return "";
}

// journald reads "<N>" at the start of a line as the syslog priority.
const char* priority(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "<7>";
    case LogLevel::Info: return "<6>";
    case LogLevel::Warning: return "<4>";
    case LogLevel::Error: return "<3>";
  }
  return "";
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when
// there is none (a stray continuation byte, an overlong form, a surrogate).
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

void appendEscaped(std::string& line, unsigned char byte) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
  line += escaped;
}

// A message may carry text that came from the network: keep it on one line,
// printable, and valid UTF-8.
void appendOneLine(std::string& line, std::string_view message) {
  for (std::size_t i = 0; i < message.size();) {
    const auto byte = static_cast<unsigned char>(message[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F)
        appendEscaped(line, byte);
      else
        line += static_cast<char>(byte);
      ++i;
    } else if (const auto length = utf8SequenceLength(message.substr(i))) {
      // C1 controls (U+0080 to U+009F) steer terminals as ESC does.
      if (byte == 0xC2 && static_cast<unsigned char>(message[i + 1]) < 0xA0) {
        appendEscaped(line, byte);
        appendEscaped(line, static_cast<unsigned char>(message[i + 1]));
      } else {
        line.append(message.substr(i, length));
      }
      i += length;
    } else {
      appendEscaped(line, byte);
      ++i;
    }
  }
}

// Where to cut `text` at most `limit` bytes in, not inside a UTF-8 sequence.
std::size_t characterBoundary(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back)
    --cut;
  return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? limit : cut;
}

void writeLine(LogLevel level, std::string_view component, std::string_view message) {
  static const bool journal = stderrIsJournal();
  const std::string line = logLine(level, component, message, journal) + '\n';
  const std::lock_guard lock(writing);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A client can make the daemon refuse thousands of requests a second: a few
// lines show what happens, the summary how often.
constexpr unsigned FloodBurst = 5;
constexpr std::chrono::milliseconds FloodWindow = std::chrono::seconds(10);

}  // namespace

void setLogLevel(LogLevel level) { threshold = level; }
bool logs(LogLevel level) { return level >= threshold.load(); }

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connected;
// standard error is the journal only while it is still that stream (a shell
// started from a unit passes the variable on to programs on a terminal).
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  if (fstat(2, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

std::string logLine(LogLevel level, std::string_view component, std::string_view message,
                    bool journal) {
  std::string line = journal ? priority(level) : std::string(word(level)).append(" ");
  line.append(component).append(": ");
  if (message.size() <= MaxLoggedBytes) {
    appendOneLine(line, message);
  } else {
    appendOneLine(line, message.substr(0, characterBoundary(message, MaxLoggedBytes)));
    line.append("… (").append(std::to_string(message.size())).append(" bytes)");
  }
  return line;
}

void log(LogLevel level, std::string_view component, std::string_view message) {
  if (logs(level)) writeLine(level, component, message);
}

void log(LogLevel level, std::string_view component, Kind kind, std::string_view message) {
  static FloodGate gate(FloodBurst, FloodWindow, writeLine);
  if (logs(level)) gate.pass(level, component, kind, message);
}

FloodGate::FloodGate(unsigned burst, std::chrono::milliseconds window, Write write)
    : burst_(burst), window_(window), write_(std::move(write)), deadline_([this] {
        const std::lock_guard lock(mutex_);
        summariseEnded();
        armForNextEnd();
      }) {}

FloodGate::~FloodGate() {
  const std::lock_guard lock(mutex_);
  for (auto& [key, window] : windows_) summarise(key, window);
}

void FloodGate::pass(LogLevel level, std::string_view component, Kind kind,
                     std::string_view message) {
  const std::lock_guard lock(mutex_);
  const auto now = Deadline::Clock::now();
  // The deadline may not have run yet: what the last window held back comes first.
  summariseEnded();
  auto [entry, opened] = windows_.try_emplace(Key(component, kind.name));
  Window& window = entry->second;
  if (opened) window.end = now + window_;
  if (window.passed < burst_) {
    ++window.passed;
    write_(level, component, message);
    return;
  }
  if (window.heldBack++ == 0) armForNextEnd();
  window.level = std::max(window.level, level);
}

void FloodGate::summarise(const Key& key, Window& window) {
  if (window.heldBack == 0) return;
  write_(window.level, key.first,
         key.second + " … and " + std::to_string(window.heldBack) + " more like it");
  window.heldBack = 0;
}

// Ended windows go: the next line of their kind opens a new one.
void FloodGate::summariseEnded() {
  const auto now = Deadline::Clock::now();
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second.end > now) {
      ++it;
      continue;
    }
    summarise(it->first, it->second);
    it = windows_.erase(it);
  }
}

void FloodGate::armForNextEnd() {
  std::optional<Deadline::Clock::time_point> next;
  for (const auto& [key, window] : windows_)
    if (window.heldBack > 0 && (!next || window.end < *next)) next = window.end;
  if (next)
    deadline_.arm(*next);
  else
    deadline_.cancel();
}

}  // namespace orvane::daemon
