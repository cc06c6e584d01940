// The daemon's configuration: read from a TOML file, checked whole before the
// daemon starts, and explained by `orvaned --check-config`.
#pragma once

#include "Log.h"
#include "boards/ServedBoard.h"
#include "mqtt/BrokerSettings.h"
#include "web/WebSettings.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::daemon {

inline constexpr const char* DefaultConfigPath = "/etc/orvane/orvaned.toml";
inline constexpr const char* DefaultStateDirectory = "/var/lib/orvane";

struct Config {
  BrokerSettings broker;
  std::string node;                     // the `<node>` in orvane/<node>/…
  std::vector<ServedBoard> boards;      // ascending, no duplicates
  bool discovery = true;                // Home Assistant MQTT discovery
  std::string discoveryPrefix = "homeassistant";
  StartupPolicy startup = StartupPolicy::Restore;
  std::string transmitterPort;          // USB port path; empty: the first transmitter found
  LogLevel logLevel = LogLevel::Info;
  WebSettings web;
};

struct ConfigResult {
  std::optional<Config> config;     // set when there are no errors
  std::vector<std::string> errors;  // one line each, with where in the file
};

// `hostName` gives the node when the file names none.
ConfigResult parseConfig(std::string_view text, std::string_view sourceName,
                         std::string_view hostName);
ConfigResult loadConfig(const std::filesystem::path& path, std::string_view hostName);

// The node a host name gives: its first label, with what a topic level
// cannot carry replaced by '_'.
std::string nodeFromHostName(std::string_view hostName);
bool isValidNode(std::string_view node);

// Reads the broker password: the file's first line. Throws std::runtime_error
// with a line for the user when the file cannot be read or when its group or
// others may read it.
std::string readSecretFile(const std::filesystem::path& path);

}  // namespace orvane::daemon
