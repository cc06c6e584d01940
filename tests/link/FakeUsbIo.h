// A scripted device layer for the library's unit tests: a bus of devices with
// faults on request, a script of transfer outcomes, and a record of every
// request the library made. Linked in place of the libusb layer.
//
// It keeps the libusb layer's contract: handle objects on the same device
// share one open device (only the first open can fail), and statuses carry
// libusb's codes and names, so messages read as they do on the real stack.
#pragma once

#include "CommandFrame.h"
#include "UsbIo.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake {

using orvane::Frame;
using orvane::usbio::ConfigurationStage;
using orvane::usbio::Status;

inline constexpr Status Failure = -1;  // LIBUSB_ERROR_IO
inline constexpr Status InvalidParam = -2;
inline constexpr Status AccessDenied = -3;
inline constexpr Status NoDevice = -4;
inline constexpr Status NotFound = -5;
inline constexpr Status Busy = -6;
inline constexpr Status TimedOut = -7;

struct ConfigurationFault {
  ConfigurationStage stage;
  Status status;
};

struct Device {
  std::uint16_t vendor = orvane::TransmitterVendorId;
  std::uint16_t product = orvane::TransmitterProductId;
  bool descriptorReadable = true;
  Status openStatus = orvane::usbio::Success;  // what opening the device answers
  std::optional<ConfigurationFault> configurationFault{};
  std::vector<std::uint8_t> endpoints{orvane::ReplyEndpoint, orvane::CommandEndpoint};
  std::string portPath{};  // empty: "1-N", N its place on the bus from 1
  unsigned address = 0;    // 0: its place on the bus + 2
  // Unplugged: off every later list, and every request on it fails with NoDevice.
  bool attached = true;
};

// Built field by field: GCC 12 at -O2 takes the endpoint list of a designated
// initializer for uninitialized (-Wmaybe-uninitialized).
inline Device otherDevice(std::uint16_t vendor = 0x1D6B, std::uint16_t product = 0x0002) {
  Device device;
  device.vendor = vendor;
  device.product = product;
  return device;
}

inline Device transmitterOn(std::string portPath) {
  Device device;
  device.portPath = std::move(portPath);
  return device;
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

  std::deque<Step> writes;  // unscripted writes complete with 8 bytes
  std::deque<Step> reads;   // unscripted reads answer an acknowledgement

  // What the library did.
  std::vector<std::string> requests;  // e.g. "open UsbDevice 2", "bind InPipe 81"
  std::vector<Frame> written;
  std::vector<ConfigurationSeen> configurations;
  std::vector<unsigned> timeouts;
  int devicesOpened = 0;  // real opens, not the joining kind

  // Handle objects holding each open device, by place on the bus.
  std::map<std::size_t, int> holders;

  void forgetWhatWasDone() {
    requests.clear();
    written.clear();
    configurations.clear();
    timeouts.clear();
    devicesOpened = 0;
  }
  std::size_t devicesOpenNow() const { return holders.size(); }
};

Bus& bus();
// A fresh bus; the handle objects keep whatever they hold.
void resetBus();

// Handle objects are named by their role in the order a connection builds
// them: the device, then the reply pipe, then the command pipe.
enum class Object { UsbDevice, InPipe, OutPipe };

struct ObjectState {
  bool open = false;
  std::optional<std::size_t> device;     // place on the bus of the device it holds
  std::optional<std::uint8_t> endpoint;  // when bound
  bool operator==(const ObjectState&) const = default;
};

// The state of the most recently built live object of that role.
ObjectState state(Object object);
// How many live handle objects are open.
int openObjects();

inline ObjectState closed() { return {}; }
inline ObjectState openOn(std::size_t device) { return {true, device, std::nullopt}; }
inline ObjectState boundOn(std::size_t device, std::uint8_t endpoint) {
  return {true, device, endpoint};
}

}  // namespace fake
