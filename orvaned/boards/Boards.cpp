#include "boards/Boards.h"

#include "Log.h"
#include "boards/AtomicFile.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvane::daemon {
namespace {

const Logger logger{"boards"};
const Logger transmitterLogger{TransmitterLogComponent};

// However fast requests come, what waits for one board stays bounded.
constexpr std::size_t MaxPendingPerBoard = 1000;

Mask merged(Mask acknowledged, const OutputChange& change) {
  return static_cast<Mask>((acknowledged & ~change.which) | (change.values & change.which));
}

std::string boardLabel(unsigned board) { return "board " + std::to_string(board); }

// A deadline is a time of day: a clock set forward while the thread sleeps
// towards one (a time server's correction) is noticed within this.
constexpr std::chrono::minutes LongestTimerSleep{1};

// The outputs of `state` that are on and whose pulse or time limit has run out.
Mask timedOut(const BoardState& state, WallTime now) {
  Mask due = 0;
  for (unsigned output = 1; output <= OutputCount; ++output) {
    const auto& deadline = state.offAt[output - 1];
    if ((state.outputs & outputBit(output)) && deadline && *deadline <= now)
      due |= outputBit(output);
  }
  return due;
}

// `after` past `from`, or the clock's last instant rather than a time that
// wraps around to one long past (an output switched off at once).
WallTime later(WallTime from, std::chrono::milliseconds after) {
  if (from > WallTime::max() - after) return WallTime::max();
  return from + after;
}

// A state read back from the journal under today's configuration: an output
// that no longer has a timer loses its deadline, and one that is on with a
// timer runs no longer than that timer allows from now: the deadline it was
// kept with when sooner, else now plus today's pulse or limit (the timer is
// new, or was longer when the output went on).
void fitTimers(BoardState& state, const ServedOutputs& wiring, WallTime now) {
  for (unsigned output = 1; output <= OutputCount; ++output) {
    auto& deadline = state.offAt[output - 1];
    const auto offAfter = wiring[output - 1].offAfter();
    if (!(state.outputs & outputBit(output)) || !offAfter) {
      deadline.reset();
      continue;
    }
    const WallTime latest = std::chrono::floor<std::chrono::milliseconds>(later(now, *offAfter));
    deadline = deadline ? std::min(*deadline, latest) : latest;
  }
}

Mask pulseOutputs(const ServedOutputs& wiring) {
  Mask pulses = 0;
  for (unsigned output = 1; output <= OutputCount; ++output)
    if (wiring[output - 1].pulse) pulses |= outputBit(output);
  return pulses;
}

// Refused off frames are tried again after 1 s, 2 s, 4 s … and at most 30 s apart.
std::chrono::milliseconds offRetryDelay(unsigned refusals) {
  const auto delay = std::chrono::milliseconds(1000) * (1u << std::min(refusals - 1, 5u));
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(30));
}

}  // namespace

Boards::Boards(BoardsSettings settings, std::unique_ptr<Radio> radio, Clock& clock)
    : settings_(std::move(settings)), radio_(std::move(radio)), clock_(clock) {
  if (!settings_.stateFile.empty()) {
    const auto loaded = loadStates(settings_.stateFile);
    if (loaded.damagedHeader)
      logger.warning(settings_.stateFile.string() + ": its first line is damaged; the " +
                     std::to_string(loaded.records) +
                     " record(s) that pass their checksum are taken all the same");
    if (loaded.skipped > 0)
      logger.warning(
          settings_.stateFile.string() + ": " + std::to_string(loaded.skipped) +
          " record(s) cut short or damaged, skipped (the daemon stopped while writing them)");
    // A board taken out of the configuration keeps its state for the day it comes back.
    stored_ = loaded.states;
    for (const auto& served : settings_.served)
      if (const auto found = stored_.find(served.board); found != stored_.end())
        fitTimers(found->second, served.outputs, clock_.now());
    // Every start begins with a whole, compact journal: nothing damaged stays
    // in it. On a full disk the daemon serves all the same, so that the offs
    // its timers owe go out; each state is refused as not stored until the
    // journal can be written again.
    journal_.emplace(StateJournal::closed(settings_.stateFile, settings_.journalReserve));
    if (auto compacted = journal_->compact(stored_); !compacted)
      logger.error(compacted.error().message() +
                   "; until it can be written, every state is refused as not stored");
    if (loaded.fromOldStateFile && journal_->isOpen()) {
      const auto old = settings_.stateFile.parent_path() / OldStateFileName;
      std::error_code ignored;
      std::filesystem::remove(old, ignored);
      (void)syncFolder(settings_.stateFile.parent_path());
      logger.info("the states of " + old.string() + " now live in " + settings_.stateFile.string());
    }
  }
  for (const auto& served : settings_.served) {
    Board board;
    board.state.board = served.board;
    board.state.name = served.name;
    board.state.wiring = served.outputs;
    if (const auto found = stored_.find(served.board); found != stored_.end()) {
      board.state.outputs = found->second.outputs;
      board.state.acknowledgedAt = found->second.acknowledgedAt;
      board.state.offAt = found->second.offAt;
    }
    board.acknowledged = board.state;
    boards_.emplace(served.board, std::move(board));
  }
}

Boards::~Boards() { stop(); }

void Boards::start() {
  if (thread_.joinable()) return;
  attachmentWatch_ = radio_->watchAttachments([this] {
    {
      const std::lock_guard lock(mutex_);
      attachmentsChanged_ = true;
    }
    wake_.notify_all();
  });
  writer_ = std::thread([this] { writeStates(); });
  thread_ = std::thread([this] { run(); });
}

void Boards::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  attachmentWatch_.reset();
  // What the transmitter acknowledged before it stopped is stored and answered.
  {
    const std::lock_guard lock(answersMutex_);
    writerStopping_ = true;
  }
  answersWaiting_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Boards::change(unsigned board, OutputChange change, Done done) {
  enqueue(board, Request{false, change, std::move(done)});
}

void Boards::resend(unsigned board, Done done) {
  enqueue(board, Request{true, {}, std::move(done)});
}

void Boards::setAnyBoard(unsigned board, Mask outputs, Done done) {
  enqueue(board, Request{false, OutputChange{AllOutputs, outputs}, std::move(done)}, true);
}

Boards::Board& Boards::entryOf(unsigned board) {
  if (const auto found = boards_.find(board); found != boards_.end()) return found->second;
  return unlisted_.at(board);
}

void Boards::enqueue(unsigned board, Request request, bool anyBoard) {
  Result refusal;
  bool queued = false;
  {
    const std::lock_guard lock(mutex_);
    const auto found = boards_.find(board);
    const bool listed = found != boards_.end();
    Board* entry = listed ? &found->second : nullptr;
    if (!listed && anyBoard && isBoardNumber(board)) {
      entry = &unlisted_[board];
      entry->state.board = board;
      entry->acknowledged.board = board;
    }
    if (!entry) {
      BoardState unknown;
      unknown.board = board;
      refusal = {Outcome::NotServed, notServedText(board), unknown};
    } else if (!online_ || stopping_) {
      refusal = {Outcome::TransmitterOffline, "the transmitter is offline: nothing was sent",
                 entry->state, !listed};
    } else if (entry->pending.size() >= MaxPendingPerBoard) {
      refusal = {Outcome::NotAcknowledged,
                 "too many requests are waiting for " + boardLabel(board) + ": nothing was sent",
                 entry->state, !listed};
    } else {
      auto& pending = entry->pending;
      if (pending.empty()) queue_.push_back(board);
      pending.push_back(std::move(request));
      queued = true;
    }
  }
  // Told once the lock is free: woken under it, the transmitter thread would
  // only wake to wait for it, a second wake-up on the request's way.
  if (queued)
    wake_.notify_all();
  else if (request.done)
    request.done(refusal);
}

std::vector<BoardState> Boards::boards() const {
  const std::lock_guard lock(mutex_);
  std::vector<BoardState> states;
  states.reserve(boards_.size());
  for (const auto& [_, board] : boards_) states.push_back(board.state);
  return states;
}

bool Boards::transmitterOnline() const {
  const std::lock_guard lock(mutex_);
  return online_;
}

std::shared_ptr<void> Boards::listen(Listener listener) {
  const std::lock_guard lock(listenersMutex_);
  const auto id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return std::shared_ptr<void>(static_cast<void*>(this), [this, id](void*) {
    const std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
  });
}

void Boards::run() {
  pthread_setname_np(pthread_self(), "boards-transmit");
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    if (!transmitterOpen_ && !openTransmitter()) {
      waitToOpenAgain();
      continue;
    }
    if (auto batch = nextBatch()) {
      sendBatch(std::move(*batch));
    } else {
      checkStillAttached();
    }
  }
  refuseAllPending(Outcome::TransmitterOffline, "the daemon is stopping: nothing was sent");
  if (transmitterOpen_) radio_->close();
  transmitterOpen_ = false;
  setOnline(false);
}

bool Boards::openTransmitter() {
  if (const auto opened = radio_->open(); !opened) {
    const bool inUse = opened.error().cause() == std::errc::device_or_resource_busy;
    const auto trouble = inUse ? OpenTrouble::InUse : OpenTrouble::Unavailable;
    // Said once when it starts; the retries would drown the log.
    if (trouble == reportedTrouble_) {
      transmitterLogger.debug(opened.error().within("cannot open the transmitter").message());
    } else if (inUse) {
      transmitterLogger.warning(
          "the transmitter is in use by another program (" + opened.error().message() +
          "): stop that program (orvane, the Orvane panel or another orvaned) to let this "
          "daemon have it; looking again every " +
          durationText(settings_.inUseInterval));
    } else {
      transmitterLogger.warning(opened.error().within("cannot open the transmitter").message() +
                                "; trying again until it is there");
    }
    reportedTrouble_ = trouble;
    return false;
  }
  transmitterOpen_ = true;
  transmitterLogger.info(reportedTrouble_ == OpenTrouble::InUse
                             ? "the other program let the transmitter go: transmitter open"
                             : "transmitter open");
  reportedTrouble_ = OpenTrouble::None;
  {
    const std::lock_guard lock(mutex_);
    queueStartupPolicy();
  }
  setOnline(true);
  wake_.notify_all();
  return true;
}

void Boards::queueStartupPolicy() {
  if (settings_.startup == StartupPolicy::None) return;
  unsigned queued = 0;
  for (auto& [number, board] : boards_) {
    Request request;
    if (settings_.startup == StartupPolicy::Restore) {
      // A board never acknowledged has no state to restore.
      if (!board.acknowledged.acknowledgedAt) continue;
      // A pulse is an event, not a level: sent again it would open the gate
      // again. Restored, a pulse output is off.
      const Mask pulsing = board.acknowledged.outputs & pulseOutputs(board.state.wiring);
      if (pulsing)
        request.change = {pulsing, 0};
      else
        request.resend = true;
    } else {
      request.change = {AllOutputs, 0};
    }
    if (board.pending.empty()) queue_.push_back(number);
    board.pending.insert(board.pending.begin(), std::move(request));
    ++queued;
  }
  logger.info(std::string("start-up policy ") + policyName(settings_.startup) + ": " +
              std::to_string(queued) + " board(s) to send");
}

// Another program that lets the transmitter go says nothing of it: it is
// tried again after a while. A missing one is looked for when one arrives,
// and now and then for one that arrived but could not be opened yet;
// without word of arrivals, at each poll.
void Boards::waitToOpenAgain() {
  const auto interval = reportedTrouble_ == OpenTrouble::InUse ? settings_.inUseInterval
                        : attachmentWatch_                     ? settings_.missingInterval
                                                               : settings_.pollInterval;
  std::unique_lock lock(mutex_);
  clock_.waitUntil(wake_, lock, clock_.steadyNow() + interval,
                   [this] { return stopping_ || attachmentsChanged_; });
  attachmentsChanged_ = false;
}

void Boards::checkStillAttached() {
  {
    // Cleared before the look, so that a departure told during it is looked at again.
    const std::lock_guard lock(mutex_);
    attachmentsChanged_ = false;
  }
  if (transmitterOpen_ && !radio_->isAttached()) loseTransmitter("it was unplugged");
}

std::optional<Boards::Batch> Boards::nextBatch() {
  std::unique_lock lock(mutex_);
  queueTimedOutBoards();
  if (queue_.empty() && !attachmentsChanged_) {
    clock_.waitUntil(wake_, lock, nextWakeUp(),
                     [this] { return stopping_ || !queue_.empty() || attachmentsChanged_; });
    queueTimedOutBoards();
  }
  if (stopping_ || queue_.empty()) return std::nullopt;
  Batch batch;
  batch.board = queue_.front();
  queue_.pop_front();
  batch.listed = boards_.contains(batch.board);
  auto& board = entryOf(batch.board);
  batch.requests = std::move(board.pending);
  board.pending.clear();
  // Whatever else goes out for this board, an output whose time ran out goes
  // off with it: no frame (a restore, a resend) turns it back on unasked.
  batch.timedOut = timedOut(board.acknowledged, clock_.now());
  batch.outputs = board.acknowledged.outputs & ~batch.timedOut;
  for (const auto& request : batch.requests) {
    if (request.resend) continue;
    batch.outputs = merged(batch.outputs, request.change);
    batch.turnedOn = static_cast<Mask>((batch.turnedOn & ~request.change.which) |
                                       (request.change.which & request.change.values));
    batch.changes = true;
  }
  if (batch.timedOut) batch.changes = true;
  return batch;
}

// Boards with an output whose time ran out go first, before any other frame:
// at a deadline, after a restart, and when the transmitter comes back.
void Boards::queueTimedOutBoards() {
  const auto now = clock_.now();
  const auto steadyNow = clock_.steadyNow();
  for (auto& [number, board] : boards_) {
    if (!timedOut(board.acknowledged, now) || steadyNow < board.nextOffTry) continue;
    if (const auto queued = std::find(queue_.begin(), queue_.end(), number); queued != queue_.end())
      queue_.erase(queued);
    queue_.push_front(number);
  }
}

// When the transmitter thread has something to do by itself: an output's
// deadline, a refused off to try again and, without word of departures, the
// next look at the transmitter. None: it sleeps until asked or told.
std::optional<SteadyTime> Boards::nextWakeUp() const {
  const auto now = clock_.now();
  const auto steadyNow = clock_.steadyNow();
  std::optional<SteadyTime> soonest;
  if (!attachmentWatch_) soonest = steadyNow + settings_.pollInterval;
  for (const auto& [_, board] : boards_) {
    for (unsigned output = 1; output <= OutputCount; ++output) {
      const auto& deadline = board.acknowledged.offAt[output - 1];
      if (!deadline || !(board.acknowledged.outputs & outputBit(output))) continue;
      const SteadyTime at =
          *deadline > now
              ? steadyNow + std::min<std::chrono::milliseconds>(
                                std::chrono::ceil<std::chrono::milliseconds>(*deadline - now),
                                LongestTimerSleep)
              : board.nextOffTry;
      soonest = soonest ? std::min(*soonest, at) : at;
    }
  }
  return soonest;
}

// An acknowledged on starts its output's pulse or time limit again; an
// acknowledged off ends it; a frame that leaves an output as it was (a
// resend, a restore) leaves its deadline too.
void Boards::armTimers(BoardState& acknowledged, const Batch& batch) const {
  if (!batch.listed) return;  // no wiring: no timers
  const auto& wiring = boards_.at(batch.board).state.wiring;
  for (unsigned output = 1; output <= OutputCount; ++output) {
    auto& deadline = acknowledged.offAt[output - 1];
    const auto offAfter = wiring[output - 1].offAfter();
    if (!(batch.outputs & outputBit(output)) || !offAfter)
      deadline.reset();
    else if (batch.turnedOn & outputBit(output))
      deadline = later(*acknowledged.acknowledgedAt, *offAfter);
  }
}

void Boards::tryOffAgainLater(unsigned board, Board& entry) {
  ++entry.refusedOffs;
  const auto delay = offRetryDelay(entry.refusedOffs);
  entry.nextOffTry = clock_.steadyNow() + delay;
  logger.warning(
      boardLabel(board) +
      ": the frame that switches off what timed out was not acknowledged; trying again in " +
      durationText(delay));
}

void Boards::sendBatch(Batch batch) {
  Answer answer;
  answer.board = batch.board;
  answer.listed = batch.listed;
  answer.timedOut = batch.timedOut;
  answer.requests = std::move(batch.requests);
  bool neverAcknowledged = false;
  {
    const std::lock_guard lock(mutex_);
    neverAcknowledged = !entryOf(batch.board).acknowledged.acknowledgedAt;
  }
  // Only resends, for a board whose outputs were never set here (or whose
  // first frame was refused): "all off" would switch what nobody asked for.
  if (!batch.changes && neverAcknowledged) {
    answer.outcome = Outcome::NothingToResend;
    answer.error =
        boardLabel(batch.board) +
        " has no acknowledged state to send again: nothing was sent; set its outputs first";
    return hand(std::move(answer));
  }
  const auto sent = radio_->send(batch.board, batch.outputs);
  if (sent) {
    {
      const std::lock_guard lock(mutex_);
      auto& board = entryOf(batch.board);
      auto& acknowledged = board.acknowledged;
      acknowledged.outputs = batch.outputs;
      // To the millisecond, as the journal and the payloads keep it: the state
      // told now is the very one a restart reads back.
      acknowledged.acknowledgedAt = std::chrono::floor<std::chrono::milliseconds>(clock_.now());
      armTimers(acknowledged, batch);
      answer.acknowledged = acknowledged;
      if (batch.timedOut) board.refusedOffs = 0;
    }
    logger.debug(boardLabel(batch.board) + ": acknowledged (" +
                 std::to_string(answer.requests.size()) + " request(s))");
  } else {
    answer.outcome = Outcome::NotAcknowledged;
    const SendFailure& failure = sent.error();
    answer.error = failure.kind == SendFailure::Refused
                       ? "the transmitter did not acknowledge the frame: " + failure.message
                       : "the transmitter was lost: " + failure.message;
    logger.warning(boardLabel(batch.board) + ": " + answer.error);
    if (batch.timedOut) {
      const std::lock_guard lock(mutex_);
      tryOffAgainLater(batch.board, entryOf(batch.board));
    }
  }
  // A refusal goes the same way, so that every requester hears in the order the frames went out.
  hand(std::move(answer));
  if (!sent && sent.error().kind == SendFailure::Lost) loseTransmitter(sent.error().message);
}

void Boards::hand(Answer answer) {
  bool framesWaiting = false;
  {
    const std::lock_guard lock(mutex_);
    framesWaiting = !queue_.empty();
  }
  std::unique_lock lock(answersMutex_);
  answers_.push_back(std::move(answer));
  // With no frame waiting and no flush under way, this thread stores and
  // answers at once: waking the writer would only add its wake-up to the
  // confirmation. Otherwise the writer takes it, with all that is
  // acknowledged until its flush, while this thread sends the next frames.
  if (framesWaiting || writing_) {
    lock.unlock();
    answersWaiting_.notify_one();
    return;
  }
  writing_ = true;
  auto group = std::exchange(answers_, {});
  lock.unlock();
  storeAndAnswer(std::move(group));
  lock.lock();
  writing_ = false;
  const bool more = !answers_.empty();
  lock.unlock();
  if (more) answersWaiting_.notify_one();
}

void Boards::writeStates() {
  pthread_setname_np(pthread_self(), "boards-store");
  for (;;) {
    std::vector<Answer> group;
    {
      std::unique_lock lock(answersMutex_);
      answersWaiting_.wait(lock,
                           [this] { return (writerStopping_ || !answers_.empty()) && !writing_; });
      if (answers_.empty()) return;
      group.swap(answers_);
      writing_ = true;
    }
    storeAndAnswer(std::move(group));
    const std::lock_guard lock(answersMutex_);
    writing_ = false;
  }
}

void Boards::storeAndAnswer(std::vector<Answer> group) {
  // Every state told gets its record, in order; all of them in one write.
  std::vector<BoardState> states;
  for (const auto& answer : group)
    if (answer.acknowledged && answer.listed) states.push_back(*answer.acknowledged);
  const auto stored = store(states);
  if (!stored) logger.error("state journal: " + stored.error().message());

  std::vector<Result> results;
  results.reserve(group.size());
  for (const auto& answer : group) results.push_back(takeStored(answer, stored));
  // The requesters first: each waits for its answer, while the listeners'
  // news (a publication, the page's events) goes to whoever watches.
  for (std::size_t i = 0; i < group.size(); ++i)
    for (const auto& request : group[i].requests)
      if (request.done) request.done(results[i]);
  for (std::size_t i = 0; i < group.size(); ++i)
    if (group[i].acknowledged && group[i].listed && stored) notifyBoard(results[i].state);
}

// The board's state after `answer`: what it acknowledged once stored, else
// the last state stored and why the request did not change it.
Result Boards::takeStored(const Answer& answer, const Expected<>& stored) {
  Result result;
  if (!answer.listed) return takeUnlisted(answer);
  if (answer.acknowledged && stored) {
    const std::lock_guard lock(mutex_);
    auto& state = boards_.at(answer.board).state;
    state.outputs = answer.acknowledged->outputs;
    state.acknowledgedAt = answer.acknowledged->acknowledgedAt;
    state.offAt = answer.acknowledged->offAt;
    result.state = state;
    return result;
  }
  {
    const std::lock_guard lock(mutex_);
    result.state = boards_.at(answer.board).state;
  }
  if (answer.acknowledged && answer.timedOut) logUnstoredOff(answer, result.state);
  // The board took the frame; a restart would restore the state before it, the last one anybody
  // was told of.
  result.outcome = answer.acknowledged ? Outcome::NotStored : answer.outcome;
  result.error =
      answer.acknowledged
          ? "the transmitter acknowledged the frame, but its state could not be stored: " +
                stored.error().message()
          : answer.error;
  return result;
}

// The transmitter's answer alone: nothing was to be stored.
Result Boards::takeUnlisted(const Answer& answer) {
  Result result;
  result.unlisted = true;
  if (answer.acknowledged) {
    result.state = *answer.acknowledged;
    return result;
  }
  {
    const std::lock_guard lock(mutex_);
    result.state = entryOf(answer.board).state;
  }
  result.outcome = answer.outcome;
  result.error = answer.error;
  return result;
}

// The off went out on time and the board took it; only its record is missing,
// so the state told stays the last one stored, with the time it has run out.
void Boards::logUnstoredOff(const Answer& answer, const BoardState& told) const {
  std::string outputs;
  for (unsigned output = 1; output <= OutputCount; ++output)
    if (answer.timedOut & outputBit(output))
      outputs.append(outputs.empty() ? "" : ", ").append(outputName(told.wiring, output));
  logger.warning(boardLabel(answer.board) + ": " + outputs +
                 " switched off as its time ran out, but that state is not stored: the state "
                 "told stays the one stored until the next one is");
}

Expected<> Boards::store(const std::vector<BoardState>& states) {
  if (states.empty() || !journal_) return {};
  // Into what the journal holds in place, and out again when it cannot be
  // written: a copy of every board's state would be on each request's way.
  std::vector<std::pair<unsigned, std::optional<BoardState>>> before;
  before.reserve(states.size());
  for (const auto& state : states) {
    const auto found = stored_.find(state.board);
    if (found == stored_.end()) {
      before.emplace_back(state.board, std::nullopt);
      stored_.emplace(state.board, state);
    } else {
      before.emplace_back(state.board, std::exchange(found->second, state));
    }
  }
  auto written = journal_->record(states, stored_);
  if (!written) {
    // Last first: a board twice in the group gets back the state it had before both.
    for (auto board = before.rbegin(); board != before.rend(); ++board) {
      if (board->second)
        stored_[board->first] = std::move(*board->second);
      else
        stored_.erase(board->first);
    }
  }
  return written;
}

void Boards::loseTransmitter(const std::string& why) {
  transmitterLogger.warning("transmitter offline: " + why);
  radio_->close();
  transmitterOpen_ = false;
  setOnline(false);
  refuseAllPending(Outcome::TransmitterOffline, "the transmitter went offline: nothing was sent");
}

void Boards::setOnline(bool online) {
  {
    const std::lock_guard lock(mutex_);
    if (online_ == online) return;
    online_ = online;
  }
  const std::lock_guard lock(listenersMutex_);
  for (const auto& [_, listener] : listeners_)
    if (listener.transmitterChanged) listener.transmitterChanged(online);
}

void Boards::notifyBoard(const BoardState& state) {
  const std::lock_guard lock(listenersMutex_);
  for (const auto& [_, listener] : listeners_)
    if (listener.boardChanged) listener.boardChanged(state);
}

void Boards::refuseAllPending(Outcome outcome, const std::string& why) {
  std::vector<Answer> refused;
  {
    const std::lock_guard lock(mutex_);
    for (auto* boards : {&boards_, &unlisted_}) {
      for (auto& [number, board] : *boards) {
        if (board.pending.empty()) continue;
        refused.push_back(Answer{number, std::nullopt, outcome, why, std::move(board.pending), 0,
                                 boards == &boards_});
        board.pending.clear();
      }
    }
    queue_.clear();
  }
  // Behind the answers still on their way to disk, so that each requester hears in turn.
  for (auto& answer : refused) hand(std::move(answer));
}

}  // namespace orvane::daemon
