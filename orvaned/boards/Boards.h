// The board control the daemon runs: one thread owns the transmitter, sends
// one frame per board for all the requests that queued up for it, and reopens
// the transmitter when it comes back; a second thread stores what the
// transmitter acknowledged and only then answers the requests, and after
// them tells the listeners: a requester is waiting for its answer, while the
// news (a publication, the page's events) has nobody waiting on it. While it
// flushes one group to disk the transmitter goes on with the next frames,
// and the next flush covers every acknowledgement made meanwhile: a slow disk
// costs latency, not throughput. When no frame waits, the transmitter thread
// stores its acknowledgement itself, without the writer's wake-up.
#pragma once

#include "boards/BoardControl.h"
#include "boards/Clock.h"
#include "boards/Radio.h"
#include "boards/ServedBoard.h"
#include "boards/StateFile.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::daemon {

struct BoardsSettings {
  std::vector<ServedBoard> served;
  StartupPolicy startup = StartupPolicy::Restore;
  std::filesystem::path stateFile;  // the state journal; empty: states are not kept
  std::size_t journalReserve = StateJournal::DefaultReserve;  // zeros kept for the next records
  // Where the transmitter cannot tell of its arrivals and departures: how
  // often it is checked while idle, and looked for while gone.
  std::chrono::milliseconds pollInterval{500};
  // Where it can: how often it is looked for all the same while gone, for
  // an arrival that could not be opened (no permission yet).
  std::chrono::milliseconds missingInterval{30000};
  // How often it is tried again while another program holds it.
  std::chrono::milliseconds inUseInterval{3000};
};

class Boards final : public BoardControl {
 public:
  // Reads the state journal (or the state file of earlier versions) and
  // compacts it; throws std::runtime_error when it is unreadable. When it
  // cannot be written (a full disk), the boards serve all the same and every
  // state is refused as not stored until it can.
  // Its timers run on `clock`, which outlives it.
  Boards(BoardsSettings settings, std::unique_ptr<Radio> radio, Clock& clock = systemClock());
  ~Boards() override;
  Boards(const Boards&) = delete;
  Boards& operator=(const Boards&) = delete;

  // Starts the transmitter thread (it opens the transmitter and applies the
  // start-up policy) and the state writer.
  void start();
  // Refuses what is still queued, closes the transmitter, stores and answers
  // what it acknowledged.
  void stop();

  void change(unsigned board, OutputChange change, Done done) override;
  void resend(unsigned board, Done done) override;
  void setAnyBoard(unsigned board, Mask outputs, Done done) override;
  std::vector<BoardState> boards() const override;
  bool transmitterOnline() const override;
  [[nodiscard]] std::shared_ptr<void> listen(Listener listener) override;

 private:
  struct Request {
    bool resend = false;
    OutputChange change;
    Done done;  // may be empty (start-up policy, timers)
  };
  struct Board {
    BoardState state;  // acknowledged and stored: what everyone is told
    // The transmitter's last acknowledgement; ahead of `state` until stored.
    BoardState acknowledged;
    std::vector<Request> pending;
    // Off frames that a timer asked for and the transmitter did not take are
    // tried again, less and less often.
    unsigned refusedOffs = 0;
    SteadyTime nextOffTry{};
  };
  struct Batch {
    unsigned board = 0;
    bool listed = true;
    Mask outputs = 0;
    bool changes = false;  // not only resends
    Mask turnedOn = 0;     // outputs a request turned on: their pulse or time limit starts again
    Mask timedOut = 0;     // outputs whose pulse or time limit ran out: off in this frame
    std::vector<Request> requests;
  };
  // Requests on their way to their answer: with the state the transmitter
  // acknowledged for them, to be stored first, or why there is none.
  struct Answer {
    unsigned board = 0;
    std::optional<BoardState> acknowledged;
    Outcome outcome = Outcome::Ok;  // when none was acknowledged
    std::string error;
    std::vector<Request> requests;
    Mask timedOut = 0;   // outputs switched off in it because their time ran out
    bool listed = true;  // else nothing of it is stored or told to the listeners
  };
  enum class OpenTrouble { None, Unavailable, InUse };

  void enqueue(unsigned board, Request request, bool anyBoard = false);
  Board& entryOf(unsigned board);  // listed or not; under mutex_
  void run();
  bool openTransmitter();
  void queueStartupPolicy();
  void waitToOpenAgain();
  void checkStillAttached();
  std::optional<Batch> nextBatch();
  void sendBatch(Batch batch);
  void queueTimedOutBoards();
  std::optional<SteadyTime> nextWakeUp() const;
  void armTimers(BoardState& acknowledged, const Batch& batch) const;
  void tryOffAgainLater(unsigned board, Board& entry);
  void loseTransmitter(const std::string& why);
  void setOnline(bool online);
  void refuseAllPending(Outcome outcome, const std::string& why);
  void notifyBoard(const BoardState& state);
  void hand(Answer answer);
  void writeStates();
  void storeAndAnswer(std::vector<Answer> group);
  Result takeStored(const Answer& answer, const Expected<>& stored);
  Result takeUnlisted(const Answer& answer);
  Expected<> store(const std::vector<BoardState>& states);
  void logUnstoredOff(const Answer& answer, const BoardState& told) const;

  const BoardsSettings settings_;
  const std::unique_ptr<Radio> radio_;
  Clock& clock_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<unsigned, Board> boards_;
  // Boards the configuration does not list that the local door was asked to
  // set: only their requests on the way and the transmitter's last answer.
  std::map<unsigned, Board> unlisted_;
  std::deque<unsigned> queue_;  // boards with pending requests, first come first sent
  bool online_ = false;
  bool stopping_ = false;
  bool attachmentsChanged_ = false;  // a transmitter arrived or left since the last look

  std::mutex listenersMutex_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t nextListener_ = 0;

  bool transmitterOpen_ = false;  // transmitter thread only
  OpenTrouble reportedTrouble_ = OpenTrouble::None;
  std::shared_ptr<void> attachmentWatch_;  // none: arrivals and departures are looked for
  std::thread thread_;

  std::mutex answersMutex_;  // the state writer's queue
  std::condition_variable answersWaiting_;
  std::vector<Answer> answers_;
  bool writing_ = false;  // a group is being stored and answered, by either thread
  bool writerStopping_ = false;
  std::optional<StateJournal> journal_;  // state writer only, once started
  BoardStates stored_;  // what the journal holds, served boards or not; state writer only
  std::thread writer_;
};

}  // namespace orvane::daemon
