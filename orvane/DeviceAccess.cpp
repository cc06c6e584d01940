#include "TransmitterAccess.h"

#include "CommandLine.h"
#include "Text.h"

namespace orvane::cli {

Expected<std::vector<AttachedTransmitter>, LinkError> DeviceAccess::list() {
  return listTransmitters();
}

// A port asked for by name is opened directly; otherwise the daemon that
// holds the transmitter is asked first, as the library's exports do.
Expected<void, LinkError> DeviceAccess::open(const std::string& portPath) {
  return portPath.empty() ? transmitter_.openShared() : transmitter_.open(portPath);
}

std::string DeviceAccess::daemonSocket() const { return transmitter_.daemonSocket(); }

Expected<std::optional<SharingDaemon>, LinkError> DeviceAccess::sharingDaemon() {
  return findSharingDaemon();
}

Expected<DaemonStatus, LinkError> DeviceAccess::daemonStatus() { return readDaemonStatus(); }

// Windows: a backend that is not one of libusb's is a mistake in the
// environment, not a transmitter that cannot be reached.
std::optional<std::string> DeviceAccess::settingError() const {
#ifdef _WIN32
  if (const auto unknown = unknownUsbBackend())
    return concat({UsbBackendVariable, "=", quotedWord(*unknown),
                   " names no USB backend: set it to winusb (the default) or usbdk"});
#endif
  return std::nullopt;
}

std::string DeviceAccess::portPath() const { return transmitter_.portPath(); }

Expected<void, LinkError> DeviceAccess::send(std::uint8_t board, std::uint8_t mask) {
  return transmitter_.send(board, mask);
}

}  // namespace orvane::cli
