/*
 * Finds the transmitter among the listed USB devices by vendor and product id, optionally on one
 * port, and brings it up in a fixed order: open, configure, bind the reply pipe, then the command
 * pipe. It then trades one command frame for one reply in a buffer the caller owns, and closes
 * everything. The handle objects are borrowed from the caller. Each failure comes back as a
 * StepFailure naming the step, with the device layer's status and, where they apply, the
 * configuration stage or the byte count.
 */
#include "Connection.h"

#include <algorithm>

namespace orvane::connection {
namespace {

using namespace orvane::usbio;

// Both ids must match; a device with the right vendor but another product is passed over.
bool isTransmitter(const DeviceDescriptor& descriptor) {
  return descriptor.idVendor() == TransmitterVendorId &&
         descriptor.idProduct() == TransmitterProductId;
}

// Descriptors come from the list, so devices this user may not open (root
// hubs, other people's gadgets) are passed over instead of ending the search.
bool isListedTransmitter(const DeviceList& list, std::size_t index) {
  DeviceDescriptor descriptor;
  return list.readDeviceDescriptor(index, descriptor) == Success && isTransmitter(descriptor);
}

// Caps the search at SearchedIndexCount: a list of 200 devices is searched up to index 126, a list
// of 5 in full.
std::size_t searchedCount(const DeviceList& list) {
  return std::min(list.size(), SearchedIndexCount);
}

// The index of the first listed transmitter, on `portPath` when one is named.
std::optional<std::size_t> findTransmitter(const DeviceList& list, std::string_view portPath) {
  for (std::size_t index = 0; index < searchedCount(list); ++index) {
    if (!isListedTransmitter(list, index)) continue;
    // With no port asked for, the first transmitter in list order wins.
    if (portPath.empty()) return index;
    DeviceLocation location;
    // A transmitter whose location cannot be read never matches a named port, and the search goes
    // on past it.
    if (list.readLocation(index, location) == Success && location.portPath == portPath)
      return index;
  }
  return std::nullopt;
}

StepResult failedAt(Step step, Status status) {
  // Only the step and status are set; stage and transferred keep their defaults.
  return StepFailure{.step = step, .status = status};
}

// After a failure here nothing is closed: what was opened stays open until
// the caller closes it.
StepResult bringUp(const Handles& handles, std::size_t index, const DeviceList& list) {
  if (const Status status = handles.device.open(index, list))
    return failedAt(Step::OpeningDevice, status);
  // setConfiguration fills this with the part where it stopped, and the failure carries it.
  ConfigurationStage stage{};
  if (const Status status = handles.device.setConfiguration(TransmitterConfiguration, &stage))
    return StepFailure{.step = Step::Configuring, .status = status, .stage = stage};
  if (const Status status = handles.replyPipe.bind(index, ReplyEndpoint, list))
    return failedAt(Step::BindingReplyPipe, status);
  if (const Status status = handles.commandPipe.bind(index, CommandEndpoint, list))
    return failedAt(Step::BindingCommandPipe, status);
  return {};
}

// A transfer that moved less than a whole frame failed, whatever its status.
StepResult transferWholeFrame(UsbIoPipe& pipe, Frame& buffer, Step step) {
  std::size_t transferred = 0;
  const Status status = pipe.transfer(buffer, TransferTimeoutMs, transferred);
  // A full-status transfer of 5 of 8 bytes still fails here, with status Success and transferred
  // 5, which is how a short transfer is told apart from a device error.
  if (status != Success || transferred != FrameSize)
    return StepFailure{.step = step, .status = status, .transferred = transferred};
  return {};
}

}  // namespace

std::vector<ListedTransmitter> listedTransmitters(const DeviceList& list) {
  std::vector<ListedTransmitter> found;
  for (std::size_t index = 0; index < searchedCount(list); ++index) {
    if (!isListedTransmitter(list, index)) continue;
    ListedTransmitter transmitter{.index = index, .location = {}};
    // A failed read resets the location, so no half-written fields survive and the port path is
    // empty.
    if (list.readLocation(index, transmitter.location) != Success) transmitter.location = {};
    found.push_back(std::move(transmitter));
  }
  return found;
}

StepResult openTransmitter(const Handles& handles, std::string_view portPath,
                           DeviceLocation* found) {
  DeviceList list;
  // The index found is only meaningful in this list, so the bring-up runs while the list is still
  // in scope.
  if (const Status status = list.acquire()) return failedAt(Step::ListingDevices, status);
  const auto index = findTransmitter(list, portPath);
  // Nothing went wrong in the device layer; no matching transmitter was listed, so the status is
  // Success.
  if (!index) return failedAt(Step::Searching, Success);
  // Written before the bring-up so a later failure can name the device; a failed read leaves it
  // empty.
  if (found && list.readLocation(*index, *found) != Success) *found = {};
  return bringUp(handles, *index, list);
}

StepResult exchange(const Handles& handles, Frame& buffer, std::uint8_t board, std::uint8_t mask) {
  buildCommand(buffer, board, mask);
  if (auto written = transferWholeFrame(handles.commandPipe, buffer, Step::WritingCommand);
      !written)
    return written;
  // The reply overwrites the command in the same buffer, so only the reply is left there
  // afterwards.
  if (auto read = transferWholeFrame(handles.replyPipe, buffer, Step::ReadingReply); !read)
    return read;
  // A whole reply that is not the acknowledgement fails with status Success.
  if (!isAck(buffer)) return failedAt(Step::CheckingReply, Success);
  return {};
}

void closeAll(const Handles& handles) {
  // Both pipes are closed before the device they were bound on.
  handles.replyPipe.close();
  handles.commandPipe.close();
  handles.device.close();
}

bool isListed(const DeviceLocation& location) {
  DeviceList list;
  if (list.acquire() != Success) return false;
  // Every listed device is compared, not only the first SearchedIndexCount and not only
  // transmitters.
  for (std::size_t index = 0; index < list.size(); ++index) {
    DeviceLocation listed;
    if (list.readLocation(index, listed) == Success && listed.busNumber == location.busNumber &&
        listed.deviceAddress == location.deviceAddress && listed.portPath == location.portPath)
      return true;
  }
  return false;
}

}  // namespace orvane::connection
