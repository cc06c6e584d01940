// The board control's radio on the library's C++ face.
#pragma once

#include "boards/Radio.h"

#include "Transmitter.h"

#include <string>

namespace orvane::daemon {

class UsbRadio final : public Radio {
 public:
  explicit UsbRadio(std::string portPath) : portPath_(std::move(portPath)) {}

  Expected<> open() override;
  Expected<void, SendFailure> send(unsigned board, Mask outputs) override;
  bool isAttached() override { return transmitter_.isAttached(); }
  void close() override { transmitter_.close(); }
  // On libusb's hotplug events, which it sends once its device lists (the
  // transmitter's own among them) hold the change.
  std::shared_ptr<void> watchAttachments(std::function<void()> changed) override;

 private:
  const std::string portPath_;
  orvane::Transmitter transmitter_;
};

}  // namespace orvane::daemon
