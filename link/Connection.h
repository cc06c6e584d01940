// The search, the bring-up and the exchange, on handle objects and a frame
// buffer that the caller owns. The three exports run them on the library's
// module objects and fold any failure into false; the C++ face runs them on
// objects of its own and turns a failure into a message. Both learn which
// step failed and the device layer's status there.
#pragma once

#include "CommandFrame.h"
#include "Expected.h"
#include "UsbIo.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::connection {

// The handle objects of one connection.
struct Handles {
  usbio::UsbIo& device;
  usbio::UsbIoPipe& replyPipe;
  usbio::UsbIoPipe& commandPipe;
};

enum class Step {
  ListingDevices,
  Searching,  // no transmitter (on the port asked for) among the searched devices
  OpeningDevice,
  Configuring,  // `stage` says which part
  BindingReplyPipe,
  BindingCommandPipe,
  WritingCommand,  // a failed status, or a short write (`transferred` bytes)
  ReadingReply,    // likewise
  CheckingReply,   // the reply came back whole but was not the acknowledgement
};

struct StepFailure {
  Step step = Step::ListingDevices;
  usbio::Status status = usbio::Success;
  usbio::ConfigurationStage stage = usbio::ConfigurationStage::ReadingDescriptor;
  std::size_t transferred = 0;
};

// Which step failed, when one did.
using StepResult = Expected<void, StepFailure>;

// The system may list more devices than this; the transmitter is looked for
// among the first 127 only.
inline constexpr std::size_t SearchedIndexCount = 127;

inline constexpr usbio::ConfigurationRequest TransmitterConfiguration{
    .configurationIndex = 0,
    .interface = {.number = 0, .alternateSetting = 0, .maximumTransferSize = FrameSize},
};

struct ListedTransmitter {
  std::size_t index = 0;           // in the list it was found in
  usbio::DeviceLocation location;  // port path empty when it could not be read
};

// The transmitters among the searched devices of `list`, in list order.
std::vector<ListedTransmitter> listedTransmitters(const usbio::DeviceList& list);

// Finds the first transmitter, or the one on `portPath` when not empty, and
// brings it up: opens the device, configures it, binds the reply pipe, then
// the command pipe. Stops at the first step that fails and closes nothing.
// `found` (when given) receives where the transmitter sits as soon as it is
// found, so that a failure later on can name it.
StepResult openTransmitter(const Handles& handles, std::string_view portPath = {},
                           usbio::DeviceLocation* found = nullptr);

// One command out of `buffer`, one reply back into it; no retry. Bytes 3 to 7
// of the buffer go out as they are: what the last reply left there.
StepResult exchange(const Handles& handles, Frame& buffer, std::uint8_t board, std::uint8_t mask);

void closeAll(const Handles& handles);

// Whether a device is listed at `location` now: same port, bus and address.
// No device is opened.
bool isListed(const usbio::DeviceLocation& location);

}  // namespace orvane::connection
