#include "boards/Boards.h"

#include "Log.h"

#include <stdexcept>
#include <utility>

namespace orvane::daemon {
namespace {

const Logger logger{"boards"};
const Logger linkLogger{"link"};  // the transmitter coming and going

// However fast requests come, what waits for one board stays bounded.
constexpr std::size_t MaxPendingPerBoard = 1000;

Mask merged(Mask acknowledged, const OutputChange& change) {
  return static_cast<Mask>((acknowledged & ~change.which) | (change.values & change.which));
}

std::string boardLabel(unsigned board) { return "board " + std::to_string(board); }

}  // namespace

Boards::Boards(BoardsSettings settings, std::unique_ptr<TransmitterLink> link)
    : settings_(std::move(settings)), link_(std::move(link)) {
  BoardStates stored;
  if (!settings_.stateFile.empty()) stored = loadStateFile(settings_.stateFile);
  for (const auto& served : settings_.served) {
    Board board;
    board.state.board = served.board;
    board.state.name = served.name;
    board.state.wiring = served.outputs;
    if (const auto found = stored.find(served.board); found != stored.end()) {
      board.state.outputs = found->second.outputs;
      board.state.acknowledgedAt = found->second.acknowledgedAt;
      stored.erase(found);
    }
    boards_.emplace(served.board, std::move(board));
  }
  // A board taken out of the configuration keeps its state for the day it comes back.
  remembered_ = std::move(stored);
}

Boards::~Boards() { stop(); }

void Boards::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void Boards::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Boards::change(unsigned board, OutputChange change, Done done) {
  enqueue(board, Request{false, change, std::move(done)});
}

void Boards::resend(unsigned board, Done done) { enqueue(board, Request{true, {}, std::move(done)}); }

void Boards::enqueue(unsigned board, Request request) {
  Result refusal;
  {
    const std::lock_guard lock(mutex_);
    const auto found = boards_.find(board);
    if (found == boards_.end()) {
      BoardState unknown;
      unknown.board = board;
      refusal = {Outcome::NotServed, boardLabel(board) + " is not served", unknown};
    } else if (!online_ || stopping_) {
      refusal = {Outcome::TransmitterOffline, "the transmitter is offline: nothing was sent",
                 found->second.state};
    } else if (found->second.pending.size() >= MaxPendingPerBoard) {
      refusal = {Outcome::NotAcknowledged,
                 "too many requests are waiting for " + boardLabel(board) + ": nothing was sent",
                 found->second.state};
    } else {
      auto& pending = found->second.pending;
      if (pending.empty()) queue_.push_back(board);
      pending.push_back(std::move(request));
      wake_.notify_all();
      return;
    }
  }
  if (request.done) request.done(refusal);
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
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    if (!linkOpen_ && !openTransmitter()) {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, settings_.pollInterval, [this] { return stopping_; });
      continue;
    }
    if (auto batch = nextBatch()) {
      sendBatch(std::move(*batch));
    } else {
      saveStatesIfChanged();
      checkStillAttached();
    }
  }
  refuseAllPending(Outcome::TransmitterOffline, "the daemon is stopping: nothing was sent");
  if (linkOpen_) link_->close();
  linkOpen_ = false;
  setOnline(false);
  saveStatesIfChanged();
}

bool Boards::openTransmitter() {
  if (const auto opened = link_->open(); !opened) {
    const std::string why = opened.error().within("cannot open the transmitter").message();
    // Said once per absence; the retries every half second would drown the log.
    if (!reportedOpenFailure_) linkLogger.warning(why + "; trying again until it is there");
    else linkLogger.debug(why);
    reportedOpenFailure_ = true;
    return false;
  }
  linkOpen_ = true;
  reportedOpenFailure_ = false;
  linkLogger.info("transmitter open");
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
      if (!board.state.acknowledgedAt) continue;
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

void Boards::checkStillAttached() {
  if (linkOpen_ && !link_->isAttached()) loseTransmitter("it was unplugged");
}

std::optional<Boards::Batch> Boards::nextBatch() {
  std::unique_lock lock(mutex_);
  if (queue_.empty())
    wake_.wait_for(lock, settings_.pollInterval, [this] { return stopping_ || !queue_.empty(); });
  if (stopping_ || queue_.empty()) return std::nullopt;
  Batch batch;
  batch.board = queue_.front();
  queue_.pop_front();
  auto& board = boards_.at(batch.board);
  batch.requests = std::move(board.pending);
  board.pending.clear();
  batch.outputs = board.state.outputs;
  for (const auto& request : batch.requests)
    if (!request.resend) batch.outputs = merged(batch.outputs, request.change);
  return batch;
}

void Boards::sendBatch(Batch batch) {
  const SendOutcome outcome = link_->send(batch.board, batch.outputs);
  Result result;
  if (outcome.kind == SendOutcome::Acknowledged) {
    {
      const std::lock_guard lock(mutex_);
      auto& state = boards_.at(batch.board).state;
      state.outputs = batch.outputs;
      state.acknowledgedAt = std::chrono::system_clock::now();
      statesChanged_ = true;
      result.state = state;
    }
    logger.debug(boardLabel(batch.board) + ": acknowledged (" + std::to_string(batch.requests.size()) +
             " request(s))");
    notifyBoard(result.state);
  } else {
    {
      const std::lock_guard lock(mutex_);
      result.state = boards_.at(batch.board).state;
    }
    result.outcome = Outcome::NotAcknowledged;
    result.error = outcome.kind == SendOutcome::Refused
                       ? "the transmitter did not acknowledge the frame: " + outcome.message
                       : "the transmitter was lost: " + outcome.message;
    logger.warning(boardLabel(batch.board) + ": " + result.error);
  }
  for (const auto& request : batch.requests)
    if (request.done) request.done(result);
  if (outcome.kind == SendOutcome::Lost) loseTransmitter(outcome.message);
}

void Boards::loseTransmitter(const std::string& why) {
  linkLogger.warning("transmitter offline: " + why);
  link_->close();
  linkOpen_ = false;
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
  std::vector<std::pair<Request, BoardState>> refused;
  {
    const std::lock_guard lock(mutex_);
    for (auto& [_, board] : boards_) {
      for (auto& request : board.pending) refused.emplace_back(std::move(request), board.state);
      board.pending.clear();
    }
    queue_.clear();
  }
  for (auto& [request, state] : refused)
    if (request.done) request.done(Result{outcome, why, state});
}

void Boards::saveStatesIfChanged() {
  BoardStates states;
  {
    const std::lock_guard lock(mutex_);
    if (!statesChanged_ || settings_.stateFile.empty()) return;
    statesChanged_ = false;
    states = remembered_;
    for (const auto& [number, board] : boards_) states[number] = board.state;
  }
  try {
    saveStateFile(settings_.stateFile, states);
  } catch (const std::runtime_error& error) {
    logger.error(std::string("state file: ") + error.what());
  }
}

}  // namespace orvane::daemon
