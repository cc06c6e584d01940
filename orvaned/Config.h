// The daemon's configuration: read from a TOML file, checked whole before the
// daemon starts, and explained by `orvaned --check-config`.
#pragma once

#include "Log.h"
#include "boards/ServedBoard.h"
#include "local/LocalSettings.h"
#include "mqtt/BrokerSettings.h"
#include "web/WebSettings.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::daemon {

inline constexpr const char* DefaultConfigPath = "/etc/orvane/orvaned.toml";
inline constexpr const char* DefaultStateDirectory = "/var/lib/orvane";
// The system user orvaned.service runs the daemon as (its sysusers.d entry
// creates it), for the advice given to whoever runs it by hand.
inline constexpr const char* ServiceUser = "orvane";

enum class FileUse {
  Readable,      // a certificate or a CA bundle: only needs to be readable
  Secret,        // a password or a private key (see SecretFile.h)
  PasswordHash,  // the page's password hash, which the daemon writes itself
  Token,         // the page's bearer token
};

// A file the configuration names, and where.
struct ConfigFile {
  std::string setting;  // "[mqtt] password_file"
  std::string path;
  unsigned line = 0;
  FileUse use = FileUse::Readable;
};

struct Config {
  BrokerSettings broker;
  std::string node;                 // the `<node>` in orvane/<node>/…
  std::vector<ServedBoard> boards;  // ascending, no duplicates
  bool discovery = true;            // Home Assistant MQTT discovery
  std::string discoveryPrefix = "homeassistant";
  StartupPolicy startup = StartupPolicy::Restore;
  std::string transmitterPort;  // USB port path; empty: the first transmitter found
  LogLevel logLevel = LogLevel::Info;
  WebSettings web;
  LocalSettings local;
  std::vector<ConfigFile> files;  // every file named above, to be checked
};

struct ConfigResult {
  std::optional<Config> config;     // set when there are no errors
  std::vector<std::string> errors;  // one line each, with where in the file
  // The files the text names and whether the page is on, even when the text
  // has errors, so that their problems are told in the same verdict.
  std::vector<ConfigFile> files;
  bool webEnabled = true;
};

// The file's text alone: its syntax, keys and values. `hostName` gives the
// node when the file names none.
ConfigResult parseConfig(std::string_view text, std::string_view sourceName,
                         std::string_view hostName);
// Every file the configuration names, opened as the daemon will open it
// (secrets under the one rule of SecretFile.h); one line per problem.
std::vector<std::string> checkConfigFiles(const std::vector<ConfigFile>& files, bool webEnabled);
// The file's text alone, for what must work before the files it names exist
// (--set-web-password writes the password file).
ConfigResult parseConfigFile(const std::filesystem::path& path, std::string_view hostName);
// The one verdict on a configuration file, for --check-config and start-up
// alike: its text, then the files it names.
ConfigResult loadConfig(const std::filesystem::path& path, std::string_view hostName);

// The node a host name gives: its first label, with what a topic level
// cannot carry replaced by '_'.
std::string nodeFromHostName(std::string_view hostName);
bool isValidNode(std::string_view node);

// "500ms", "1.5s", "30min", "2h": a number and a unit; none for anything else,
// and for what is not a whole number of milliseconds.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

enum class DurationProblem { None, NotANumber, UnknownUnit, NotWholeMilliseconds };
struct DurationReading {
  std::optional<std::chrono::milliseconds> duration;  // set when the problem is None
  DurationProblem problem = DurationProblem::None;
};
// parseDuration, with what is wrong when it gives none.
DurationReading readDurationText(std::string_view text);

}  // namespace orvane::daemon
