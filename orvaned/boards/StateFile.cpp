#include "boards/StateFile.h"

#include "boards/AtomicFile.h"
#include "boards/Payloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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
  for (const auto& state : states) text += journalRecord(state);
  return text;
}

std::string headerLine() { return recordLine(json{{HeaderKey, JournalVersion}}); }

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
  const unsigned number = board.at("board").get<unsigned>();
  if (!isBoardNumber(number))
    throw std::runtime_error(std::string("board ").append(std::to_string(number)));
  const auto at = parseIsoTime(board.at("acknowledged_at").get<std::string>());
  if (!at) throw std::runtime_error("acknowledged_at is not a time");
  BoardState state{number, {}, outputsFrom(board), *at};
  if (const auto offAt = board.find("off_at"); offAt != board.end()) {
    for (unsigned output = 1; output <= OutputCount; ++output) {
      const auto entry = offAt->find(outputKey(output));
      if (entry == offAt->end()) continue;
      const auto deadline = parseIsoTime(entry->get<std::string>());
      if (!deadline) throw std::runtime_error("off_at is not a time");
      state.offAt[output - 1] = *deadline;
    }
  }
  return state;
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
  json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  return object;
}

std::string readWhole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

Error failure(const std::string& what, const fs::path& path) {
  return Error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::string journalRecord(const BoardState& state) {
  json record = outputsJson(state.outputs);
  record["board"] = state.board;
  record["acknowledged_at"] =
      isoTime(state.acknowledgedAt.value_or(std::chrono::system_clock::time_point{}));
  if (auto offAt = offAtJson(state); !offAt.empty()) record["off_at"] = std::move(offAt);
  return recordLine(record);
}

LoadedStates parseJournal(std::string_view text) {
  LoadedStates loaded;
  bool header = false;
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
    if (!header) {
      // The header comes with the file, which is only ever put in place whole.
      if (!record || !record->contains(HeaderKey)) throw std::runtime_error("no journal header");
      if (record->at(HeaderKey) != JournalVersion)
        throw std::runtime_error("journal version " + record->at(HeaderKey).dump() +
                                 " is not known");
      header = true;
      continue;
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
  if (!header) throw std::runtime_error("the file is empty");
  return loaded;
}

BoardStates parseOldStateFile(const std::string& text) {
  try {
    const json root = json::parse(text);
    if (root.at("version") != OldFormatVersion)
      throw std::runtime_error("format version " + root.at("version").dump() + " is not known");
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
  std::error_code error;
  if (fs::exists(path, error)) {
    try {
      return parseJournal(readWhole(path));
    } catch (const std::runtime_error& problem) {
      throw std::runtime_error(path.string() + " is not a state journal: " + problem.what());
    }
  }
  const fs::path old = path.parent_path() / OldStateFileName;
  if (!fs::exists(old, error)) return {};
  try {
    LoadedStates loaded;
    loaded.states = parseOldStateFile(readWhole(old));
    loaded.records = loaded.states.size();
    loaded.fromOldStateFile = true;
    return loaded;
  } catch (const std::runtime_error& problem) {
    throw std::runtime_error(old.string() + " is not a state file: " + problem.what());
  }
}

StateJournal::StateJournal(fs::path path, std::size_t reserve)
    : path_(std::move(path)), reserve_(reserve) {}

Expected<StateJournal> StateJournal::create(const fs::path& path, const BoardStates& states,
                                            std::size_t reserve) {
  StateJournal journal(path, reserve);
  if (auto compacted = journal.compact(states); !compacted) return compacted.error();
  return journal;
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
  if (auto written = writeFileWhole(path_, text, JournalMode); !written)
    return std::move(written).within("compacting the state journal");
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
