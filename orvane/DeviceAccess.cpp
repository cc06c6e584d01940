#include "TransmitterAccess.h"

namespace orvane::cli {

std::vector<AttachedTransmitter> DeviceAccess::list(std::optional<LinkError>& error) {
  // listTransmitters leaves the error alone unless the bus could not be read.
  LinkError failure;
  auto listed = listTransmitters(&failure);
  if (!failure.message.empty()) error = std::move(failure);
  return listed;
}

LinkResult DeviceAccess::open(const std::string& portPath) { return transmitter_.open(portPath); }

std::string DeviceAccess::portPath() const { return transmitter_.portPath(); }

LinkResult DeviceAccess::send(std::uint8_t board, std::uint8_t mask) {
  return transmitter_.send(board, mask);
}

}  // namespace orvane::cli
