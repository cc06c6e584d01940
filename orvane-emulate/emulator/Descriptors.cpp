/*
 * Builds the raw USB descriptor bytes the emulated devices present. Small helpers each encode one
 * descriptor (device, endpoint, or interface wrapped in a configuration) in USB's little-endian
 * layout. The three public builders each join a device descriptor with its single configuration:
 * one for the transmitter, one for unrelated devices and one for hubs. hex turns the result into
 * the text that the sysfs records carry, and no state is shared between calls.
 */
#include "Descriptors.h"

#include <cstdio>

namespace orvane::emulator {
namespace {

// Standard USB descriptor type codes and endpoint attribute values; the interval is only written
// for interrupt endpoints.
constexpr std::uint8_t DeviceDescriptorType = 1;
constexpr std::uint8_t ConfigurationDescriptorType = 2;
constexpr std::uint8_t InterfaceDescriptorType = 4;
constexpr std::uint8_t EndpointDescriptorType = 5;
constexpr std::uint8_t BulkAttributes = 0x02;
constexpr std::uint8_t InterruptAttributes = 0x03;
constexpr std::uint8_t InterruptIntervalMs = 10;
constexpr std::uint8_t VendorSpecificClass = 0xFF;
constexpr std::uint8_t HubClass = 0x09;
// IN endpoint 1, on which an emulated hub reports status changes.
constexpr std::uint8_t HubStatusEndpoint = 0x81;

// Appends a 16-bit field low byte first, as descriptors are little-endian: 0x0110 goes out as
// 0x10, 0x01.
void put16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The 18-byte standard device descriptor: bcdUSB, then class, subclass 0 and protocol 0, then an
// 8-byte control packet size, vendor, product and release.
Bytes deviceDescriptor(std::uint16_t usbVersion, std::uint8_t deviceClass, std::uint16_t vendor,
                       std::uint16_t product) {
  Bytes bytes{18, DeviceDescriptorType};
  put16(bytes, usbVersion);
  bytes.insert(bytes.end(), {deviceClass, 0x00, 0x00, 8});
  put16(bytes, vendor);
  put16(bytes, product);
  put16(bytes, 0x0100);                     // bcdDevice
  bytes.insert(bytes.end(), {0, 0, 0, 1});  // no strings, one configuration
  return bytes;
}

// A 7-byte endpoint descriptor; bulk endpoints get interval 0, interrupt ones poll every 10 ms.
Bytes endpointDescriptor(std::uint8_t address, EndpointType type, std::uint16_t packetSize) {
  Bytes bytes{7, EndpointDescriptorType, address};
  const bool interrupt = type == EndpointType::Interrupt;
  bytes.push_back(interrupt ? InterruptAttributes : BulkAttributes);
  put16(bytes, packetSize);
  bytes.push_back(interrupt ? InterruptIntervalMs : 0);
  return bytes;
}

// One configuration with interface 0, alternate setting 0, holding `endpoints`.
Bytes configurationDescriptor(std::uint8_t value, std::uint8_t interfaceClass,
                              const std::vector<Bytes>& endpoints) {
  // Interface 0, alternate setting 0, bNumEndpoints taken from the list, the given class, and no
  // subclass, protocol or string.
  Bytes body{9,
             InterfaceDescriptorType,
             0,
             0,
             static_cast<std::uint8_t>(endpoints.size()),
             interfaceClass,
             0x00,
             0x00,
             0};
  for (const Bytes& endpoint : endpoints) body.insert(body.end(), endpoint.begin(), endpoint.end());
  Bytes bytes{9, ConfigurationDescriptorType};
  // wTotalLength counts the 9-byte configuration header plus everything after it: with two 7-byte
  // endpoints the body is 9 + 14 = 23 bytes, so the total is 32.
  put16(bytes, static_cast<std::uint16_t>(9 + body.size()));
  // bMaxPower counts in 2 mA units, hence 50.
  bytes.insert(bytes.end(), {1, value, 0, 0x80, 50});  // bus powered, 100 mA
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Takes the device descriptor by value and appends the configuration to that copy.
Bytes joined(Bytes device, const Bytes& configuration) {
  device.insert(device.end(), configuration.begin(), configuration.end());
  return device;
}

}  // namespace

// Endpoints use the setup's type and are sized to one 8-byte frame, and the configuration value is
// the setup's; with the reply endpoint the result is 18 + 32 = 50 bytes.
Bytes transmitterDescriptors(const DeviceSetup& setup) {
  const auto packetSize = static_cast<std::uint16_t>(FrameSize);
  std::vector<Bytes> endpoints{endpointDescriptor(CommandEndpoint, setup.endpointType, packetSize)};
  if (setup.hasReplyEndpoint)
    endpoints.push_back(endpointDescriptor(ReplyEndpoint, setup.endpointType, packetSize));
  return joined(
      deviceDescriptor(0x0110, 0x00, TransmitterVendorId, TransmitterProductId),  // USB 1.1
      configurationDescriptor(setup.configurationValue, VendorSpecificClass, endpoints));
}

// A vendor-specific device whose interface has no endpoints: 18 + 18 = 36 bytes.
Bytes otherDescriptors(std::uint16_t vendor, std::uint16_t product) {
  return joined(deviceDescriptor(0x0110, 0x00, vendor, product),
                configurationDescriptor(1, VendorSpecificClass, {}));
}

// Hubs claim USB 2.0 and the hub class on both the device and the interface, with one interrupt
// status endpoint of 1 byte.
Bytes hubDescriptors(std::uint16_t vendor, std::uint16_t product) {
  return joined(
      deviceDescriptor(0x0200, HubClass, vendor, product),
      configurationDescriptor(1, HubClass,
                              {endpointDescriptor(HubStatusEndpoint, EndpointType::Interrupt, 1)}));
}

// Each byte becomes two lower-case digits; the 3-byte buffer holds them plus the terminator, so
// {0x12, 0x01} gives "1201".
std::string hex(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

}  // namespace orvane::emulator
