// The last acknowledged state of every board, kept across restarts and
// crashes in an append-only journal: one line per acknowledged state,
//
//   3f1a9c02 {"acknowledged_at":"2026-12-14T08:30:00.123Z","board":7,"s1":"ON",…}
//
// the CRC-32 of the JSON text, in hex, then the JSON object. A group of
// acknowledgements goes out in one write followed by one fdatasync, so a
// single flush covers every board switched since the last one. A crash in the
// middle of a write leaves a last line that is cut short or fails its
// checksum: it is skipped when the journal is read, never taken. Now and then,
// and at every start, the journal is compacted: replaced whole (see
// writeFileWhole) by a header and one line per board, so it never grows
// without bound and is never left empty or half written.
//
// Behind the records the journal keeps a reserve of zero bytes, written with
// it, where the next records go. An append then overwrites blocks the file
// already has: its flush costs what rewriting a small file in place costs,
// with no change of the file's size or block map to flush besides. When the
// reserve is used up, the journal is compacted. A reader stops at the zeros.
//
// Each record is a JSON object so that what an output keeps besides its state
// can join it later; keys a reader does not know are passed over.
#pragma once

#include "Expected.h"
#include "boards/BoardControl.h"
#include "boards/FileDescriptor.h"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::daemon {

using BoardStates = std::map<unsigned, BoardState>;  // by board number

// The journal's name in the state directory, and the whole-file JSON that
// versions before it kept instead (read once, when there is no journal yet).
inline constexpr const char* StateJournalName = "state.journal";
inline constexpr const char* OldStateFileName = "state.json";

struct LoadedStates {
  BoardStates states;
  std::size_t records = 0;  // state records taken
  std::size_t skipped = 0;  // records cut short, failing their checksum or not understood
  bool fromOldStateFile = false;
  // The journal's first line fails its checksum: the records after it were
  // taken all the same, each on its own checksum.
  bool damagedHeader = false;
};

// Reads the journal at `path`; without one, the old state file beside it;
// without either, no states. Throws std::runtime_error (at start-up) when a
// file is there but is no state file at all, is not a regular file (a FIFO,
// a device), or is larger than a state file ever is (MaxStateFileSize).
LoadedStates loadStates(const std::filesystem::path& path);

// The journal's text, for tests and tools: one record line, and the parse of
// a whole journal.
std::string journalRecord(const BoardState& state);
LoadedStates parseJournal(std::string_view text);  // throws std::runtime_error
// The whole-file JSON of earlier versions.
BoardStates parseOldStateFile(const std::string& text);  // throws std::runtime_error

class StateJournal {
 public:
  // About 1000 records of one board each; read in a moment at the next start.
  // Also the most a journal keeps: a larger reserve is cut to it.
  static constexpr std::size_t DefaultReserve = 128 * 1024;

  // Replaces the journal at `path` by one holding `states` and `reserve`
  // zero bytes, and opens it; on failure nothing is open.
  static Expected<StateJournal> create(const std::filesystem::path& path, const BoardStates& states,
                                       std::size_t reserve = DefaultReserve);
  // A journal at `path` that is not open yet: the next record() compacts it.
  static StateJournal closed(const std::filesystem::path& path,
                             std::size_t reserve = DefaultReserve);

  // Stores `changed` (every one of them also in `all`) with one durable
  // write: appended while the reserve holds them, else by a compaction to
  // `all`, or when a failure closed the journal.
  Expected<> record(const std::vector<BoardState>& changed, const BoardStates& all);
  // Appends one record per state, in one write, and flushes it to disk; past
  // the reserve the file grows. On failure the journal is cut back to what it
  // held before and closed: only compact() opens it again.
  Expected<> append(const std::vector<BoardState>& states);
  // Replaces the journal by one record per state and a new reserve; where
  // the file system has no room for the reserve (a small one, or nearly
  // full), by the records alone: each record() then compacts.
  Expected<> compact(const BoardStates& states);

  bool isOpen() const { return fd_.get() >= 0; }
  std::size_t recordsSinceCompaction() const { return records_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  StateJournal(std::filesystem::path path, std::size_t reserve);
  Expected<> appendLines(const std::string& text, std::size_t records);
  void wipeFailedAppend(std::size_t length);

  std::filesystem::path path_;
  std::size_t reserve_;
  FileDescriptor fd_{-1};
  off_t end_ = 0;   // where the next record goes: the reserve starts here
  off_t size_ = 0;  // the file's size
  std::size_t records_ = 0;
};

// The most a record of this version takes (every output with a deadline:
// under 300 bytes), and so the most a state file of this daemon ever holds: a
// header, one record per board and the reserve (the whole-file JSON of
// earlier versions is smaller). A larger file is refused unread.
inline constexpr std::size_t MaxRecordSize = 512;
inline constexpr std::size_t MaxStateFileSize =
    StateJournal::DefaultReserve + (LastBoard + 1) * MaxRecordSize;

}  // namespace orvane::daemon
