// The daemon logs to standard error, one line per event, saying its level and
// which part of the daemon speaks: "warning mqtt: broker …". Under systemd
// (standard error is the journal) the level goes as journald's "<N>" prefix
// instead of the word. Nothing secret is ever passed here: passwords, tokens
// and session ids stay out of every message.
#pragma once

#include <string>
#include <string_view>

namespace orvane::daemon {

enum class LogLevel { Debug, Info, Warning, Error };

// Lines below `level` are dropped. Default: Info.
void setLogLevel(LogLevel level);
bool logs(LogLevel level);

// Safe to call from any thread; each call writes one whole line. Control
// characters and bytes that are not UTF-8 are escaped as \xNN, so a payload
// from the network can neither break the line nor garble the terminal.
void log(LogLevel level, std::string_view component, std::string_view message);

// The voice of one part of the daemon: "boards", "link", "mqtt", "web", "orvaned".
class Logger {
 public:
  constexpr explicit Logger(std::string_view component) : component_(component) {}
  void debug(std::string_view message) const { log(LogLevel::Debug, component_, message); }
  void info(std::string_view message) const { log(LogLevel::Info, component_, message); }
  void warning(std::string_view message) const { log(LogLevel::Warning, component_, message); }
  void error(std::string_view message) const { log(LogLevel::Error, component_, message); }

 private:
  std::string_view component_;
};

// What is logged, for tests: whether standard error is the journal.
bool stderrIsJournal();
// The line as it is written, without its newline.
std::string logLine(LogLevel level, std::string_view component, std::string_view message,
                    bool journal);

}  // namespace orvane::daemon
