/*
 * Drives Boards against a FakeTransmitter whose shared script (frames sent, outcomes to give,
 * holdSends, canOpen, attached, inUse) the tests edit under its mutex, and against a SteppedClock
 * that only moves when a test steps or advances it. Requests go in through change, resend or
 * setAnyBoard, and their answers arrive on the board control's thread through Answers. The
 * listeners that startWired registers record announced states and online changes under that same
 * mutex, so one waitFor on the transmitter can wait for frames and news alike. The tests cover how
 * requests merge into frames, what is acknowledged, journaled and restored across restarts, pulses
 * and time limits, and a full disk.
 */
#include "Fakes.h"
#include "FileSizeLimit.h"
#include "SteppedClock.h"
#include "boards/Boards.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransmitter;
using testing::FileSizeLimit;
using testing::SentFrame;
using testing::SteppedClock;
using testing::waitFor;

// One bit per output, so S1 | S4 is 9. A change {mask, value} names the bits to touch and what
// they become: from S1|S4, {S1|S2, S2} clears S1, sets S2 and keeps S4, giving S2|S4.
constexpr Mask S1 = 1, S2 = 2, S3 = 4, S4 = 8;

// The answers to requests, as they arrive on the board control's thread.
class Answers {
 public:
  // Every Done it returns appends to the same list, so answers to several requests land in the
  // order the board control gives them.
  BoardControl::Done collect() {
    return [this](const Result& result) {
      const std::lock_guard lock(mutex_);
      results_.push_back(result);
      changed_.notify_all();
    };
  }
  // True once at least count answers have arrived; false after the timeout, which the tests turn
  // into a failed assertion rather than a hang.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
  }
  std::vector<Result> results() {
    const std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

// Each test gets its own directory, named by process id and test name, so one test's state journal
// never feeds another's start.
class BoardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("orvaned-boards-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override {
    listening_.reset();
    boards_.reset();
    std::filesystem::remove_all(directory_);
  }

  // Boards 1, 7 and 32 by default. The tests index boards() in that order, so boards()[2] is board
  // 32.
  Boards& start(std::vector<unsigned> served = {1, 7, 32},
                StartupPolicy policy = StartupPolicy::Restore) {
    std::vector<ServedBoard> boards;
    for (unsigned board : served) boards.push_back({board, "board " + std::to_string(board)});
    return startWired(std::move(boards), policy);
  }

  // Replaces any running Boards, dropping the listener handle before the Boards. announces is set
  // so the fake reports arrivals and departures. The reference returned is good until the next
  // start, stopBoards or TearDown.
  Boards& startWired(std::vector<ServedBoard> served,
                     StartupPolicy policy = StartupPolicy::Restore) {
    BoardsSettings settings;
    settings.served = std::move(served);
    settings.startup = policy;
    settings.stateFile = stateFile();
    settings.pollInterval = 20ms;
    settings.journalReserve = journalReserve_;
    listening_.reset();
    boards_.reset();
    // A start must add an online change of its own before the Boards is handed back, so every test
    // begins with the transmitter opened.
    const std::size_t onlineBefore = onlineChanges_.size();
    script([](auto& shared) { shared.announces = true; });
    boards_ =
        std::make_unique<Boards>(settings, std::make_unique<FakeTransmitter>(transmitter_), clock_);
    // Both callbacks write under the transmitter's mutex and notify its condition variable, which
    // lets waitFor on the transmitter wake for listener news too.
    listening_ = boards_->listen(Listener{[this](const BoardState& state) {
                                            const std::lock_guard lock(transmitter_->mutex);
                                            announced_.push_back(state);
                                            transmitter_->changed.notify_all();
                                          },
                                          [this](bool online) {
                                            const std::lock_guard lock(transmitter_->mutex);
                                            onlineChanges_.push_back(online);
                                            transmitter_->changed.notify_all();
                                          }});
    boards_->start();
    EXPECT_TRUE(
        waitFor(*transmitter_, [&](auto&) { return onlineChanges_.size() > onlineBefore; }));
    return *boards_;
  }

  // The daemon gone, as in a crash: nothing more is sent or stored.
  void stopBoards() {
    // Destroyed without stop(), which the tests treat as the daemon vanishing mid-work.
    listening_.reset();
    boards_.reset();
  }

  // Waits until the board control is idle with the transmitter answering.
  void settle(std::size_t frames) {
    // Counts all frames since this Shared was made or its frames were last cleared, not only new
    // ones.
    ASSERT_TRUE(
        waitFor(*transmitter_, [&](auto& shared) { return shared.frames.size() >= frames; }))
        << "only " << frames_().size() << " frames";
  }

  // A copy taken under the lock, so it can be compared while the board control keeps sending.
  std::vector<SentFrame> frames_() {
    const std::lock_guard lock(transmitter_->mutex);
    return transmitter_->frames;
  }

  // Changes the transmitter's script while the board control may be reading it.
  template <typename Edit>
  void script(Edit edit) {
    {
      const std::lock_guard lock(transmitter_->mutex);
      edit(*transmitter_);
    }
    // Notified after the lock is released. Waiters such as a held send wake and see the new
    // script, so clearing holdSends releases it.
    transmitter_->changed.notify_all();
  }

  // The transmitter arrived or left: the system says so.
  void announce() { testing::announceAttachments(*transmitter_); }

  // The board control's clock moves on by `by`, and the board control does
  // what came due.
  void step(std::chrono::milliseconds by) { ASSERT_TRUE(clock_.step(by)) << "still busy"; }

  std::filesystem::path stateFile() const { return directory_ / StateJournalName; }

  // One clock for every Boards a test starts. It keeps its time across restarts, which the
  // deadline tests rely on when they advance it between stop and start.
  SteppedClock clock_;
  // Tests put a new Shared here before a restart, so the next Boards starts with no frames sent
  // and a fresh script.
  std::shared_ptr<FakeTransmitter::Shared> transmitter_ =
      std::make_shared<FakeTransmitter::Shared>();
  std::vector<BoardState> announced_;
  std::vector<bool> onlineChanges_;
  std::filesystem::path directory_;
  // Set to 0 by tests that need every group of states written as a whole new journal.
  std::size_t journalReserve_ = StateJournal::DefaultReserve;
  std::unique_ptr<Boards> boards_;
  // Handle from listen; the listener stays registered while it is held.
  std::shared_ptr<void> listening_;
};

TEST_F(BoardsTest, PartialRequestsMergeIntoTheAcknowledgedState) {
  // Each frame carries the whole merged mask: {S1,S1} gives S1, {S4,S4} gives S1|S4, and
  // {S1|S2,S2} gives S2|S4.
  auto& boards = start();
  Answers answers;
  boards.change(7, {S1, S1}, answers.collect());
  ASSERT_TRUE(answers.waitFor(1));
  boards.change(7, {S4, S4}, answers.collect());
  ASSERT_TRUE(answers.waitFor(2));
  boards.change(7, {S1 | S2, S2}, answers.collect());
  ASSERT_TRUE(answers.waitFor(3));

  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{7, S1}, {7, S1 | S4}, {7, S2 | S4}}));
  for (const auto& result : answers.results()) EXPECT_EQ(result.outcome, Outcome::Ok);
  EXPECT_EQ(answers.results().back().state.outputs, S2 | S4);
  EXPECT_TRUE(answers.results().back().state.acknowledgedAt.has_value());
}

TEST_F(BoardsTest, StateChangesOnlyWhenTheTransmitterAcknowledges) {
  // The first queued outcome is a refusal. The state stays 0 with no acknowledgement time, no
  // listener hears anything, and the transmitter still counts as online.
  auto& boards = start();
  script([](auto& shared) {
    shared.outcomes.push_back(SendFailure{SendFailure::Refused, "reply byte 0 was 0x00"});
  });
  Answers answers;
  boards.change(7, {S1, S1}, answers.collect());
  ASSERT_TRUE(answers.waitFor(1));

  const auto result = answers.results().front();
  EXPECT_EQ(result.outcome, Outcome::NotAcknowledged);
  EXPECT_NE(result.error.find("reply byte 0 was 0x00"), std::string::npos);
  EXPECT_EQ(result.state.outputs, 0);
  EXPECT_FALSE(result.state.acknowledgedAt);
  EXPECT_TRUE(boards.transmitterOnline()) << "a refusal is an answer: the transmitter is there";
  const std::lock_guard lock(transmitter_->mutex);
  EXPECT_TRUE(announced_.empty());
}

TEST_F(BoardsTest, RequestsQueuedWhileBusyGoOutAsOneFramePerBoard) {
  // With holdSends set, board 1's first frame waits inside the fake while five more requests
  // queue. Board 7's S1 on, S3 on, S1 off merge into S3. Board 1's S2 and the resend merge with
  // its acknowledged S1 into S1|S2. Six answers, three frames.
  auto& boards = start();
  script([](auto& shared) { shared.holdSends = true; });
  Answers answers;
  boards.change(1, {S1, S1}, answers.collect());
  // Waiting until the first send is really held makes sure the later requests queue behind it
  // instead of going out one by one.
  ASSERT_TRUE(waitFor(*transmitter_, [](auto& shared) { return shared.sendsWaiting == 1; }));
  boards.change(7, {S1, S1}, answers.collect());
  boards.change(1, {S2, S2}, answers.collect());
  boards.change(7, {S3, S3}, answers.collect());
  boards.change(7, {S1, 0}, answers.collect());
  boards.resend(1, answers.collect());
  script([](auto& shared) { shared.holdSends = false; });
  ASSERT_TRUE(answers.waitFor(6));

  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{1, S1}, {7, S3}, {1, S1 | S2}}));
  for (const auto& result : answers.results()) EXPECT_EQ(result.outcome, Outcome::Ok);
}

TEST_F(BoardsTest, BurstOf128RequestsFirstGoesOutAtOnceTheRestMergeBehindIt) {
  std::vector<unsigned> all;
  for (unsigned board = 1; board <= 32; ++board) all.push_back(board);
  // Request i goes to board i % 32 + 1 with output bit i / 32, so each board gets four requests,
  // one per output. Odd boards switch theirs on, even boards off. For example, i = 33 is board 2,
  // S2, value 0.
  auto& boards = start(all);
  script([](auto& shared) { shared.holdSends = true; });
  Answers answers;
  std::map<unsigned, Mask> expected;
  for (unsigned i = 0; i < 128; ++i) {
    const unsigned board = i % 32 + 1;
    const Mask output = static_cast<Mask>(1u << (i / 32));
    const Mask value = (board % 2) ? output : 0;
    expected[board] |= value;
    boards.change(board, {output, value}, answers.collect());
    // The transmitter is busy with the first request while the others arrive.
    if (i == 0) {
      ASSERT_TRUE(waitFor(*transmitter_, [](auto& shared) { return shared.sendsWaiting == 1; }));
    }
  }
  script([](auto& shared) { shared.holdSends = false; });
  ASSERT_TRUE(answers.waitFor(128));

  // Board 1's first request was already in flight, so its other three merge into a second frame.
  // Every other board's four requests merge into one frame.
  std::map<unsigned, unsigned> framesPerBoard;
  for (const auto& frame : frames_()) ++framesPerBoard[frame.board];
  EXPECT_EQ(framesPerBoard[1], 2u) << "its first request alone, then the three behind it";
  for (unsigned board = 2; board <= 32; ++board) EXPECT_EQ(framesPerBoard[board], 1u) << board;
  for (const auto& result : answers.results()) EXPECT_EQ(result.outcome, Outcome::Ok);
  for (const auto& state : boards.boards())
    EXPECT_EQ(state.outputs, expected[state.board]) << state.board;
}

TEST_F(BoardsTest, RefusesBoardsNotServedAndEverythingWhileOffline) {
  // Board 8 is not configured, so change answers NotServed. Then the fake is detached and cannot
  // open, the announce makes the board control find it gone, and a request while offline is
  // refused without any frame.
  auto& boards = start({7});
  Answers answers;
  boards.change(8, {S1, S1}, answers.collect());
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_EQ(answers.results()[0].outcome, Outcome::NotServed);

  {
    const std::lock_guard lock(transmitter_->mutex);
    transmitter_->canOpen = false;
    transmitter_->attached = false;
  }
  announce();
  ASSERT_TRUE(waitFor(*transmitter_, [this](auto&) { return onlineChanges_.back() == false; }));
  boards.change(7, {S1, S1}, answers.collect());
  ASSERT_TRUE(answers.waitFor(2));
  EXPECT_EQ(answers.results()[1].outcome, Outcome::TransmitterOffline);
  EXPECT_TRUE(frames_().empty());
}

// The local door's programs may name any board, as the transmitter takes any:
// a board the configuration does not list goes out in turn with the others
// and its requester gets the transmitter's answer, but nothing is kept of it:
// no state, no news for MQTT and the page, nothing in the journal, no
// restore. MQTT and the page still ask for listed boards only.
TEST_F(BoardsTest, ABoardTheConfigurationDoesNotListIsSentForTheDoorAndKeptNowhere) {
  // setAnyBoard gives the whole output mask. Listed board 7 goes through as usual and is
  // announced. Board 5 only reaches the transmitter, and its answers carry unlisted.
  auto& boards = start({7});
  Answers answers;
  boards.setAnyBoard(5, S1 | S3, answers.collect());
  ASSERT_TRUE(answers.waitFor(1));
  boards.setAnyBoard(7, S2, answers.collect());
  ASSERT_TRUE(answers.waitFor(2));
  // The next send is refused, so the third answer is NotAcknowledged and still marked unlisted.
  script([](auto& shared) {
    shared.outcomes.push_back(SendFailure{SendFailure::Refused, "reply byte 0 was 0x00"});
  });
  boards.setAnyBoard(5, S4, answers.collect());
  ASSERT_TRUE(answers.waitFor(3));
  boards.change(5, {S1, S1}, answers.collect());
  ASSERT_TRUE(answers.waitFor(4));

  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{5, S1 | S3}, {7, S2}, {5, S4}}));
  const auto results = answers.results();
  EXPECT_EQ(results[0].outcome, Outcome::Ok);
  EXPECT_TRUE(results[0].unlisted);
  EXPECT_EQ(results[0].state.board, 5u);
  EXPECT_EQ(results[0].state.outputs, S1 | S3);
  EXPECT_EQ(results[1].outcome, Outcome::Ok);
  EXPECT_FALSE(results[1].unlisted);
  EXPECT_EQ(results[1].state.outputs, S2);
  EXPECT_EQ(results[2].outcome, Outcome::NotAcknowledged);
  EXPECT_TRUE(results[2].unlisted);
  EXPECT_EQ(results[3].outcome, Outcome::NotServed) << "change() serves listed boards only";
  {
    const std::lock_guard lock(transmitter_->mutex);
    ASSERT_EQ(announced_.size(), 1u);
    EXPECT_EQ(announced_[0].board, 7u);
  }
  const auto listed = boards.boards();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].board, 7u);

  // After the stop the journal is read directly for board 5. A fresh transmitter then shows what a
  // new start restores.
  stopBoards();
  EXPECT_FALSE(loadStates(stateFile()).states.contains(5)) << "journaled";
  transmitter_ = std::make_shared<FakeTransmitter::Shared>();
  start({7});
  settle(1);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{7, S2}})) << "only the listed board is restored";
}

TEST_F(BoardsTest, LostTransmitterRefusesQueuedRequestsThenComesBackRestored) {
  // Board 7 gets S1|S4 acknowledged. Then board 1's held send fails as Lost and reopening is
  // impossible: board 1 is NotAcknowledged, and board 32, queued behind it, is refused as
  // TransmitterOffline.
  auto& boards = start();
  Answers answers;
  boards.change(7, {S1 | S4, S1 | S4}, answers.collect());
  ASSERT_TRUE(answers.waitFor(1));

  script([](auto& shared) {
    shared.holdSends = true;
    shared.outcomes.push_back(SendFailure{SendFailure::Lost, "LIBUSB_ERROR_NO_DEVICE"});
    shared.canOpen = false;
  });
  boards.change(1, {S1, S1}, answers.collect());
  ASSERT_TRUE(waitFor(*transmitter_, [](auto& shared) { return shared.sendsWaiting == 1; }));
  boards.change(32, {S2, S2}, answers.collect());
  script([](auto& shared) { shared.holdSends = false; });
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_EQ(answers.results()[1].outcome, Outcome::NotAcknowledged);
  EXPECT_EQ(answers.results()[2].outcome, Outcome::TransmitterOffline);
  EXPECT_FALSE(boards.transmitterOnline());

  {
    // Frames are cleared so the check after the return sees only the restore frame.
    const std::lock_guard lock(transmitter_->mutex);
    transmitter_->frames.clear();
    transmitter_->canOpen = true;
  }
  announce();
  // Three online changes: the first start, the loss and the return.
  ASSERT_TRUE(waitFor(*transmitter_, [this](auto& shared) {
    return onlineChanges_.size() == 3 && !shared.frames.empty();
  }));
  EXPECT_EQ(onlineChanges_, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{7, S1 | S4}}))
      << "only board 7 has a state to restore";
}

TEST_F(BoardsTest, UnplugSeenWithoutAnyRequest) {
  // A day of steps with the fake detached changes nothing. Only the announce leads the board
  // control to find it gone and open it a second time.
  start();
  script([](auto& shared) { shared.attached = false; });
  step(24h);
  EXPECT_EQ(onlineChanges_, (std::vector<bool>{true})) << "idle, it does not look by itself";
  announce();
  ASSERT_TRUE(waitFor(*transmitter_, [this](auto& shared) {
    return shared.opens == 2 && onlineChanges_.size() == 3;
  })) << "gone, reopened";
  EXPECT_EQ(onlineChanges_, (std::vector<bool>{true, false, true}));
}

// Where the system does not tell of arrivals and departures.
TEST_F(BoardsTest, WithoutWordOfDeparturesTheTransmitterIsLookedAtEachPoll) {
  // Started without startWired, so the script never sets announces. The 500 ms poll alone notices
  // the departure: not at 499 ms but at 500 ms, and the transmitter is found again one poll after
  // it can be opened.
  BoardsSettings settings;
  settings.served = {{7, ""}};
  settings.pollInterval = 500ms;
  Boards boards(settings, std::make_unique<FakeTransmitter>(transmitter_), clock_);
  boards.start();
  ASSERT_TRUE(waitFor(*transmitter_, [](auto& shared) { return shared.open; }));
  script([](auto& shared) {
    shared.attached = false;
    shared.canOpen = false;
  });
  step(499ms);
  EXPECT_TRUE(boards.transmitterOnline());
  step(1ms);
  EXPECT_FALSE(boards.transmitterOnline());
  script([](auto& shared) { shared.canOpen = true; });
  step(500ms);
  EXPECT_TRUE(boards.transmitterOnline()) << "looked for again at the next poll";
}

TEST_F(BoardsTest, StartupPolicies) {
  struct Case {
    StartupPolicy policy;
    std::vector<SentFrame> frames;
  };
  // Before each start the journal holds board 7 at S2|S3. Restore sends it back, Off sends 0 to
  // every served board, and None sends nothing.
  for (const auto& [policy, frames] :
       {Case{StartupPolicy::Restore, {{7, S2 | S3}}},
        Case{StartupPolicy::Off, {{1, 0}, {7, 0}, {32, 0}}}, Case{StartupPolicy::None, {}}}) {
    SCOPED_TRACE(policyName(policy));
    ASSERT_TRUE(StateJournal::create(
        stateFile(), {{7, BoardState{7, {}, S2 | S3, std::chrono::system_clock::now()}}}));
    transmitter_ = std::make_shared<FakeTransmitter::Shared>();
    onlineChanges_.clear();
    auto& boards = start({1, 7, 32}, policy);
    if (!frames.empty()) settle(frames.size());
    Answers answers;
    // The resend's frame, removed by pop_back, marks where the policy's frames end.
    boards.resend(7, answers.collect());  // queued behind the policy's frames
    ASSERT_TRUE(answers.waitFor(1));
    auto sent = frames_();
    sent.pop_back();
    EXPECT_EQ(sent, frames);
  }
}

TEST_F(BoardsTest, StateFileKeepsAcknowledgedStatesAcrossRestarts) {
  {
    auto& boards = start({7, 9});
    Answers answers;
    boards.change(7, {S1 | S3, S1 | S3}, answers.collect());
    ASSERT_TRUE(answers.waitFor(1));
    boards.stop();
  }
  // Board 9 leaves the configuration and 7 stays: 7 comes back from the file.
  transmitter_ = std::make_shared<FakeTransmitter::Shared>();
  auto& boards = start({1, 7});
  settle(1);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{7, S1 | S3}}));
  const auto states = boards.boards();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].outputs, S1 | S3);
  EXPECT_TRUE(states[1].acknowledgedAt);
  EXPECT_FALSE(states[0].acknowledgedAt);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stateFile().parent_path()),
                          std::filesystem::directory_iterator()),
            1)
      << "a temporary file was left beside the state file";
}

TEST_F(BoardsTest, UnreadableStateFileStopsTheStart) {
  for (const auto& file : {stateFile(), directory_ / OldStateFileName}) {
    // The journal is removed each round, so the second round sees only the file with the old name.
    std::filesystem::remove(stateFile());
    // A record for board 7 without its outputs. Under either name it must make the constructor
    // throw runtime_error rather than start.
    std::ofstream(file) << "{\"version\":1,\"boards\":[{\"board\":7}]}";
    BoardsSettings settings;
    settings.served = {{7, ""}};
    settings.stateFile = stateFile();
    EXPECT_THROW(Boards(settings, std::make_unique<FakeTransmitter>(transmitter_)),
                 std::runtime_error)
        << file;
  }
}

// A journal whose first line was damaged on disk: its records are restored,
// and the start writes it anew, whole.
TEST_F(BoardsTest, AJournalWithADamagedHeaderIsRestoredAndWrittenAnew) {
  ASSERT_TRUE(StateJournal::create(
      stateFile(), {{7, BoardState{7, {}, S1 | S4, std::chrono::system_clock::now()}}}));
  std::string text;
  {
    std::ifstream in(stateFile(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Flips one bit of the fourth byte, inside the first line. loadStates reports this as
  // damagedHeader until the start writes the journal anew.
  text[3] = static_cast<char>(text[3] ^ 0x01);
  std::ofstream(stateFile(), std::ios::binary) << text;

  auto& boards = start({7});
  settle(1);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{7, S1 | S4}}));
  EXPECT_EQ(boards.boards()[0].outputs, S1 | S4);
  const auto reread = loadStates(stateFile());
  EXPECT_FALSE(reread.damagedHeader);
  EXPECT_EQ(reread.states.at(7).outputs, S1 | S4);
}

// The state journal holds a record of `state`.
bool isOnDisk(const std::filesystem::path& file, const BoardState& state) {
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // journalRecord gives the text a state is journaled as, so a substring match shows this state
  // was written.
  return text.find(journalRecord(state)) != std::string::npos;
}

TEST_F(BoardsTest, NobodyHearsOfAStateBeforeItIsOnDisk) {
  // The listener and each requester check the journal at the very moment they are called. Anything
  // not yet on disk is noted in early.
  auto& boards = start();
  std::mutex mutex;
  std::vector<std::string> early;
  auto listening = boards.listen(Listener{[&](const BoardState& state) {
                                            if (isOnDisk(stateFile(), state)) return;
                                            const std::lock_guard lock(mutex);
                                            early.push_back("listener told of board " +
                                                            std::to_string(state.board));
                                          },
                                          {}});
  Answers answers;
  const auto checked = [&](const Result& result) {
    if (!isOnDisk(stateFile(), result.state)) {
      const std::lock_guard lock(mutex);
      early.push_back("requester answered for board " + std::to_string(result.state.board));
    }
    answers.collect()(result);
  };
  // Bursts, so that several acknowledgements share one write.
  constexpr unsigned Requests = 60;
  for (unsigned i = 0; i < Requests; ++i) {
    const unsigned board = std::array{1u, 7u, 32u}[i % 3];
    // Boards 1, 7 and 32 in turn, each alternating S2 and S1 on each round of three. A 5 ms pause
    // after every tenth request lets bursts form whose acknowledgements share one write.
    boards.change(board, {S1 | S2, static_cast<Mask>((i / 3) % 2 ? S1 : S2)}, checked);
    if (i % 10 == 9) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(answers.waitFor(Requests));
  for (const auto& result : answers.results())
    EXPECT_EQ(result.outcome, Outcome::Ok) << result.error;
  EXPECT_TRUE(early.empty()) << early.size() << " told early, the first: " << early.front();
}

// A requester waits for its answer, the listeners' news has nobody waiting:
// each state is answered first and told after, alone or in a burst whose
// acknowledgements share one write.
TEST_F(BoardsTest, ARequesterIsAnsweredBeforeTheListenersHearOfItsState) {
  // Answers count +1 and news -1 per board. The running sum must never drop below 0, so no board's
  // news comes before the answer it follows.
  auto& boards = start();
  std::mutex mutex;
  std::condition_variable told;
  std::vector<std::pair<bool, unsigned>> events;  // (told, board), else answered
  auto listening = boards.listen(Listener{[&](const BoardState& state) {
                                            const std::lock_guard lock(mutex);
                                            events.emplace_back(true, state.board);
                                            told.notify_all();
                                          },
                                          {}});
  Answers answers;
  const auto noted = [&](const Result& result) {
    {
      const std::lock_guard lock(mutex);
      events.emplace_back(false, result.state.board);
    }
    answers.collect()(result);
  };
  boards.change(1, {S1, S1}, noted);
  ASSERT_TRUE(answers.waitFor(1));
  script([](auto& shared) { shared.holdSends = true; });
  boards.change(7, {S2, S2}, noted);
  ASSERT_TRUE(waitFor(*transmitter_, [](auto& shared) { return shared.sendsWaiting == 1; }));
  // Twelve requests for boards 1, 32 and 7 queue behind the held one, switching S3 on and off.
  // They merge into one frame per board: five frames in all, with the two before.
  for (unsigned i = 0; i < 12; ++i)
    boards.change(std::array{1u, 32u, 7u}[i % 3], {S3, (i / 3) % 2 ? S3 : Mask{0}}, noted);
  script([](auto& shared) { shared.holdSends = false; });
  ASSERT_TRUE(answers.waitFor(14));
  settle(5);
  std::unique_lock lock(mutex);
  // An answer per request, the news of each frame.
  ASSERT_TRUE(told.wait_for(lock, 5s, [&] { return events.size() == 14 + 5; })) << events.size();
  std::map<unsigned, int> answeredAhead;  // per board: answers given less news told
  for (const auto& [news, board] : events) {
    answeredAhead[board] += news ? -1 : 1;
    EXPECT_GE(answeredAhead[board], 0) << "board " << board << " told before it was answered";
  }
  for (const auto& result : answers.results()) EXPECT_EQ(result.outcome, Outcome::Ok);
}

TEST_F(BoardsTest, ResendOfABoardNeverAcknowledgedIsRefusedAndSendsNothing) {
  // Board 32 was never acknowledged, so resend has nothing to send. After a change to S3, a resend
  // repeats that same frame.
  auto& boards = start();
  Answers answers;
  boards.resend(32, answers.collect());
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_EQ(answers.results()[0].outcome, Outcome::NothingToResend);
  EXPECT_NE(answers.results()[0].error.find("no acknowledged state"), std::string::npos);
  boards.change(32, {S3, S3}, answers.collect());
  ASSERT_TRUE(answers.waitFor(2));
  boards.resend(32, answers.collect());
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_EQ(answers.results()[2].outcome, Outcome::Ok);
  settle(2);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{32, S3}, {32, S3}}));
}

// Board 7's S1 is stored; then S2 is acknowledged while the disk is full.
void setS1ThenS2OnAFullDisk(Boards& boards, Answers& answers) {
  boards.change(7, {S1, S1}, answers.collect());
  ASSERT_TRUE(answers.waitFor(1));
  // The limit covers only the second change; S1 was stored before it.
  const FileSizeLimit diskFull(10);
  boards.change(7, {S2, S2}, answers.collect());
  ASSERT_TRUE(answers.waitFor(2));
}

// S2 reaches the board but cannot be stored. The answer is NotStored and carries the stored S1,
// and listeners hear only of S1. Once there is room, the next change carries S2 along as S1|S2|S4,
// which a restart restores.
TEST_F(BoardsTest, AStateThatCannotBeStoredIsNotReportedAndNotRestored) {
  journalReserve_ = 0;  // every group is written as a new journal, and the disk is full
  auto& boards = start({7});
  Answers answers;
  setS1ThenS2OnAFullDisk(boards, answers);
  const auto refused = answers.results()[1];
  EXPECT_EQ(refused.outcome, Outcome::NotStored);
  EXPECT_NE(refused.error.find("could not be stored"), std::string::npos) << refused.error;
  EXPECT_EQ(refused.state.outputs, S1) << "the answer says the state everyone was told of";
  EXPECT_EQ(boards.boards()[0].outputs, S1);
  {
    const std::lock_guard lock(transmitter_->mutex);
    ASSERT_EQ(announced_.size(), 1u) << "listeners heard of a state not stored";
  }

  // The disk has room again: the next state is stored and told as usual.
  boards.change(7, {S4, S4}, answers.collect());
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_EQ(answers.results()[2].outcome, Outcome::Ok);
  EXPECT_EQ(answers.results()[2].state.outputs, S1 | S2 | S4) << "S2 did reach the board";
  boards.stop();
  transmitter_ = std::make_shared<FakeTransmitter::Shared>();
  start({7});
  settle(1);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{7, S1 | S2 | S4}}));
}

// A state refused as not stored stays out of the journal, even when the next
// write (another board's) rewrites the journal whole.
TEST_F(BoardsTest, AStateNotStoredIsNotWrittenWithTheNextBoardsRecord) {
  journalReserve_ = 0;  // every group is written as a new journal
  auto& boards = start({1, 7});
  Answers answers;
  setS1ThenS2OnAFullDisk(boards, answers);
  ASSERT_EQ(answers.results()[1].outcome, Outcome::NotStored);
  // Board 1's write comes after the failed one. The restart restores 7 at S1, which shows the
  // unstored S2 was not carried into that write.
  boards.change(1, {S3, S3}, answers.collect());
  ASSERT_TRUE(answers.waitFor(3));
  ASSERT_EQ(answers.results()[2].outcome, Outcome::Ok);
  boards.stop();
  transmitter_ = std::make_shared<FakeTransmitter::Shared>();
  start({1, 7});
  settle(2);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{1, S3}, {7, S1}}))
      << "restored as stored and told: board 7 without S2";
}

TEST_F(BoardsTest, TheStateFileOfAnEarlierVersionIsTakenOver) {
  // The old-format file, with board 7's S2 and S4 on, is read, sent, written into the journal and
  // then removed.
  std::ofstream(directory_ / OldStateFileName)
      << R"({"version":1,"boards":[{"board":7,"s1":"OFF","s2":"ON","s3":"OFF","s4":"ON",)"
      << R"("acknowledged_at":"2026-12-01T10:00:00.000Z"}]})";
  auto& boards = start({7});
  settle(1);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{7, S2 | S4}}));
  EXPECT_EQ(boards.boards()[0].outputs, S2 | S4);
  EXPECT_FALSE(std::filesystem::exists(directory_ / OldStateFileName));
  EXPECT_EQ(loadStates(stateFile()).states.at(7).outputs, S2 | S4);
}

// One that arrived but could not be opened (its device node not yet
// readable) sends no second word: it is looked for again all the same.
TEST_F(BoardsTest, ATransmitterThatCouldNotBeOpenedIsLookedForAgainNowAndThen) {
  script([](auto& shared) {
    shared.announces = true;
    shared.canOpen = false;
  });
  BoardsSettings settings;
  settings.served = {{7, ""}};
  // The first open fails. The second attempt comes exactly 30 s later, with no announce to prompt
  // it.
  settings.missingInterval = 30s;
  Boards boards(settings, std::make_unique<FakeTransmitter>(transmitter_), clock_);
  boards.start();
  ASSERT_TRUE(waitFor(*transmitter_, [](auto& shared) { return shared.openAttempts == 1; }));
  script([](auto& shared) { shared.canOpen = true; });
  step(29999ms);
  EXPECT_FALSE(boards.transmitterOnline());
  step(1ms);
  EXPECT_TRUE(boards.transmitterOnline());
  EXPECT_EQ(transmitter_->openAttempts, 2u);
}

TEST_F(BoardsTest, AnotherProgramHoldingTheTransmitterIsSaidOnceAndLookedForLessOften) {
  // The poll is every 10 ms, but while another program holds the transmitter it is tried every 100
  // ms: 45 steps bring 5 attempts. The log says so once, and says once when the device is free
  // again.
  script([](auto& shared) { shared.inUse = true; });
  BoardsSettings settings;
  settings.served = {{7, ""}};
  settings.pollInterval = 10ms;
  settings.inUseInterval = 100ms;
  ::testing::internal::CaptureStderr();
  unsigned attempts = 0;
  {
    Boards boards(settings, std::make_unique<FakeTransmitter>(transmitter_), clock_);
    boards.start();
    for (int i = 0; i < 45; ++i) step(10ms);
    attempts = transmitter_->openAttempts;
    script([](auto& shared) { shared.inUse = false; });
    step(100ms);
    ASSERT_TRUE(waitFor(*transmitter_, [](auto& shared) { return shared.open; }));
    boards.stop();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto count = [&log](const std::string& text) {
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("in use by another program"), 1u) << log;
  EXPECT_EQ(count("stop that program"), 1u) << log;
  EXPECT_EQ(count("LIBUSB_ERROR_BUSY"), 1u) << log;
  EXPECT_EQ(count("the other program let the transmitter go"), 1u) << log;
  EXPECT_EQ(attempts, 5u) << "at 0, 100, 200, 300 and 400 ms: every 100 ms, not every 10";
}

// Boards whose outputs pulse or have a time limit: board 1's S1 opens a gate
// with a pulse, board 32's S1 runs a pump with a time limit.
std::vector<ServedBoard> wiredBoards(std::chrono::milliseconds pulse,
                                     std::chrono::milliseconds limit) {
  ServedBoard gate{1, "Portail"};
  // Output 0 is S1. The third field is its pulse and the fourth its time limit; {} leaves a field
  // unset.
  gate.outputs[0] = {"Ouvrir", OutputKind::Switch, pulse, {}};
  ServedBoard pump{32, "Pompe"};
  pump.outputs[0] = {"Pompe", OutputKind::Switch, {}, limit};
  return {gate, {7, "Éclairage cour"}, pump};
}

TEST_F(BoardsTest, APulseGoesOffByItselfWithTheOtherOutputsAsTheyAre) {
  // With a 300 ms pulse, S1 on is followed exactly 300 ms later by a frame with S1 off and S2
  // kept. The state announced during the pulse has offAt equal to its acknowledgement plus 300 ms.
  auto& boards = startWired(wiredBoards(300ms, 1h), StartupPolicy::None);
  boards.change(1, {S2, S2}, {});
  settle(1);
  boards.change(1, {S1, S1}, {});
  settle(2);
  step(299ms);
  EXPECT_EQ(frames_().size(), 2u) << "not a millisecond early";
  step(1ms);
  settle(3);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{1, S2}, {1, S1 | S2}, {1, S2}}));
  // The state told while the pulse ran said when it ends; the one after, nothing.
  ASSERT_TRUE(waitFor(*transmitter_, [&](auto&) { return announced_.size() >= 3; }));
  const std::lock_guard lock(transmitter_->mutex);
  EXPECT_TRUE(announced_[1].offAt[0]);
  EXPECT_EQ(*announced_[1].offAt[0], *announced_[1].acknowledgedAt + 300ms);
  EXPECT_FALSE(announced_[2].offAt[0]);
  EXPECT_EQ(announced_[2].outputs, S2);
}

TEST_F(BoardsTest, AnOffEndsAPulseEarlyAndAnotherOnStartsItAgain) {
  // An off before the 400 ms leaves nothing owed. A second on 250 ms into a new pulse restarts it,
  // so the off lands 400 ms after the second on, 650 ms after the first.
  auto& boards = startWired(wiredBoards(400ms, 1h), StartupPolicy::None);
  boards.change(1, {S1, S1}, {});
  settle(1);
  boards.change(1, {S1, 0}, {});
  settle(2);
  step(600ms);
  EXPECT_EQ(frames_().size(), 2u) << "no off frame after an off";

  boards.change(1, {S1, S1}, {});
  settle(3);
  step(250ms);
  boards.change(1, {S1, S1}, {});
  settle(4);
  step(399ms);
  EXPECT_EQ(frames_().size(), 4u) << "the second on restarted the pulse";
  step(1ms);
  settle(5);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{1, S1}, {1, 0}, {1, S1}, {1, S1}, {1, 0}}));
}

TEST_F(BoardsTest, ATimeLimitStartsAgainWithEachOnAndEndsWithAnOff) {
  // Limit 500 ms: S1 on at 0 and on again at 300 ms, so the off comes at 800 ms and keeps S2.
  // Later, an acknowledged off clears the limit and nothing follows it.
  auto& boards = startWired(wiredBoards(1h, 500ms), StartupPolicy::None);
  boards.change(32, {S1, S1}, {});
  settle(1);
  step(300ms);
  boards.change(32, {S1 | S2, S1 | S2}, {});  // S1 on again: its limit starts again
  settle(2);
  step(499ms);
  EXPECT_EQ(frames_().size(), 2u);
  step(1ms);
  settle(3);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{32, S1}, {32, S1 | S2}, {32, S2}}));

  boards.change(32, {S1, S1}, {});
  settle(4);
  boards.change(32, {S1, 0}, {});
  settle(5);
  step(700ms);
  EXPECT_EQ(frames_().size(), 5u) << "an acknowledged off clears the limit";
}

TEST_F(BoardsTest, ARefusedOffIsTriedAgainUntilTakenAndTheStateStaysOnMeanwhile) {
  // The first outcome is empty and that send is acknowledged. The pulse's off at 200 ms is refused
  // and retried 1 s later, refused again, then taken 2 s after that, once the queued refusals run
  // out.
  auto& boards = startWired(wiredBoards(200ms, 1h), StartupPolicy::None);
  script([](auto& shared) {
    shared.outcomes = {{},
                       SendFailure{SendFailure::Refused, "not acknowledged"},
                       SendFailure{SendFailure::Refused, "not acknowledged"}};
  });
  boards.change(1, {S1, S1}, {});
  settle(1);
  step(200ms);
  settle(2);
  step(999ms);
  EXPECT_EQ(frames_().size(), 2u) << "tried again after 1 s";
  step(1ms);
  settle(3);
  EXPECT_EQ(boards.boards()[0].outputs, S1) << "still on while the off is refused";
  step(1999ms);
  EXPECT_EQ(frames_().size(), 3u) << "then after 2 s";
  step(1ms);
  settle(4);
  ASSERT_TRUE(waitFor(
      *transmitter_, [&](auto&) { return !announced_.empty() && announced_.back().outputs == 0; }));
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{1, S1}, {1, 0}, {1, 0}, {1, 0}}));
}

// The deadline is kept with the state: after a crash or a restart, what ran
// out goes off first, whatever the start-up policy, and is never restored on.
TEST_F(BoardsTest, ADeadlineThatPassedWhileTheDaemonWasAwayIsAnOffFirst) {
  for (const auto policy : {StartupPolicy::Restore, StartupPolicy::None, StartupPolicy::Off}) {
    SCOPED_TRACE(policyName(policy));
    std::filesystem::remove(stateFile());
    script([](auto& shared) { shared.frames.clear(); });
    // Each round starts under None: 7 gets S3, and 1 gets S1|S2 with a 300 ms pulse on S1. The
    // daemon then vanishes, and the clock moves 400 ms, past that deadline.
    auto& boards = startWired(wiredBoards(300ms, 1h), StartupPolicy::None);
    boards.change(7, {S3, S3}, {});
    boards.change(1, {S1 | S2, S1 | S2}, {});
    settle(2);
    ASSERT_TRUE(waitFor(*transmitter_, [&](auto&) { return announced_.size() >= 2; }));
    stopBoards();  // the daemon is gone before the deadline…
    clock_.advance(400ms);
    script([this](auto& shared) {
      shared.frames.clear();
      announced_.clear();
    });
    startWired(wiredBoards(300ms, 1h), policy);  // … and back after it
    settle(1);
    ASSERT_TRUE(clock_.waitUntilAsleep());
    // Under Off, board 1 goes to 0. Otherwise only S1, whose pulse ran out, is off and S2 stays.
    const Mask left = policy == StartupPolicy::Off ? Mask{0} : S2;
    const auto frames = frames_();
    EXPECT_EQ(frames.front(), (SentFrame{1, left})) << "first";
    for (const auto& frame : frames)
      if (frame.board == 1) {
        EXPECT_FALSE(frame.outputs & S1) << "S1 sent on again";
      }
    EXPECT_TRUE(waitFor(*transmitter_, [&](auto&) {
      return std::any_of(announced_.begin(), announced_.end(), [&](const BoardState& state) {
        return state.board == 1 && state.outputs == left;
      });
    }));
    EXPECT_EQ(boards_->boards()[0].outputs, left);
    stopBoards();
  }
}

TEST_F(BoardsTest, ARestartInsideTheTimeRestoresWithOnlyTheTimeLeft) {
  // Limit 800 ms and a restart 300 ms in. The restore keeps the stored deadline, so the off comes
  // 500 ms later, not 800.
  auto& boards = startWired(wiredBoards(1h, 800ms), StartupPolicy::None);
  boards.change(32, {S1, S1}, {});
  settle(1);
  ASSERT_TRUE(waitFor(*transmitter_, [&](auto&) { return !announced_.empty(); }));
  const auto deadline = *announced_.front().offAt[0];
  stopBoards();
  clock_.advance(300ms);
  script([](auto& shared) { shared.frames.clear(); });
  startWired(wiredBoards(1h, 800ms), StartupPolicy::Restore);
  settle(1);
  EXPECT_EQ(frames_().front(), (SentFrame{32, S1})) << "restored on";
  EXPECT_EQ(boards_->boards()[2].offAt[0], deadline) << "with the deadline it had";
  step(499ms);
  EXPECT_EQ(frames_().size(), 1u);
  step(1ms);
  settle(2);
  EXPECT_EQ(clock_.now(), deadline) << "not a new 800 ms";
  EXPECT_EQ(frames_().back(), (SentFrame{32, 0}));
}

TEST_F(BoardsTest, ARestoreNeverSendsAPulseAgain) {
  // The restart comes within the 2 s pulse. The restore still sends only S3, never S1 again.
  auto& boards = startWired(wiredBoards(2s, 1h), StartupPolicy::None);
  boards.change(1, {S1 | S3, S1 | S3}, {});
  settle(1);
  ASSERT_TRUE(waitFor(*transmitter_, [&](auto&) { return !announced_.empty(); }));
  stopBoards();
  script([](auto& shared) { shared.frames.clear(); });
  startWired(wiredBoards(2s, 1h), StartupPolicy::Restore);
  settle(1);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{1, S3}})) << "the gate is not opened again";
}

// A deadline kept under a longer pulse or limit than today's: the output
// stays on no longer than today's configuration allows from the restart.
TEST_F(BoardsTest, AStoredDeadlineIsCappedByThePulseOrLimitNowInForce) {
  // The stored deadlines are an hour and 167 hours away. Today's pulse of 200 ms and limit of 300
  // ms cut them to now + 200 ms and now + 300 ms.
  const auto now = clock_.now();
  BoardState gate{1, {}, S1 | S3, now - 1h};
  gate.offAt[0] = now + 1h;  // pulsing for another hour when it stopped
  BoardState pump{32, {}, S1, now - 1h};
  pump.offAt[0] = now + std::chrono::hours(167);  // under max_on = "168h"
  ASSERT_TRUE(StateJournal::create(stateFile(), {{1, gate}, {32, pump}}));

  auto& boards = startWired(wiredBoards(200ms, 300ms), StartupPolicy::None);
  const auto states = boards.boards();
  ASSERT_TRUE(states[0].offAt[0] && states[2].offAt[0]);
  EXPECT_EQ(*states[0].offAt[0], now + 200ms) << "the pulse, from the start";
  EXPECT_EQ(*states[2].offAt[0], now + 300ms) << "the limit, from the start";
  step(200ms);
  settle(1);
  step(100ms);
  settle(2);
  EXPECT_EQ(frames_(), (std::vector<SentFrame>{{1, S3}, {32, 0}}));
}

// Standard error while it lives, through a pipe: what the daemon logs while a
// file-size limit holds (a file would be cut by the limit too).
class CapturedStderr {
 public:
  // Standard error goes to the pipe's write end while a thread drains the read end into text_.
  // Draining in a thread keeps a full pipe from blocking the daemon's writes.
  CapturedStderr() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    saved_ = ::dup(2);
    ::dup2(ends[1], 2);
    ::close(ends[1]);
    reader_ = std::thread([this, in = ends[0]] {
      char buffer[512];
      // read returns 0 only when no write end is left open, which happens once text() puts the
      // saved descriptor back on 2.
      for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;)
        text_.append(buffer, static_cast<std::size_t>(n));
      ::close(in);
    });
  }
  // Ends the capture if text() did not, so standard error is always put back.
  ~CapturedStderr() { text(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Ends the capture and gives what was written.
  const std::string& text() {
    // joinable shows the capture is still running, so a second call to text() only returns what
    // was kept.
    if (reader_.joinable()) {
      ::dup2(saved_, 2);
      ::close(saved_);
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// The disk full when the daemon starts: it serves all the same, the off a
// time limit owes goes out on time though its state cannot be stored, and
// every switch is refused as not stored until there is room again.
TEST_F(BoardsTest, AFullDiskAtStartUpStillSendsTheOffOwedAndRefusesWhatCannotBeStored) {
  // The journal has board 7 at S2 and the pump at S1 with its off due in 300 ms. Under the 64-byte
  // limit no journal can be written.
  const auto now = clock_.now();
  BoardState pump{32, {}, S1, now - 2s};
  pump.offAt[0] = now + 300ms;
  ASSERT_TRUE(StateJournal::create(stateFile(), {{7, BoardState{7, {}, S2, now}}, {32, pump}}));
  const auto journalBefore = loadStates(stateFile()).states;

  Answers answers;
  std::string log;
  {
    CapturedStderr stderrText;
    {
      const FileSizeLimit diskFull(64);
      auto& boards = startWired(wiredBoards(1h, 1h), StartupPolicy::None);
      ASSERT_TRUE(clock_.waitUntilAsleep());
      EXPECT_TRUE(frames_().empty()) << "nothing before the deadline";
      step(300ms);
      settle(1);
      EXPECT_EQ(frames_(), (std::vector<SentFrame>{{32, 0}})) << "the off the limit owed, on time";
      boards.change(7, {S3, S3}, answers.collect());
      ASSERT_TRUE(answers.waitFor(1));
      // The pump's off went out but was not stored, so boards()[2] still says S1.
      EXPECT_EQ(boards.boards()[2].outputs, S1) << "the state told stays the one stored";
    }
    log = stderrText.text();
  }
  const auto refused = answers.results().at(0);
  EXPECT_EQ(refused.outcome, Outcome::NotStored);
  EXPECT_NE(refused.error.find("could not be stored"), std::string::npos) << refused.error;
  EXPECT_EQ(refused.state.outputs, S2);
  EXPECT_NE(log.find("Pompe switched off as its time ran out, but that state is not stored"),
            std::string::npos)
      << log;
  EXPECT_EQ(loadStates(stateFile()).states.at(7).outputs, journalBefore.at(7).outputs)
      << "the journal on disk is the one from before";

  // Room again: the next state is stored, in a whole new journal.
  boards_->change(7, {S4, S4}, answers.collect());
  ASSERT_TRUE(answers.waitFor(2));
  EXPECT_EQ(answers.results()[1].outcome, Outcome::Ok) << answers.results()[1].error;
  // S3 reached the board though it was not stored, so the stored state is now S2|S3|S4.
  EXPECT_EQ(loadStates(stateFile()).states.at(7).outputs, S2 | S3 | S4);
}

// A file system with room for the states but not for the journal's reserve:
// the daemon stores and tells every state as usual.
TEST_F(BoardsTest, OnAFileSystemTooSmallForTheReserveStatesAreStoredAsUsual) {
  Answers answers;
  {
    // Files up to 16 KiB: room for the states but not for the journal's reserve.
    const FileSizeLimit smallFileSystem(16 * 1024);
    auto& boards = start({7});
    boards.change(7, {S2, S2}, answers.collect());
    ASSERT_TRUE(answers.waitFor(1));
    boards.change(7, {S3, S3}, answers.collect());
    ASSERT_TRUE(answers.waitFor(2));
    stopBoards();
  }
  for (const auto& result : answers.results())
    EXPECT_EQ(result.outcome, Outcome::Ok) << result.error;
  EXPECT_EQ(loadStates(stateFile()).states.at(7).outputs, S2 | S3);
}

TEST_F(BoardsTest, WhenTheTransmitterIsAwayAtADeadlineTheOffIsTheFirstFrameBack) {
  // Boards 7 and 32 get S1, and 32 has a 300 ms limit. The transmitter leaves, the deadline passes
  // while it is away, and on its return the owed off for 32 goes out before board 7's restore.
  auto& boards = startWired(wiredBoards(1h, 300ms), StartupPolicy::Restore);
  boards.change(7, {S1, S1}, {});
  boards.change(32, {S1, S1}, {});
  settle(2);
  script([](auto& shared) {
    shared.attached = false;
    shared.canOpen = false;
  });
  announce();
  ASSERT_TRUE(waitFor(*transmitter_, [&](auto&) { return onlineChanges_.size() >= 2; }));
  step(400ms);
  script([](auto& shared) {
    shared.frames.clear();
    shared.canOpen = true;
  });
  announce();
  settle(2);
  EXPECT_EQ(frames_().front(), (SentFrame{32, 0})) << "the off first";
  EXPECT_EQ(frames_()[1], (SentFrame{7, S1})) << "then the restore";
}

}  // namespace
}  // namespace orvane::daemon
