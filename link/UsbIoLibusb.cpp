// The device layer on libusb-1.0.
//
// usbfs ties a claimed interface to the file that claimed it, and a transfer
// must go through that same file. So the handle objects that open the same
// device share one libusb handle underneath (an OpenDevice); each object keeps
// its own open/closed and bound state on top of it. The libusb context lives
// as long as anything uses it, and is only created by a search: loading the
// library touches nothing.
#include "UsbIo.h"

#include <libusb.h>

#ifdef _WIN32
#include "WindowsBackend.h"
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace orvane::usbio {
namespace {

struct OpenDevice;

class Context {
 public:
  explicit Context(libusb_context* context) : context_(context) {}
  ~Context() {
#ifdef _WIN32
    if (windows::libusbKeptOnUnload()) return;
#endif
    libusb_exit(context_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  libusb_context* get() const { return context_; }

  // Handle objects on the same device share one OpenDevice; this finds it.
  std::vector<std::weak_ptr<OpenDevice>> openDevices;

 private:
  libusb_context* context_;
};

// One context serves every search while any handle from it is alive.
std::shared_ptr<Context> acquireContext(Status& status) {
  static std::weak_ptr<Context> current;
  status = Success;
  if (auto context = current.lock()) return context;
  libusb_context* raw = nullptr;
  // libusb_init, which every release has (libusb_init_context came with
  // 1.0.27; Debian 12 has 1.0.26). Options go on the made context, where
  // both keep them.
  if (libusb_init(&raw) != LIBUSB_SUCCESS) {
    status = LIBUSB_ERROR_OTHER;
    return nullptr;
  }
  auto context = std::make_shared<Context>(raw);
  // The library reports through its results only; libusb stays silent.
  libusb_set_option(raw, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
#ifdef _WIN32
  if ((status = windows::chooseBackend(raw)) != Success) return nullptr;
#endif
  current = context;
  return context;
}

struct OpenDevice {
  OpenDevice(std::shared_ptr<Context> owner, libusb_device_handle* opened)
      : context(std::move(owner)), handle(opened) {}
  ~OpenDevice() {
    if (claimedInterface) libusb_release_interface(handle, *claimedInterface);
    libusb_close(handle);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  libusb_device* device() const { return libusb_get_device(handle); }

  std::shared_ptr<Context> context;  // declared first: outlives the handle
  libusb_device_handle* handle;
  std::optional<int> claimedInterface;
};

struct ConfigDescriptor {
  ConfigDescriptor() = default;
  ~ConfigDescriptor() {
    if (descriptor) libusb_free_config_descriptor(descriptor);
  }
  ConfigDescriptor(const ConfigDescriptor&) = delete;
  ConfigDescriptor& operator=(const ConfigDescriptor&) = delete;
  libusb_config_descriptor* descriptor = nullptr;
};

std::shared_ptr<OpenDevice> findOpenDevice(Context& context, libusb_device* device) {
  auto& open = context.openDevices;
  std::erase_if(open, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : open)
    if (auto shared = weak.lock(); shared && shared->device() == device) return shared;
  return nullptr;
}

const libusb_endpoint_descriptor* findEndpoint(const libusb_config_descriptor& config,
                                               int interfaceNumber, int alternateSetting,
                                               std::uint8_t address) {
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& interface = config.interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& setting = interface.altsetting[a];
      if (setting.bInterfaceNumber != interfaceNumber ||
          setting.bAlternateSetting != alternateSetting)
        continue;
      for (int e = 0; e < setting.bNumEndpoints; ++e)
        if (setting.endpoint[e].bEndpointAddress == address) return &setting.endpoint[e];
    }
  }
  return nullptr;
}

// Leaves in `stage` the part it was at when it returned.
Status configure(OpenDevice& open, const ConfigurationRequest& request, ConfigurationStage& stage) {
  stage = ConfigurationStage::ReadingDescriptor;
  ConfigDescriptor config;
  if (const int status = libusb_get_config_descriptor(open.device(), request.configurationIndex,
                                                      &config.descriptor))
    return status;
  const int value = config.descriptor->bConfigurationValue;
  const int interfaceNumber = request.interface.number;

  // Asked again on a device we already configured and claimed: usbfs refuses
  // to change the configuration under a claimed interface, and there is
  // nothing to change; the alternate setting below is still requested anew.
  int active = -1;
  const bool alreadyUp = open.claimedInterface == interfaceNumber &&
                         libusb_get_configuration(open.handle, &active) == LIBUSB_SUCCESS &&
                         active == value;
  if (!alreadyUp) {
    if (open.claimedInterface) {
      libusb_release_interface(open.handle, *open.claimedInterface);
      open.claimedInterface.reset();
    }
    stage = ConfigurationStage::SelectingConfiguration;
    if (const int status = libusb_set_configuration(open.handle, value)) return status;
    stage = ConfigurationStage::ClaimingInterface;
    if (const int status = libusb_claim_interface(open.handle, interfaceNumber)) return status;
    open.claimedInterface = interfaceNumber;
  }
  stage = ConfigurationStage::SelectingAlternateSetting;
  return libusb_set_interface_alt_setting(open.handle, interfaceNumber,
                                          request.interface.alternateSetting);
}

// libusb_get_port_numbers reports at most 7 hub tiers.
constexpr int MaximumPortDepth = 7;

}  // namespace

Fault faultOf(Status status) {
#ifdef _WIN32
  // What libusb says of a device bound to no driver it can use, and a
  // backend that is missing or unknown.
  if (status == LIBUSB_ERROR_NOT_SUPPORTED || windows::backendStatusName(status))
    return Fault::NoDriver;
#endif
  switch (status) {
    case LIBUSB_SUCCESS: return Fault::None;
    case LIBUSB_ERROR_NOT_FOUND: return Fault::NotFound;
    case LIBUSB_ERROR_BUSY: return Fault::Busy;
    case LIBUSB_ERROR_ACCESS: return Fault::AccessDenied;
    case LIBUSB_ERROR_NO_DEVICE: return Fault::NoDevice;
    case LIBUSB_ERROR_TIMEOUT: return Fault::TimedOut;
    default: return Fault::Other;
  }
}

const char* statusName(Status status) {
#ifdef _WIN32
  if (const char* name = windows::backendStatusName(status)) return name;
#endif
  return libusb_error_name(status);
}

struct DeviceList::Impl {
  std::shared_ptr<Context> context;
  libusb_device** devices = nullptr;
  std::size_t count = 0;

  ~Impl() {
    if (devices) libusb_free_device_list(devices, 1);
  }
};

DeviceList::DeviceList() : impl_(std::make_unique<Impl>()) {}
DeviceList::~DeviceList() = default;

Status DeviceList::acquire() {
  Status status = Success;
  auto context = acquireContext(status);
  if (!context) return status;
  libusb_device** devices = nullptr;
  const auto count = libusb_get_device_list(context->get(), &devices);
  if (count < 0) return static_cast<Status>(count);
  impl_ = std::make_unique<Impl>();
  impl_->context = std::move(context);
  impl_->devices = devices;
  impl_->count = static_cast<std::size_t>(count);
  return Success;
}

std::size_t DeviceList::size() const { return impl_->count; }

Status DeviceList::readDeviceDescriptor(std::size_t index, DeviceDescriptor& descriptor) const {
  if (index >= impl_->count) return LIBUSB_ERROR_NOT_FOUND;
  libusb_device_descriptor read{};
  if (const int status = libusb_get_device_descriptor(impl_->devices[index], &read)) return status;
  // libusb hands the fields over in host order; lay them out as on the wire.
  static_assert(sizeof read == sizeof descriptor.bytes);
  const auto put16 = [&](std::size_t offset, std::uint16_t value) {
    descriptor.bytes[offset] = static_cast<std::uint8_t>(value & 0xFF);
    descriptor.bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  descriptor.bytes[0] = read.bLength;
  descriptor.bytes[1] = read.bDescriptorType;
  put16(2, read.bcdUSB);
  descriptor.bytes[4] = read.bDeviceClass;
  descriptor.bytes[5] = read.bDeviceSubClass;
  descriptor.bytes[6] = read.bDeviceProtocol;
  descriptor.bytes[7] = read.bMaxPacketSize0;
  put16(8, read.idVendor);
  put16(10, read.idProduct);
  put16(12, read.bcdDevice);
  descriptor.bytes[14] = read.iManufacturer;
  descriptor.bytes[15] = read.iProduct;
  descriptor.bytes[16] = read.iSerialNumber;
  descriptor.bytes[17] = read.bNumConfigurations;
  return Success;
}

Status DeviceList::readLocation(std::size_t index, DeviceLocation& location) const {
  if (index >= impl_->count) return LIBUSB_ERROR_NOT_FOUND;
  libusb_device* device = impl_->devices[index];
  std::uint8_t ports[MaximumPortDepth];
  const int depth = libusb_get_port_numbers(device, ports, MaximumPortDepth);
  if (depth < 0) return depth;
  location.busNumber = libusb_get_bus_number(device);
  location.deviceAddress = libusb_get_device_address(device);
  // A root hub has no port of its own; the kernel calls it "usbN".
  location.portPath = depth == 0 ? "usb" : "";
  location.portPath += std::to_string(location.busNumber);
  for (int tier = 0; tier < depth; ++tier) {
    location.portPath += tier == 0 ? '-' : '.';
    location.portPath += std::to_string(ports[tier]);
  }
  return Success;
}

struct UsbIo::Impl {
  std::shared_ptr<OpenDevice> device;
  std::uint8_t endpoint = 0;
  bool bound = false;
  bool interruptEndpoint = false;
};

UsbIo::UsbIo() : impl_(std::make_unique<Impl>()) {}
UsbIo::~UsbIo() { close(); }

bool UsbIo::isOpen() const { return impl_->device != nullptr; }

Status UsbIo::open(std::size_t index, const DeviceList& list) {
  if (isOpen()) return Success;
  const DeviceList::Impl& listed = list.impl();
  if (index >= listed.count) return LIBUSB_ERROR_NOT_FOUND;
  libusb_device* device = listed.devices[index];
  if (auto shared = findOpenDevice(*listed.context, device)) {
    impl_->device = std::move(shared);
    return Success;
  }
  libusb_device_handle* handle = nullptr;
  if (const int status = libusb_open(device, &handle)) return status;
  auto opened = std::make_shared<OpenDevice>(listed.context, handle);
  listed.context->openDevices.push_back(opened);
  impl_->device = std::move(opened);
  return Success;
}

void UsbIo::close() {
  impl_->bound = false;
  impl_->device.reset();
}

Status UsbIo::setConfiguration(const ConfigurationRequest& request,
                               ConfigurationStage* failedStage) {
  if (!isOpen()) return LIBUSB_ERROR_INVALID_PARAM;
  ConfigurationStage stage = ConfigurationStage::ReadingDescriptor;
  const Status status = configure(*impl_->device, request, stage);
  if (status != Success && failedStage) *failedStage = stage;
  return status;
}

Status UsbIoPipe::bind(std::size_t index, std::uint8_t endpointAddress, const DeviceList& list) {
  if (const Status status = open(index, list)) return status;
  ConfigDescriptor config;
  if (const int status =
          libusb_get_active_config_descriptor(impl_->device->device(), &config.descriptor))
    return status;
  const auto* endpoint = findEndpoint(*config.descriptor, 0, 0, endpointAddress);
  if (!endpoint) return LIBUSB_ERROR_NOT_FOUND;
  impl_->endpoint = endpointAddress;
  impl_->interruptEndpoint =
      (endpoint->bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT;
  impl_->bound = true;
  return Success;
}

Status UsbIoPipe::transfer(std::span<std::uint8_t> buffer, unsigned timeoutMs,
                           std::size_t& transferred) {
  transferred = 0;
  if (!isOpen() || !impl_->bound) return LIBUSB_ERROR_INVALID_PARAM;
  const auto transfer = impl_->interruptEndpoint ? libusb_interrupt_transfer : libusb_bulk_transfer;
  int moved = 0;
  // libusb cancels a transfer that times out and waits until it has ended.
  const int status = transfer(impl_->device->handle, impl_->endpoint, buffer.data(),
                              static_cast<int>(buffer.size()), &moved, timeoutMs);
  transferred = static_cast<std::size_t>(std::max(moved, 0));
  return status;
}

}  // namespace orvane::usbio
