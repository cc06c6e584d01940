// The device layer: what the library needs of a USB stack, and nothing more.
//
// Three kinds of object mirror how the transmitter is held: a list of the
// present devices (serves one search), a handle object (the device, for
// standard requests) and a pipe object (a handle bound to one endpoint, for
// transfers). Handle objects that open the same device share one open device
// underneath, as usbfs wants (a claimed interface carries only the transfers
// of the file that claimed it): the first open opens the device, later ones
// join it and cannot fail on their own, and the device is released when the
// last of them closes. Each object keeps its own open/closed and bound state.
//
// Every operation that can fail returns a Status: 0 for success, anything
// else for failure. The product implements this on libusb; unit tests link a
// scripted stand-in instead, so the product carries no test hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orvane::usbio {

using Status = std::int32_t;
inline constexpr Status Success = 0;

// The failures a caller may want to tell apart; the rest are Other.
enum class Fault {
  None,          // Success
  NotFound,      // no such device, configuration or endpoint
  Busy,          // another program holds the interface
  AccessDenied,  // no permission on the device node
  NoDevice,      // the device has left the bus
  TimedOut,
  NoDriver,  // Windows: no driver the stack can use is bound to it, or the chosen one is missing
  Other,
};
Fault faultOf(Status status);

// The stack's own name for a status, e.g. "LIBUSB_ERROR_BUSY", for messages.
const char* statusName(Status status);

// The standard 18-byte USB device descriptor.
struct DeviceDescriptor {
  std::uint8_t bytes[18] = {};
  std::uint16_t idVendor() const { return static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8)); }
  std::uint16_t idProduct() const {
    return static_cast<std::uint16_t>(bytes[10] | (bytes[11] << 8));
  }
};

// One interface of a configuration request.
struct InterfaceSetting {
  std::uint8_t number = 0;
  std::uint8_t alternateSetting = 0;
  std::uint32_t maximumTransferSize = 0;  // not every stack has a use for it
};

// Select the configuration at `configurationIndex` (an index into the device's
// configuration descriptors, not a bConfigurationValue) and claim `interface`.
struct ConfigurationRequest {
  std::uint8_t configurationIndex = 0;
  InterfaceSetting interface;
};

// Where a device sits: the bus, then the hub ports down to it, e.g. "1-4.2"
// (the name the kernel gives it in sysfs); it stays the same when the device
// is replugged on that port. The address changes with every plug.
struct DeviceLocation {
  std::string portPath;
  unsigned busNumber = 0;
  unsigned deviceAddress = 0;
};

// The present devices, in the order the system lists them. Serves one search:
// handles opened through it stay valid after it is gone.
class DeviceList {
 public:
  DeviceList();
  ~DeviceList();
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  Status acquire();
  std::size_t size() const;
  // Read from what the system already knows of the device: no open needed.
  Status readDeviceDescriptor(std::size_t index, DeviceDescriptor& descriptor) const;
  Status readLocation(std::size_t index, DeviceLocation& location) const;

 private:
  friend class UsbIo;  // opens what the list holds
  struct Impl;
  Impl& impl() const { return *impl_; }
  std::unique_ptr<Impl> impl_;
};

// Which part of a configuration request failed.
enum class ConfigurationStage {
  ReadingDescriptor,  // the configuration descriptor at the index
  SelectingConfiguration,
  ClaimingInterface,
  SelectingAlternateSetting,
};

class UsbIo {
 public:
  UsbIo();
  ~UsbIo();  // closes first
  UsbIo(const UsbIo&) = delete;
  UsbIo& operator=(const UsbIo&) = delete;

  // Opens the device at `index` of `list`. An object that is already open
  // succeeds at once and stays on the device it holds.
  Status open(std::size_t index, const DeviceList& list);
  // Releases everything the open acquired; nothing happens when closed.
  void close();
  bool isOpen() const;

  // On failure, `failedStage` (when given) says which part failed.
  Status setConfiguration(const ConfigurationRequest& request,
                          ConfigurationStage* failedStage = nullptr);

  struct Impl;

 protected:
  std::unique_ptr<Impl> impl_;
};

class UsbIoPipe : public UsbIo {
 public:
  // Opens as UsbIo::open does, then binds to `endpointAddress`. When the open
  // succeeds and the binding fails, the object stays open.
  Status bind(std::size_t index, std::uint8_t endpointAddress, const DeviceList& list);

  // Starts a transfer on the bound endpoint and waits up to `timeoutMs`. On a
  // time-out the transfer is cancelled and its end awaited before returning.
  // `transferred` is what moved, also on failure. Fails at once on a pipe that
  // is not open and bound.
  Status transfer(std::span<std::uint8_t> buffer, unsigned timeoutMs, std::size_t& transferred);
};

}  // namespace orvane::usbio
