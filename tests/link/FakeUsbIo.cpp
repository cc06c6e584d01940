#include "FakeUsbIo.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace fake {
namespace {

// The library's handle objects, in the order they were constructed; the
// order is also how they are named in the record.
std::vector<orvane::usbio::UsbIo::Impl*>& objects() {
  static std::vector<orvane::usbio::UsbIo::Impl*> constructed;
  return constructed;
}

const char* nameOf(int id) {
  static const char* const names[] = {"UsbDevice", "InPipe", "OutPipe"};
  return id >= 0 && id < 3 ? names[id] : "UsbIo?";
}

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

}  // namespace

// Built by the first handle object, so it outlives them all at exit.
Bus& bus() {
  static Bus theBus;
  return theBus;
}
void resetBus() { bus() = Bus{}; }

}  // namespace fake

namespace orvane::usbio {

struct DeviceList::Impl {
  std::size_t size = 0;
};

struct UsbIo::Impl {
  int id = -1;
  std::optional<std::size_t> device;
  std::optional<std::uint8_t> endpoint;
};

DeviceList::DeviceList() : impl_(std::make_unique<Impl>()) {}
DeviceList::~DeviceList() = default;

Status DeviceList::acquire() {
  auto& bus = fake::bus();
  bus.requests.push_back("list");
  if (bus.throwOnList) throw std::bad_alloc();
  if (bus.listFails) return fake::Failure;
  impl_->size = bus.devices.size();
  return Success;
}

std::size_t DeviceList::size() const { return impl_->size; }

Status DeviceList::readDeviceDescriptor(std::size_t index, DeviceDescriptor& descriptor) const {
  const auto& devices = fake::bus().devices;
  if (index >= impl_->size || index >= devices.size()) return fake::Failure;
  const fake::Device& device = devices[index];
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

UsbIo::UsbIo() : impl_(std::make_unique<Impl>()) {
  fake::bus();
  impl_->id = static_cast<int>(fake::objects().size());
  fake::objects().push_back(impl_.get());
}

UsbIo::~UsbIo() {
  close();
  std::erase(fake::objects(), impl_.get());
}

bool UsbIo::isOpen() const { return impl_->device.has_value(); }

Status UsbIo::open(std::size_t index, const DeviceList& list) {
  auto& bus = fake::bus();
  bus.requests.push_back(std::string("open ") + fake::nameOf(impl_->id) + " " +
                         std::to_string(index));
  if (isOpen()) return Success;
  if (bus.unplugged || index >= list.size() || index >= bus.devices.size()) return fake::Failure;
  fake::Device& device = bus.devices[index];
  if (!device.openable || device.opensAllowed <= 0) return fake::Failure;
  --device.opensAllowed;
  ++bus.devicesOpened;
  impl_->device = index;
  return Success;
}

void UsbIo::close() {
  if (!isOpen()) return;
  fake::bus().requests.push_back(std::string("close ") + fake::nameOf(impl_->id));
  impl_->device.reset();
  impl_->endpoint.reset();
}

Status UsbIo::setConfiguration(const ConfigurationRequest& request) {
  auto& bus = fake::bus();
  bus.requests.push_back(std::string("configure ") + fake::nameOf(impl_->id));
  if (!isOpen() || bus.unplugged) return fake::Failure;
  bus.configurations.push_back({request.configurationIndex, request.interface.number,
                                request.interface.alternateSetting,
                                request.interface.maximumTransferSize});
  return bus.devices.at(*impl_->device).acceptsConfiguration ? Success : fake::Failure;
}

Status UsbIoPipe::bind(std::size_t index, std::uint8_t endpointAddress, const DeviceList& list) {
  if (const Status status = open(index, list)) return status;
  auto& bus = fake::bus();
  bus.requests.push_back(std::string("bind ") + fake::nameOf(impl_->id) + " " +
                         fake::hex(endpointAddress));
  if (bus.unplugged) return fake::Failure;
  const auto& endpoints = bus.devices.at(*impl_->device).endpoints;
  if (std::ranges::find(endpoints, endpointAddress) == endpoints.end()) return fake::Failure;
  impl_->endpoint = endpointAddress;
  return Success;
}

Status UsbIoPipe::transfer(std::span<std::uint8_t> buffer, unsigned timeoutMs,
                           std::size_t& transferred) {
  auto& bus = fake::bus();
  transferred = 0;
  if (!isOpen() || !impl_->endpoint) {
    bus.requests.push_back(std::string("refused ") + fake::nameOf(impl_->id));
    return fake::Failure;
  }
  const bool isRead = (*impl_->endpoint & 0x80) != 0;
  bus.requests.push_back(std::string(isRead ? "read " : "write ") + fake::nameOf(impl_->id) +
                         " " + std::to_string(buffer.size()));
  bus.timeouts.push_back(timeoutMs);
  if (bus.unplugged) return fake::Failure;

  auto& script = isRead ? bus.reads : bus.writes;
  const fake::Step step = script.empty() ? fake::Step{} : script.front();
  if (!script.empty()) script.pop_front();

  transferred = std::min(step.transferred, buffer.size());
  if (isRead) {
    std::copy_n(step.reply.begin(), std::min(transferred, step.reply.size()), buffer.begin());
  } else {
    Frame frame{};
    std::copy_n(buffer.begin(), std::min(buffer.size(), frame.size()), frame.begin());
    bus.written.push_back(frame);
  }
  return step.status;
}

}  // namespace orvane::usbio

namespace fake {

ObjectState state(Object object) {
  const auto& all = objects();
  const auto id = static_cast<std::size_t>(object);
  if (id >= all.size()) return {};
  const auto* impl = all[id];
  return {impl->device.has_value(), impl->device, impl->endpoint};
}

}  // namespace fake
