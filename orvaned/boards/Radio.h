// The radio: what the board control needs of a transmitter. Open it, send
// one command, tell whether it is still attached, close it. The daemon runs
// it on the library's C++ face (UsbRadio); unit tests run it on a scripted
// fake.
#pragma once

#include "Expected.h"
#include "boards/BoardControl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::daemon {

// The component of the log lines about the transmitter: its coming and
// going, and at level debug every command and reply.
inline constexpr std::string_view TransmitterLogComponent = "transmitter";

// Why a command was not acknowledged, and what that asks of the board control.
struct SendFailure {
  enum Kind {
    Refused,  // not acknowledged, or no answer in time; the transmitter is still there
    Lost,     // it is gone or the USB stack failed: it must be opened again
  };
  Kind kind = Lost;
  std::string message;  // why, for the log and the requester
};

class Radio {
 public:
  virtual ~Radio() = default;
  // Finds the transmitter and brings it up; why not, in one line, when it cannot.
  virtual Expected<> open() = 0;
  // Acknowledged, or why not.
  virtual Expected<void, SendFailure> send(unsigned board, Mask outputs) = 0;
  // Cheap, without a transfer; false when closed.
  virtual bool isAttached() = 0;
  virtual void close() = 0;
  // Calls `changed`, from a thread of its own, each time a transmitter
  // arrives on the bus or leaves it, once isAttached() and open() can tell;
  // the calls stop when the handle returned goes. None when this system
  // cannot say: the caller looks by itself then.
  virtual std::shared_ptr<void> watchAttachments(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
};

}  // namespace orvane::daemon
