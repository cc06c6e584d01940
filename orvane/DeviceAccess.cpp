#include "TransmitterAccess.h"

namespace orvane::cli {

std::vector<AttachedTransmitter> DeviceAccess::list(std::optional<LinkError>& error) {
  // listTransmitters leaves the error alone unless the bus could not be read.
  LinkError failure;
  auto listed = listTransmitters(&failure);
  if (!failure.message.empty()) error = std::move(failure);
  return listed;
}

// A port asked for by name is opened directly; otherwise the daemon that
// holds the transmitter is asked first, as the library's exports do.
LinkResult DeviceAccess::open(const std::string& portPath) {
  return portPath.empty() ? transmitter_.openShared() : transmitter_.open(portPath);
}

std::string DeviceAccess::daemonSocket() const { return transmitter_.daemonSocket(); }

std::optional<SharingDaemon> DeviceAccess::sharingDaemon() { return findSharingDaemon(); }

std::string DeviceAccess::portPath() const { return transmitter_.portPath(); }

LinkResult DeviceAccess::send(std::uint8_t board, std::uint8_t mask) {
  return transmitter_.send(board, mask);
}

}  // namespace orvane::cli
