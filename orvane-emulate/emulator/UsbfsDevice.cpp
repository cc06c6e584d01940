/*
 * Answers the usbfs ioctls that libusb sends to one plug-in of an emulated transmitter's node.
 * umockdev calls onIoctl on its worker thread. Under the shared record's mutex, handle()
 * dispatches on the request and updates the per-client state (claim, reapable URBs), the device's
 * pending reads and owed replies, and the shared record of what was seen. Writes to the command
 * endpoint queue replies that answerPendingReads pairs with waiting reads. Every finished URB
 * waits in its client's reapable queue until a reap hands it back. After unplug() only reaping
 * still works.
 */
#include "UsbfsDevice.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvane::emulator {
namespace {

// The first interface of the one configuration, as usbfs numbers it.
constexpr unsigned InterfaceNumber = 0;

// A control transfer's buffer starts with the setup packet; the data stage follows it.
constexpr std::size_t SetupPacketSize = 8;
// The device descriptor leads `descriptors`; whatever follows it is answered as the configuration
// descriptor.
constexpr std::size_t DeviceDescriptorSize = 18;
// Standard, device recipient, device to host. Requests to an interface or endpoint have other type
// bytes and stall.
constexpr std::uint8_t DeviceToHost = 0x80;
constexpr std::uint8_t GetStatus = 0x00;
constexpr std::uint8_t GetDescriptor = 0x06;
constexpr std::uint8_t GetConfiguration = 0x08;
constexpr unsigned FullSpeed = 2;  // USB_SPEED_FULL

// Copies the header out rather than casting; `data` must be resolved to at least a whole
// usbdevfs_urb.
usbdevfs_urb readUrb(const UMockdevIoctlData& data) {
  usbdevfs_urb urb{};
  std::memcpy(&urb, data.data, sizeof urb);
  return urb;
}

void writeUrb(UMockdevIoctlData& data, const usbdevfs_urb& urb) {
  std::memcpy(data.data, &urb, sizeof urb);
}

// Copies at most data_len bytes and leaves the rest zero: an int read from a 2-byte buffer gets
// its upper bytes zero.
template <class T>
T readValue(const UMockdevIoctlData& data) {
  T value{};
  std::memcpy(&value, data.data, std::min(sizeof value, static_cast<std::size_t>(data.data_len)));
  return value;
}

// Follows the pointer the client passed, at offset 0 of its argument, into `length` bytes of its
// memory. Any error is freed and dropped; callers see null and answer EFAULT.
GObjectPtr<UMockdevIoctlData> resolve(UMockdevIoctlData& data, std::size_t length) {
  GError* raw = nullptr;
  GObjectPtr<UMockdevIoctlData> resolved(umockdev_ioctl_data_resolve(&data, 0, length, &raw));
  GErrorPtr error(raw);
  return resolved;
}

GObjectPtr<UMockdevIoctlData> resolveBuffer(UMockdevIoctlData& header) {
  const usbdevfs_urb urb = readUrb(header);
  // Zero or a negative length gives no buffer, and callers then treat the length as 0.
  if (urb.buffer_length <= 0) return nullptr;
  // Resolves the URB's `buffer` field, a pointer in the client's memory, to buffer_length bytes.
  GError* raw = nullptr;
  GObjectPtr<UMockdevIoctlData> resolved(umockdev_ioctl_data_resolve(
      &header, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb.buffer_length), &raw));
  GErrorPtr error(raw);
  return resolved;
}

}  // namespace

// Read from the header each time, so it reflects what the client wrote into the URB.
std::uint8_t Urb::endpoint() const { return readUrb(*header).endpoint; }

// Writes into the resolved copy of the client's URB, where the client finds the status and length
// once it reaps it.
void Urb::finish(int status, int actualLength) {
  usbdevfs_urb urb = readUrb(*header);
  urb.status = status;
  urb.actual_length = actualLength;
  writeUrb(*header, urb);
}

// activeConfiguration_ starts at the layout's value, configured as on plug-in, and is not written
// to sysfs here.
UsbfsDevice::UsbfsDevice(UMockdevTestbed* testbed, const BusDevice& device,
                         const DeviceSetup& setup, const Behaviour& behaviour, SharedRecord& record)
    : testbed_(testbed),
      device_(device),
      setup_(setup),
      behaviour_(behaviour),
      record_(record),
      handler_(umockdev_ioctl_base_new()),
      activeConfiguration_(device.configurationValue) {
  // `this` is the signals' user data, so the handlers must be disconnected before this object
  // goes.
  g_signal_connect(handler_.get(), "handle-ioctl", G_CALLBACK(&UsbfsDevice::onIoctl), this);
  g_signal_connect(handler_.get(), "client-connected", G_CALLBACK(&UsbfsDevice::onConnected), this);
  GError* raw = nullptr;
  const bool attached =
      umockdev_testbed_attach_ioctl(testbed_, device_.devnode().c_str(), handler_.get(), &raw);
  GErrorPtr error(raw);
  if (!attached) {
    // The destructor will not run after a throw, so the handlers are cut here.
    g_signal_handlers_disconnect_by_data(handler_.get(), this);
    throw std::runtime_error(std::string("cannot emulate the transmitter's node: ") +
                             error->message);
  }
}

// The handler's signals point at this object: cut them before it goes. The
// lock waits out a request being answered.
UsbfsDevice::~UsbfsDevice() {
  umockdev_testbed_detach_ioctl(testbed_, device_.devnode().c_str(), nullptr);
  std::lock_guard lock(record_.mutex);
  g_signal_handlers_disconnect_by_data(handler_.get(), this);
}

gboolean UsbfsDevice::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto& device = *static_cast<UsbfsDevice*>(self);
  SharedRecord& record = device.record_;  // `device` may go while the sink runs
  int error = 0;
  long result = 0;
  std::vector<TakenCommand> taken;
  std::function<void(const TakenCommand&)> sink;
  {
    std::lock_guard lock(record.mutex);
    // Any command taken is recorded in `taken`, to be passed to the sink after the lock is
    // dropped.
    result = device.handle(client, umockdev_ioctl_client_get_request(client), error, taken);
    if (!taken.empty() && record.sink) {
      // Copied so onCommand may replace the sink meanwhile; the count makes onCommand wait until
      // this call is done.
      sink = record.sink;
      ++record.sinkCallsRunning;
    }
  }
  // Outside the lock, so that a slow sink (a log on a full pipe) holds up no
  // other request and may itself ask the emulator what it has seen.
  if (sink) {
    for (const TakenCommand& command : taken) sink(command);
    std::lock_guard lock(record.mutex);
    --record.sinkCallsRunning;
    record.sinkIdle.notify_all();
  }
  // Completed after the sink has run, so the sink sees each command before the client's write
  // returns. TRUE marks the ioctl as handled.
  umockdev_ioctl_client_complete(client, result, error);
  return TRUE;
}

void UsbfsDevice::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto& device = *static_cast<UsbfsDevice*>(self);
  std::lock_guard lock(device.record_.mutex);
  // Pruned first, so that a closed client whose state still sits in the map is forgotten before
  // the new one is added.
  device.forgetClosedClients();
  // The reference taken here keeps the client, and so its map key, alive until forgetClosedClients
  // erases it.
  device.clients_[client].client.reset(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
}

// umockdev signals no closed file; a client whose stream is closed is gone.
// Closing a usbfs file releases its interfaces and drops its transfers.
void UsbfsDevice::forgetClosedClients() {
  // Collected first, because erasing from the map while looping over it would break the loop.
  std::vector<UMockdevIoctlClient*> closed;
  for (const auto& [client, state] : clients_)
    if (!umockdev_ioctl_client_get_connected(client)) closed.push_back(client);
  for (UMockdevIoctlClient* client : closed) {
    // The closed file's pending reads go; its reapable URBs go with its state on the next line.
    std::erase_if(pendingReads_, [client](const Urb& urb) { return urb.client == client; });
    clients_.erase(client);
  }
}

// Not const because it prunes first; a closed file's claim no longer counts.
bool UsbfsDevice::anyClaimed() {
  forgetClosedClients();
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const auto& entry) { return entry.second.claimed; });
}

unsigned UsbfsDevice::openFiles() {
  forgetClosedClients();
  return static_cast<unsigned>(clients_.size());
}

void UsbfsDevice::unplug() {
  unplugged_ = true;
  // Pending reads end with -ESHUTDOWN and move to their client's reapable queue, matching the
  // REAP_AFTER_DISCONNECT capability.
  for (Urb& urb : pendingReads_) {
    urb.finish(-ESHUTDOWN, 0);
    clients_[urb.client].reapable.push_back(std::move(urb));
  }
  pendingReads_.clear();
  // Replies not yet read are lost with the device.
  owedReplies_.clear();
  for (auto& [client, state] : clients_) state.claimed = false;
}

long UsbfsDevice::handle(UMockdevIoctlClient* client, unsigned long request, int& error,
                         std::vector<TakenCommand>& taken) {
  forgetClosedClients();
  // operator[] makes a state for a client that onConnected never saw.
  ClientState& state = clients_[client];
  UMockdevIoctlData& arg = *umockdev_ioctl_client_get_arg(client);

  // Completed transfers can still be reaped from a gone device; nothing else works.
  if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB)
    return reap(state, arg, error);
  if (unplugged_) {
    error = ENODEV;
    return -1;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: return capabilities(arg, error);
    case USBDEVFS_SETCONFIGURATION:
      // No client is null, so this is true when any file holds the claim, the caller's own
      // included.
      if (claimedByOther(nullptr)) {
        error = EBUSY;  // usbfs will not change the configuration under a claimed interface
        return -1;
      }
      return setConfiguration(arg, error);
    case USBDEVFS_CLAIMINTERFACE: return claimInterface(client, state, arg, error);
    case USBDEVFS_RELEASEINTERFACE: return releaseInterface(state, arg, error);
    case USBDEVFS_SETINTERFACE: return setInterface(state, arg, error);
    case USBDEVFS_SUBMITURB: return submit(client, state, arg, error, taken);
    case USBDEVFS_DISCARDURB: return discard(client, arg, error);
    case USBDEVFS_GETDRIVER:
      error = ENODATA;  // no kernel driver bound
      return -1;
    // The speed is the ioctl's result itself, not written to the argument.
    case USBDEVFS_GET_SPEED: return FullSpeed;
    default:
      // Recorded so a test can see what libusb asked for that the emulator has no answer to.
      record_.unexpected.push_back({request});
      error = ENOTTY;
      return -1;
  }
}

long UsbfsDevice::capabilities(UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(std::uint32_t));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  // REAP_AFTER_DISCONNECT matches unplug(), which leaves ended transfers reapable.
  const std::uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                             USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
  std::memcpy(value->data, &caps, sizeof caps);
  return 0;
}

long UsbfsDevice::setConfiguration(UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(int));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  const int requested = readValue<int>(*value);
  // Recorded before the refusal and the range check, so refused and invalid values appear too.
  record_.configurationsSet.push_back(static_cast<unsigned>(requested));
  if (behaviour_.refuseConfiguration) {
    error = EPIPE;  // the device stalled the request
    return -1;
  }
  // With configurationValue 1, a request for 2 gets EINVAL, while 0 or -1 unconfigures, setting
  // activeConfiguration_ to 0.
  if (requested != setup_.configurationValue && requested != 0 && requested != -1) {
    error = EINVAL;
    return -1;
  }
  activeConfiguration_ = requested == setup_.configurationValue ? setup_.configurationValue : 0;
  showActiveConfiguration();
  return 0;
}

// libusb reads the active configuration back from sysfs, where the kernel
// keeps it: the value with a newline, or nothing at all when unconfigured.
void UsbfsDevice::showActiveConfiguration() {
  // Configuration 1 shows as "1\n"; an unconfigured device shows as an empty attribute.
  const std::string shown = activeConfiguration_ ? std::to_string(activeConfiguration_) + "\n" : "";
  umockdev_testbed_set_attribute(testbed_, device_.syspath.c_str(), "bConfigurationValue",
                                 shown.c_str());
}

bool UsbfsDevice::claimedByOther(const UMockdevIoctlClient* client) const {
  // The caller's own claim does not count against it.
  return std::any_of(clients_.begin(), clients_.end(), [client](const auto& entry) {
    return entry.first != client && entry.second.claimed;
  });
}

// Another open file holding the interface makes the claim fail with EBUSY,
// as usbfs does: the second program gets LIBUSB_ERROR_BUSY.
long UsbfsDevice::claimInterface(UMockdevIoctlClient* client, ClientState& state,
                                 UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(unsigned));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  // Only interface 0 exists, and only while configured; anything else is ENOENT.
  if (readValue<unsigned>(*value) != InterfaceNumber || activeConfiguration_ == 0) {
    error = ENOENT;
    return -1;
  }
  if (claimedByOther(client)) {
    error = EBUSY;
    return -1;
  }
  state.claimed = true;
  return 0;
}

long UsbfsDevice::releaseInterface(ClientState& state, UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(unsigned));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  // Counted before the checks, so failed releases count as well.
  ++record_.releases;
  if (readValue<unsigned>(*value) != InterfaceNumber || !state.claimed) {
    error = EINVAL;
    return -1;
  }
  state.claimed = false;
  return 0;
}

long UsbfsDevice::setInterface(ClientState& state, UMockdevIoctlData& arg, int& error) {
  auto value = resolve(arg, sizeof(usbdevfs_setinterface));
  if (!value) {
    error = EFAULT;
    return -1;
  }
  const auto setting = readValue<usbdevfs_setinterface>(*value);
  // Recorded before the checks, so rejected selections appear too.
  record_.settingsSelected.emplace_back(setting.interface, setting.altsetting);
  // Only alternate 0 of interface 0 exists, and only a file that holds the claim may select it.
  if (setting.interface != InterfaceNumber || setting.altsetting != 0 || !state.claimed) {
    error = EINVAL;
    return -1;
  }
  return 0;
}

long UsbfsDevice::submit(UMockdevIoctlClient* client, ClientState& state, UMockdevIoctlData& arg,
                         int& error, std::vector<TakenCommand>& taken) {
  Urb urb{client, resolve(arg, sizeof(usbdevfs_urb)), nullptr};
  if (!urb.header) {
    error = EFAULT;
    return -1;
  }
  const usbdevfs_urb fields = readUrb(*urb.header);
  // Control transfers to endpoint 0 skip the configuration and claim checks below.
  if (fields.type == USBDEVFS_URB_TYPE_CONTROL && fields.endpoint == 0) {
    urb.buffer = resolveBuffer(*urb.header);
    return standardRequest(std::move(urb), state, error);
  }
  // Without a reply endpoint, a read from ReplyEndpoint gets ENOENT like any unknown endpoint.
  const bool knownEndpoint = fields.endpoint == CommandEndpoint ||
                             (fields.endpoint == ReplyEndpoint && setup_.hasReplyEndpoint);
  if (!knownEndpoint || activeConfiguration_ == 0) {
    error = ENOENT;
    return -1;
  }
  // The URB type must match the endpoint type the setup chose: a bulk URB to interrupt endpoints
  // is EINVAL.
  const unsigned char expectedType = setup_.endpointType == EndpointType::Bulk
                                         ? USBDEVFS_URB_TYPE_BULK
                                         : USBDEVFS_URB_TYPE_INTERRUPT;
  if (fields.type != expectedType) {
    error = EINVAL;
    return -1;
  }
  // usbfs claims the interface for a file that transfers without claiming it.
  if (!state.claimed && claimedByOther(client)) {
    error = EBUSY;
    return -1;
  }
  // The claim is kept after the transfer, just as an explicit claim is.
  state.claimed = true;
  urb.buffer = resolveBuffer(*urb.header);
  if (fields.endpoint == CommandEndpoint) {
    // A command completes at once; only reads wait.
    takeCommand(std::move(urb), state, taken);
  } else {
    pendingReads_.push_back(std::move(urb));
    // Wakes waitForPendingRead.
    record_.readPending.notify_all();
  }
  // Runs for both: a new command may answer a waiting read, and a new read may take an owed reply.
  answerPendingReads();
  return 0;
}

void UsbfsDevice::takeCommand(Urb urb, ClientState& state, std::vector<TakenCommand>& taken) {
  const std::size_t length = urb.buffer ? static_cast<std::size_t>(urb.buffer->data_len) : 0;
  // With bytesTaken 4 and an 8-byte write, actual_length is 4, but the command is still recorded
  // and answered, since the check below uses `length`.
  const std::size_t accepted = std::min(length, behaviour_.bytesTaken);
  // Writes of any other length are neither recorded nor answered but still complete with
  // `accepted` bytes.
  if (length == FrameSize) {
    TakenCommand command{device_.portPath(), {}};
    std::memcpy(command.frame.data(), urb.buffer->data, FrameSize);
    record_.commands.push_back(command);
    taken.push_back(command);
    // The test is made before the decrement. With nakAfter 1, the first command sees 1 and leaves
    // 0; the second sees 0, so from then on the head is 0x00 until setBehaviour changes it.
    if (behaviour_.nakAfter && (*behaviour_.nakAfter)-- == 0) {
      behaviour_.replyHead = 0x00;
      behaviour_.nakAfter.reset();
    }
    // A silent transmitter queues no reply, so reads stay pending until they are discarded or the
    // device is unplugged.
    if (!behaviour_.silent) {
      // Byte 0 is the head and the rest start at zero; the tail then fills bytes 1 to 7.
      Frame reply{behaviour_.replyHead};
      std::copy(behaviour_.replyTail.begin(), behaviour_.replyTail.end(), reply.begin() + 1);
      owedReplies_.push_back(reply);
    }
  }
  urb.finish(0, static_cast<int>(accepted));
  state.reapable.push_back(std::move(urb));
}

// The transmitter answers in order, one reply per command, into whichever
// read is waiting first.
void UsbfsDevice::answerPendingReads() {
  while (!pendingReads_.empty() && !owedReplies_.empty()) {
    Urb urb = std::move(pendingReads_.front());
    pendingReads_.pop_front();
    const Frame reply = owedReplies_.front();
    owedReplies_.pop_front();
    const std::size_t room = urb.buffer ? static_cast<std::size_t>(urb.buffer->data_len) : 0;
    // A 64-byte read with replyLength 3 gets 3 bytes; a read with no buffer gets 0 bytes and still
    // completes.
    const std::size_t length = std::min({room, behaviour_.replyLength, FrameSize});
    if (length) std::memcpy(urb.buffer->data, reply.data(), length);
    urb.finish(0, static_cast<int>(length));
    clients_[urb.client].reapable.push_back(std::move(urb));
  }
}

// Endpoint 0 answers the standard requests a program may make to see that
// the device is there and how it is set; any other request stalls.
long UsbfsDevice::standardRequest(Urb urb, ClientState& state, int& error) {
  const std::size_t length = urb.buffer ? static_cast<std::size_t>(urb.buffer->data_len) : 0;
  // Shorter than a setup packet, the request cannot even be read.
  if (length < SetupPacketSize) {
    error = EINVAL;
    return -1;
  }
  const auto* setup = reinterpret_cast<const std::uint8_t*>(urb.buffer->data);
  const std::uint8_t requestType = setup[0];
  const std::uint8_t request = setup[1];
  const unsigned descriptorType = setup[3];
  // wLength is little-endian in bytes 6 and 7, capped by the room after the setup packet: wLength
  // 255 into 8 + 18 bytes gives 18.
  const std::size_t wanted =
      std::min<std::size_t>(setup[6] | (setup[7] << 8), length - SetupPacketSize);
  Bytes answer;
  if (requestType == DeviceToHost && request == GetStatus) {
    answer = {0x00, 0x00};  // bus powered, no remote wake-up
  } else if (requestType == DeviceToHost && request == GetConfiguration) {
    // 0 while unconfigured, matching what showActiveConfiguration puts in sysfs.
    answer = {static_cast<std::uint8_t>(activeConfiguration_)};
  } else if (requestType == DeviceToHost && request == GetDescriptor && descriptorType == 1) {
    // The descriptor index in setup[2] is not looked at.
    answer.assign(device_.descriptors.begin(), device_.descriptors.begin() + DeviceDescriptorSize);
  } else if (requestType == DeviceToHost && request == GetDescriptor && descriptorType == 2) {
    answer.assign(device_.descriptors.begin() + DeviceDescriptorSize, device_.descriptors.end());
  } else {
    // The stall is the URB's status; the submit ioctl itself succeeds.
    urb.finish(-EPIPE, 0);  // stalled
    state.reapable.push_back(std::move(urb));
    return 0;
  }
  const std::size_t answered = std::min(wanted, answer.size());
  // The answer goes after the setup packet in the same buffer.
  std::memcpy(urb.buffer->data + SetupPacketSize, answer.data(), answered);
  urb.finish(0, static_cast<int>(answered));
  state.reapable.push_back(std::move(urb));
  return 0;
}

long UsbfsDevice::reap(ClientState& state, UMockdevIoctlData& arg, int& error) {
  if (state.reapable.empty()) {
    // Once unplugged and emptied, reaping gets ENODEV; before that an empty queue is EAGAIN.
    error = unplugged_ ? ENODEV : EAGAIN;
    return -1;
  }
  // The argument points at the client's URB pointer, which gets the reaped URB.
  auto target = resolve(arg, sizeof(void*));
  if (!target) {
    error = EFAULT;
    return -1;
  }
  // URBs are reaped in the order they finished.
  Urb urb = std::move(state.reapable.front());
  state.reapable.pop_front();
  // The client's pointer is set to the address of its own URB, whose status and length were
  // written at finish.
  umockdev_ioctl_data_set_ptr(target.get(), 0, urb.header.get());
  return 0;
}

long UsbfsDevice::discard(UMockdevIoctlClient* client, UMockdevIoctlData& arg, int& error) {
  // The argument is the URB's address itself.
  const auto address = readValue<unsigned long>(arg);
  const auto found = std::find_if(pendingReads_.begin(), pendingReads_.end(), [&](const Urb& urb) {
    // Only this client's pending reads match; writes complete at once and so are never found here.
    return urb.client == client && urb.header->client_addr == address;
  });
  if (found == pendingReads_.end()) {
    error = EINVAL;  // already completed
    return -1;
  }
  Urb urb = std::move(*found);
  pendingReads_.erase(found);
  // The cancelled read ends with -ENOENT and stays reapable, so the client can collect it.
  urb.finish(-ENOENT, 0);
  clients_[client].reapable.push_back(std::move(urb));
  ++record_.discards;
  return 0;
}

}  // namespace orvane::emulator
