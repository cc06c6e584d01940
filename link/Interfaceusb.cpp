// The library's one module: the three exports over the connection it holds
// from load to unload.
//
// Loading constructs the three handle objects, all closed, and touches no
// device; unloading destroys them in reverse order, which closes whatever is
// still open, so a caller that never calls CloseUSB leaks nothing.
#include "OrvaneLink.h"

#include "CommandFrame.h"
#include "UsbIo.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace {

using namespace orvane;
using namespace orvane::usbio;

// The system may list more devices than this; the transmitter is looked for
// among the first 127 only.
constexpr std::size_t SearchedIndexCount = 127;

constexpr ConfigurationRequest TransmitterConfiguration{
    .configurationIndex = 0,
    .interface = {.number = 0, .alternateSetting = 0, .maximumTransferSize = FrameSize},
};

UsbIo UsbDevice;
UsbIoPipe InPipe;
UsbIoPipe OutPipe;
// Command and reply share this buffer and it is never cleared: bytes 3 to 7
// of a reply go back out with the next command.
Frame FrameBuffer{};

bool isTransmitter(const DeviceDescriptor& descriptor) {
  return descriptor.idVendor() == TransmitterVendorId &&
         descriptor.idProduct() == TransmitterProductId;
}

// The index of the first listed transmitter. Descriptors come from the list,
// so devices this user may not open (root hubs, other people's gadgets) are
// passed over instead of ending the search.
std::optional<std::size_t> findTransmitter(const DeviceList& list) {
  const std::size_t searched = std::min(list.size(), SearchedIndexCount);
  for (std::size_t index = 0; index < searched; ++index) {
    DeviceDescriptor descriptor;
    if (list.readDeviceDescriptor(index, descriptor) == Success && isTransmitter(descriptor))
      return index;
  }
  return std::nullopt;
}

// After a failure here nothing is closed: what was opened stays open until
// CloseUSB or unload.
bool bringUp(std::size_t index, const DeviceList& list) {
  return UsbDevice.open(index, list) == Success &&
         UsbDevice.setConfiguration(TransmitterConfiguration) == Success &&
         InPipe.bind(index, ReplyEndpoint, list) == Success &&
         OutPipe.bind(index, CommandEndpoint, list) == Success;
}

bool openTransmitter() {
  DeviceList list;
  if (list.acquire() != Success) return false;
  const auto index = findTransmitter(list);
  return index && bringUp(*index, list);
}

bool transferWholeFrame(UsbIoPipe& pipe) {
  std::size_t transferred = 0;
  return pipe.transfer(FrameBuffer, TransferTimeoutMs, transferred) == Success &&
         transferred == FrameSize;
}

// One command out, one reply back into the same buffer; no retry.
bool exchange(std::uint8_t board, std::uint8_t mask) {
  buildCommand(FrameBuffer, board, mask);
  return transferWholeFrame(OutPipe) && transferWholeFrame(InPipe) && isAck(FrameBuffer);
}

void closeAll() {
  InPipe.close();
  OutPipe.close();
  UsbDevice.close();
}

}  // namespace

// Nothing may unwind into a C caller: any exception is a failed call.
extern "C" bool OpenUSB(void) {
  try {
    return openTransmitter();
  } catch (...) {
    return false;
  }
}

extern "C" bool Orvane(unsigned char board, unsigned char mask) {
  try {
    return exchange(board, mask);
  } catch (...) {
    return false;
  }
}

extern "C" void CloseUSB(void) {
  try {
    closeAll();
  } catch (...) {
  }
}
