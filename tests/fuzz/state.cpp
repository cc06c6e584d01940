// The state the daemon reads back at start: the journal (state.journal) and
// the whole-file JSON of earlier versions (state.json). Either may be cut
// short by a crash, damaged on disk, or written by someone else. Input: a
// byte that chooses what is read, then the file. With bit 0 set, each line of
// the file gets its checksum put before it here, so that the fuzzer reaches
// the records' JSON instead of stopping at checksums it cannot forge.
// Checks: only std::runtime_error leaves the parsers; every state taken is of
// a board there is, with outputs S1 to S4 only, and written again as a
// journal record it reads back the same.
#include "Fuzz.h"
#include "boards/Payloads.h"
#include "boards/StateFile.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace orvane::daemon;
using orvane::fuzz::FuzzInput;
using orvane::fuzz::require;

// Each line with its checksum before it, as the journal writes a record.
std::string signedLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    char digits[9];
    std::snprintf(
        digits, sizeof digits, "%08lx",
        ::crc32(0L, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size())));
    out.append(digits).append(" ").append(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

bool sameState(const BoardState& a, const BoardState& b) {
  return a.board == b.board && a.outputs == b.outputs && a.acknowledgedAt == b.acknowledgedAt &&
         a.offAt == b.offAt;
}

void checkStates(const BoardStates& states) {
  std::string journal;
  for (const auto& [board, state] : states) {
    require(board == state.board, "a state is kept under its own board");
    require(isBoardNumber(board), "a state is of a board there is");
    require((state.outputs & ~orvane::AllOutputs) == 0, "a state holds S1 to S4 only");
    require(state.acknowledgedAt.has_value(), "a state read back was acknowledged");
    journal += journalRecord(state);
  }
  if (states.empty()) return;
  const LoadedStates again = parseJournal(journal);
  require(again.skipped == 0 && again.states.size() == states.size(),
          "every state written is read back");
  for (const auto& [board, state] : states)
    require(sameState(again.states.at(board), state), "a state reads back as it was written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.byte();
  std::string text(input.rest());
  if (choice & 0x01) text = signedLines(text);
  BoardStates states;
  try {
    if (choice & 0x02) {
      states = parseOldStateFile(text);
    } else {
      LoadedStates loaded = parseJournal(text);
      require(loaded.records >= loaded.states.size(), "every state taken is a record taken");
      states = std::move(loaded.states);
    }
  } catch (const std::runtime_error&) {
    return 0;  // not a state file: the daemon refuses to start and says why
  }
  checkStates(states);
  return 0;
}
