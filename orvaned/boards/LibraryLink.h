// The board control's transmitter on the library's C++ face.
#pragma once

#include "boards/TransmitterLink.h"

#include "Transmitter.h"

#include <string>

namespace orvane::daemon {

// Passes isAttached() and close() straight to the transmitter it owns; open() and send() turn the
// transmitter's errors into Expected and SendOutcome.
class LibraryLink final : public TransmitterLink {
 public:
  explicit LibraryLink(std::string portPath) : portPath_(std::move(portPath)) {}

  Expected<> open() override;
  SendOutcome send(unsigned board, Mask outputs) override;
  bool isAttached() override { return transmitter_.isAttached(); }
  void close() override { transmitter_.close(); }

 private:
  // The port that every open() hands to the transmitter.
  const std::string portPath_;
  orvane::Transmitter transmitter_;
};

}  // namespace orvane::daemon
