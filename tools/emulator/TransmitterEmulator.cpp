/*
 * Emulates a USB transmitter beneath libusb by building a umockdev testbed. It creates binary USB
 * descriptors, writes sysfs records for the transmitter and any other devices, and attaches an
 * ioctl handler to the transmitter's usbfs node. Each usbfs request arrives through onIoctl on
 * umockdev's worker thread, which takes the one mutex and dispatches through handle to a
 * per-request method. Writes to the command endpoint complete at once and queue a reply. Reads on
 * the reply endpoint wait in pendingReads until answerPendingReads pairs them, in order, with owed
 * replies, and completed URBs wait per client until reaped. The public accessors take the same
 * mutex to copy the recorded history, and the destructor cuts the handler's signals before Impl
 * goes.
 */
#include "TransmitterEmulator.h"

#include <glib-object.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::emulator {
namespace {

// Drops one reference when the owning unique_ptr goes, so a GObjectPtr must be given an owned
// reference, such as one from a _new call or from g_object_ref.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Wrapping each GLib error out-parameter in a GErrorPtr right after the call frees it on every
// path, including a thrown exception.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// ---- descriptors ---------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// Standard USB descriptor type codes and bmAttributes transfer types; the polling interval is
// written only for interrupt endpoints.
constexpr std::uint8_t DeviceDescriptorType = 1;
constexpr std::uint8_t ConfigurationDescriptorType = 2;
constexpr std::uint8_t InterfaceDescriptorType = 4;
constexpr std::uint8_t EndpointDescriptorType = 5;
constexpr std::uint8_t BulkAttributes = 0x02;
constexpr std::uint8_t InterruptAttributes = 0x03;
constexpr std::uint8_t InterruptIntervalMs = 10;

// USB descriptors are little-endian, so the low byte goes first: 0x0110 becomes 0x10 then 0x01.
void put16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Yields the 18-byte device descriptor: 2 header bytes, bcdUSB 2, class and packet size 4, vendor
// 2, product 2, bcdDevice 2, and 4 for the string indices and configuration count, adding up to
// 18.
Bytes deviceDescriptor(std::uint16_t vendor, std::uint16_t product) {
  Bytes bytes{18, DeviceDescriptorType};
  put16(bytes, 0x0110);                       // USB 1.1, full speed
  // Class, subclass and protocol are zero, so each interface names its own class, and endpoint 0
  // takes packets of 8 bytes.
  bytes.insert(bytes.end(), {0x00, 0x00, 0x00, 8});
  put16(bytes, vendor);
  put16(bytes, product);
  put16(bytes, 0x0100);                       // bcdDevice
  bytes.insert(bytes.end(), {0, 0, 0, 1});    // no strings, one configuration
  return bytes;
}

// A 7-byte endpoint descriptor whose wMaxPacketSize is one frame; bulk endpoints get an interval
// of 0.
Bytes endpointDescriptor(std::uint8_t address, EndpointType type) {
  Bytes bytes{7, EndpointDescriptorType, address};
  const bool interrupt = type == EndpointType::Interrupt;
  bytes.push_back(interrupt ? InterruptAttributes : BulkAttributes);
  put16(bytes, static_cast<std::uint16_t>(FrameSize));
  bytes.push_back(interrupt ? InterruptIntervalMs : 0);
  return bytes;
}

// One configuration with interface 0, alternate setting 0, holding `endpoints`.
Bytes configurationDescriptor(std::uint8_t value, const std::vector<Bytes>& endpoints) {
  // The interface descriptor leads the body: interface 0, alternate 0, the endpoint count,
  // vendor-specific class 0xFF and no string. wTotalLength counts the 9-byte configuration header
  // plus the body, so two endpoints give 9 + 9 + 7 + 7 = 32.
  Bytes body{9, InterfaceDescriptorType, 0, 0, static_cast<std::uint8_t>(endpoints.size()),
             0xFF, 0x00, 0x00, 0};
  for (const Bytes& endpoint : endpoints) body.insert(body.end(), endpoint.begin(), endpoint.end());
  Bytes bytes{9, ConfigurationDescriptorType};
  put16(bytes, static_cast<std::uint16_t>(9 + body.size()));
  // One interface, the given configuration value, no string, attributes 0x80, and bMaxPower 50 in
  // units of 2 mA.
  bytes.insert(bytes.end(), {1, value, 0, 0x80, 50});  // bus powered, 100 mA
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// The command endpoint is always present, and the reply endpoint only with hasReplyEndpoint; both
// use the setup's transfer type. The result is the device descriptor followed by the whole
// configuration, the layout that the sysfs descriptors attribute holds.
Bytes transmitterDescriptors(const DeviceSetup& setup) {
  std::vector<Bytes> endpoints{endpointDescriptor(CommandEndpoint, setup.endpointType)};
  if (setup.hasReplyEndpoint) endpoints.push_back(endpointDescriptor(ReplyEndpoint, setup.endpointType));
  Bytes bytes = deviceDescriptor(TransmitterVendorId, TransmitterProductId);
  const Bytes configuration = configurationDescriptor(setup.configurationValue, endpoints);
  bytes.insert(bytes.end(), configuration.begin(), configuration.end());
  return bytes;
}

// Other devices get one configuration holding an interface with no endpoints, so any transfer to
// them has nowhere to go.
Bytes otherDescriptors(std::uint16_t vendor, std::uint16_t product) {
  Bytes bytes = deviceDescriptor(vendor, product);
  const Bytes configuration = configurationDescriptor(1, {});
  bytes.insert(bytes.end(), configuration.begin(), configuration.end());
  return bytes;
}

// Two lowercase hex digits per byte with no separators, for the record's H: line; digits has room
// for two characters and the terminator.
std::string hex(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

// ---- the emulated bus ------------------------------------------------------

struct ListedDevice {
  // Placeholders that devicesInListingOrder overwrites from each device's position.
  unsigned bus = 1;
  unsigned address = 2;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  Bytes descriptors;        // empty: cannot be read
  bool transmitter = false;
};

// Others before and after the transmitter. The first "other" shares the
// transmitter's vendor with another product, so a search that looked at the
// vendor alone would stop there.
std::vector<ListedDevice> devicesInListingOrder(const DeviceSetup& setup) {
  std::vector<ListedDevice> devices;
  const unsigned others = setup.othersBefore + setup.othersAfter;
  for (unsigned n = 0; n < others; ++n) {
    ListedDevice other;
    // The later others use vendor 0x1209 and product 0x1000 + n, so n = 2 gives 0x1002 and each
    // one is distinct.
    other.vendor = n == 0 ? TransmitterVendorId : 0x1209;
    other.product = n == 0 ? 0x0001 : static_cast<std::uint16_t>(0x1000 + n);
    // Left empty, the descriptors make sysfsRecord omit the H: line, so that device's descriptors
    // cannot be read.
    if (!(setup.unreadableOther && n == 0)) other.descriptors = otherDescriptors(other.vendor, other.product);
    devices.push_back(other);
  }
  if (setup.transmitterPresent) {
    ListedDevice transmitter;
    transmitter.vendor = TransmitterVendorId;
    transmitter.product = TransmitterProductId;
    transmitter.descriptors = transmitterDescriptors(setup);
    transmitter.transmitter = true;
    // Inserting at othersBefore places the transmitter between the two groups. With two before and
    // one after, the order is other0, other1, transmitter, other2.
    devices.insert(devices.begin() + setup.othersBefore, transmitter);
  }
  // usbfs addresses run 1 to 127 per bus; a hundred per bus keeps them valid.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Index 0 becomes bus 1 address 2, and index 105 becomes bus 2 address 7.
    devices[i].bus = 1 + static_cast<unsigned>(i / 100);
    devices[i].address = 2 + static_cast<unsigned>(i % 100);
  }
  return devices;
}

std::string devnodeOf(const ListedDevice& device) {
  char path[32];
  // Bus and address are padded to three digits, as in /dev/bus/usb/001/002.
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", device.bus, device.address);
  return path;
}

// umockdev's record format. libusb (on udev) lists only devices with DEVNAME
// and DEVTYPE=usb_device, and reads their descriptors from sysfs.
std::string sysfsRecord(const ListedDevice& device, std::size_t name) {
  // One buffer is reused by every add call; snprintf truncates any chunk longer than 159
  // characters.
  char line[160];
  std::string record;
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    record += line;
  };
  // name is the 1-based path position, giving paths such as usb1/1-001. plugIn builds the same
  // path again under /sys as syspath, so the two formats must stay in step.
  add("P: /devices/pci0000:00/0000:00:14.0/usb%u/%u-%03zu\n", device.bus, device.bus, name);
  const std::string node = devnodeOf(device);
  // Only the transmitter gets an N: line; the offset of 5 drops the leading "/dev/" from its node
  // path.
  if (device.transmitter) add("N: %s\n", node.c_str() + 5);
  add("E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n");
  add("E: DEVNAME=%s\nE: BUSNUM=%03u\nE: DEVNUM=%03u\n", node.c_str(), device.bus, device.address);
  // PRODUCT uses unpadded hex, while idVendor and idProduct below are padded to four digits.
  add("E: PRODUCT=%x/%x/100\n", device.vendor, device.product);
  add("A: busnum=%u\nA: devnum=%u\n", device.bus, device.address);
  add("A: idVendor=%04x\nA: idProduct=%04x\n", device.vendor, device.product);
  // The initial attribute always reads 1, whatever the setup's configuration value;
  // setConfiguration rewrites it later.
  add("A: speed=12\nA: bConfigurationValue=1\n");
  if (!device.descriptors.empty()) record += "H: descriptors=" + hex(device.descriptors) + "\n";
  // The blank line ends the record.
  return record + "\n";
}

// ---- usbfs ----------------------------------------------------------------

usbdevfs_urb readUrb(const UMockdevIoctlData& data) {
  // The caller must have resolved at least sizeof(usbdevfs_urb) bytes, as submit does before any
  // call reaches here.
  usbdevfs_urb urb{};
  std::memcpy(&urb, data.data, sizeof urb);
  return urb;
}

// Writing back into the resolved view changes the header that the client will later reap.
void writeUrb(UMockdevIoctlData& data, const usbdevfs_urb& urb) {
  std::memcpy(data.data, &urb, sizeof urb);
}

// Copies at most data_len bytes and leaves the rest zeroed, so 2 bytes read into an int leave its
// upper bytes zero.
template <class T>
T readValue(const UMockdevIoctlData& data) {
  T value{};
  std::memcpy(&value, data.data, std::min(sizeof value, static_cast<std::size_t>(data.data_len)));
  return value;
}

// A transfer the client submitted, with its memory resolved.
struct Urb {
  // Not owned; the matching ClientState holds the reference.
  UMockdevIoctlClient* client = nullptr;
  // header views the client's usbdevfs_urb. buffer views its data and is null when the length is
  // zero or below, or when it cannot be resolved.
  GObjectPtr<UMockdevIoctlData> header;
  GObjectPtr<UMockdevIoctlData> buffer;

  std::uint8_t endpoint() const { return readUrb(*header).endpoint; }
  // Status 0 means success. Negative statuses come from discard (-ENOENT) and unplug (-ESHUTDOWN).
  void finish(int status, int actualLength) {
    usbdevfs_urb urb = readUrb(*header);
    urb.status = status;
    urb.actual_length = actualLength;
    writeUrb(*header, urb);
  }
};

// One open usbfs file of the transmitter.
struct ClientState {
  GObjectPtr<UMockdevIoctlClient> client;  // held, so that its address stays its own
  // Completed URBs in completion order, which reap hands out first in, first out.
  std::deque<Urb> reapable;
  // Whether this file holds interface 0, the only interface there is.
  bool claimed = false;
};

}  // namespace

struct TransmitterEmulator::Impl {
  DeviceSetup setup;
  std::string node;
  std::string syspath;
  GObjectPtr<UMockdevTestbed> testbed;
  GObjectPtr<UMockdevIoctlBase> handler;

  // Guards every field below. It is locked by onIoctl on the worker thread and by every public
  // method except devnode, and it is mutable so that the const accessors can lock it and prune
  // closed clients.
  mutable std::mutex mutex;
  // Notified whenever a read joins pendingReads; waitForPendingRead waits on it.
  mutable std::condition_variable readPending;
  Behaviour behaviour;
  std::function<void(const Frame&)> commandSink;
  bool unplugged = false;
  // Keyed by client pointer. An entry is made on connect or on the first request and removed only
  // by forget.
  std::map<UMockdevIoctlClient*, ClientState> clients;
  // Reply-endpoint reads from all clients that have no answer yet, oldest first.
  std::deque<Urb> pendingReads;
  // One entry per answered command. Entries outlive any reader and go to whichever read comes
  // next.
  std::deque<Frame> owedReplies;
  // 0 means unconfigured; it starts at the setup's configuration value.
  unsigned activeConfiguration = 1;

  // History reported by the public accessors; nothing here is ever cleared.
  std::vector<Frame> commands;
  std::vector<unsigned> configurationsSet;
  std::vector<std::pair<unsigned, unsigned>> settingsSelected;
  unsigned releases = 0;
  unsigned discards = 0;
  std::vector<UnexpectedRequest> unexpected;

  explicit Impl(const DeviceSetup& deviceSetup, const Behaviour& initial)
      : setup(deviceSetup), behaviour(initial), activeConfiguration(deviceSetup.configurationValue) {}

  void plugIn();
  void attachHandler();

  // Each returns the ioctl result and sets `error` for a failure.
  long handle(UMockdevIoctlClient* client, unsigned long request, int& error);
  long capabilities(UMockdevIoctlData& arg, int& error);
  long setConfiguration(UMockdevIoctlData& arg, int& error);
  long claimInterface(ClientState& state, UMockdevIoctlData& arg, int& error);
  long releaseInterface(ClientState& state, UMockdevIoctlData& arg, int& error);
  long setInterface(ClientState& state, UMockdevIoctlData& arg, int& error);
  long submit(UMockdevIoctlClient* client, ClientState& state, UMockdevIoctlData& arg, int& error);
  long reap(ClientState& state, UMockdevIoctlData& arg, int& error);
  long discard(UMockdevIoctlClient* client, UMockdevIoctlData& arg, int& error);

  // Passing nullptr asks whether any client at all holds the claim, since no key is null.
  bool claimedByOther(const UMockdevIoctlClient* client) const;
  void takeCommand(Urb urb, ClientState& state);
  void answerPendingReads();
  void forget(UMockdevIoctlClient* client);
  void forgetClosedClients();

  // Static trampolines for the GLib signals; self is the Impl given to g_signal_connect.
  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
};

namespace {

// The first interface of the one configuration, as usbfs numbers it.
constexpr unsigned InterfaceNumber = 0;

// Maps length bytes at the client pointer held in data. On failure it returns null and discards
// the error, and every caller turns that null into EFAULT.
GObjectPtr<UMockdevIoctlData> resolve(UMockdevIoctlData& data, std::size_t length) {
  GError* raw = nullptr;
  GObjectPtr<UMockdevIoctlData> resolved(umockdev_ioctl_data_resolve(&data, 0, length, &raw));
  GErrorPtr error(raw);
  return resolved;
}

// Resolves the buffer pointer field inside the URB header to buffer_length bytes. A length of zero
// or below returns null without trying, which takeCommand and answerPendingReads treat as no room.
GObjectPtr<UMockdevIoctlData> resolveBuffer(UMockdevIoctlData& header) {
  const usbdevfs_urb urb = readUrb(header);
  if (urb.buffer_length <= 0) return nullptr;
  GError* raw = nullptr;
  GObjectPtr<UMockdevIoctlData> resolved(umockdev_ioctl_data_resolve(
      &header, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb.buffer_length), &raw));
  GErrorPtr error(raw);
  return resolved;
}

}  // namespace

void TransmitterEmulator::Impl::plugIn() {
  testbed.reset(umockdev_testbed_new());
  const auto devices = devicesInListingOrder(setup);
  // libusb lists the devices that udev reports, sorted by path, last first;
  // so the last listed gets the first path and is added first.
  for (std::size_t i = devices.size(); i-- > 0;) {
    // With three devices, index 2 gets name 1 and index 0 gets name 3.
    const std::size_t name = devices.size() - i;
    GError* raw = nullptr;
    const bool added = umockdev_testbed_add_from_string(testbed.get(), sysfsRecord(devices[i], name).c_str(), &raw);
    GErrorPtr error(raw);
    // The exception leaves the partial testbed to be freed with Impl.
    if (!added) throw std::runtime_error(std::string("cannot add an emulated device: ") + error->message);
    if (devices[i].transmitter) {
      node = devnodeOf(devices[i]);
      char path[96];
      // The P: path from sysfsRecord with the /sys prefix. setConfiguration and unplug use it to
      // reach the transmitter's sysfs entry.
      std::snprintf(path, sizeof path, "/sys/devices/pci0000:00/0000:00:14.0/usb%u/%u-%03zu",
                    devices[i].bus, devices[i].bus, name);
      syspath = path;
    }
  }
  // Without a transmitter, node stays empty and no handler is made; devnode then returns empty,
  // and unplug and the destructor return early.
  if (!node.empty()) attachHandler();
}

void TransmitterEmulator::Impl::attachHandler() {
  handler.reset(umockdev_ioctl_base_new());
  // Both signals carry this Impl as their data, which is how the destructor later finds and
  // disconnects them.
  g_signal_connect(handler.get(), "handle-ioctl", G_CALLBACK(&Impl::onIoctl), this);
  g_signal_connect(handler.get(), "client-connected", G_CALLBACK(&Impl::onConnected), this);
  GError* raw = nullptr;
  const bool attached = umockdev_testbed_attach_ioctl(testbed.get(), node.c_str(), handler.get(), &raw);
  GErrorPtr error(raw);
  if (!attached) throw std::runtime_error(std::string("cannot emulate the transmitter's node: ") + error->message);
}

gboolean TransmitterEmulator::Impl::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto& impl = *static_cast<Impl*>(self);
  int error = 0;
  long result = 0;
  {
    std::lock_guard lock(impl.mutex);
    // handle runs under the mutex, and the client is completed only after the lock is released;
    // returning TRUE marks the request as handled.
    result = impl.handle(client, umockdev_ioctl_client_get_request(client), error);
  }
  umockdev_ioctl_client_complete(client, result, error);
  return TRUE;
}

void TransmitterEmulator::Impl::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto& impl = *static_cast<Impl*>(self);
  std::lock_guard lock(impl.mutex);
  // Pruning first drops the state of files closed since the last request.
  impl.forgetClosedClients();
  // operator[] creates the state, and GObjectUnref releases the reference taken here when forget
  // erases the entry.
  impl.clients[client].client.reset(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
}

// umockdev signals no closed file; a client whose stream is closed is gone.
void TransmitterEmulator::Impl::forgetClosedClients() {
  // Closed clients are collected first, because forget erases entries from the map being walked.
  std::vector<UMockdevIoctlClient*> closed;
  for (const auto& [client, state] : clients)
    if (!umockdev_ioctl_client_get_connected(client)) closed.push_back(client);
  for (UMockdevIoctlClient* client : closed) forget(client);
}

// Closing a usbfs file releases its interfaces and drops its transfers.
void TransmitterEmulator::Impl::forget(UMockdevIoctlClient* client) {
  // Owed replies are not per client, so they stay for the next reader. The file's claim and any
  // unreaped URBs go with its entry.
  std::erase_if(pendingReads, [client](const Urb& urb) { return urb.client == client; });
  clients.erase(client);
}

long TransmitterEmulator::Impl::handle(UMockdevIoctlClient* client, unsigned long request, int& error) {
  forgetClosedClients();
  // operator[] also creates state for a client whose connect signal was not seen.
  ClientState& state = clients[client];
  UMockdevIoctlData& arg = *umockdev_ioctl_client_get_arg(client);

  // Completed transfers can still be reaped from a gone device; nothing else works.
  if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) return reap(state, arg, error);
  // Once unplugged, only reaping passes this point.
  if (unplugged) {
    error = ENODEV;
    return -1;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: return capabilities(arg, error);
    case USBDEVFS_SETCONFIGURATION:
      // Any claim blocks a configuration change, including one held by the requesting file.
      if (claimedByOther(nullptr)) {
        error = EBUSY;  // usbfs will not change the configuration under a claimed interface
        return -1;
      }
      return setConfiguration(arg, error);
    case USBDEVFS_CLAIMINTERFACE: return claimInterface(state, arg, error);
    case USBDEVFS_RELEASEINTERFACE: return releaseInterface(state, arg, error);
    case USBDEVFS_SETINTERFACE: return setInterface(state, arg, error);
    case USBDEVFS_SUBMITURB: return submit(client, state, arg, error);
    case USBDEVFS_DISCARDURB: return discard(client, arg, error);
    case USBDEVFS_GETDRIVER:
      error = ENODATA;  // no kernel driver bound
      return -1;
    default:
      // Unknown request codes are recorded for unexpectedRequests, and ENOTTY is returned as for
      // an unsupported ioctl.
      unexpected.push_back({request});
      error = ENOTTY;
      return -1;
  }
}

long TransmitterEmulator::Impl::capabilities(UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(std::uint32_t));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  // REAP_AFTER_DISCONNECT matches handle, which serves reaps even after unplug.
  const std::uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                             USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
  std::memcpy(value->data, &caps, sizeof caps);
  return 0;
}

long TransmitterEmulator::Impl::setConfiguration(UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(int));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  const int requested = readValue<int>(*value);
  // Recorded before any check, so refused and invalid values appear too; -1 is stored as the
  // largest unsigned value.
  configurationsSet.push_back(static_cast<unsigned>(requested));
  if (behaviour.refuseConfiguration) {
    error = EPIPE;  // the device stalled the request
    return -1;
  }
  // Both 0 and -1 unconfigure. For example, with setup value 1, a request of 1 gives 1, 0 or -1
  // give 0, and 2 fails with EINVAL.
  if (requested != setup.configurationValue && requested != 0 && requested != -1) {
    error = EINVAL;
    return -1;
  }
  activeConfiguration = requested == setup.configurationValue ? setup.configurationValue : 0;
  // libusb reads the active configuration back from sysfs, as the kernel keeps it there.
  if (activeConfiguration)
    umockdev_testbed_set_attribute_int(testbed.get(), syspath.c_str(), "bConfigurationValue",
                                       static_cast<int>(activeConfiguration));
  else
    umockdev_testbed_set_attribute(testbed.get(), syspath.c_str(), "bConfigurationValue", "");
  return 0;
}

bool TransmitterEmulator::Impl::claimedByOther(const UMockdevIoctlClient* client) const {
  return std::any_of(clients.begin(), clients.end(), [client](const auto& entry) {
    return entry.first != client && entry.second.claimed;
  });
}

long TransmitterEmulator::Impl::claimInterface(ClientState& state, UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(unsigned));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  if (readValue<unsigned>(*value) != InterfaceNumber || activeConfiguration == 0) {
    error = ENOENT;
    return -1;
  }
  // claimInterface receives only the state, so it finds the state's key by comparing addresses. If
  // none matched, self would stay null and any claim, this file's included, would block.
  const UMockdevIoctlClient* self = nullptr;
  for (const auto& [client, other] : clients)
    if (&other == &state) self = client;
  // A repeat claim by the same file succeeds.
  if (claimedByOther(self)) {
    error = EBUSY;
    return -1;
  }
  state.claimed = true;
  return 0;
}

long TransmitterEmulator::Impl::releaseInterface(ClientState& state, UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(unsigned));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  // Counted before validation, so failing releases count too.
  ++releases;
  if (readValue<unsigned>(*value) != InterfaceNumber || !state.claimed) {
    error = EINVAL;
    return -1;
  }
  state.claimed = false;
  return 0;
}

long TransmitterEmulator::Impl::setInterface(ClientState& state, UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(usbdevfs_setinterface));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  const auto setting = readValue<usbdevfs_setinterface>(*value);
  // Recorded before validation; only alternate 0 of interface 0 exists.
  settingsSelected.emplace_back(setting.interface, setting.altsetting);
  if (setting.interface != InterfaceNumber || setting.altsetting != 0 || !state.claimed) {
    error = EINVAL;
    return -1;
  }
  return 0;
}

long TransmitterEmulator::Impl::submit(UMockdevIoctlClient* client, ClientState& state,
                                       UMockdevIoctlData& arg, int& error) {
  // The header is resolved first; the data buffer waits until the request passes every check.
  Urb urb{client, resolve(arg, sizeof(usbdevfs_urb)), nullptr};
  if (!urb.header) {
    error = EFAULT;
    return -1;
  }
  const usbdevfs_urb fields = readUrb(*urb.header);
  const bool knownEndpoint = fields.endpoint == CommandEndpoint ||
                             (fields.endpoint == ReplyEndpoint && setup.hasReplyEndpoint);
  if (!knownEndpoint || activeConfiguration == 0) {
    error = ENOENT;
    return -1;
  }
  // The URB's transfer type must match the type the descriptors advertise.
  const unsigned char expectedType =
      setup.endpointType == EndpointType::Bulk ? USBDEVFS_URB_TYPE_BULK : USBDEVFS_URB_TYPE_INTERRUPT;
  if (fields.type != expectedType) {
    error = EINVAL;
    return -1;
  }
  // usbfs claims the interface for a file that transfers without claiming it.
  if (!state.claimed && claimedByOther(client)) {
    error = EBUSY;
    return -1;
  }
  // The implicit claim stays after the transfer, until a release, close or unplug.
  state.claimed = true;
  urb.buffer = resolveBuffer(*urb.header);
  if (fields.endpoint == CommandEndpoint) {
    takeCommand(std::move(urb), state);
  } else {
    pendingReads.push_back(std::move(urb));
    readPending.notify_all();
  }
  // Runs after either branch, so a new read can take an existing reply and a new command's reply
  // can fill a read that is already waiting.
  answerPendingReads();
  return 0;
}

void TransmitterEmulator::Impl::takeCommand(Urb urb, ClientState& state) {
  const std::size_t length = urb.buffer ? static_cast<std::size_t>(urb.buffer->data_len) : 0;
  // The reported length is capped by bytesTaken. With bytesTaken 3, an 8-byte write completes with
  // actual_length 3, yet the command is still recorded whole because the test below uses length.
  const std::size_t taken = std::min(length, behaviour.bytesTaken);
  // Only a write of exactly one frame counts as a command. Other lengths complete with the taken
  // count but record nothing and earn no reply.
  if (length == FrameSize) {
    Frame command{};
    std::memcpy(command.data(), urb.buffer->data, FrameSize);
    commands.push_back(command);
    // The sink runs with the mutex held, so it must not call the emulator's locking methods;
    // std::mutex is not recursive.
    if (commandSink) commandSink(command);
    if (!behaviour.silent) {
      // Byte 0 is replyHead and the rest are value-initialised; replyTail then fills bytes 1 to 7.
      Frame reply{behaviour.replyHead};
      std::copy(behaviour.replyTail.begin(), behaviour.replyTail.end(), reply.begin() + 1);
      owedReplies.push_back(reply);
    }
  }
  // Status 0 even when fewer bytes than written are taken.
  urb.finish(0, static_cast<int>(taken));
  state.reapable.push_back(std::move(urb));
}

// The transmitter answers in order, one reply per command, into whichever
// read is waiting first.
void TransmitterEmulator::Impl::answerPendingReads() {
  while (!pendingReads.empty() && !owedReplies.empty()) {
    Urb urb = std::move(pendingReads.front());
    pendingReads.pop_front();
    const Frame reply = owedReplies.front();
    owedReplies.pop_front();
    const std::size_t room = urb.buffer ? static_cast<std::size_t>(urb.buffer->data_len) : 0;
    // With a 64-byte buffer and replyLength 5, 5 bytes are copied and actual_length is 5. A zero
    // length or null buffer still uses up the reply.
    const std::size_t length = std::min({room, behaviour.replyLength, FrameSize});
    if (length) std::memcpy(urb.buffer->data, reply.data(), length);
    urb.finish(0, static_cast<int>(length));
    // The client entry is still present, because forget removes a client's reads together with its
    // entry.
    clients[urb.client].reapable.push_back(std::move(urb));
  }
}

long TransmitterEmulator::Impl::reap(ClientState& state, UMockdevIoctlData& arg, int& error) {
  // REAPURB gets EAGAIN here too rather than blocking; once unplugged and empty, it gets ENODEV.
  if (state.reapable.empty()) {
    error = unplugged ? ENODEV : EAGAIN;
    return -1;
  }
  // The argument points at the client's URB pointer, which gets the reaped URB.
  auto target = resolve(arg, sizeof(void*));
  if (!target) {
    error = EFAULT;
    return -1;
  }
  Urb urb = std::move(state.reapable.front());
  state.reapable.pop_front();
  // Writes the header's address in the client into the client's pointer, so the client gets back
  // the URB pointer it submitted; the local Urb then releases its views.
  umockdev_ioctl_data_set_ptr(target.get(), 0, urb.header.get());
  return 0;
}

long TransmitterEmulator::Impl::discard(UMockdevIoctlClient* client, UMockdevIoctlData& arg, int& error) {
  // The argument is the URB's address itself.
  const auto address = readValue<unsigned long>(arg);
  const auto found = std::find_if(pendingReads.begin(), pendingReads.end(), [&](const Urb& urb) {
    // Only reads that are still pending can match, since command writes complete at submission.
    return urb.client == client && urb.header->client_addr == address;
  });
  if (found == pendingReads.end()) {
    error = EINVAL;  // already completed
    return -1;
  }
  Urb urb = std::move(*found);
  pendingReads.erase(found);
  // -ENOENT is the status usbfs gives a URB cancelled by discard.
  urb.finish(-ENOENT, 0);
  clients[client].reapable.push_back(std::move(urb));
  ++discards;
  return 0;
}

// ---- public face ---------------------------------------------------------

TransmitterEmulator::TransmitterEmulator(const DeviceSetup& setup, const Behaviour& behaviour)
    : impl_(std::make_unique<Impl>(setup, behaviour)) {
  // Errors from plugIn propagate out of the constructor, so no emulator is returned half-built.
  impl_->plugIn();
}

// The handler's signals point at this object: cut them before it goes.
TransmitterEmulator::~TransmitterEmulator() {
  if (!impl_->handler) return;
  // Detaching first stops new requests from reaching the handler. The lock then waits for any
  // request still being handled before the signals are cut.
  umockdev_testbed_detach_ioctl(impl_->testbed.get(), impl_->node.c_str(), nullptr);
  std::lock_guard lock(impl_->mutex);
  g_signal_handlers_disconnect_by_data(impl_->handler.get(), impl_.get());
}

void TransmitterEmulator::setBehaviour(const Behaviour& behaviour) {
  std::lock_guard lock(impl_->mutex);
  // Applies from the next command; replies already owed keep their bytes, but the new replyLength
  // applies when they are delivered.
  impl_->behaviour = behaviour;
}

void TransmitterEmulator::onCommand(std::function<void(const Frame&)> sink) {
  std::lock_guard lock(impl_->mutex);
  impl_->commandSink = std::move(sink);
}

void TransmitterEmulator::unplug() {
  {
    std::lock_guard lock(impl_->mutex);
    // A repeat call, or one without a transmitter, does nothing.
    if (impl_->unplugged || impl_->node.empty()) return;
    impl_->unplugged = true;
    // Pending reads end with -ESHUTDOWN in their clients' reap queues, where handle still serves
    // them after unplug.
    for (Urb& urb : impl_->pendingReads) {
      urb.finish(-ESHUTDOWN, 0);
      impl_->clients[urb.client].reapable.push_back(std::move(urb));
    }
    impl_->pendingReads.clear();
    // Owed replies are dropped and every claim is released, so nothing carries over to a later
    // reader.
    impl_->owedReplies.clear();
    for (auto& [client, state] : impl_->clients) state.claimed = false;
  }
  // Called after the lock is released.
  umockdev_testbed_remove_device(impl_->testbed.get(), impl_->syspath.c_str());
}

void TransmitterEmulator::waitForPendingRead() const {
  std::unique_lock lock(impl_->mutex);
  // Returns at once if a read is already waiting; there is no timeout.
  impl_->readPending.wait(lock, [this] { return !impl_->pendingReads.empty(); });
}

bool TransmitterEmulator::waitForNoOpenHandles(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms, since umockdev signals no closed file; each openHandles call prunes closed
  // clients.
  while (openHandles() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Unlocked: node is written only during plugIn, in the constructor.
std::string TransmitterEmulator::devnode() const { return impl_->node; }

std::vector<Frame> TransmitterEmulator::commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

std::vector<unsigned> TransmitterEmulator::configurationsSet() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->configurationsSet;
}

std::vector<unsigned> TransmitterEmulator::interfacesClaimed() const {
  std::lock_guard lock(impl_->mutex);
  impl_->forgetClosedClients();
  const bool claimed = std::any_of(impl_->clients.begin(), impl_->clients.end(),
                                   [](const auto& entry) { return entry.second.claimed; });
  // Reports interface 0 while any file holds the claim.
  return claimed ? std::vector<unsigned>{InterfaceNumber} : std::vector<unsigned>{};
}

std::vector<std::pair<unsigned, unsigned>> TransmitterEmulator::settingsSelected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->settingsSelected;
}

unsigned TransmitterEmulator::openHandles() const {
  std::lock_guard lock(impl_->mutex);
  impl_->forgetClosedClients();
  // Counts clients still connected after pruning, including ones that connected but never sent a
  // request.
  return static_cast<unsigned>(impl_->clients.size());
}

unsigned TransmitterEmulator::explicitReleases() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->releases;
}

unsigned TransmitterEmulator::cancelledTransfers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->discards;
}

std::vector<UnexpectedRequest> TransmitterEmulator::unexpectedRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unexpected;
}

}  // namespace orvane::emulator
