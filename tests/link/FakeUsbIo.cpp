/*
 * Implements the scripted device layer behind the usbio interface, where device lists, handle
 * objects and pipes all act on one process-wide Bus and log each request as text first. A
 * DeviceList snapshots the bus places of attached devices. UsbIo::open maps a list index to a
 * place and shares one open device among handle objects through the Bus's holder counts.
 * UsbIoPipe::bind opens first and then checks the endpoint, and transfer pops the next scripted
 * Step for its direction. Each handle object also sits in a registry with a role taken from its
 * build order, and state() and openObjects() read that registry back for assertions.
 */
#include "FakeUsbIo.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace fake {
namespace {

// Holds the handle objects alive now, plus a count of all ever built. The count is never lowered,
// so roles keep cycling across tests instead of restarting at UsbDevice.
struct Registry {
  std::vector<orvane::usbio::UsbIo::Impl*> live;  // in the order they were built
  unsigned built = 0;
};

Registry& registry() {
  static Registry objects;
  return objects;
}

const char* nameOf(Object role) {
  static const char* const names[] = {"UsbDevice", "InPipe", "OutPipe"};
  return names[static_cast<int>(role)];
}

// Two uppercase hex digits for the request text, e.g. 0x81 gives "81" and 0x02 gives "02".
std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

// at() throws std::out_of_range for a place past the current devices, e.g. after resetBus emptied
// the bus.
Device& deviceAt(std::size_t place) { return bus().devices.at(place); }

}  // namespace

// Built by the first handle object, so it outlives them all at exit.
Bus& bus() {
  static Bus theBus;
  return theBus;
}
// Replaces holder counts too, so a handle object still holding a place finds no holder entry when
// it later closes.
void resetBus() { bus() = Bus{}; }

}  // namespace fake

namespace orvane::usbio {

// Any status not listed, Failure and InvalidParam included, becomes Fault::Other.
Fault faultOf(Status status) {
  switch (status) {
    case Success: return Fault::None;
    case fake::NotFound: return Fault::NotFound;
    case fake::Busy: return Fault::Busy;
    case fake::AccessDenied: return Fault::AccessDenied;
    case fake::NoDevice: return Fault::NoDevice;
    case fake::TimedOut: return Fault::TimedOut;
    default: return Fault::Other;
  }
}

const char* statusName(Status status) {
  switch (status) {
    case Success: return "LIBUSB_SUCCESS";
    case fake::Failure: return "LIBUSB_ERROR_IO";
    case fake::InvalidParam: return "LIBUSB_ERROR_INVALID_PARAM";
    case fake::AccessDenied: return "LIBUSB_ERROR_ACCESS";
    case fake::NoDevice: return "LIBUSB_ERROR_NO_DEVICE";
    case fake::NotFound: return "LIBUSB_ERROR_NOT_FOUND";
    case fake::Busy: return "LIBUSB_ERROR_BUSY";
    case fake::TimedOut: return "LIBUSB_ERROR_TIMEOUT";
    default: return "LIBUSB_ERROR_OTHER";
  }
}

// The places on the bus of the devices attached when the list was taken.
struct DeviceList::Impl {
  std::vector<std::size_t> places;
};

DeviceList::DeviceList() : impl_(std::make_unique<Impl>()) {}
DeviceList::~DeviceList() = default;

// "list" is recorded before the throw and failure checks, so a failing list still shows in the
// requests. A failure leaves the earlier places untouched.
Status DeviceList::acquire() {
  auto& bus = fake::bus();
  bus.requests.push_back("list");
  if (bus.throwOnList) throw std::bad_alloc();
  if (bus.listFails) return fake::Failure;
  impl_->places.clear();
  // List indexes skip unplugged devices: with place 0 unplugged and place 1 attached, list index 0
  // is place 1.
  for (std::size_t place = 0; place < bus.devices.size(); ++place)
    if (bus.devices[place].attached) impl_->places.push_back(place);
  return Success;
}

std::size_t DeviceList::size() const { return impl_->places.size(); }

// Only the length and type bytes and the ids are filled, each id low byte first; vendor 0x1234
// gives bytes[8]=0x34 and bytes[9]=0x12. All other bytes stay zero.
Status DeviceList::readDeviceDescriptor(std::size_t index, DeviceDescriptor& descriptor) const {
  if (index >= impl_->places.size()) return fake::NotFound;
  const fake::Device& device = fake::deviceAt(impl_->places[index]);
  if (!device.descriptorReadable) return fake::Failure;
  descriptor = {};
  descriptor.bytes[0] = 18;
  descriptor.bytes[1] = 1;
  descriptor.bytes[8] = static_cast<std::uint8_t>(device.vendor & 0xFF);
  descriptor.bytes[9] = static_cast<std::uint8_t>(device.vendor >> 8);
  descriptor.bytes[10] = static_cast<std::uint8_t>(device.product & 0xFF);
  descriptor.bytes[11] = static_cast<std::uint8_t>(device.product >> 8);
  return Success;
}

Status DeviceList::readLocation(std::size_t index, DeviceLocation& location) const {
  if (index >= impl_->places.size()) return fake::NotFound;
  const std::size_t place = impl_->places[index];
  const fake::Device& device = fake::deviceAt(place);
  // Defaults follow the bus place: place 0 gives "1-1" and address 2.
  location.portPath = device.portPath.empty() ? "1-" + std::to_string(place + 1) : device.portPath;
  location.busNumber = 1;
  location.deviceAddress = device.address ? device.address : static_cast<unsigned>(place + 2);
  return Success;
}

struct UsbIo::Impl {
  fake::Object role = fake::Object::UsbDevice;
  std::optional<std::size_t> device;  // place on the bus
  std::optional<std::uint8_t> endpoint;
};

UsbIo::UsbIo() : impl_(std::make_unique<Impl>()) {
  // Building the Bus before this object is fully built means that at exit it is destroyed after
  // any static handle object, whose destructor still logs its close on it.
  fake::bus();
  auto& registry = fake::registry();
  // Roles cycle with build order: the 1st, 4th, 7th… object is a UsbDevice, the 2nd an InPipe, the
  // 3rd an OutPipe.
  impl_->role = static_cast<fake::Object>(registry.built++ % 3);
  registry.live.push_back(impl_.get());
}

UsbIo::~UsbIo() {
  close();
  // close() runs first, so a destroyed open object still logs its close and gives up its holder
  // count.
  std::erase(fake::registry().live, impl_.get());
}

bool UsbIo::isOpen() const { return impl_->device.has_value(); }

// The first object to open a device opens it; later ones join it.
Status UsbIo::open(std::size_t index, const DeviceList& list) {
  auto& bus = fake::bus();
  bus.requests.push_back(std::string("open ") + fake::nameOf(impl_->role) + " " +
                         std::to_string(index));
  // An object already open answers Success without looking at index or list, and holder counts
  // stay the same.
  if (isOpen()) return Success;
  const auto& places = list.impl().places;
  if (index >= places.size()) return fake::NotFound;
  const std::size_t place = places[index];
  if (place >= bus.devices.size()) return fake::NotFound;
  const fake::Device& device = bus.devices[place];
  // operator[] inserts a zero count, which the failure path erases so that devicesOpenNow does not
  // count a device that never opened.
  int& holders = bus.holders[place];
  if (holders == 0) {
    // Only the first holder consults openStatus; later objects join whatever status the device
    // would give.
    const Status status = device.attached ? device.openStatus : fake::NoDevice;
    if (status != Success) {
      bus.holders.erase(place);
      return status;
    }
    ++bus.devicesOpened;
  }
  ++holders;
  impl_->device = place;
  return Success;
}

void UsbIo::close() {
  if (!isOpen()) return;
  auto& bus = fake::bus();
  bus.requests.push_back(std::string("close ") + fake::nameOf(impl_->role));
  // The entry may be gone after resetBus; otherwise it is removed when its last holder leaves.
  if (const auto holder = bus.holders.find(*impl_->device);
      holder != bus.holders.end() && --holder->second <= 0)
    bus.holders.erase(holder);
  impl_->device.reset();
  // The endpoint is cleared too, so a closed pipe's transfer is refused until it is bound again.
  impl_->endpoint.reset();
}

Status UsbIo::setConfiguration(const ConfigurationRequest& request,
                               ConfigurationStage* failedStage) {
  auto& bus = fake::bus();
  bus.requests.push_back(std::string("configure ") + fake::nameOf(impl_->role));
  const auto fail = [&](ConfigurationStage stage, Status status) {
    if (failedStage) *failedStage = stage;
    return status;
  };
  if (!isOpen()) return fail(ConfigurationStage::ReadingDescriptor, fake::InvalidParam);
  const fake::Device& device = fake::deviceAt(*impl_->device);
  if (!device.attached) return fail(ConfigurationStage::ReadingDescriptor, fake::NoDevice);
  // Recorded before the scripted fault is applied, so refused configurations still show up in the
  // record.
  bus.configurations.push_back({request.configurationIndex, request.interface.number,
                                request.interface.alternateSetting,
                                request.interface.maximumTransferSize});
  if (device.configurationFault)
    return fail(device.configurationFault->stage, device.configurationFault->status);
  return Success;
}

Status UsbIoPipe::bind(std::size_t index, std::uint8_t endpointAddress, const DeviceList& list) {
  // A nonzero status from open returns at once. An object already open keeps the device it holds,
  // whatever the index.
  if (const Status status = open(index, list)) return status;
  auto& bus = fake::bus();
  bus.requests.push_back(std::string("bind ") + fake::nameOf(impl_->role) + " " +
                         fake::hex(endpointAddress));
  const fake::Device& device = fake::deviceAt(*impl_->device);
  if (!device.attached) return fake::NoDevice;
  if (std::ranges::find(device.endpoints, endpointAddress) == device.endpoints.end())
    return fake::NotFound;
  impl_->endpoint = endpointAddress;
  return Success;
}

Status UsbIoPipe::transfer(std::span<std::uint8_t> buffer, unsigned timeoutMs,
                           std::size_t& transferred) {
  auto& bus = fake::bus();
  transferred = 0;
  if (!isOpen() || !impl_->endpoint) {
    bus.requests.push_back(std::string("refused ") + fake::nameOf(impl_->role));
    return fake::InvalidParam;
  }
  // Bit 7 of the endpoint address gives the direction: 0x81 reads and 0x02 writes.
  const bool isRead = (*impl_->endpoint & 0x80) != 0;
  bus.requests.push_back(std::string(isRead ? "read " : "write ") + fake::nameOf(impl_->role) +
                         " " + std::to_string(buffer.size()));
  // The timeout is logged before the attached check, so an unplugged device still records it.
  bus.timeouts.push_back(timeoutMs);
  if (!fake::deviceAt(*impl_->device).attached) return fake::NoDevice;

  auto& script = isRead ? bus.reads : bus.writes;
  // An empty script gives a default Step: full frame size, Success, and a reply of just the
  // acknowledgement byte.
  const fake::Step step = script.empty() ? fake::Step{} : script.front();
  if (!script.empty()) script.pop_front();

  // Clamped to the buffer, so a step of 8 into a 4-byte buffer reports 4.
  transferred = std::min(step.transferred, buffer.size());
  if (isRead) {
    std::copy_n(step.reply.begin(), std::min(transferred, step.reply.size()), buffer.begin());
  } else {
    Frame frame{};
    // The recorded frame is zero-padded past a short buffer and cut at frame size for a longer
    // one.
    std::copy_n(buffer.begin(), std::min(buffer.size(), frame.size()), frame.begin());
    bus.written.push_back(frame);
  }
  // The status does not depend on how many bytes moved, so a script can fail a read that delivered
  // a full reply.
  return step.status;
}

}  // namespace orvane::usbio

namespace fake {

// Walks from the newest object backwards, so a role's most recently built live object wins; with
// none, the state reads as closed.
ObjectState state(Object object) {
  const auto& live = registry().live;
  for (auto impl = live.rbegin(); impl != live.rend(); ++impl)
    if ((*impl)->role == object)
      return {(*impl)->device.has_value(), (*impl)->device, (*impl)->endpoint};
  return {};
}

int openObjects() {
  return static_cast<int>(std::ranges::count_if(
      registry().live, [](const auto* impl) { return impl->device.has_value(); }));
}

}  // namespace fake
