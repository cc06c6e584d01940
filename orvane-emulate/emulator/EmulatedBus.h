// The emulated USB buses as sysfs shows them: root hubs, the hubs a port path
// goes through, other devices and the transmitters, each with the name, bus
// number, address and attributes the kernel would give it, written as
// umockdev records.
//
// libusb takes a device's port numbers from its sysfs name ("1-4.2": port 2
// of the device on port 4 of bus 1's root hub) and finds its parent by
// cutting the last number off; so a path is only whole when every hub on it
// is a device in sysfs too.
#pragma once

#include "Descriptors.h"
#include "TransmitterEmulator.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::emulator {

// "BUS-PORT[.PORT...]", as libusb's bus number and port numbers read.
struct PortPath {
  unsigned bus = 0;
  std::vector<unsigned> ports;

  std::string text() const;
  std::optional<PortPath> parent() const;  // none for a device on the root hub
  bool operator==(const PortPath&) const = default;
};

// Bus 1 to 127, then 1 to 7 ports of 1 to 31 each, as the kernel numbers them.
std::optional<PortPath> parsePortPath(std::string_view text);

enum class DeviceRole { RootHub, Hub, Other, Transmitter };

struct BusDevice {
  DeviceRole role = DeviceRole::Other;
  unsigned bus = 1;
  unsigned address = 0;
  std::string name;     // sysfs name: "usb1", "1-4", "1-4.2"
  std::string devpath;  // "0" for a root hub, else the ports: "4.2"
  std::string syspath;  // "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4.2"
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  Bytes descriptors;                // empty: cannot be read
  unsigned configurationValue = 1;  // the one the kernel sets when it is plugged in

  std::string devnode() const;   // "/dev/bus/usb/001/002"
  std::string portPath() const;  // as libusb reports it: "1-4.2"
};

// umockdev's record of one device. libusb (on udev) lists only devices with
// DEVNAME and DEVTYPE=usb_device, and reads their descriptors from sysfs.
std::string sysfsRecord(const BusDevice& device);

class BusLayout {
 public:
  // Throws std::invalid_argument for a port path that is malformed, taken
  // twice, or on a port the other devices already use.
  explicit BusLayout(const DeviceSetup& setup);

  // In the order to add them: every hub before what hangs from it.
  const std::vector<BusDevice>& devices() const { return devices_; }

  // The address the kernel gives the next device plugged into `bus`: one
  // past the last it gave, wrapping, skipping those in use.
  unsigned nextAddress(unsigned bus, const std::vector<unsigned>& inUse);

 private:
  void addOthersAndDefaultTransmitter(const DeviceSetup& setup, bool withTransmitter);
  void addTransmitterAt(const PortPath& path, const DeviceSetup& setup);
  void addHubsAbove(const PortPath& path);
  void addRootHub(unsigned bus);
  BusDevice& add(BusDevice device);
  unsigned takeAddress(unsigned bus);

  std::vector<BusDevice> devices_;
  std::map<unsigned, unsigned> lastAddress_;  // per bus
};

}  // namespace orvane::emulator
