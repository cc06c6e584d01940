// The daemon logs to standard error, one line per event, saying its level and
// which part of the daemon speaks: "warning mqtt: broker …". Under systemd
// (standard error is the journal) the level goes as journald's "<N>" prefix
// instead of the word. Nothing secret is ever passed here: passwords, tokens
// and session ids stay out of every message.
#pragma once

#include "Deadline.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane::daemon {

enum class LogLevel { Debug, Info, Warning, Error };

// Lines below `level` are dropped. Default: Info.
void setLogLevel(LogLevel level);
bool logs(LogLevel level);

// Safe to call from any thread; each call writes one whole line. Control
// characters and bytes that are not UTF-8 are escaped as \xNN, so a payload
// from the network can neither break the line nor garble the terminal; a
// message longer than MaxLoggedBytes is cut there and says how long it was.
void log(LogLevel level, std::string_view component, std::string_view message);
inline constexpr std::size_t MaxLoggedBytes = 1024;

// What alike lines have in common ("refused"), for lines that others can make
// the daemon repeat at will: one per refused request, say.
struct Kind {
  std::string_view name;
};

// As log(), but of each kind only the first few lines of a window are
// written; the rest are counted, and one line "<kind> … and N more like it"
// says so when the window ends.
void log(LogLevel level, std::string_view component, Kind kind, std::string_view message);

// The voice of one part of the daemon: "boards", "transmitter", "mqtt", "web", "orvaned".
class Logger {
 public:
  constexpr explicit Logger(std::string_view component) : component_(component) {}
  void debug(std::string_view message) const { log(LogLevel::Debug, component_, message); }
  void info(std::string_view message) const { log(LogLevel::Info, component_, message); }
  void warning(std::string_view message) const { log(LogLevel::Warning, component_, message); }
  void error(std::string_view message) const { log(LogLevel::Error, component_, message); }
  void info(Kind kind, std::string_view message) const {
    log(LogLevel::Info, component_, kind, message);
  }
  void warning(Kind kind, std::string_view message) const {
    log(LogLevel::Warning, component_, kind, message);
  }

 private:
  std::string_view component_;
};

// Holds back floods of alike lines: of each component's kind, the first
// `burst` lines of a window pass; the window ends `window` after its first
// line, and then one summary line says how many were held back. It is written
// on time even when nothing else is logged afterwards, or at the latest before
// the next line of its kind, or when the gate goes.
class FloodGate {
 public:
  using Write =
      std::function<void(LogLevel level, std::string_view component, std::string_view message)>;
  FloodGate(unsigned burst, std::chrono::milliseconds window, Write write);
  ~FloodGate();
  FloodGate(const FloodGate&) = delete;
  FloodGate& operator=(const FloodGate&) = delete;

  void pass(LogLevel level, std::string_view component, Kind kind, std::string_view message);

 private:
  struct Window {
    Deadline::Clock::time_point end;
    unsigned passed = 0;
    unsigned long long heldBack = 0;
    LogLevel level = LogLevel::Debug;  // the highest held back
  };
  using Key = std::pair<std::string, std::string>;  // component, kind
  void summarise(const Key& key, Window& window);
  void summariseEnded();
  void armForNextEnd();

  const unsigned burst_;
  const std::chrono::milliseconds window_;
  const Write write_;
  std::mutex mutex_;
  std::map<Key, Window> windows_;
  Deadline deadline_;  // last: stopped before what it reaches goes
};

// What is logged, for tests: whether standard error is the journal.
bool stderrIsJournal();
// The line as it is written, without its newline.
std::string logLine(LogLevel level, std::string_view component, std::string_view message,
                    bool journal);

}  // namespace orvane::daemon
