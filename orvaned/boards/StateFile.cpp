#include "boards/StateFile.h"

#include "boards/AtomicFile.h"
#include "boards/Payloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvane::daemon {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int OldFormatVersion = 1;
constexpr int JournalVersion = 1;
constexpr const char* HeaderKey = "orvane_state_journal";
constexpr std::size_t ChecksumDigits = 8;
constexpr mode_t JournalMode = 0644;

std::uint32_t checksum(std::string_view text) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::string recordLine(const json& object) {
  const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
  char digits[ChecksumDigits + 1];
  std::snprintf(digits, sizeof digits, "%08x", checksum(text));
  return std::string(digits).append(" ").append(text).append("\n");
}

std::string recordLines(const std::vector<BoardState>& states) {
  std::string text;
  // A state never acknowledged has nothing to restore.
  for (const auto& state : states)
    if (state.acknowledgedAt) text += journalRecord(state);
  return text;
}

std::string headerLine() { return recordLine(json{{HeaderKey, JournalVersion}}); }

// Every field of a record is of its type and in its range, or the record is
// not taken: a board 4294967303 or 7.9 is no board 7.
unsigned boardNumberFrom(const json& board) {
  const auto& number = board.at("board");
  if (!number.is_number_unsigned() || number.get<std::uint64_t>() < FirstBoard ||
      number.get<std::uint64_t>() > LastBoard)
    throw std::runtime_error("board " + number.dump() + " is not " + boardRangeText());
  return number.get<unsigned>();
}

std::chrono::system_clock::time_point timeFrom(const json& value) {
  const auto time = value.is_string() ? parseIsoTime(value.get<std::string>()) : std::nullopt;
  if (!time) throw std::runtime_error(value.dump() + " is not a time");
  return *time;
}

Mask outputsFrom(const json& board) {
  Mask outputs = 0;
  for (unsigned output = 1; output <= OutputCount; ++output) {
    const auto& value = board.at(outputKey(output));
    if (value == On)
      outputs |= outputBit(output);
    else if (value != Off)
      throw std::runtime_error("an output is neither ON nor OFF");
  }
  return outputs;
}

BoardState boardFrom(const json& board) {
  if (!board.is_object()) throw std::runtime_error("a board is not an object");
  BoardState state{
      boardNumberFrom(board), {}, outputsFrom(board), timeFrom(board.at("acknowledged_at"))};
  if (const auto offAt = board.find("off_at"); offAt != board.end()) {
    if (!offAt->is_object()) throw std::runtime_error("off_at is not an object");
    for (unsigned output = 1; output <= OutputCount; ++output)
      if (const auto entry = offAt->find(outputKey(output)); entry != offAt->end())
        state.offAt[output - 1] = timeFrom(*entry);
  }
  return state;
}

// JSON text as this daemon writes it: a key twice is damage, not a choice.
std::optional<json> parseStrictly(std::string_view text) {
  std::optional<std::string> duplicate;
  json value = parseJson(text, duplicate);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// The JSON of one line whose checksum holds; none for a line cut short or
// changed since it was written.
std::optional<json> checkedRecord(std::string_view line) {
  if (line.size() <= ChecksumDigits + 1 || line[ChecksumDigits] != ' ') return std::nullopt;
  unsigned long written = 0;
  for (std::size_t i = 0; i < ChecksumDigits; ++i) {
    const char digit = line[i];
    unsigned value;
    if (digit >= '0' && digit <= '9')
      value = static_cast<unsigned>(digit - '0');
    else if (digit >= 'a' && digit <= 'f')
      value = static_cast<unsigned>(digit - 'a' + 10);
    else
      return std::nullopt;
    written = written * 16 + value;
  }
  const auto text = line.substr(ChecksumDigits + 1);
  if (checksum(text) != written) return std::nullopt;
  auto object = parseStrictly(text);
  if (!object || !object->is_object()) return std::nullopt;
  return object;
}

std::runtime_error readFailure(const std::string& what, const fs::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The whole of the state file at `path`, or none when there is none. Only a
// regular file of at most MaxStateFileSize bytes is read: opened without
// blocking, a named pipe or a device put in its place (or a link to one) is
// refused at once rather than waited on or read without end.
std::optional<std::string> readStateFile(const fs::path& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw readFailure("cannot open", path);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw readFailure("cannot read", path);
  if (!S_ISREG(status.st_mode))
    throw std::runtime_error(path.string() + " is " + fileKind(status.st_mode) +
                             ", not a state file; move it away");
  const auto tooLarge = [&path] {
    return std::runtime_error(path.string() + " is larger than a state file ever is (" +
                              std::to_string(MaxStateFileSize) + " bytes); move it away");
  };
  if (static_cast<std::uintmax_t>(status.st_size) > MaxStateFileSize) throw tooLarge();
  // One byte more than allowed tells a file that grew since fstat.
  std::string text(MaxStateFileSize + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw readFailure("cannot read", path);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > MaxStateFileSize) throw tooLarge();
  text.resize(filled);
  return text;
}

Error failure(const std::string& what, const fs::path& path) {
  return Error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::string journalRecord(const BoardState& state) {
  return recordLine(boardStateJson(state, JournalStateFields));
}

LoadedStates parseJournal(std::string_view text) {
  LoadedStates loaded;
  bool header = false;
  bool firstLine = true;
  while (!text.empty()) {
    // The journal's reserve, zero bytes where the next records were to go.
    if (text.front() == '\0') {
      text.remove_prefix(std::min(text.find_first_not_of('\0'), text.size()));
      continue;
    }
    const auto end = text.find('\n');
    // A last line without its newline was being written when the daemon stopped.
    const auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto record = end == std::string_view::npos ? std::nullopt : checkedRecord(line);
    if (std::exchange(firstLine, false)) {
      // The header comes with the file, which is only ever put in place whole.
      if (record && record->contains(HeaderKey)) {
        const auto& version = record->at(HeaderKey);
        if (!version.is_number_unsigned() || version.get<std::uint64_t>() != JournalVersion)
          throw std::runtime_error("journal version " + version.dump() + " is not known");
        header = true;
        continue;
      }
      // Damaged where nothing else is: each record still carries its own
      // checksum, and those that pass are worth taking.
      loaded.damagedHeader = true;
      if (!record) continue;
    }
    if (!record) {
      ++loaded.skipped;
      continue;
    }
    try {
      auto state = boardFrom(*record);
      loaded.states[state.board] = std::move(state);
      ++loaded.records;
    } catch (const std::exception&) {
      ++loaded.skipped;
    }
  }
  if (!header && loaded.records == 0)
    throw std::runtime_error(firstLine ? "the file is empty" : "no journal header and no record");
  return loaded;
}

BoardStates parseOldStateFile(const std::string& text) {
  try {
    const auto parsed = parseStrictly(text);
    if (!parsed || !parsed->is_object())
      throw std::runtime_error("not a JSON object, or a key in it twice");
    const json& root = *parsed;
    if (!root.at("version").is_number_unsigned() || root.at("version") != OldFormatVersion)
      throw std::runtime_error("format version " + root.at("version").dump() + " is not known");
    if (!root.at("boards").is_array()) throw std::runtime_error("boards is not a list");
    BoardStates states;
    for (const auto& board : root.at("boards")) {
      auto state = boardFrom(board);
      states[state.board] = std::move(state);
    }
    return states;
  } catch (const json::exception& error) {
    throw std::runtime_error(error.what());
  }
}

LoadedStates loadStates(const fs::path& path) {
  if (const auto journal = readStateFile(path)) {
    try {
      return parseJournal(*journal);
    } catch (const std::runtime_error& problem) {
      throw std::runtime_error(path.string() + " is not a state journal: " + problem.what());
    }
  }
  const fs::path old = path.parent_path() / OldStateFileName;
  const auto oldText = readStateFile(old);
  if (!oldText) return {};
  try {
    LoadedStates loaded;
    loaded.states = parseOldStateFile(*oldText);
    loaded.records = loaded.states.size();
    loaded.fromOldStateFile = true;
    return loaded;
  } catch (const std::runtime_error& problem) {
    throw std::runtime_error(old.string() + " is not a state file: " + problem.what());
  }
}

// A larger reserve would make a journal the next start refuses to read.
StateJournal::StateJournal(fs::path path, std::size_t reserve)
    : path_(std::move(path)), reserve_(std::min(reserve, DefaultReserve)) {}

Expected<StateJournal> StateJournal::create(const fs::path& path, const BoardStates& states,
                                            std::size_t reserve) {
  StateJournal journal(path, reserve);
  if (auto compacted = journal.compact(states); !compacted) return compacted.error();
  return journal;
}

StateJournal StateJournal::closed(const fs::path& path, std::size_t reserve) {
  return StateJournal(path, reserve);
}

Expected<> StateJournal::record(const std::vector<BoardState>& changed, const BoardStates& all) {
  const std::string text = recordLines(changed);
  if (!isOpen() || end_ + static_cast<off_t>(text.size()) > size_) return compact(all);
  return appendLines(text, changed.size());
}

Expected<> StateJournal::compact(const BoardStates& states) {
  std::string text = headerLine();
  for (const auto& [_, state] : states)
    if (state.acknowledgedAt) text += journalRecord(state);
  const auto records = static_cast<off_t>(text.size());
  text.append(reserve_, '\0');
  if (auto written = writeFileWhole(path_, text, JournalMode); !written) {
    text.resize(static_cast<std::size_t>(records));
    if (reserve_ == 0 || !writeFileWhole(path_, text, JournalMode))
      return std::move(written).within("compacting the state journal");
  }
  FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return failure("cannot open", path_);
  fd_ = std::move(fd);
  end_ = records;
  size_ = static_cast<off_t>(text.size());
  records_ = 0;
  return {};
}

Expected<> StateJournal::append(const std::vector<BoardState>& states) {
  return appendLines(recordLines(states), states.size());
}

Expected<> StateJournal::appendLines(const std::string& text, std::size_t records) {
  if (fd_.get() < 0) return Error("the state journal " + path_.string() + " is not open");
  if (!writeAllAt(fd_.get(), text, end_) || ::fdatasync(fd_.get()) != 0) {
    Error error = failure("cannot write", path_);
    wipeFailedAppend(text.size());
    return error;
  }
  end_ += static_cast<off_t>(text.size());
  size_ = std::max(size_, end_);
  records_ += records;
  return {};
}

// After a failed flush nothing says what reached the disk: the journal gets
// back its zeros and its size, and is closed; the next group starts it afresh
// (compact).
void StateJournal::wipeFailedAppend(std::size_t length) {
  const auto inReserve = std::min<off_t>(static_cast<off_t>(length), size_ - end_);
  if (::ftruncate(fd_.get(), size_) == 0 &&
      writeAllAt(fd_.get(), std::string(static_cast<std::size_t>(inReserve), '\0'), end_))
    (void)::fdatasync(fd_.get());
  fd_ = FileDescriptor(-1);
}

}  // namespace orvane::daemon
