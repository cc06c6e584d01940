// Boards without a transmitter, for the HTTP logic: each request is answered
// on a thread of its own, as the daemon's transmitter thread would, with the
// outcome the test chose.
#pragma once

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "boards/BoardControl.h"

namespace orvane::daemon::testing {

// All state sits behind one mutex; listeners are copied under it and called only after it is
// released, so a listener may call back into the fake without deadlocking.
class FakeBoardControl : public BoardControl {
 public:
  // One call as the fake received it, in arrival order; a resend carries an empty change and
  // resend set to true.
  struct Request {
    unsigned board;
    OutputChange change;
    bool resend;
  };

  // Only boards 1, 7 and 32 are served, each starting with all outputs off and never acknowledged;
  // a request for any other number is answered NotServed.
  FakeBoardControl() {
    states_[1] = {1, "Portail", 0, std::nullopt};
    states_[7] = {7, "Éclairage cour", 0, std::nullopt};
    states_[32] = {32, "Pompe", 0, std::nullopt};
  }
  // Waits for every answering thread, so no done callback runs after the fake is gone; requests
  // made while silent started no thread and are not waited for.
  ~FakeBoardControl() override {
    for (auto& thread : answering_) thread.join();
  }

  void change(unsigned board, OutputChange change, Done done) override {
    answer({board, change, false}, std::move(done));
  }
  void resend(unsigned board, Done done) override { answer({board, {}, true}, std::move(done)); }

  std::vector<BoardState> boards() const override {
    const std::lock_guard lock(mutex_);
    std::vector<BoardState> list;
    for (const auto& [number, state] : states_) list.push_back(state);
    return list;
  }
  bool transmitterOnline() const override {
    const std::lock_guard lock(mutex_);
    return online_;
  }
  std::shared_ptr<void> listen(Listener listener) override {
    const std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
    const auto index = listeners_.size() - 1;
    // The token's deleter empties the listener's slot instead of erasing it, so indices held by
    // other tokens stay valid; it captures this, so the token must be released before the fake is
    // destroyed.
    return std::shared_ptr<void>(nullptr, [this, index](void*) {
      const std::lock_guard lock(mutex_);
      listeners_[index] = {};
    });
  }

  // What the next requests get: the transmitter refuses, is away, or never answers.
  void answerWith(Outcome outcome) {
    const std::lock_guard lock(mutex_);
    outcome_ = outcome;
  }
  // Requests are still recorded afterwards, but no thread is started and their done is never
  // called.
  void neverAnswer() {
    const std::lock_guard lock(mutex_);
    silent_ = true;
  }
  void setOnline(bool online) {
    std::vector<Listener> listeners;
    {
      const std::lock_guard lock(mutex_);
      online_ = online;
      listeners = listeners_;
    }
    for (const auto& listener : listeners)
      if (listener.transmitterChanged) listener.transmitterChanged(online);
  }
  // A change made elsewhere (MQTT, the start-up policy), acknowledged at once.
  void changedElsewhere(unsigned board, Mask outputs) {
    // Unlike an answered change, which merges the masked bits, this replaces the board's outputs
    // outright.
    BoardState state;
    std::vector<Listener> listeners;
    {
      const std::lock_guard lock(mutex_);
      states_[board].outputs = outputs;
      states_[board].acknowledgedAt = std::chrono::system_clock::now();
      state = states_[board];
      listeners = listeners_;
    }
    for (const auto& listener : listeners)
      if (listener.boardChanged) listener.boardChanged(state);
  }

  std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // The request is recorded before the silence check, so requests() also lists those never
  // answered; the outcome is decided later on the new thread, so changes to outcome_ or online_
  // made after the call still count.
  void answer(Request request, Done done) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (silent_) return;
    answering_.emplace_back([this, request, done = std::move(done)] {
      Result result;
      std::vector<Listener> listeners;
      {
        const std::lock_guard lock(mutex_);
        const auto found = states_.find(request.board);
        if (found == states_.end()) {
          result.outcome = Outcome::NotServed;
          result.error = "board " + std::to_string(request.board) + " is not served";
        } else if (!online_) {
          result.outcome = Outcome::TransmitterOffline;
          result.state = found->second;
        } else {
          result.outcome = outcome_;
          if (outcome_ == Outcome::Ok) {
            auto& state = found->second;
            // Only bits in which change, e.g. outputs 0b0101, which 0b0011, values 0b0010 gives
            // 0b0100 | 0b0010 = 0b0110.
            state.outputs = static_cast<Mask>((state.outputs & ~request.change.which) |
                                              (request.change.values & request.change.which));
            state.acknowledgedAt = std::chrono::system_clock::now();
            listeners = listeners_;
          }
          result.state = found->second;
        }
      }
      // Listeners hear of the change before done is called, so a test waiting on done already has
      // the board event.
      for (const auto& listener : listeners)
        if (listener.boardChanged) listener.boardChanged(result.state);
      done(result);
    });
  }

  mutable std::mutex mutex_;
  std::map<unsigned, BoardState> states_;
  std::vector<Listener> listeners_;
  std::vector<Request> requests_;
  // Grows by one thread per answered request and is only joined in the destructor.
  std::vector<std::thread> answering_;
  Outcome outcome_ = Outcome::Ok;
  bool online_ = true;
  bool silent_ = false;
};

}  // namespace orvane::daemon::testing
