/*
 * Reads the daemon's TOML configuration into a Config and gathers every problem as one message,
 * most of them starting "line N:", rather than stopping at the first. parseConfig parses the text
 * with toml++, reports unknown sections, then hands each section's table to its reader; every
 * reader fills part of one Config and appends to one shared error list, which is finally sorted by
 * line. Files the configuration names are only recorded while reading, as ConfigFile entries, and
 * opened later by checkConfigFiles. loadConfig runs those checks even when the text had errors, so
 * all problems show in one run, and it returns a Config only when none was found. A syntax error
 * from toml++ gives a single message, with a hint when its line shows a common quoting mistake.
 */
#include "Config.h"

#include "SecretFile.h"
#include "boards/BoardControl.h"
#include "boards/FileDescriptor.h"
#include "boards/Payloads.h"
#include "web/Secrets.h"
#include "web/WebServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

namespace orvane::daemon {
namespace {

// Bytes, not characters: nodeFromHostName cuts a derived node to this length and isValidNode
// refuses a written node that is longer.
constexpr std::size_t MaxNodeLength = 64;
// Counted in bytes by readName, so a name written in accented letters holds fewer than this many
// characters.
constexpr std::size_t MaxBoardNameLength = 100;

unsigned lineOf(const toml::node& node) { return node.source().begin.line; }

std::string where(const toml::node& node) { return "line " + std::to_string(lineOf(node)); }

// "line N: " for the key when the table has it, so that a problem found after
// reading points at what the file wrote; empty for a default.
std::string lineAt(const toml::table* table, std::string_view key) {
  // Without the section (table is null) or without the key, the prefix is empty; such a message
  // has no "line N:" and inFileOrder puts it after all numbered ones.
  const auto* node = table ? table->get(key) : nullptr;
  return node ? where(*node) + ": " : "";
}

// The same for the first of two keys that go together and the file has.
std::string atEither(const toml::table* table, std::string_view first, std::string_view second) {
  // With certificate written and key missing, the message points at the certificate's line; with
  // only key written, it points at the key's line.
  const auto place = lineAt(table, first);
  return place.empty() ? lineAt(table, second) : place;
}

// Text from the file with its control characters escaped, to repeat in a
// message: it can neither break the line nor reach a terminal raw.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1F and 0x7F each become four characters, a tab for instance becomes \x09;
    // bytes from 0x80 up pass through unchanged, so UTF-8 text stays whole.
    if (byte < 0x20 || byte == 0x7F) {
      constexpr char Digits[] = "0123456789abcdef";
      out.append("\\x").push_back(Digits[byte >> 4]);
      out.push_back(Digits[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A value from the file as it was written, cut short and escaped.
std::string excerpt(std::string_view text) {
  constexpr std::size_t Longest = 40;
  // Cut between characters, not inside one.
  std::size_t end = std::min(text.size(), Longest);
  // Example: for a 50-byte value whose byte 40 is the second byte of a two-byte letter, end steps
  // back to 39 so the letter is dropped whole, and the ellipsis marks the cut; a value of 40 bytes
  // or fewer is kept entire with no ellipsis.
  while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return escaped(text.substr(0, end)) + (end < text.size() ? "…" : "");
}

// Reads one table and reports every key it does not know, so that a typo
// does not silently leave a default in place.
class SectionReader {
 public:
  // errors is held by reference and is the single list parseConfig collects into, so it must
  // outlive the reader; table may be null for a missing section, and then every read keeps its
  // default.
  SectionReader(const toml::table* table, std::string name, std::vector<std::string>& errors)
      : table_(table), name_(std::move(name)), errors_(errors) {}

  void text(std::string_view key, std::string& into) {
    // The key is marked known before it is looked up, so rejectUnknownKeys accepts it whether or
    // not the file has it.
    known_.insert(std::string(key));
    const auto* node = find(key);
    if (!node) return;
    // A value of another type, host = 5 for instance, is reported and into keeps what it held.
    if (const auto value = node->value<std::string>(); value && node->is_string())
      into = *value;
    else
      error(*node, key, "wants a string in double quotes");
  }

  // A path to a file that the checks of loadConfig will open.
  void file(std::string_view key, std::string& into, FileUse use, std::vector<ConfigFile>& files) {
    text(key, into);
    // Only a non-empty string is recorded, so an empty path counts as not set and is never opened;
    // the "[section] key" text built here is what checkConfigFiles tests for "[web]".
    if (const auto* node = find(key); node && node->is_string() && !into.empty())
      files.push_back({"[" + name_ + "] " + std::string(key), into, lineOf(*node), use});
  }

  void flag(std::string_view key, bool& into) {
    known_.insert(std::string(key));
    const auto* node = find(key);
    if (!node) return;
    // Only a TOML boolean is taken: a string "yes" or the number 1 is reported and into keeps its
    // default.
    if (node->is_boolean())
      into = *node->value<bool>();
    else
      error(*node, key, "wants true or false");
  }

  // Returns whether the key was there.
  bool number(std::string_view key, unsigned& into, unsigned min, unsigned max) {
    known_.insert(std::string(key));
    const auto* node = find(key);
    // false for a rejected value as for a missing one, so readBroker treats port = 0 exactly like
    // a port the file left out.
    if (!node) return false;
    // Of an integer only: toml++ converts a float (8e83) to an integer with
    // a cast that is undefined past the integer's range.
    const auto* integer = node->as_integer();
    // Examples with port, range 1 to 65535: 0 and 70000 are out of range; 443.0 is a float,
    // as_integer gives null, and it gets the same message.
    if (!integer || integer->get() < min || integer->get() > max) {
      error(*node, key,
            "wants a whole number from " + std::to_string(min) + " to " + std::to_string(max));
      return false;
    }
    into = static_cast<unsigned>(integer->get());
    return true;
  }

  template <typename Enum>
  void choice(std::string_view key, Enum& into, const std::map<std::string, Enum>& choices) {
    known_.insert(std::string(key));
    const auto* node = find(key);
    if (!node) return;
    const auto value = node->value<std::string>();
    const auto found = value ? choices.find(*value) : choices.end();
    // The message lists the names in the map's sorted order: for startup it reads wants one of
    // "none", "off", "restore".
    if (!node->is_string() || found == choices.end()) {
      std::string names;
      for (const auto& [name, _] : choices) names += (names.empty() ? "\"" : ", \"") + name + "\"";
      error(*node, key, "wants one of " + names);
      return;
    }
    into = found->second;
  }

  // Call only after every read of the section: a key not yet read would be reported as unknown.
  void rejectUnknownKeys() {
    if (!table_) return;
    for (const auto& [key, node] : *table_) {
      if (!known_.contains(std::string(key.str())))
        errors_.push_back(where(node) + ": unknown key \"" + excerpt(key.str()) + "\" in [" +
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
  // Every key read so far, whether the file has it or not.
  std::set<std::string, std::less<>> known_;
};

const toml::table* section(const toml::table& root, std::string_view name,
                           std::vector<std::string>& errors) {
  // A missing section gives null without any error; each reader then keeps its defaults and
  // reports only the checks those defaults fail.
  const auto* node = root.get(name);
  if (!node) return nullptr;
  // mqtt = 5 in place of a [mqtt] table is reported once here and then read as a missing section.
  if (!node->is_table()) {
    errors.push_back(where(*node) + ": \"" + std::string(name) + "\" must be a [" +
                     std::string(name) + "] table");
    return nullptr;
  }
  return node->as_table();
}

void readBroker(const toml::table* table, Config& config, std::string_view hostName,
                std::vector<std::string>& errors) {
  // Every key is read before the rules that join keys are checked, so a bad value and a broken
  // rule are both reported in the same run.
  SectionReader reader(table, "mqtt", errors);
  auto& broker = config.broker;
  reader.text("host", broker.host);
  // Kept so that the TLS default below replaces only a port the file did not give; a rejected port
  // also counts as not given.
  const bool portGiven = reader.number("port", broker.port, 1, 65535);
  reader.text("user", broker.user);
  reader.file("password_file", broker.passwordFile, FileUse::Secret, config.files);
  reader.flag("tls", broker.tls);
  reader.file("ca_file", broker.caFile, FileUse::Readable, config.files);
  reader.file("certificate", broker.certificate, FileUse::Readable, config.files);
  reader.file("key", broker.key, FileUse::Secret, config.files);
  reader.number("keepalive", broker.keepaliveSeconds, 5, 3600);
  // The node from the host name is set first and replaced only by a non-empty node key: host name
  // shed.lan gives node shed unless [mqtt] node says otherwise.
  config.node = nodeFromHostName(hostName);
  std::string node;
  reader.text("node", node);
  reader.rejectUnknownKeys();

  if (!node.empty()) config.node = node;
  // A node from nodeFromHostName always passes this test, so this error can only come from a
  // written node.
  if (!isValidNode(config.node))
    errors.push_back(lineAt(table, "node") + "[mqtt] node \"" + excerpt(config.node) +
                     "\" must be 1 to " + std::to_string(MaxNodeLength) + " of A-Z a-z 0-9 _ -");
  if (broker.host.empty())
    errors.push_back(lineAt(table, "host") + "[mqtt] host must not be empty");
  // A CA file or a client certificate only makes sense over TLS.
  if (!broker.caFile.empty() || !broker.certificate.empty()) broker.tls = true;
  // Runs after TLS has been implied, so a ca_file alone also moves an unwritten port to 8883; an
  // explicit port = 1883 with tls stays 1883.
  if (broker.tls && !portGiven) broker.port = 8883;
  // The two emptinesses differ exactly when one of the pair was given without the other.
  if (broker.certificate.empty() != broker.key.empty())
    errors.push_back(atEither(table, "certificate", "key") +
                     "[mqtt] certificate and key go together: give both or neither");
  if (!broker.passwordFile.empty() && broker.user.empty())
    errors.push_back(lineAt(table, "password_file") + "[mqtt] password_file needs a user");
}

// Bounds for an output's pulse, 100 ms to 1 h, and for its max_on, 1 s to 7 days, checked by
// durationProblem.
constexpr std::chrono::milliseconds ShortestPulse{100};
constexpr std::chrono::milliseconds LongestPulse = std::chrono::hours(1);
constexpr std::chrono::milliseconds ShortestLimit = std::chrono::seconds(1);
constexpr std::chrono::milliseconds LongestLimit = std::chrono::hours(7 * 24);

// "1 to 32" as the configuration's own words: a board's number and name.
std::optional<unsigned> boardOfKey(std::string_view key) {
  // At most two digits, so stoul never sees a sign, a space or a number that could overflow; "07"
  // and "7" both give 7, and any other key gives 0, which isBoardNumber judges like any number.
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
  // An empty string is accepted as a name; only another type or a name longer than
  // MaxBoardNameLength bytes returns false.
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

// A value of another kind than text, as the file wrote it.
std::string writtenValue(const toml::node& node) {
  std::ostringstream text;
  // Prints through toml++'s stream output, so the message shows a value such as 5 or true as the
  // file has it, then cut and escaped by excerpt.
  node.visit([&text](const auto& value) { text << value; });
  return excerpt(text.str());
}

// What is wrong with a duration, and the value it was given, so that the
// message repeats the value and says how to mend it.
std::string durationProblem(const toml::node& node, std::chrono::milliseconds shortest,
                            std::chrono::milliseconds longest) {
  // An empty result means the node is a string holding a duration within range; readDuration
  // depends on exactly that.
  const std::string range = "from " + durationText(shortest) + " to " + durationText(longest);
  if (!node.is_string())
    return "wants a duration " + range + " in double quotes, e.g. \"1.5s\" or \"30min\", not " +
           writtenValue(node);
  const std::string text = *node.value<std::string>();
  const std::string quoted = "\"" + excerpt(text) + "\"";
  const auto reading = readDurationText(text);
  switch (reading.problem) {
    case DurationProblem::None: break;
    case DurationProblem::NotANumber:
      return quoted + " is not a duration: a number and a unit (ms, s, min, h), " + range +
             ", e.g. \"1.5s\" or \"30min\"";
    case DurationProblem::UnknownUnit:
      // readDurationText reports UnknownUnit only when a unit follows a number, so this find never
      // gives npos: "5sec" shows the unit "sec".
      return quoted + " has an unknown unit \"" +
             excerpt(text.substr(text.find_first_not_of("0123456789."))) +
             "\": ms, s, min or h, e.g. \"1.5s\" or \"30min\"";
    case DurationProblem::NotWholeMilliseconds:
      return quoted + " is not a whole number of milliseconds";
  }
  // reading.duration is set whenever problem is None, so it is safe to read here.
  if (*reading.duration < shortest) return quoted + " is too short: " + range;
  if (*reading.duration > longest) return quoted + " is too long: " + range;
  return {};
}

void readDuration(const toml::table& table, std::string_view key, const std::string& what,
                  std::chrono::milliseconds shortest, std::chrono::milliseconds longest,
                  std::optional<std::chrono::milliseconds>& into,
                  std::vector<std::string>& errors) {
  // An absent key leaves into empty: the output then has no pulse or no limit.
  const auto* node = table.get(key);
  if (!node) return;
  if (auto problem = durationProblem(*node, shortest, longest); !problem.empty()) {
    errors.push_back(where(*node) + ": " + what + " " + std::string(key) + " " + problem);
    return;
  }
  // Parsed again from text that durationProblem has just passed, so into always gets a value here.
  into = parseDuration(*node->value<std::string>());
}

// `s1 = "Ouvrir"` or `s1 = { name = "Ouvrir", kind = "light", pulse = "1s" }`.
void readOutput(const toml::node& node, const std::string& what, ServedOutput& output,
                std::vector<std::string>& errors) {
  // The short form sets only the name; kind, pulse and max_on keep their defaults.
  if (!node.is_table()) {
    readName(node, what, output.name, errors);
    return;
  }
  const auto& table = *node.as_table();
  // Unknown keys are reported and reading goes on, so the known keys are still checked in the same
  // run.
  for (const auto& [key, value] : table) {
    static const std::set<std::string, std::less<>> keys{"name", "kind", "pulse", "max_on"};
    if (!keys.contains(key.str()))
      errors.push_back(where(value) + ": " + what + ": unknown key \"" + excerpt(key.str()) +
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
  // Both values stay in output, but the error means parseConfig returns no Config.
  if (output.pulse && output.maxOn)
    errors.push_back(where(node) + ": " + what +
                     " has both pulse and max_on: a pulse already ends by itself; keep one");
}

// `[boards.1]` with `name` and `s1` … `s4`.
void readBoardTable(const toml::table& table, const std::string& what, ServedBoard& board,
                    std::vector<std::string>& errors) {
  // Keys are taken in the table's order; the name and each output key are read, every other key is
  // reported, and the loop continues.
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    if (name == "name") {
      readName(node, what, board.name, errors);
      continue;
    }
    unsigned output = 0;
    // output stays 0 unless name equals one of the OutputCount output keys; output n fills
    // outputs[n - 1].
    for (unsigned candidate = 1; candidate <= OutputCount; ++candidate)
      if (name == outputKey(candidate)) output = candidate;
    if (output == 0) {
      errors.push_back(where(node) + ": " + what + ": unknown key \"" + excerpt(name) +
                       "\" (name, " + outputKeyRange() + ")");
      continue;
    }
    readOutput(node, what + " " + std::string(name), board.outputs[output - 1], errors);
  }
}

void readBoards(const toml::table* table, Config& config, std::vector<std::string>& errors) {
  // No [boards] table or an empty one is a single error, so a configuration without boards is
  // refused; the message has a line only when the table exists.
  if (!table || table->empty()) {
    errors.push_back(
        (table ? where(*table) + ": " : std::string()) +
        std::string("[boards] names no board: add e.g. 7 = \"Éclairage cour\" (boards ")
            .append(boardRangeText())
            .append(")"));
    return;
  }
  // Keyed by number: config.boards comes out in ascending board order whatever the file's order,
  // and emplace catches one board given twice under keys such as "7" and "07", which TOML counts
  // as different keys.
  std::map<unsigned, ServedBoard> boards;
  for (const auto& [key, node] : *table) {
    const std::string number(key.str());
    const auto board = boardOfKey(number);
    if (!board) {
      errors.push_back(where(node) + ": [boards] \"" + excerpt(number) +
                       "\" is not a board: boards are " + boardRangeText());
      continue;
    }
    ServedBoard served{*board, {}, {}};
    const std::string what = "[boards] " + number;
    // A table is read with its outputs and kept even when something inside it is wrong; a bare
    // value that is not a valid name skips the board, so no duplicate is reported for it.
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
  // Checked on the final prefix, default included: "homeassistant/" fails for its trailing '/',
  // "ha/#" for its wildcard.
  if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos || prefix.front() == '/' ||
      prefix.back() == '/')
    errors.push_back(lineAt(table, "prefix") + "[homeassistant] prefix \"" + excerpt(prefix) +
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
  // An empty port passes, having no character at all; "1-4.2" passes and "usb1" does not. Only the
  // characters are checked, not their order.
  if (port.find_first_not_of("0123456789.-") != std::string::npos)
    errors.push_back(lineAt(table, "port") + "[transmitter] port \"" + excerpt(port) +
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
  // Checked whether or not the page is enabled; the listening and TLS checks below run only when
  // it is.
  if (web.tlsCertificate.empty() != web.tlsKey.empty())
    errors.push_back(atEither(table, "tls_certificate", "tls_key") +
                     "[web] tls_certificate and tls_key go together: give both or neither");
  if (!web.enabled) return;
  const auto* listen = table ? table->get("listen") : nullptr;
  const std::string at = listen ? where(*listen) + ": " : "";
  // The message is escaped like text from the file before it joins the list.
  if (auto checked = web::checkListening(web); !checked)
    errors.push_back(at + "[web] " + escaped(checked.error().message()));
  if (!web.tlsCertificate.empty() && !web::pageServesTls())
    errors.push_back(lineAt(table, "tls_certificate") +
                     "[web] tls_certificate: this build's HTTP server has no TLS; put the page "
                     "behind a reverse proxy (see the README)");
}

void readLocal(const toml::table* table, Config& config, std::vector<std::string>& errors) {
  SectionReader reader(table, "local", errors);
  auto& local = config.local;
  reader.flag("enabled", local.enabled);
  reader.text("socket", local.socket);
  reader.rejectUnknownKeys();
  if (!local.enabled) return;
  // The longest path a Unix socket address holds, without its final zero.
  constexpr std::size_t LongestSocketPath = sizeof(sockaddr_un::sun_path) - 1;
  // On Linux, where sun_path holds 108 bytes, this allows 107; an empty or relative path is
  // refused too.
  if (local.socket.empty() || local.socket.front() != '/' ||
      local.socket.size() > LongestSocketPath)
    errors.push_back(lineAt(table, "socket") + "[local] socket \"" + excerpt(local.socket) +
                     "\" must be an absolute path of at most " + std::to_string(LongestSocketPath) +
                     " bytes");
}

// One file the configuration names, opened as the daemon will open it.
Expected<> checkFile(const ConfigFile& file) {
  // Each use is opened the way it will be used later; a failure becomes one message.
  switch (file.use) {
    case FileUse::Readable:
      // access tests with the process's real user and group IDs, not the effective ones.
      if (::access(file.path.c_str(), R_OK) != 0)
        return Error(file.setting + " " + file.path + ": " + std::strerror(errno));
      return {};
    case FileUse::Secret: {
      auto content = readSecretFile(file.path, file.setting);
      if (!content) return content.error();
      // The secret is read only to prove that it can be; its bytes are handed to wipe before
      // returning.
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
  // Reached only for a use value outside the listed ones.
  return {};
}

}  // namespace

std::string nodeFromHostName(std::string_view hostName) {
  // Only the part before the first dot: "shed.lan" gives "shed". Each byte outside A-Z a-z 0-9 _ -
  // becomes '_', one per byte, so "my host" gives "my_host"; an empty result, from "" or ".lan",
  // falls back to "orvane".
  std::string node(hostName.substr(0, hostName.find('.')));
  for (char& c : node) {
    const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!fits) c = '_';
  }
  if (node.size() > MaxNodeLength) node.resize(MaxNodeLength);
  return node.empty() ? "orvane" : node;
}

// The same characters nodeFromHostName keeps, so its results always pass.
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
  // For "a\nb\nc", number 2 gives "b"; a number past the last line gives an empty view, and 0
  // behaves as 1.
  for (; number > 1 && !text.empty(); --number) {
    const auto end = text.find('\n');
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return text.substr(0, text.find('\n'));
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // '\r' is dropped only at the end, for files with CRLF line ends.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// A value written the way people get it wrong most, and how it is written
// instead (one or two ways).
struct ValueFix {
  // Each mistake text ends where syntaxHint appends key = value, with "write " or ": ".
  std::string_view mistake;  // what is wrong, and how the fix is introduced
  std::vector<std::string> values;
};

std::optional<ValueFix> fixOfValue(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (value.front() == '"') {
    std::size_t quotes = 0;
    for (std::size_t i = 0; i < value.size(); ++i)
      quotes += value[i] == '"' && (i == 0 || value[i - 1] != '\\');
    // Quotes after a backslash are not counted. One quote, as in "Le grand, means the string was
    // never closed: the hint adds the closing quote.
    if (quotes == 1)
      return ValueFix{"the text has no closing quote: ", {std::string(value) + "\""}};
    // More than two, with the last at the end, as in "Le "grand" portail": the inner quotes are
    // escaped, and a single-quoted literal string is offered too when the text has no apostrophe,
    // which a literal string cannot hold.
    if (quotes > 2 && value.back() == '"') {
      const auto inner = value.substr(1, value.size() - 2);
      std::string escaped;
      for (const char c : inner) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
      ValueFix fix{"a \" inside a name ends it: write ", {"\"" + escaped + "\""}};
      if (inner.find('\'') == std::string_view::npos)
        fix.values.push_back("'" + std::string(inner) + "'");
      return fix;
    }
    // Exactly two quotes make a well-formed string: the mistake lies elsewhere and no hint is
    // given.
    return std::nullopt;
  }
  // A bare word such as light gets quotes; true and false are valid booleans and numbers do not
  // start with a letter, so neither is touched.
  const bool word = std::isalpha(static_cast<unsigned char>(value.front())) && value != "true" &&
                    value != "false";
  if (word) return ValueFix{"text goes in quotes: ", {"\"" + std::string(value) + "\""}};
  return std::nullopt;
}

bool isBareKeyCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Where a `key =` starts at `at` (spaces allowed around the key).
bool keyStartsAt(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  // For text after a comma, " pulse = …" gives true; " grand" followed by a quote gives false,
  // since no '=' follows the word.
  const auto keyStart = at;
  while (at < text.size() && isBareKeyCharacter(text[at])) ++at;
  if (at == keyStart) return false;
  while (at < text.size() && text[at] == ' ') ++at;
  return at < text.size() && text[at] == '=';
}

// An inline table, `{ name = "Le "grand" portail", pulse = "1s" }`: the first
// of its values that shows a mistake, fixed in place in the whole table.
std::optional<ValueFix> fixOfInlineTable(std::string_view table) {
  // Needs at least "{}" and a closing brace; starts holds the index after '{' and after each comma
  // that opens a new pair, then the table's size as the last end.
  if (table.size() < 2 || table.back() != '}') return std::nullopt;
  // Pairs are told apart by the commas before a `key =`: a comma or a quote
  // inside a broken name does not split it.
  std::vector<std::size_t> starts{1};
  for (std::size_t i = 1; i + 1 < table.size(); ++i)
    if (table[i] == ',' && keyStartsAt(table, i + 1)) starts.push_back(i + 1);
  starts.push_back(table.size());
  for (std::size_t pair = 0; pair + 1 < starts.size(); ++pair) {
    // For { name = "Le "grand" portail", pulse = "1s" } only the comma before pulse opens a pair,
    // so the first pair's value is the whole broken name.
    const auto end = starts[pair + 1] - 1;  // the comma, or the closing brace
    const auto equals = table.find('=', starts[pair]);
    if (equals == std::string_view::npos || equals >= end) continue;
    const auto raw = table.substr(equals + 1, end - equals - 1);
    const auto value = trimmed(raw);
    auto fix = fixOfValue(value);
    if (!fix) continue;
    // value points into table, so the pointer difference is its offset; each fix is spliced in at
    // that offset and the hint shows the whole table.
    const auto valueStart = static_cast<std::size_t>(value.data() - table.data());
    for (auto& fixed : fix->values)
      fixed = std::string(table.substr(0, valueStart))
                  .append(fixed)
                  .append(table.substr(valueStart + value.size()));
    return fix;
  }
  return std::nullopt;
}

// The mistakes people make most in a `key = value` line, and how that line
// is written instead; empty when the line shows none of them.
std::string syntaxHint(std::string_view line) {
  const auto equals = line.find('=');
  // A quote before the '=' means a quoted key or an '=' inside a string, which this simple split
  // cannot read, so no hint is given.
  if (equals == std::string_view::npos ||
      line.substr(0, equals).find('"') != std::string_view::npos)
    return {};
  const auto key = trimmed(line.substr(0, equals));
  const auto value = trimmed(line.substr(equals + 1));
  if (value.empty() || key.empty()) return {};
  const auto fix = value.front() == '{' ? fixOfInlineTable(value) : fixOfValue(value);
  if (!fix) return {};
  // Example: kind = light gives "; text goes in quotes: kind = "light""; with two fixes, both full
  // lines are joined by " or ".
  std::string hint = std::string("; ").append(fix->mistake);
  for (std::size_t i = 0; i < fix->values.size(); ++i)
    hint.append(i == 0 ? "" : " or ").append(key).append(" = ").append(fix->values[i]);
  return hint;
}

// How many single-character edits turn `a` into `b` (Levenshtein).
std::size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the table: row[j] holds the distance from a's first i characters to b's first j,
  // and diagonal keeps the previous row's row[j - 1]. "mqqt" to "mqtt" is 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

void rejectUnknownSections(const toml::table& root, std::vector<std::string>& errors) {
  static const std::vector<std::string_view> sections{
      "mqtt", "boards", "homeassistant", "transmitter", "log", "web", "local"};
  for (const auto& [key, node] : root) {
    const std::string_view name = key.str();
    if (std::ranges::find(sections, name) != sections.end()) continue;
    std::string error = where(node) + ": unknown section [" + excerpt(name) + "]";
    // A long name is no misspelling of these short ones, and costs time to compare.
    if (name.size() <= 64) {
      // min_element takes the first of equal distances in the list's order; 2 edits at most earns
      // a suggestion, so [bords] gets "did you mean [boards]?".
      const auto nearest = std::ranges::min_element(
          sections, {}, [name](std::string_view known) { return editDistance(name, known); });
      if (editDistance(name, *nearest) <= 2)
        error.append("; did you mean [").append(*nearest).append("]?");
    }
    errors.push_back(std::move(error));
  }
}

// "line N: …" in the order of the file, then what no line can be given for
// (a section that is missing).
void inFileOrder(std::vector<std::string>& errors) {
  const auto lineNumber = [](const std::string& error) {
    unsigned line = 0;
    // A message without "line N:" sorts as the largest unsigned value, after all numbered ones;
    // the stable sort keeps messages of one line in the order they were found.
    if (std::sscanf(error.c_str(), "line %u:", &line) != 1) return ~0u;
    return line;
  };
  std::ranges::stable_sort(errors, {}, lineNumber);
}

}  // namespace

DurationReading readDurationText(std::string_view text) {
  // Units are matched by whole equality, so "ms" never matches "s" and the order of this list does
  // not matter.
  static const std::pair<std::string_view, double> units[] = {
      {"ms", 1.0}, {"min", 60'000.0}, {"s", 1000.0}, {"h", 3'600'000.0}};
  // The number is the leading run of digits and points: "1.5s" splits as "1.5" and "s", giving
  // 1500 ms; "30min" gives 1,800,000 ms. "5" (no unit) and "s" (no number) are NotANumber.
  const auto unitStart = text.find_first_not_of("0123456789.");
  if (unitStart == 0 || unitStart == std::string_view::npos)
    return {std::nullopt, DurationProblem::NotANumber};
  const std::string_view number = text.substr(0, unitStart);
  const std::string_view unit = text.substr(unitStart);
  // One point at most, with digits on both sides: "1.5", not "1." or ".5".
  const auto point = number.find('.');
  if (point != std::string_view::npos && (point == 0 || point + 1 == number.size() ||
                                          number.find('.', point + 1) != std::string_view::npos))
    return {std::nullopt, DurationProblem::NotANumber};
  // At most 12 characters: 999999999999 h is about 3.6e18 ms, below the 9.2e18 an int64 holds, so
  // the cast below cannot overflow.
  if (number.size() > 12) return {std::nullopt, DurationProblem::NotANumber};
  for (const auto& [name, milliseconds] : units) {
    if (unit != name) continue;
    const double value = std::stod(std::string(number)) * milliseconds;
    // The 1e-6 tolerance absorbs binary rounding, so a product that misses a whole number by such
    // an error still counts as whole, while "0.5ms" is refused.
    const double whole = std::round(value);
    // What a timer cannot keep would be silently rounded: say so instead.
    if (std::abs(value - whole) > 1e-6)
      return {std::nullopt, DurationProblem::NotWholeMilliseconds};
    return {std::chrono::milliseconds(static_cast<std::int64_t>(whole)), DurationProblem::None};
  }
  // A unit such as "sec", or " s" with a space before it, ends up here.
  return {std::nullopt, DurationProblem::UnknownUnit};
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  // Any problem gives nullopt; callers that must say why use readDurationText.
  return readDurationText(text).duration;
}

ConfigResult parseConfig(std::string_view text, std::string_view sourceName,
                         std::string_view hostName) {
  ConfigResult result;
  toml::table root;
  try {
    // toml++ reports a syntax error by throwing parse_error, so only the first such error is seen.
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& error) {
    // The hint is drawn from the raw text's line that toml++ names, since no parsed tree exists;
    // returning here leaves files empty, so loadConfig opens nothing.
    const auto line = static_cast<std::size_t>(error.source().begin.line);
    result.errors.push_back(
        "line " + std::to_string(line) + ": " +
        escaped(std::string(error.description()) + syntaxHint(lineOf(text, line))));
    return result;
  }
  auto& errors = result.errors;
  // A misspelt section first: what its absence causes below follows from it.
  rejectUnknownSections(root, errors);
  Config config;
  // A reader given null for a missing or misplaced section still runs its checks on the defaults.
  readBroker(section(root, "mqtt", errors), config, hostName, errors);
  readBoards(section(root, "boards", errors), config, errors);
  readHomeAssistant(section(root, "homeassistant", errors), config, errors);
  readTransmitter(section(root, "transmitter", errors), config, errors);
  readLog(section(root, "log", errors), config, errors);
  readWeb(section(root, "web", errors), config, errors);
  readLocal(section(root, "local", errors), config, errors);
  inFileOrder(errors);
  // Copied out even when there are errors, so that loadConfig can still check the files.
  result.files = config.files;
  result.webEnabled = config.web.enabled;
  // A Config only when nothing was found; otherwise result.config stays empty.
  if (errors.empty()) result.config = std::move(config);
  return result;
}

// A setting starting with "[web]" marks the page's files, skipped while the page is off; the test
// relies on the "[section] key" form SectionReader::file builds.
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

namespace {

// A configuration is a few kilobytes; this is room for hundreds of comments.
constexpr std::size_t MaxConfigFileSize = 1024 * 1024;

// The file's text; a FIFO or a device is refused, not waited on or read
// without end.
Expected<std::string> readConfigText(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of child processes.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const auto failed = [&path](const std::string& why) {
    return Error("cannot read " + path.string() + ": " + why);
  };
  if (file.get() < 0) return failed(std::strerror(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return failed(std::strerror(errno));
  // fstat on the open descriptor examines the very file that will be read, not a path that could
  // change between check and read.
  if (!S_ISREG(status.st_mode)) return failed("not a regular file");
  // Checked before any read: a 2 MiB file is refused without reading a byte.
  if (static_cast<std::uintmax_t>(status.st_size) > MaxConfigFileSize)
    return failed("larger than " + std::to_string(MaxConfigFileSize / 1024) + " KiB");
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(std::strerror(errno));
    // End of file: the whole text, at most MaxConfigFileSize bytes.
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    // The file may have grown since it was measured.
    if (text.size() > MaxConfigFileSize)
      return failed("larger than " + std::to_string(MaxConfigFileSize / 1024) + " KiB");
  }
}

}  // namespace

// A file that cannot be read gives one error and no files, and parsing is skipped.
ConfigResult parseConfigFile(const std::filesystem::path& path, std::string_view hostName) {
  auto text = readConfigText(path);
  if (!text) {
    ConfigResult result;
    result.errors.push_back(text.error().message());
    return result;
  }
  return parseConfig(*text, path.string(), hostName);
}

ConfigResult loadConfig(const std::filesystem::path& path, std::string_view hostName) {
  ConfigResult result = parseConfigFile(path, hostName);
  // Every problem at once: those of the files too when the text has some.
  const bool webEnabled = result.config ? result.config->web.enabled : result.webEnabled;
  // File problems are appended after the text's own and are not sorted among them; each keeps its
  // line number.
  for (auto& problem : checkConfigFiles(result.files, webEnabled))
    result.errors.push_back(std::move(problem));
  // A file problem alone also drops a Config whose text parsed without error.
  if (!result.errors.empty()) result.config.reset();
  return result;
}

}  // namespace orvane::daemon
