// A scripted device layer for the library's unit tests: a bus of devices with
// faults on request, a script of transfer outcomes, and a record of every
// request the library made. Linked in place of the libusb layer.
#pragma once

#include "CommandFrame.h"
#include "UsbIo.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace fake {

using orvane::Frame;
using orvane::usbio::Status;

inline constexpr Status Failure = -1;
inline constexpr Status TimedOut = -7;

struct Device {
  std::uint16_t vendor = orvane::TransmitterVendorId;
  std::uint16_t product = orvane::TransmitterProductId;
  bool descriptorReadable = true;
  bool openable = true;
  bool acceptsConfiguration = true;
  std::vector<std::uint8_t> endpoints{orvane::ReplyEndpoint, orvane::CommandEndpoint};
  // How many handle objects may open it; after that an open fails.
  int opensAllowed = 3;
};

inline Device otherDevice(std::uint16_t vendor = 0x1D6B, std::uint16_t product = 0x0002) {
  return Device{.vendor = vendor, .product = product};
}

// What one transfer does. A write records the frame it was given; a read
// delivers the first `transferred` bytes of `reply`.
struct Step {
  Status status = orvane::usbio::Success;
  std::size_t transferred = orvane::FrameSize;
  Frame reply{orvane::Ack};
};

inline Step ackWith(Frame reply) {
  reply[0] = orvane::Ack;
  return Step{.reply = reply};
}

struct ConfigurationSeen {
  unsigned configurationIndex;
  unsigned interfaceNumber;
  unsigned alternateSetting;
  unsigned maximumTransferSize;
};

struct Bus {
  bool listFails = false;
  bool throwOnList = false;
  std::vector<Device> devices;
  bool unplugged = false;  // every request fails from now on

  std::deque<Step> writes;  // unscripted writes complete with 8 bytes
  std::deque<Step> reads;   // unscripted reads answer an acknowledgement

  // What the library did.
  std::vector<std::string> requests;  // e.g. "open UsbDevice 2", "bind InPipe 81"
  std::vector<Frame> written;
  std::vector<ConfigurationSeen> configurations;
  std::vector<unsigned> timeouts;
  int devicesOpened = 0;  // real opens, not the already-open kind

  void forgetWhatWasDone() {
    requests.clear();
    written.clear();
    configurations.clear();
    timeouts.clear();
    devicesOpened = 0;
  }
};

Bus& bus();
// A fresh bus; the handle objects keep whatever they hold.
void resetBus();

enum class Object { UsbDevice, InPipe, OutPipe };

struct ObjectState {
  bool open = false;
  std::optional<std::size_t> device;      // list index it was opened at
  std::optional<std::uint8_t> endpoint;  // when bound
  bool operator==(const ObjectState&) const = default;
};

ObjectState state(Object object);

inline ObjectState closed() { return {}; }
inline ObjectState openOn(std::size_t device) { return {true, device, std::nullopt}; }
inline ObjectState boundOn(std::size_t device, std::uint8_t endpoint) {
  return {true, device, endpoint};
}

}  // namespace fake
