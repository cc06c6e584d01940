/*
 * Lays out the emulated USB bus. BusLayout turns a DeviceSetup into BusDevice entries (root hubs,
 * hubs, unrelated devices and transmitters), giving each a bus number, address, kernel-style name
 * and sysfs path. sysfsRecord renders one entry as a text record of properties, attributes and hex
 * descriptors. The constructor first parses and checks any explicit port paths, then numbers the
 * other devices, then fills in hubs above each explicit port and adds the transmitters. Addresses
 * are handed out per bus, continuing from lastAddress_. Finally the list is ordered so hubs come
 * before the devices beneath them.
 */
#include "EmulatedBus.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace orvane::emulator {
namespace {

// The sysfs directory under which every emulated bus and device path is built.
constexpr const char* HostController = "/sys/devices/pci0000:00/0000:00:14.0";
constexpr unsigned RootHubAddress = 1;
constexpr unsigned LastAddress = 127;    // usbfs addresses run 1 to 127 per bus
// Others go 100 to a bus at addresses 2 to 101, below the 127 limit.
constexpr unsigned DevicesPerBus = 100;  // of the others, so their addresses stay valid
constexpr unsigned MaxPort = 31;         // the kernel's USB_MAXCHILDREN
constexpr std::size_t MaxDepth = 7;      // port numbers libusb reports at most
// IDs given to emulated root hubs and to the hubs filled in above a deep port.
constexpr std::uint16_t LinuxFoundation = 0x1d6b;
constexpr std::uint16_t RootHubProduct = 0x0002;
constexpr std::uint16_t HubVendor = 0x05e3;
constexpr std::uint16_t HubProduct = 0x0608;

// Accepts only a whole decimal field within [low, high]; a leading zero, a sign or trailing
// characters fail, so "04" and "0" are rejected while "4" passes.
std::optional<unsigned> number(std::string_view text, unsigned low, unsigned high) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty() || text[0] == '0' ||
      value < low || value > high)
    return std::nullopt;
  return value;
}

// Dot-joins port numbers: {4, 2} gives "4.2".
std::string joinedPorts(const std::vector<unsigned>& ports) {
  std::string text;
  for (unsigned port : ports) {
    if (!text.empty()) text += '.';
    text += std::to_string(port);
  }
  return text;
}

}  // namespace

// Bus 1 with ports {4, 2} gives "1-4.2".
std::string PortPath::text() const { return std::to_string(bus) + "-" + joinedPorts(ports); }

// Drops the last port; a single port, on the root hub, has no parent path.
std::optional<PortPath> PortPath::parent() const {
  if (ports.size() <= 1) return std::nullopt;
  return PortPath{bus, {ports.begin(), ports.end() - 1}};
}

// Takes a bus before the dash (1 to 127), then dot-separated ports of 1 to 31, at most seven of
// them. "1-4.2" gives bus 1 with ports {4, 2}, while "1-", "1-4.", "1-4..2" or an eighth port
// fail.
std::optional<PortPath> parsePortPath(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == text.npos) return std::nullopt;
  const auto bus = number(text.substr(0, dash), 1, LastAddress);
  if (!bus) return std::nullopt;
  PortPath path{*bus, {}};
  std::string_view rest = text.substr(dash + 1);
  while (true) {
    const auto dot = rest.find('.');
    const auto port = number(rest.substr(0, dot), 1, MaxPort);
    if (!port || path.ports.size() == MaxDepth) return std::nullopt;
    path.ports.push_back(*port);
    if (dot == rest.npos) return path;
    rest = rest.substr(dot + 1);
  }
}

// Bus and address are padded to three digits: bus 1, address 2 gives /dev/bus/usb/001/002.
std::string BusDevice::devnode() const {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", bus, address);
  return path;
}

// Built from devpath rather than name, so an other named "1-003" reports "1-3".
std::string BusDevice::portPath() const { return std::to_string(bus) + "-" + devpath; }

// Writes P for the sysfs path, N for the node, E for properties, A for attributes and H for hex
// descriptors. Each formatted piece passes through the 160-byte line buffer.
std::string sysfsRecord(const BusDevice& device) {
  char line[160];
  std::string record;
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    record += line;
  };
  const std::string node = device.devnode();
  record += "P: " + device.syspath.substr(4) + "\n";  // without "/sys"
  // Only the transmitter gets a device node; the +5 skips the leading "/dev/", leaving
  // "bus/usb/001/002".
  if (device.role == DeviceRole::Transmitter) add("N: %s\n", node.c_str() + 5);
  add("E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n");
  add("E: DEVNAME=%s\nE: BUSNUM=%03u\nE: DEVNUM=%03u\n", node.c_str(), device.bus, device.address);
  add("E: PRODUCT=%x/%x/100\n", device.vendor, device.product);
  // Attribute values end with a newline, as the kernel's do.
  add("A: busnum=%u\\n\nA: devnum=%u\\n\nA: devpath=%s\\n\n", device.bus, device.address,
      device.devpath.c_str());
  add("A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", device.vendor, device.product);
  add("A: speed=12\\n\nA: bConfigurationValue=%u\\n\n", device.configurationValue);
  // A device built without descriptors, the unreadable other, gets no H line.
  if (!device.descriptors.empty()) record += "H: descriptors=" + hex(device.descriptors) + "\n";
  // A trailing blank line ends the record.
  return record + "\n";
}

// Explicit ports count only when the setup has a transmitter and lists some; a present transmitter
// without ports is placed among the others instead.
BusLayout::BusLayout(const DeviceSetup& setup) {
  const bool explicitPorts = setup.transmitterPresent && !setup.ports.empty();
  std::vector<PortPath> paths;
  for (const std::string& text : explicitPorts ? setup.ports : std::vector<std::string>{}) {
    const auto path = parsePortPath(text);
    if (!path) throw std::invalid_argument("not a USB port path: '" + text + "' (e.g. 1-4.2)");
    if (std::find(paths.begin(), paths.end(), *path) != paths.end())
      throw std::invalid_argument("two transmitters on port " + text);
    paths.push_back(*path);
  }
  // Rejects a port lying below another transmitter's port, such as 1-4 with 1-4.2, since a hub
  // would have to sit at 1-4.
  for (const PortPath& path : paths)
    for (auto above = path.parent(); above; above = above->parent())
      if (std::find(paths.begin(), paths.end(), *above) != paths.end())
        throw std::invalid_argument("a transmitter is no hub: " + path.text() + " hangs from " +
                                    above->text());

  // The default transmitter is added here only when no explicit ports are used, so no transmitter
  // is placed both ways.
  addOthersAndDefaultTransmitter(setup, setup.transmitterPresent && !explicitPorts);
  // Each other sits directly on the root port given by its devpath; an explicit path whose first
  // port matches one would hang below a non-hub.
  for (const PortPath& path : paths) {
    for (const BusDevice& other : devices_)
      if (other.bus == path.bus && other.devpath == std::to_string(path.ports.front()))
        throw std::invalid_argument("port " + path.text() + " is taken by another device on " +
                                    other.portPath());
  }
  // All hubs are added, and take their addresses, before any explicit transmitter.
  for (const PortPath& path : paths) addHubsAbove(path);
  for (const PortPath& path : paths) addTransmitterAt(path, setup);
  // Hubs come before what hangs from them; each hub already follows its own.
  const auto rank = [](const BusDevice& device) {
    // Root hubs rank 0, hubs 1, others and transmitters 2; the stable sort keeps insertion order
    // within each rank.
    return device.role == DeviceRole::RootHub ? 0 : device.role == DeviceRole::Hub ? 1 : 2;
  };
  std::stable_sort(devices_.begin(), devices_.end(),
                   [&](const BusDevice& a, const BusDevice& b) { return rank(a) < rank(b); });
}

// Others before and after the transmitter, numbered so that libusb, which
// lists devices by sysfs path last first, lists them in this order. The
// first "other" shares the transmitter's vendor with another product, so a
// search that looked at the vendor alone would stop there.
void BusLayout::addOthersAndDefaultTransmitter(const DeviceSetup& setup, bool withTransmitter) {
  std::vector<BusDevice> listed;
  const unsigned others = setup.othersBefore + setup.othersAfter;
  // The products are 0x0001 for the first other and 0x1001 upward for the rest.
  for (unsigned n = 0; n < others; ++n) {
    BusDevice other;
    other.vendor = n == 0 ? TransmitterVendorId : 0x1209;
    other.product = n == 0 ? 0x0001 : static_cast<std::uint16_t>(0x1000 + n);
    // With unreadableOther, the first other gets no descriptors and so no H line.
    if (!(setup.unreadableOther && n == 0))
      other.descriptors = otherDescriptors(other.vendor, other.product);
    listed.push_back(other);
  }
  if (withTransmitter) {
    BusDevice transmitter;
    transmitter.role = DeviceRole::Transmitter;
    transmitter.vendor = TransmitterVendorId;
    transmitter.product = TransmitterProductId;
    transmitter.descriptors = transmitterDescriptors(setup);
    transmitter.configurationValue = setup.configurationValue;
    // The transmitter goes after othersBefore entries: with one other before and one after, the
    // order is other, transmitter, other.
    listed.insert(listed.begin() + setup.othersBefore, transmitter);
  }
  // Entry i gets bus 1 + i/100 and address 2 + i%100, and the port counts down from listed.size().
  // With three entries, i = 0, 1, 2 get addresses 2, 3, 4 and names 1-003, 1-002, 1-001; devpath
  // keeps the unpadded number.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    BusDevice& device = listed[i];
    device.bus = 1 + static_cast<unsigned>(i / DevicesPerBus);
    device.address = 2 + static_cast<unsigned>(i % DevicesPerBus);
    const std::size_t port = listed.size() - i;
    char name[32];
    std::snprintf(name, sizeof name, "%u-%03zu", device.bus, port);
    device.name = name;
    device.devpath = std::to_string(port);
    device.syspath =
        std::string(HostController) + "/usb" + std::to_string(device.bus) + "/" + device.name;
    // Keeps the highest address used on each bus, so later hubs and transmitters are numbered
    // above it.
    lastAddress_[device.bus] = std::max(lastAddress_[device.bus], device.address);
  }
  // Added last listed first, as a kernel finds them.
  for (std::size_t i = listed.size(); i-- > 0;) devices_.push_back(std::move(listed[i]));
}

// Added once per bus, found by its name usbN, at address 1 with devpath 0; repeated calls for the
// same bus do nothing.
void BusLayout::addRootHub(unsigned bus) {
  const std::string name = "usb" + std::to_string(bus);
  for (const BusDevice& device : devices_)
    if (device.name == name) return;
  BusDevice hub;
  hub.role = DeviceRole::RootHub;
  hub.bus = bus;
  hub.address = RootHubAddress;
  hub.name = name;
  hub.devpath = "0";
  hub.syspath = std::string(HostController) + "/" + name;
  hub.vendor = LinuxFoundation;
  hub.product = RootHubProduct;
  hub.descriptors = hubDescriptors(hub.vendor, hub.product);
  devices_.push_back(std::move(hub));
}

// Adds a hub for each proper prefix of the path, shallow to deep, nesting each syspath under the
// previous one: for 1-4.2.3 that is 1-4 under usb1, then 1-4.2 under 1-4. A hub already present at
// that syspath from an earlier path is not added again.
void BusLayout::addHubsAbove(const PortPath& path) {
  addRootHub(path.bus);
  std::string syspath = std::string(HostController) + "/usb" + std::to_string(path.bus);
  for (std::size_t depth = 1; depth < path.ports.size(); ++depth) {
    const PortPath hubPath{
        path.bus, {path.ports.begin(), path.ports.begin() + static_cast<std::ptrdiff_t>(depth)}};
    syspath += '/';
    syspath += hubPath.text();
    if (std::any_of(devices_.begin(), devices_.end(),
                    [&](const BusDevice& d) { return d.syspath == syspath; }))
      continue;
    BusDevice hub;
    hub.role = DeviceRole::Hub;
    hub.bus = path.bus;
    hub.address = takeAddress(path.bus);
    hub.name = hubPath.text();
    hub.devpath = joinedPorts(hubPath.ports);
    hub.syspath = syspath;
    hub.vendor = HubVendor;
    hub.product = HubProduct;
    hub.descriptors = hubDescriptors(hub.vendor, hub.product);
    devices_.push_back(std::move(hub));
  }
}

// The syspath nests every prefix down to the transmitter's own port, e.g.
// .../usb1/1-4/1-4.2/1-4.2.3, matching the hubs addHubsAbove made.
void BusLayout::addTransmitterAt(const PortPath& path, const DeviceSetup& setup) {
  BusDevice transmitter;
  transmitter.role = DeviceRole::Transmitter;
  transmitter.bus = path.bus;
  transmitter.address = takeAddress(path.bus);
  transmitter.name = path.text();
  transmitter.devpath = joinedPorts(path.ports);
  transmitter.syspath = std::string(HostController) + "/usb" + std::to_string(path.bus);
  for (std::size_t depth = 1; depth <= path.ports.size(); ++depth) {
    transmitter.syspath += '/';
    transmitter.syspath +=
        PortPath{path.bus,
                 {path.ports.begin(), path.ports.begin() + static_cast<std::ptrdiff_t>(depth)}}
            .text();
  }
  transmitter.vendor = TransmitterVendorId;
  transmitter.product = TransmitterProductId;
  transmitter.descriptors = transmitterDescriptors(setup);
  transmitter.configurationValue = setup.configurationValue;
  devices_.push_back(std::move(transmitter));
}

// The next free address on the bus, with nothing extra held back.
unsigned BusLayout::takeAddress(unsigned bus) { return nextAddress(bus, {}); }

unsigned BusLayout::nextAddress(unsigned bus, const std::vector<unsigned>& inUse) {
  unsigned& last = lastAddress_[bus];
  // A bus with no address given yet starts from the root hub's 1, so its first device gets 2.
  if (last < RootHubAddress) last = RootHubAddress;
  for (unsigned tries = 0; tries < LastAddress; ++tries) {
    // Wraps from 127 back to 2, so the root hub's address 1 is never handed out; 127 tries cover
    // every candidate before the throw.
    last = last >= LastAddress ? RootHubAddress + 1 : last + 1;
    const bool taken =
        std::find(inUse.begin(), inUse.end(), last) != inUse.end() ||
        std::any_of(devices_.begin(), devices_.end(), [&](const BusDevice& d) {
          return d.bus == bus && d.address == last && d.role != DeviceRole::Transmitter;
        });
    if (!taken) return last;
  }
  throw std::runtime_error("no free address left on bus " + std::to_string(bus));
}

}  // namespace orvane::emulator
