// An Orvane transmitter that lives below libusb: umockdev shows it in an
// emulated sysfs and answers the usbfs requests that libusb sends to its node,
// so the real library and real libusb run unchanged against it.
//
// The process that owns an emulator must run under the umockdev preload (see
// Preload.h); its children inherit the emulated devices.
#pragma once

#include "CommandFrame.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::emulator {

enum class EndpointType { Bulk, Interrupt };

// What is plugged in; fixed for the emulator's life.
struct DeviceSetup {
  bool transmitterPresent = true;
  bool hasReplyEndpoint = true;           // without it the device offers 0x02 only
  std::uint8_t configurationValue = 1;    // bConfigurationValue of its one configuration
  EndpointType endpointType = EndpointType::Bulk;
  unsigned othersBefore = 0;              // other devices listed before the transmitter
  unsigned othersAfter = 0;               // and after it
  // The first other device (before the transmitter when there is one there)
  // comes without readable descriptors.
  bool unreadableOther = false;
};

// How the transmitter behaves; may change between commands.
struct Behaviour {
  std::uint8_t replyHead = Ack;                 // byte 0 of each reply
  std::array<std::uint8_t, 7> replyTail{};      // bytes 1 to 7 of each reply
  bool silent = false;                          // takes commands, never answers
  std::size_t bytesTaken = FrameSize;           // of each command written
  std::size_t replyLength = FrameSize;          // bytes in each reply
  bool refuseConfiguration = false;             // stalls SET_CONFIGURATION
};

// A request the emulator has no answer for, as the client sent it.
struct UnexpectedRequest {
  unsigned long request;
};

class TransmitterEmulator {
 public:
  explicit TransmitterEmulator(const DeviceSetup& setup = {}, const Behaviour& behaviour = {});
  ~TransmitterEmulator();
  TransmitterEmulator(const TransmitterEmulator&) = delete;
  TransmitterEmulator& operator=(const TransmitterEmulator&) = delete;

  void setBehaviour(const Behaviour& behaviour);

  // Called on umockdev's worker thread for every command the transmitter
  // takes, before it answers.
  void onCommand(std::function<void(const Frame&)> sink);

  // Unplugs the transmitter as the kernel sees it: the device leaves sysfs,
  // every later request on an open handle fails with ENODEV, and transfers
  // still pending end with ESHUTDOWN.
  void unplug();
  // Blocks until a read of the reply endpoint is waiting for an answer.
  void waitForPendingRead() const;
  // A closed usbfs file reaches the emulator a moment after close() returns.
  // False when handles are still open after `limit`.
  bool waitForNoOpenHandles(std::chrono::milliseconds limit) const;

  // The transmitter's usbfs node, e.g. /dev/bus/usb/001/002; empty when absent.
  std::string devnode() const;

  // What the transmitter has seen so far.
  std::vector<Frame> commands() const;
  std::vector<unsigned> configurationsSet() const;          // values asked for, refused ones too
  std::vector<unsigned> interfacesClaimed() const;          // claimed now, by any handle
  std::vector<std::pair<unsigned, unsigned>> settingsSelected() const;  // (interface, alternate)
  unsigned openHandles() const;
  unsigned explicitReleases() const;                        // RELEASEINTERFACE requests
  unsigned cancelledTransfers() const;                      // DISCARDURB requests that hit
  std::vector<UnexpectedRequest> unexpectedRequests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::emulator
