// What every front end of the daemon (MQTT, the web page) asks of the boards,
// and what it is told back. One implementation owns the transmitter and the
// last acknowledged state of every served board; front ends only ask.
//
// A board's outputs change only when the transmitter acknowledged the frame
// that sets them and that state is on disk: `outputs` is always the last
// acknowledged state stored, and nobody hears of a state before it is stored.
#pragma once

#include "CommandFrame.h"
#include "boards/ServedBoard.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::daemon {

using Mask = std::uint8_t;  // bit 0 S1 … bit 3 S4, as in a command frame

inline bool isBoardNumber(unsigned board) { return board >= FirstBoard && board <= LastBoard; }

// "1 to 32", for messages that tell the requester which boards there are.
inline std::string boardRangeText() {
  return std::to_string(FirstBoard).append(" to ").append(std::to_string(LastBoard));
}

// The one wording of a request for a board the configuration does not serve,
// for the core and both front ends alike.
inline std::string notServedText(unsigned board) {
  return "board " + std::to_string(board) + " is not served";
}

// A whole or partial request: the outputs set in `which` take their bit from
// `values`; the others keep their last acknowledged state.
struct OutputChange {
  Mask which = 0;
  Mask values = 0;
};

struct BoardState {
  unsigned board = 0;  // FirstBoard to LastBoard
  std::string name;    // from the configuration; may be empty
  Mask outputs = 0;    // last acknowledged
  // When the transmitter last acknowledged a frame for this board; none when
  // it never did (not even in an earlier run, from the state file).
  std::optional<std::chrono::system_clock::time_point> acknowledgedAt;
  ServedOutputs wiring{};  // from the configuration: names, kinds, pulses, time limits
  // When the daemon switches each output off by itself (a pulse or a time
  // limit runs); none where no timer runs.
  std::array<std::optional<std::chrono::system_clock::time_point>, OutputCount> offAt{};
};

enum class Outcome {
  Ok,
  NotServed,           // board not in the configuration
  TransmitterOffline,  // nothing sent
  NotAcknowledged,     // sent; the transmitter refused it or did not answer
  NothingToResend,     // a resend for a board that never had a state acknowledged; nothing sent
  NotStored,           // acknowledged, but its state could not be stored: not taken as the state
};

struct Result {
  Outcome outcome = Outcome::Ok;
  std::string error;  // one line for the requester; empty when Ok
  BoardState state;   // the board's acknowledged state after the request
  // A board the configuration does not list, set through setAnyBoard(): its
  // frame went out (or not) as any other, but nothing is kept of it.
  bool unlisted = false;
};

// Changes seen by every front end: a board's acknowledged state, or the
// transmitter coming and going.
struct Listener {
  std::function<void(const BoardState&)> boardChanged;
  std::function<void(bool online)> transmitterChanged;
};

class BoardControl {
 public:
  using Done = std::function<void(const Result&)>;
  virtual ~BoardControl() = default;

  // Requests for one board that queue up while the transmitter is busy are
  // merged into one frame; each still gets its own `done`, once the state it
  // brought is on disk. `done` and the listeners run on the board control's
  // threads, one call at a time and in the order of the acknowledgements,
  // a request's `done` before the listeners hear of the state it brought:
  // they must not block.
  // A request refused at once (board not served, transmitter offline, too
  // many queued) has its `done` called before change() returns, on the
  // caller's thread.
  virtual void change(unsigned board, OutputChange change, Done done) = 0;
  // For the local door, whose programs may name any board 1 to 32, as the
  // transmitter takes any: a board the configuration lists is set as
  // change() sets all its outputs. Any other is sent the same way, in turn
  // with every other frame, and answered with the transmitter's outcome, but
  // it has no state here: nothing is stored, published, restored or timed
  // for it (it has no topic, no wiring and nobody else watches it).
  virtual void setAnyBoard(unsigned board, Mask outputs, Done done) = 0;
  // Sends the board's last acknowledged state again; refused (NothingToResend)
  // for a board that has none, rather than sending all outputs off.
  virtual void resend(unsigned board, Done done) = 0;

  virtual std::vector<BoardState> boards() const = 0;  // served boards, ascending
  virtual bool transmitterOnline() const = 0;

  // The listener stays registered while the returned handle lives.
  [[nodiscard]] virtual std::shared_ptr<void> listen(Listener listener) = 0;
};

}  // namespace orvane::daemon
