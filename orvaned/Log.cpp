#include "Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace orvane::daemon {
namespace {

std::atomic<LogLevel> threshold{LogLevel::Info};
std::mutex writing;

// journald reads "<N>" at the start of a line as the syslog priority.
const char* prefix(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "<7>debug: ";
    case LogLevel::Info: return "<6>info: ";
    case LogLevel::Warning: return "<4>warning: ";
    case LogLevel::Error: return "<3>error: ";
  }
  return "";
}

// A message may carry text that came from the network: keep it on one line.
std::string oneLine(std::string_view message) {
  std::string line;
  line.reserve(message.size());
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

void setLogLevel(LogLevel level) { threshold = level; }

void log(LogLevel level, std::string_view message) {
  if (level < threshold.load()) return;
  const std::string line = prefix(level) + oneLine(message) + '\n';
  const std::lock_guard lock(writing);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvane::daemon
