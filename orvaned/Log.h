// The daemon logs to standard error, one line per event with its level, so
// that journald (or a terminal) keeps it as it is. Nothing secret is ever
// passed here: passwords, tokens and session ids stay out of every message.
#pragma once

#include <string_view>

namespace orvane::daemon {

enum class LogLevel { Debug, Info, Warning, Error };

// Lines below `level` are dropped. Default: Info.
void setLogLevel(LogLevel level);
// Safe to call from any thread; each call writes one whole line.
void log(LogLevel level, std::string_view message);

inline void logDebug(std::string_view message) { log(LogLevel::Debug, message); }
inline void logInfo(std::string_view message) { log(LogLevel::Info, message); }
inline void logWarning(std::string_view message) { log(LogLevel::Warning, message); }
inline void logError(std::string_view message) { log(LogLevel::Error, message); }

}  // namespace orvane::daemon
