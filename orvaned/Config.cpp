#include "Config.h"

#include "SecretFile.h"
#include "boards/BoardControl.h"
#include "boards/Payloads.h"
#include "web/Secrets.h"
#include "web/WebServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

namespace orvane::daemon {
namespace {

constexpr std::size_t MaxNodeLength = 64;
constexpr std::size_t MaxBoardNameLength = 100;

unsigned lineOf(const toml::node& node) { return node.source().begin.line; }

std::string where(const toml::node& node) { return "line " + std::to_string(lineOf(node)); }

// Reads one table and reports every key it does not know, so that a typo
// does not silently leave a default in place.
class SectionReader {
 public:
  SectionReader(const toml::table* table, std::string name, std::vector<std::string>& errors)
      : table_(table), name_(std::move(name)), errors_(errors) {}

  void text(std::string_view key, std::string& into) {
    known_.insert(std::string(key));
    const auto* node = find(key);
    if (!node) return;
    if (const auto value = node->value<std::string>(); value && node->is_string())
      into = *value;
    else
      error(*node, key, "wants a string in double quotes");
  }

  // A path to a file that the checks of loadConfig will open.
  void file(std::string_view key, std::string& into, FileUse use, std::vector<ConfigFile>& files) {
    text(key, into);
    if (const auto* node = find(key); node && node->is_string() && !into.empty())
      files.push_back({"[" + name_ + "] " + std::string(key), into, lineOf(*node), use});
  }

  void flag(std::string_view key, bool& into) {
    known_.insert(std::string(key));
    const auto* node = find(key);
    if (!node) return;
    if (node->is_boolean())
      into = *node->value<bool>();
    else
      error(*node, key, "wants true or false");
  }

  // Returns whether the key was there.
  bool number(std::string_view key, unsigned& into, unsigned min, unsigned max) {
    known_.insert(std::string(key));
    const auto* node = find(key);
    if (!node) return false;
    const auto value = node->value<std::int64_t>();
    if (!node->is_integer() || !value || *value < min || *value > max) {
      error(*node, key,
            "wants a whole number from " + std::to_string(min) + " to " + std::to_string(max));
      return false;
    }
    into = static_cast<unsigned>(*value);
    return true;
  }

  template <typename Enum>
  void choice(std::string_view key, Enum& into, const std::map<std::string, Enum>& choices) {
    known_.insert(std::string(key));
    const auto* node = find(key);
    if (!node) return;
    const auto value = node->value<std::string>();
    const auto found = value ? choices.find(*value) : choices.end();
    if (!node->is_string() || found == choices.end()) {
      std::string names;
      for (const auto& [name, _] : choices) names += (names.empty() ? "\"" : ", \"") + name + "\"";
      error(*node, key, "wants one of " + names);
      return;
    }
    into = found->second;
  }

  void rejectUnknownKeys() {
    if (!table_) return;
    for (const auto& [key, node] : *table_) {
      if (!known_.contains(std::string(key.str())))
        errors_.push_back(where(node) + ": unknown key \"" + std::string(key.str()) + "\" in [" +
                          name_ + "]");
    }
  }

 private:
  const toml::node* find(std::string_view key) const { return table_ ? table_->get(key) : nullptr; }
  void error(const toml::node& node, std::string_view key, const std::string& what) {
    errors_.push_back(where(node) + ": [" + name_ + "] " + std::string(key) + " " + what);
  }

  const toml::table* table_;
  std::string name_;
  std::vector<std::string>& errors_;
  std::set<std::string, std::less<>> known_;
};

const toml::table* section(const toml::table& root, std::string_view name,
                           std::vector<std::string>& errors) {
  const auto* node = root.get(name);
  if (!node) return nullptr;
  if (!node->is_table()) {
    errors.push_back(where(*node) + ": \"" + std::string(name) + "\" must be a [" +
                     std::string(name) + "] table");
    return nullptr;
  }
  return node->as_table();
}

void readBroker(const toml::table* table, Config& config, std::string_view hostName,
                std::vector<std::string>& errors) {
  SectionReader reader(table, "mqtt", errors);
  auto& broker = config.broker;
  reader.text("host", broker.host);
  const bool portGiven = reader.number("port", broker.port, 1, 65535);
  reader.text("user", broker.user);
  reader.file("password_file", broker.passwordFile, FileUse::Secret, config.files);
  reader.flag("tls", broker.tls);
  reader.file("ca_file", broker.caFile, FileUse::Readable, config.files);
  reader.file("certificate", broker.certificate, FileUse::Readable, config.files);
  reader.file("key", broker.key, FileUse::Secret, config.files);
  reader.number("keepalive", broker.keepaliveSeconds, 5, 3600);
  config.node = nodeFromHostName(hostName);
  std::string node;
  reader.text("node", node);
  reader.rejectUnknownKeys();

  if (!node.empty()) config.node = node;
  if (!isValidNode(config.node))
    errors.push_back("[mqtt] node \"" + config.node + "\" must be 1 to " +
                     std::to_string(MaxNodeLength) + " of A-Z a-z 0-9 _ -");
  if (broker.host.empty()) errors.push_back("[mqtt] host must not be empty");
  // A CA file or a client certificate only makes sense over TLS.
  if (!broker.caFile.empty() || !broker.certificate.empty()) broker.tls = true;
  if (broker.tls && !portGiven) broker.port = 8883;
  if (broker.certificate.empty() != broker.key.empty())
    errors.push_back("[mqtt] certificate and key go together: give both or neither");
  if (!broker.passwordFile.empty() && broker.user.empty())
    errors.push_back("[mqtt] password_file needs a user");
}

constexpr std::chrono::milliseconds ShortestPulse{100};
constexpr std::chrono::milliseconds LongestPulse = std::chrono::hours(1);
constexpr std::chrono::milliseconds ShortestLimit = std::chrono::seconds(1);
constexpr std::chrono::milliseconds LongestLimit = std::chrono::hours(7 * 24);

// "1 to 32" as the configuration's own words: a board's number and name.
std::optional<unsigned> boardOfKey(std::string_view key) {
  const bool digits =
      !key.empty() && key.size() <= 2 &&
      std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  const unsigned board = digits ? static_cast<unsigned>(std::stoul(std::string(key))) : 0;
  if (!isBoardNumber(board)) return std::nullopt;
  return board;
}

// Reads one board's or one output's name; false (with the error) when it is not one.
bool readName(const toml::node& node, const std::string& what, std::string& into,
              std::vector<std::string>& errors) {
  const auto name = node.value<std::string>();
  if (!node.is_string() || !name) {
    errors.push_back(where(node) + ": " + what + " wants a name in double quotes (\"\" for none)");
    return false;
  }
  if (name->size() > MaxBoardNameLength) {
    errors.push_back(where(node) + ": " + what + ": the name is longer than " +
                     std::to_string(MaxBoardNameLength) + " bytes");
    return false;
  }
  into = *name;
  return true;
}

void readDuration(const toml::table& table, std::string_view key, const std::string& what,
                  std::chrono::milliseconds shortest, std::chrono::milliseconds longest,
                  std::optional<std::chrono::milliseconds>& into,
                  std::vector<std::string>& errors) {
  const auto* node = table.get(key);
  if (!node) return;
  const auto text = node->value<std::string>();
  const auto duration = node->is_string() && text ? parseDuration(*text) : std::nullopt;
  if (!duration || *duration < shortest || *duration > longest) {
    errors.push_back(where(*node) + ": " + what + " " + std::string(key) +
                     " wants a duration from " + durationText(shortest) + " to " +
                     durationText(longest) + " in double quotes, e.g. \"1.5s\" or \"30min\"");
    return;
  }
  into = *duration;
}

// `s1 = "Ouvrir"` or `s1 = { name = "Ouvrir", kind = "light", pulse = "1s" }`.
void readOutput(const toml::node& node, const std::string& what, ServedOutput& output,
                std::vector<std::string>& errors) {
  if (!node.is_table()) {
    readName(node, what, output.name, errors);
    return;
  }
  const auto& table = *node.as_table();
  for (const auto& [key, value] : table) {
    static const std::set<std::string, std::less<>> keys{"name", "kind", "pulse", "max_on"};
    if (!keys.contains(key.str()))
      errors.push_back(where(value) + ": " + what + ": unknown key \"" + std::string(key.str()) +
                       "\" (name, kind, pulse, max_on)");
  }
  if (const auto* name = table.get("name")) readName(*name, what + " name", output.name, errors);
  if (const auto* kind = table.get("kind")) {
    static const std::map<std::string, OutputKind, std::less<>> kinds{
        {"switch", OutputKind::Switch},
        {"light", OutputKind::Light},
        {"outlet", OutputKind::Outlet}};
    const auto text = kind->value<std::string>();
    const auto found = kind->is_string() && text ? kinds.find(*text) : kinds.end();
    if (found == kinds.end())
      errors.push_back(where(*kind) + ": " + what +
                       " kind wants one of \"switch\", \"light\", \"outlet\"");
    else
      output.kind = found->second;
  }
  readDuration(table, "pulse", what, ShortestPulse, LongestPulse, output.pulse, errors);
  readDuration(table, "max_on", what, ShortestLimit, LongestLimit, output.maxOn, errors);
  if (output.pulse && output.maxOn)
    errors.push_back(where(node) + ": " + what +
                     " has both pulse and max_on: a pulse already ends by itself; keep one");
}

// `[boards.1]` with `name` and `s1` … `s4`.
void readBoardTable(const toml::table& table, const std::string& what, ServedBoard& board,
                    std::vector<std::string>& errors) {
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    if (name == "name") {
      readName(node, what, board.name, errors);
      continue;
    }
    unsigned output = 0;
    for (unsigned candidate = 1; candidate <= OutputCount; ++candidate)
      if (name == outputKey(candidate)) output = candidate;
    if (output == 0) {
      errors.push_back(where(node) + ": " + what + ": unknown key \"" + std::string(name) +
                       "\" (name, " + outputKeyRange() + ")");
      continue;
    }
    readOutput(node, what + " " + std::string(name), board.outputs[output - 1], errors);
  }
}

void readBoards(const toml::table* table, Config& config, std::vector<std::string>& errors) {
  if (!table || table->empty()) {
    errors.push_back(
        std::string("[boards] names no board: add e.g. 7 = \"Éclairage cour\" (boards ")
            .append(boardRangeText())
            .append(")"));
    return;
  }
  std::map<unsigned, ServedBoard> boards;
  for (const auto& [key, node] : *table) {
    const std::string number(key.str());
    const auto board = boardOfKey(number);
    if (!board) {
      errors.push_back(where(node) + ": [boards] \"" + number + "\" is not a board: boards are " +
                       boardRangeText());
      continue;
    }
    ServedBoard served{*board, {}, {}};
    const std::string what = "[boards] " + number;
    if (const auto* boardTable = node.as_table())
      readBoardTable(*boardTable, what, served, errors);
    else if (!readName(node, what, served.name, errors))
      continue;
    if (!boards.emplace(*board, std::move(served)).second)
      errors.push_back(where(node) + ": [boards] board " + std::to_string(*board) +
                       " is named twice");
  }
  for (auto& [board, served] : boards) config.boards.push_back(std::move(served));
}

void readHomeAssistant(const toml::table* table, Config& config, std::vector<std::string>& errors) {
  SectionReader reader(table, "homeassistant", errors);
  reader.flag("discovery", config.discovery);
  reader.text("prefix", config.discoveryPrefix);
  reader.rejectUnknownKeys();
  const auto& prefix = config.discoveryPrefix;
  if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos || prefix.front() == '/' ||
      prefix.back() == '/')
    errors.push_back("[homeassistant] prefix \"" + prefix +
                     "\" must be a topic without wildcards or leading or trailing '/'");
}

void readTransmitter(const toml::table* table, Config& config, std::vector<std::string>& errors) {
  SectionReader reader(table, "transmitter", errors);
  reader.text("port", config.transmitterPort);
  reader.choice("startup", config.startup,
                std::map<std::string, StartupPolicy>{{"restore", StartupPolicy::Restore},
                                                     {"off", StartupPolicy::Off},
                                                     {"none", StartupPolicy::None}});
  reader.rejectUnknownKeys();
  const auto& port = config.transmitterPort;
  if (port.find_first_not_of("0123456789.-") != std::string::npos)
    errors.push_back("[transmitter] port \"" + port +
                     "\" is not a USB port path such as \"1-4.2\"");
}

void readLog(const toml::table* table, Config& config, std::vector<std::string>& errors) {
  SectionReader reader(table, "log", errors);
  reader.choice("level", config.logLevel,
                std::map<std::string, LogLevel>{{"debug", LogLevel::Debug},
                                                {"info", LogLevel::Info},
                                                {"warning", LogLevel::Warning},
                                                {"error", LogLevel::Error}});
  reader.rejectUnknownKeys();
}

void readWeb(const toml::table* table, Config& config, std::vector<std::string>& errors) {
  SectionReader reader(table, "web", errors);
  auto& web = config.web;
  reader.flag("enabled", web.enabled);
  reader.text("listen", web.listen);
  reader.file("password_file", web.passwordFile, FileUse::PasswordHash, config.files);
  reader.file("token_file", web.tokenFile, FileUse::Token, config.files);
  reader.file("tls_certificate", web.tlsCertificate, FileUse::Readable, config.files);
  reader.file("tls_key", web.tlsKey, FileUse::Secret, config.files);
  reader.rejectUnknownKeys();
  if (web.tlsCertificate.empty() != web.tlsKey.empty())
    errors.push_back("[web] tls_certificate and tls_key go together: give both or neither");
  if (!web.enabled) return;
  const auto* listen = table ? table->get("listen") : nullptr;
  const std::string at = listen ? where(*listen) + ": " : "";
  if (auto checked = web::checkListening(web); !checked)
    errors.push_back(at + "[web] " + checked.error().message());
  if (!web.tlsCertificate.empty() && !web::pageServesTls())
    errors.push_back(
        "[web] tls_certificate: this build's HTTP server has no TLS; put the page "
        "behind a reverse proxy (see the README)");
}

// One file the configuration names, opened as the daemon will open it.
Expected<> checkFile(const ConfigFile& file) {
  switch (file.use) {
    case FileUse::Readable:
      if (::access(file.path.c_str(), R_OK) != 0)
        return Error(file.setting + " " + file.path + ": " + std::strerror(errno));
      return {};
    case FileUse::Secret: {
      auto content = readSecretFile(file.path, file.setting);
      if (!content) return content.error();
      wipe(*content);
      return {};
    }
    case FileUse::PasswordHash: return web::checkPasswordHashFile(file.path);
    case FileUse::Token: {
      auto token = web::readTokenFile(file.path);
      if (!token) return token.error();
      wipe(*token);
      return {};
    }
  }
  return {};
}

}  // namespace

std::string nodeFromHostName(std::string_view hostName) {
  std::string node(hostName.substr(0, hostName.find('.')));
  for (char& c : node) {
    const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!fits) c = '_';
  }
  if (node.size() > MaxNodeLength) node.resize(MaxNodeLength);
  return node.empty() ? "orvane" : node;
}

bool isValidNode(std::string_view node) {
  return !node.empty() && node.size() <= MaxNodeLength &&
         std::all_of(node.begin(), node.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

namespace {

// Line `number` (from 1) of `text`, without its end.
std::string_view lineOf(std::string_view text, std::size_t number) {
  for (; number > 1 && !text.empty(); --number) {
    const auto end = text.find('\n');
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return text.substr(0, text.find('\n'));
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The mistakes people make most in a `key = value` line, and how that line
// is written instead; empty when the line shows none of them.
std::string syntaxHint(std::string_view line) {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos ||
      line.substr(0, equals).find('"') != std::string_view::npos)
    return {};
  const auto key = trimmed(line.substr(0, equals));
  const auto value = trimmed(line.substr(equals + 1));
  if (value.empty() || key.empty()) return {};
  if (value.front() == '"') {
    std::size_t quotes = 0;
    for (std::size_t i = 0; i < value.size(); ++i)
      quotes += value[i] == '"' && (i == 0 || value[i - 1] != '\\');
    if (quotes == 1)
      return std::string("; the text has no closing quote: ")
          .append(key)
          .append(" = ")
          .append(value)
          .append("\"");
    if (quotes > 2 && value.back() == '"') {
      const auto inner = value.substr(1, value.size() - 2);
      std::string escaped;
      for (const char c : inner) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
      std::string hint = std::string("; a \" inside a name ends it: write ")
                             .append(key)
                             .append(" = \"")
                             .append(escaped)
                             .append("\"");
      if (inner.find('\'') == std::string_view::npos)
        hint.append(" or ").append(key).append(" = '").append(inner).append("'");
      return hint;
    }
    return {};
  }
  const bool word = std::isalpha(static_cast<unsigned char>(value.front())) && value != "true" &&
                    value != "false";
  if (word)
    return std::string("; text goes in quotes: ")
        .append(key)
        .append(" = \"")
        .append(value)
        .append("\"");
  return {};
}

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  static const std::pair<std::string_view, double> units[] = {
      {"ms", 1.0}, {"min", 60'000.0}, {"s", 1000.0}, {"h", 3'600'000.0}};
  const auto unitStart = text.find_first_not_of("0123456789.");
  if (unitStart == 0 || unitStart == std::string_view::npos) return std::nullopt;
  const std::string_view number = text.substr(0, unitStart);
  const std::string_view unit = text.substr(unitStart);
  // One point at most, with digits on both sides: "1.5", not "1." or ".5".
  const auto point = number.find('.');
  if (point != std::string_view::npos && (point == 0 || point + 1 == number.size() ||
                                          number.find('.', point + 1) != std::string_view::npos))
    return std::nullopt;
  if (number.size() > 12) return std::nullopt;
  for (const auto& [name, milliseconds] : units) {
    if (unit != name) continue;
    const double value = std::stod(std::string(number)) * milliseconds;
    const double whole = std::round(value);
    // What a timer cannot keep would be silently rounded: say so instead.
    if (std::abs(value - whole) > 1e-6) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(whole));
  }
  return std::nullopt;
}

ConfigResult parseConfig(std::string_view text, std::string_view sourceName,
                         std::string_view hostName) {
  ConfigResult result;
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& error) {
    const auto line = static_cast<std::size_t>(error.source().begin.line);
    result.errors.push_back("line " + std::to_string(line) + ": " +
                            std::string(error.description()) + syntaxHint(lineOf(text, line)));
    return result;
  }
  auto& errors = result.errors;
  Config config;
  readBroker(section(root, "mqtt", errors), config, hostName, errors);
  readBoards(section(root, "boards", errors), config, errors);
  readHomeAssistant(section(root, "homeassistant", errors), config, errors);
  readTransmitter(section(root, "transmitter", errors), config, errors);
  readLog(section(root, "log", errors), config, errors);
  readWeb(section(root, "web", errors), config, errors);
  static const std::set<std::string, std::less<>> sections{"mqtt",        "boards", "homeassistant",
                                                           "transmitter", "log",    "web"};
  for (const auto& [key, node] : root)
    if (!sections.contains(key.str()))
      errors.push_back(where(node) + ": unknown section [" + std::string(key.str()) + "]");
  result.files = config.files;
  result.webEnabled = config.web.enabled;
  if (errors.empty()) result.config = std::move(config);
  return result;
}

std::vector<std::string> checkConfigFiles(const std::vector<ConfigFile>& files, bool webEnabled) {
  std::vector<std::string> problems;
  for (const auto& file : files) {
    // The files of a part that is off are not opened.
    if (file.setting.starts_with("[web]") && !webEnabled) continue;
    if (auto checked = checkFile(file); !checked)
      problems.push_back("line " + std::to_string(file.line) + ": " + checked.error().message());
  }
  return problems;
}

ConfigResult parseConfigFile(const std::filesystem::path& path, std::string_view hostName) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ConfigResult result;
    result.errors.push_back("cannot read " + path.string() + ": " + std::strerror(errno));
    return result;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parseConfig(text.str(), path.string(), hostName);
}

ConfigResult loadConfig(const std::filesystem::path& path, std::string_view hostName) {
  ConfigResult result = parseConfigFile(path, hostName);
  // Every problem at once: those of the files too when the text has some.
  const bool webEnabled = result.config ? result.config->web.enabled : result.webEnabled;
  for (auto& problem : checkConfigFiles(result.files, webEnabled))
    result.errors.push_back(std::move(problem));
  if (!result.errors.empty()) result.config.reset();
  return result;
}

}  // namespace orvane::daemon
