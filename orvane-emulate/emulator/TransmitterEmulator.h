// Orvane transmitters that live below libusb: umockdev shows them in an
// emulated sysfs, on the USB ports and behind the hubs the setup names, and
// answers the usbfs requests that libusb sends to their nodes, so the real
// library and real libusb run unchanged against them. They can be unplugged
// and plugged back in while programs use them, and udev tells those programs
// as it would.
//
// The process that owns an emulator must run under the umockdev preload (see
// Preload.h); its children inherit the emulated devices.
//
// The parts: Descriptors (what the devices describe themselves as),
// EmulatedBus (sysfs names, addresses and records), UsbfsDevice (one plug-in
// answering its files), and this class, which holds them together.
#pragma once

#include "CommandFrame.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::emulator {

enum class EndpointType { Bulk, Interrupt };

// What is plugged in; fixed for the emulator's life.
struct DeviceSetup {
  bool transmitterPresent = true;
  // Where the transmitters are plugged, as libusb names ports: "1-4.2" is
  // port 2 of the hub on port 4 of bus 1's root hub. Each gets the hubs its
  // path goes through, and its bus a root hub. Empty: one transmitter, placed
  // among the others below (its port path is then "1-N").
  std::vector<std::string> ports;
  bool hasReplyEndpoint = true;         // without it the device offers 0x02 only
  std::uint8_t configurationValue = 1;  // bConfigurationValue of its one configuration
  EndpointType endpointType = EndpointType::Bulk;
  unsigned othersBefore = 0;  // other devices listed before the transmitter
  unsigned othersAfter = 0;   // and after it
  // The first other device (before the transmitter when there is one there)
  // comes without readable descriptors.
  bool unreadableOther = false;
};

// How a transmitter behaves; may change between commands.
struct Behaviour {
  std::uint8_t replyHead = Ack;             // byte 0 of each reply
  std::array<std::uint8_t, 7> replyTail{};  // bytes 1 to 7 of each reply
  bool silent = false;                      // takes commands, never answers
  std::size_t bytesTaken = FrameSize;       // of each command written
  std::size_t replyLength = FrameSize;      // bytes in each reply
  bool refuseConfiguration = false;         // stalls SET_CONFIGURATION
  // Set: this many more commands are answered as above, then every one with
  // byte 0 = 0x00; a test sets it before the command it wants refused is sent.
  std::optional<std::size_t> nakAfter;
};

// A request the emulator has no answer for, as the client sent it.
struct UnexpectedRequest {
  unsigned long request;
};

// A command a transmitter took, and which one took it.
struct TakenCommand {
  std::string port;  // the transmitter's port path, e.g. "1-4.2"
  Frame frame;
};

class TransmitterEmulator {
 public:
  explicit TransmitterEmulator(const DeviceSetup& setup = {}, const Behaviour& behaviour = {});
  ~TransmitterEmulator();
  TransmitterEmulator(const TransmitterEmulator&) = delete;
  TransmitterEmulator& operator=(const TransmitterEmulator&) = delete;

  // Port paths of the transmitters, in the order DeviceSetup gave them.
  std::vector<std::string> ports() const;

  // Every transmitter, or the one on `port`. Throws std::invalid_argument for
  // a port no transmitter is on, here and below.
  void setBehaviour(const Behaviour& behaviour);
  void setBehaviour(const std::string& port, const Behaviour& behaviour);

  // Called on umockdev's worker thread for every command a transmitter
  // takes, before it answers, without the emulator's lock: the sink may ask
  // the emulator anything, but must not call onCommand. Returns once the
  // previous sink is no longer running.
  void onCommand(std::function<void(const TakenCommand&)> sink);

  // Unplugs every transmitter, or the one on `port`, as the kernel sees it:
  // the device leaves sysfs, every later request on a handle opened before
  // fails with ENODEV, and transfers still pending end with ESHUTDOWN.
  // Nothing happens to a transmitter already unplugged.
  void unplug();
  void unplug(const std::string& port);
  // Plugs it back into the same port: it comes back in sysfs under the same
  // path with the next device address the kernel would give, with a new
  // usbfs node, configured and answering. Handles opened before stay dead.
  // Nothing happens to a transmitter still plugged in.
  void replug();
  void replug(const std::string& port);
  bool pluggedIn(const std::string& port) const;

  // Blocks until a read of a reply endpoint is waiting for an answer.
  void waitForPendingRead() const;
  // A closed usbfs file reaches the emulator a moment after close() returns.
  // False when handles are still open after `limit`.
  bool waitForNoOpenHandles(std::chrono::milliseconds limit) const;

  // The usbfs node of the first transmitter, or of the one on `port`, e.g.
  // /dev/bus/usb/001/002; empty when there is none or it is unplugged.
  std::string devnode() const;
  std::string devnode(const std::string& port) const;
  // Its sysfs directory, e.g. /sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4.2.
  std::string syspath(const std::string& port) const;

  // What the transmitters have seen so far, all of them together.
  std::vector<Frame> commands() const;
  std::vector<Frame> commands(const std::string& port) const;
  std::vector<TakenCommand> takenCommands() const;
  std::vector<unsigned> configurationsSet() const;  // values asked for, refused ones too
  std::vector<unsigned> interfacesClaimed() const;  // claimed now, by any handle
  std::vector<unsigned> interfacesClaimed(const std::string& port) const;
  std::vector<std::pair<unsigned, unsigned>> settingsSelected() const;  // (interface, alternate)
  unsigned openHandles() const;
  unsigned explicitReleases() const;    // RELEASEINTERFACE requests
  unsigned cancelledTransfers() const;  // DISCARDURB requests that hit
  std::vector<UnexpectedRequest> unexpectedRequests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::emulator
