// The board control the daemon runs: one thread owns the transmitter, sends
// one frame per board for all the requests that queued up for it, keeps the
// last acknowledged states (and their file), and reopens the transmitter when
// it comes back.
#pragma once

#include "boards/BoardControl.h"
#include "boards/ServedBoard.h"
#include "boards/StateFile.h"
#include "boards/TransmitterLink.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::daemon {

struct BoardsSettings {
  std::vector<ServedBoard> served;
  StartupPolicy startup = StartupPolicy::Restore;
  std::filesystem::path stateFile;  // empty: states are not kept
  // How often the transmitter is checked while idle, and reopened while gone.
  std::chrono::milliseconds pollInterval{500};
};

class Boards final : public BoardControl {
 public:
  // Reads the state file; throws std::runtime_error when it is unreadable.
  Boards(BoardsSettings settings, std::unique_ptr<TransmitterLink> link);
  ~Boards() override;
  Boards(const Boards&) = delete;
  Boards& operator=(const Boards&) = delete;

  // Starts the transmitter thread: it opens the transmitter and applies the
  // start-up policy.
  void start();
  // Refuses what is still queued, closes the transmitter, writes the states.
  void stop();

  void change(unsigned board, OutputChange change, Done done) override;
  void resend(unsigned board, Done done) override;
  std::vector<BoardState> boards() const override;
  bool transmitterOnline() const override;
  [[nodiscard]] std::shared_ptr<void> listen(Listener listener) override;

 private:
  struct Request {
    bool resend = false;
    OutputChange change;
    Done done;  // may be empty (start-up policy)
  };
  struct Board {
    BoardState state;
    std::vector<Request> pending;
  };
  struct Batch {
    unsigned board = 0;
    Mask outputs = 0;
    std::vector<Request> requests;
  };

  void enqueue(unsigned board, Request request);
  void run();
  bool openTransmitter();
  void queueStartupPolicy();
  void checkStillAttached();
  std::optional<Batch> nextBatch();
  void sendBatch(Batch batch);
  void loseTransmitter(const std::string& why);
  void setOnline(bool online);
  void saveStatesIfChanged();
  void refuseAllPending(Outcome outcome, const std::string& why);
  void notifyBoard(const BoardState& state);

  const BoardsSettings settings_;
  const std::unique_ptr<TransmitterLink> link_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<unsigned, Board> boards_;
  BoardStates remembered_;          // boards in the state file that are not served
  std::deque<unsigned> queue_;      // boards with pending requests, first come first sent
  bool online_ = false;
  bool stopping_ = false;
  bool statesChanged_ = false;

  std::mutex listenersMutex_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t nextListener_ = 0;

  bool linkOpen_ = false;           // transmitter thread only
  bool reportedOpenFailure_ = false;
  std::thread thread_;
};

}  // namespace orvane::daemon
