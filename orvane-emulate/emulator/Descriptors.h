// The descriptors the emulated devices hand to libusb through sysfs: the
// transmitter as DeviceSetup describes it, other devices, and hubs.
#pragma once

#include "TransmitterEmulator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::emulator {

using Bytes = std::vector<std::uint8_t>;

// Device descriptor followed by the one configuration, as the kernel's
// `descriptors` attribute holds them.
Bytes transmitterDescriptors(const DeviceSetup& setup);
Bytes otherDescriptors(std::uint16_t vendor, std::uint16_t product);
Bytes hubDescriptors(std::uint16_t vendor, std::uint16_t product);

// Lower-case hex, no separators, as umockdev's records want binary attributes.
std::string hex(const Bytes& bytes);

}  // namespace orvane::emulator
