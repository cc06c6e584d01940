#include "boards/StateFile.h"

#include "boards/Payloads.h"

#include "FileSizeLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

namespace orvane::daemon {
namespace {

namespace fs = std::filesystem;

BoardState stateOf(unsigned board, Mask outputs, const char* at = "2026-12-14T08:30:00.250Z") {
  return BoardState{board, {}, outputs, parseIsoTime(at)};
}

// `text` as a journal line with its checksum, whatever it holds.
std::string checkedLine(const std::string& text) {
  char digits[9];
  std::snprintf(
      digits, sizeof digits, "%08lx",
      ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  return std::string(digits) + " " + text + "\n";
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("orvaned-statefile-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path journalPath() const { return folder_ / StateJournalName; }
  std::string read() const {
    std::ifstream in(journalPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string& text) const {
    std::ofstream(journalPath(), std::ios::binary) << text;
  }

  fs::path folder_;
};

TEST_F(StateFileTest, TheLastRecordOfEachBoardWins) {
  auto journal = StateJournal::create(journalPath(), {{7, stateOf(7, 0x1)}});
  ASSERT_TRUE(journal) << journal.error().message();
  ASSERT_TRUE(journal->append({stateOf(7, 0x3), stateOf(32, 0xF, "2026-12-31T23:59:59.999Z")}));
  ASSERT_TRUE(journal->append({stateOf(7, 0x8)}));

  const auto loaded = loadStates(journalPath());
  EXPECT_EQ(loaded.skipped, 0u);
  ASSERT_EQ(loaded.states.size(), 2u);
  EXPECT_EQ(loaded.states.at(7).outputs, 0x8);
  EXPECT_EQ(loaded.states.at(32).outputs, 0xF);
  EXPECT_EQ(loaded.states.at(32).acknowledgedAt, parseIsoTime("2026-12-31T23:59:59.999Z"));
}

// A state the transmitter never acknowledged has nothing to restore: it is
// not journalled, rather than journalled with a made-up time.
TEST_F(StateFileTest, AStateNeverAcknowledgedIsNotJournalled) {
  auto journal = StateJournal::create(journalPath(), {{7, stateOf(7, 0x1)}});
  ASSERT_TRUE(journal) << journal.error().message();
  ASSERT_TRUE(journal->append({BoardState{9, {}, 0x2, std::nullopt}, stateOf(7, 0x4)}));

  const auto loaded = loadStates(journalPath());
  EXPECT_EQ(loaded.skipped, 0u);
  EXPECT_FALSE(loaded.states.contains(9));
  EXPECT_EQ(loaded.states.at(7).outputs, 0x4);
}

// Whatever a crash leaves at the end of the journal (a line cut anywhere, or
// bytes that never reached the disk read back as something else), it is
// skipped and the state before it stands.
TEST_F(StateFileTest, ARecordCutShortOrDamagedIsSkippedNeverTaken) {
  const std::string whole = journalRecord(stateOf(7, 0xF));
  ASSERT_TRUE(StateJournal::create(journalPath(), {{7, stateOf(7, 0x1)}}));
  const std::string start = read();
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    write(start + whole.substr(0, cut));
    const auto loaded = loadStates(journalPath());
    EXPECT_EQ(loaded.states.at(7).outputs, 0x1);
    EXPECT_EQ(loaded.skipped, cut == 0 ? 0u : 1u);
  }
  for (std::size_t flipped = 0; flipped + 1 < whole.size(); ++flipped) {
    std::string damaged = whole;
    damaged[flipped] = static_cast<char>(damaged[flipped] ^ 0x04);
    write(start + damaged);
    const auto loaded = loadStates(journalPath());
    EXPECT_EQ(loaded.states.at(7).outputs, 0x1) << "byte " << flipped << " changed: " << damaged;
    EXPECT_EQ(loaded.skipped, 1u);
  }
  // A damaged record does not hide the whole ones after it.
  std::string damaged = whole;
  damaged[20] = 'X';
  write(start + damaged + journalRecord(stateOf(7, 0x4)));
  EXPECT_EQ(loadStates(journalPath()).states.at(7).outputs, 0x4);
}

TEST_F(StateFileTest, RecordsWithKeysThisVersionDoesNotKnowAreRead) {
  // What a later version adds to a record (a timer, say) does not stop this one reading it.
  ASSERT_TRUE(StateJournal::create(journalPath(), {}));
  const std::string line = journalRecord(stateOf(9, 0x2));
  std::string text = line.substr(9, line.size() - 10);
  text.insert(text.size() - 1, R"(,"timers":{"s2":{"off_at":"2026-12-14T09:00:00.000Z"}})");
  char digits[9];
  std::snprintf(
      digits, sizeof digits, "%08lx",
      ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  write(read() + digits + " " + text + "\n");
  const auto loaded = loadStates(journalPath());
  EXPECT_EQ(loaded.skipped, 0u);
  ASSERT_EQ(loaded.states.count(9), 1u);
  EXPECT_EQ(loaded.states.at(9).outputs, 0x2);
}

// Records whose checksum holds but whose content the daemon never wrote: each
// is refused whole, and the state before it stands.
TEST_F(StateFileTest, ARecordIsTakenOnlyWhenEveryFieldIsInRangeAndOfItsType) {
  const std::string outputs = R"("s1":"ON","s2":"OFF","s3":"OFF","s4":"OFF")";
  const std::string at = R"("acknowledged_at":"2026-12-14T08:30:00.000Z")";
  const auto record = [&](const std::string& fields) { return "{" + fields + "}"; };
  const auto boardSeven = [&](const std::string& more) {
    return record(R"("board":7,)" + outputs + "," + at + more);
  };
  ASSERT_TRUE(StateJournal::create(journalPath(), {{7, stateOf(7, 0x8)}}));
  const std::string start = read();
  // The same writing with good fields is taken: the refusals below are the fields'.
  write(start + checkedLine(boardSeven(R"(,"off_at":{"s1":"2026-12-14T09:00:00.000Z"})")));
  ASSERT_EQ(loadStates(journalPath()).states.at(7).outputs, 0x1);

  for (const std::string& bad : {
           record(R"("board":4294967303,)" + outputs + "," + at),
           record(R"("board":-4294967289,)" + outputs + "," + at),
           record(R"("board":7.9,)" + outputs + "," + at),
           record(R"("board":7.0,)" + outputs + "," + at),
           record(R"("board":"7",)" + outputs + "," + at),
           record(R"("board":0,)" + outputs + "," + at),
           record(R"("board":33,)" + outputs + "," + at),
           record(R"("board":9,"board":7,)" + outputs + "," + at),
           boardSeven(R"(,"s1":"OFF")"),
           boardSeven(
               R"(,"off_at":{"s1":"2026-12-14T09:00:00.000Z","s1":"2026-12-14T09:00:00.000Z"})"),
           record(R"("board":7,)" + outputs + R"(,"acknowledged_at":"2026-13-45T99:99:99.999Z")"),
           record(R"("board":7,)" + outputs + R"(,"acknowledged_at":1765701000)"),
           record(R"("board":7,"s1":true,"s2":"OFF","s3":"OFF","s4":"OFF",)" + at),
           boardSeven(R"(,"off_at":{"s1":"2300-01-01T00:00:00.000Z"})"),
           boardSeven(R"(,"off_at":{"s1":"2026-02-30T09:00:00.000Z"})"),
           boardSeven(R"(,"off_at":{"s1":1765702800000})"),
           boardSeven(R"(,"off_at":"2026-12-14T09:00:00.000Z")"),
       }) {
    write(start + checkedLine(bad));
    const auto loaded = loadStates(journalPath());
    EXPECT_EQ(loaded.states.at(7).outputs, 0x8) << bad;
    EXPECT_EQ(loaded.records, 1u) << bad;
    EXPECT_EQ(loaded.skipped, 1u) << bad;
  }
}

// A named pipe or a device in the journal's place is refused at once, never
// waited on or read without end; so is a file larger than any journal.
TEST_F(StateFileTest, OnlyARegularFileOfBoundedSizeIsRead) {
  const auto fifo = [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  const auto toDevZero = [](const fs::path& path) { fs::create_symlink("/dev/zero", path); };
  const auto folder = [](const fs::path& path) { fs::create_directory(path); };
  const auto huge = [](const fs::path& path) {
    std::ofstream(path) << "";
    fs::resize_file(path, 100 * 1024 * 1024);
  };
  const auto justTooLarge = [](const fs::path& path) {
    std::ofstream(path) << std::string(MaxStateFileSize + 1, '\0');
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  for (const auto& name : {StateJournalName, OldStateFileName}) {
    for (const auto& [what, make] :
         {Case{"a named pipe", fifo}, Case{"a link to /dev/zero", toDevZero},
          Case{"a folder", folder}, Case{"a 100 MB file", huge},
          Case{"a file one byte too large", justTooLarge}}) {
      SCOPED_TRACE(std::string(name) + " is " + what);
      fs::remove_all(folder_);
      fs::create_directories(folder_);
      const auto path = folder_ / name;
      make(path);
      try {
        loadStates(journalPath());
        ADD_FAILURE() << "read";
      } catch (const std::runtime_error& refusal) {
        EXPECT_NE(std::string(refusal.what()).find(path.string()), std::string::npos)
            << refusal.what();
      }
    }
  }
}

// The cap on what is read leaves room for the largest journal the daemon
// writes: every board with all its deadlines, and the reserve filled up.
TEST_F(StateFileTest, TheLargestJournalTheDaemonWritesIsRead) {
  BoardStates all;
  for (unsigned board = FirstBoard; board <= LastBoard; ++board) {
    auto state = stateOf(board, 0xF, "2026-12-31T23:59:59.999Z");
    for (auto& deadline : state.offAt) deadline = state.acknowledgedAt;
    all[board] = state;
  }
  auto journal = StateJournal::create(journalPath(), all);
  ASSERT_TRUE(journal);
  const std::size_t fits = StateJournal::DefaultReserve / journalRecord(all.at(LastBoard)).size();
  ASSERT_TRUE(journal->record(std::vector<BoardState>(fits, all.at(LastBoard)), all));
  ASSERT_EQ(journal->recordsSinceCompaction(), fits) << "appended into the reserve";
  const auto loaded = loadStates(journalPath());
  EXPECT_EQ(loaded.states.size(), LastBoard);
  EXPECT_EQ(loaded.skipped, 0u);
}

// One bit flipped in the header costs the header, not the states: each record
// carries its own checksum.
TEST_F(StateFileTest, ADamagedHeaderLosesNoRecord) {
  auto journal = StateJournal::create(journalPath(), {{7, stateOf(7, 0x1)}, {9, stateOf(9, 0x2)}});
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->append({stateOf(7, 0x4)}));
  const std::string whole = read();
  for (std::size_t at = 0; at < whole.find('\n'); ++at) {
    std::string damaged = whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    write(damaged);
    const auto loaded = loadStates(journalPath());
    EXPECT_TRUE(loaded.damagedHeader) << "byte " << at;
    EXPECT_EQ(loaded.records, 3u) << "byte " << at;
    EXPECT_EQ(loaded.skipped, 0u) << "byte " << at;
    EXPECT_EQ(loaded.states.at(7).outputs, 0x4) << "byte " << at;
    EXPECT_EQ(loaded.states.at(9).outputs, 0x2) << "byte " << at;
  }
  write(whole);
  EXPECT_FALSE(loadStates(journalPath()).damagedHeader);
}

TEST_F(StateFileTest, AFileThatIsNoJournalStopsTheStart) {
  for (const char* bad : {"", "{\"version\":1,\"boards\":[]}\n",
                          "00000000 {\"orvane_state_journal\":1}\n", "not a journal at all\n"}) {
    write(bad);
    EXPECT_THROW(loadStates(journalPath()), std::runtime_error) << bad;
  }
  // A journal of a version this one does not know is left alone, records and all.
  for (const char* version : {"2", "1.0", "\"1\""}) {
    write(checkedLine(std::string(R"({"orvane_state_journal":)") + version + "}") +
          journalRecord(stateOf(7, 0x1)));
    EXPECT_THROW(loadStates(journalPath()), std::runtime_error) << version;
  }
}

TEST_F(StateFileTest, TheStateFileOfEarlierVersionsIsReadWhenThereIsNoJournal) {
  std::ofstream(folder_ / OldStateFileName) << R"({
  "boards": [
    {"acknowledged_at": "2026-12-01T10:00:00.000Z", "board": 7, "s1": "ON", "s2": "OFF", "s3": "OFF", "s4": "ON"}
  ],
  "version": 1
}
)";
  const auto loaded = loadStates(journalPath());
  EXPECT_TRUE(loaded.fromOldStateFile);
  ASSERT_EQ(loaded.states.count(7), 1u);
  EXPECT_EQ(loaded.states.at(7).outputs, 0x9);

  // Once a journal is there, it is the one that counts.
  ASSERT_TRUE(StateJournal::create(journalPath(), {{7, stateOf(7, 0x2)}}));
  EXPECT_EQ(loadStates(journalPath()).states.at(7).outputs, 0x2);

  for (
      const char* bad :
      {"", "{}", R"({"version":2,"boards":[]})",
       R"({"version":1,"boards":[{"board":33,"s1":"ON","s2":"ON","s3":"ON","s4":"ON","acknowledged_at":"2026-01-02T03:04:05.006Z"}]})",
       R"({"version":1,"boards":[{"board":3,"s1":"on","s2":"ON","s3":"ON","s4":"ON","acknowledged_at":"2026-01-02T03:04:05.006Z"}]})",
       R"({"version":1,"boards":[{"board":7.9,"s1":"ON","s2":"ON","s3":"ON","s4":"ON","acknowledged_at":"2026-01-02T03:04:05.006Z"}]})",
       R"({"version":1,"boards":[{"board":7,"s1":"ON","s2":"ON","s3":"ON","s4":"ON","acknowledged_at":"2026-02-30T03:04:05.006Z"}]})",
       R"({"version":1,"boards":{"7":{"board":7,"s1":"ON","s2":"ON","s3":"ON","s4":"ON","acknowledged_at":"2026-01-02T03:04:05.006Z"}}})",
       R"({"version":1,"boards":[],"version":1})", R"({"version":1.0,"boards":[]})"})
    EXPECT_THROW(parseOldStateFile(bad), std::runtime_error) << bad;
}

TEST_F(StateFileTest, CompactionLeavesOneRecordPerBoard) {
  auto journal = StateJournal::create(journalPath(), {});
  ASSERT_TRUE(journal);
  for (Mask outputs = 0; outputs < 16; ++outputs)
    ASSERT_TRUE(journal->append({stateOf(7, outputs)}));
  EXPECT_EQ(journal->recordsSinceCompaction(), 16u);
  ASSERT_TRUE(journal->compact({{7, stateOf(7, 0xF)}, {12, stateOf(12, 0x1)}}));
  EXPECT_EQ(journal->recordsSinceCompaction(), 0u);
  ASSERT_TRUE(journal->append({stateOf(12, 0x3)}));

  const auto text = read();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;  // header, 7, 12, then 12 again
  const auto loaded = loadStates(journalPath());
  EXPECT_EQ(loaded.states.at(7).outputs, 0xF);
  EXPECT_EQ(loaded.states.at(12).outputs, 0x3);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
      << "a temporary file was left beside the journal";
}

using testing::FileSizeLimit;

TEST_F(StateFileTest, AFailedAppendLeavesTheJournalAsItWas) {
  // No reserve: the append grows the file, and the disk fills up.
  auto journal = StateJournal::create(journalPath(), {{7, stateOf(7, 0x1)}}, 0);
  ASSERT_TRUE(journal);
  const auto before = read();
  Expected<> appended;
  {
    // Room for part of the group only: the write stops in the middle of a record.
    const FileSizeLimit diskFull(before.size() + 40);
    appended = journal->append({stateOf(7, 0x2), stateOf(8, 0x2)});
  }
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().message().find(journalPath().string()), std::string::npos)
      << appended.error().message();
  EXPECT_EQ(read(), before);
  EXPECT_FALSE(journal->isOpen()) << "after a failed flush only a compaction is trusted";
  EXPECT_FALSE(journal->append({stateOf(7, 0x2)}));
  ASSERT_TRUE(journal->compact({{7, stateOf(7, 0x2)}}));
  ASSERT_TRUE(journal->append({stateOf(7, 0x4)}));
  EXPECT_EQ(loadStates(journalPath()).states.at(7).outputs, 0x4);
}

// On a file system too small for the reserve, or nearly full, the journal is
// the records alone (each state then rewrites it); the reserve comes back
// with the room.
TEST_F(StateFileTest, WithoutRoomForTheReserveTheJournalHoldsTheRecordsAlone) {
  std::optional<Expected<StateJournal>> journal;
  {
    const FileSizeLimit smallFileSystem(16 * 1024);
    journal.emplace(StateJournal::create(journalPath(), {{7, stateOf(7, 0x1)}}));
    ASSERT_TRUE(*journal) << (*journal).error().message();
    EXPECT_LT(fs::file_size(journalPath()), 16u * 1024);
    ASSERT_TRUE(
        (**journal).record({stateOf(9, 0x2)}, {{7, stateOf(7, 0x1)}, {9, stateOf(9, 0x2)}}));
    EXPECT_LT(fs::file_size(journalPath()), 16u * 1024);
  }
  const auto loaded = loadStates(journalPath());
  EXPECT_EQ(loaded.states.at(7).outputs, 0x1);
  EXPECT_EQ(loaded.states.at(9).outputs, 0x2);
  ASSERT_TRUE((**journal).record({stateOf(9, 0x4)}, {{7, stateOf(7, 0x1)}, {9, stateOf(9, 0x4)}}));
  EXPECT_GE(fs::file_size(journalPath()), StateJournal::DefaultReserve);
  EXPECT_EQ(loadStates(journalPath()).states.at(9).outputs, 0x4);
}

// The records go into zeros the file already has: its size stays, and what
// was appended reads back with nothing counted as damaged.
TEST_F(StateFileTest, AppendsFillTheReserveWithoutGrowingTheFile) {
  auto journal = StateJournal::create(journalPath(), {{7, stateOf(7, 0x1)}});
  ASSERT_TRUE(journal);
  const auto size = fs::file_size(journalPath());
  EXPECT_GE(size, StateJournal::DefaultReserve);
  for (Mask outputs = 0; outputs < 16; ++outputs)
    ASSERT_TRUE(journal->record({stateOf(7, outputs), stateOf(9, outputs)}, {}));
  EXPECT_EQ(fs::file_size(journalPath()), size);
  const auto loaded = loadStates(journalPath());
  EXPECT_EQ(loaded.skipped, 0u);
  EXPECT_EQ(loaded.records, 33u);
  EXPECT_EQ(loaded.states.at(7).outputs, 0xF);
  EXPECT_EQ(loaded.states.at(9).outputs, 0xF);
}

TEST_F(StateFileTest, AGroupTheReserveCannotHoldCompactsTheJournal) {
  const std::size_t reserve = 3 * journalRecord(stateOf(7, 0x1)).size();
  auto journal = StateJournal::create(journalPath(), {{7, stateOf(7, 0x1)}}, reserve);
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->record({stateOf(7, 0x2)}, {{7, stateOf(7, 0x2)}}));
  ASSERT_TRUE(journal->record({stateOf(7, 0x3)}, {{7, stateOf(7, 0x3)}}));
  EXPECT_EQ(journal->recordsSinceCompaction(), 2u);
  const BoardStates all{{7, stateOf(7, 0x4)}, {8, stateOf(8, 0x4)}};
  ASSERT_TRUE(journal->record({stateOf(7, 0x4), stateOf(8, 0x4)}, all));
  EXPECT_EQ(journal->recordsSinceCompaction(), 0u) << "the group went into a new journal";

  const auto text = read();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "header, then boards 7 and 8";
  EXPECT_EQ(text.size() - text.find_last_of('\n') - 1, reserve) << "a new reserve behind them";
  const auto loaded = loadStates(journalPath());
  EXPECT_EQ(loaded.states.at(7).outputs, 0x4);
  EXPECT_EQ(loaded.states.at(8).outputs, 0x4);
  ASSERT_TRUE(journal->record({stateOf(8, 0x5)}, {}));
  EXPECT_EQ(loadStates(journalPath()).states.at(8).outputs, 0x5);
}

// A crash while a record goes into the reserve leaves part of it there, in
// any order the disk wrote its sectors: its start, its end, or its middle.
TEST_F(StateFileTest, ARecordTornInsideTheReserveIsSkipped) {
  auto journal = StateJournal::create(journalPath(), {{7, stateOf(7, 0x1)}});
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->append({stateOf(7, 0x2)}));
  const std::string kept = read();
  const std::string torn = journalRecord(stateOf(7, 0xF));
  const auto at = kept.find_last_of('\n') + 1;
  const auto half = torn.size() / 2;
  for (const auto& [what, from, to] :
       {std::tuple{"its start", std::size_t{0}, half}, std::tuple{"its end", half, torn.size()},
        std::tuple{"its middle", std::size_t{10}, half}}) {
    SCOPED_TRACE(std::string("only ") + what + " written");
    std::string text = kept;
    text.replace(at + from, to - from, torn.substr(from, to - from));
    write(text);
    const auto loaded = loadStates(journalPath());
    EXPECT_EQ(loaded.states.at(7).outputs, 0x2);
    EXPECT_EQ(loaded.skipped, 1u);
  }
}

}  // namespace
}  // namespace orvane::daemon
