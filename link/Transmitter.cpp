/*
 * Gives C++ callers the transmitter as an object whose failures are messages. It lists attached
 * transmitters and opens one directly through the connection steps, or on POSIX through the
 * daemon's socket. It sends board and output commands and tells whether the device is still there.
 * Transmitter keeps its device handles, frame buffer, location and open flag in Impl, and on POSIX
 * also a door client. send goes through that client while it is open, else through a direct
 * exchange. Each StepFailure or daemon answer becomes a LinkError with a kind, a message naming
 * what was being done and to which device, and usually the port path.
 */
#include "Transmitter.h"

#include "Connection.h"
#ifndef _WIN32
#include "DoorClient.h"
#endif

#include <cstdio>
#include <exception>
#include <utility>

namespace orvane {
namespace {

using connection::Step;
using connection::StepFailure;
using usbio::ConfigurationStage;
using usbio::Fault;

// Masks to the low byte before formatting: 0x1A5 gives "0xA5". Eight chars hold "0xFF" and its
// terminator.
std::string hexByte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

// Any fault not named here becomes Failed.
LinkErrorKind kindOf(usbio::Status status) {
  switch (usbio::faultOf(status)) {
    case Fault::Busy: return LinkErrorKind::InUse;
    case Fault::AccessDenied: return LinkErrorKind::AccessDenied;
    case Fault::NoDevice: return LinkErrorKind::Gone;
    case Fault::TimedOut: return LinkErrorKind::TimedOut;
    case Fault::NoDriver: return LinkErrorKind::NoDriver;
    default: return LinkErrorKind::Failed;
  }
}

// Each text ends in " of " so the device name can follow. ClaimingInterface with interface 0 reads
// "claiming interface 0 of ".
std::string configuringWhat(ConfigurationStage stage) {
  switch (stage) {
    case ConfigurationStage::ReadingDescriptor:
      return "reading configuration descriptor " +
             std::to_string(connection::TransmitterConfiguration.configurationIndex) + " of ";
    case ConfigurationStage::SelectingConfiguration: return "selecting the configuration of ";
    case ConfigurationStage::ClaimingInterface:
      return "claiming interface " +
             std::to_string(connection::TransmitterConfiguration.interface.number) + " of ";
    case ConfigurationStage::SelectingAlternateSetting:
      return "selecting alternate setting " +
             std::to_string(connection::TransmitterConfiguration.interface.alternateSetting) +
             " of interface " +
             std::to_string(connection::TransmitterConfiguration.interface.number) + " of ";
  }
  // Reached only for a stage outside the named values.
  return "configuring ";
}

// What was being done when `failure` happened, up to the device's name.
std::string doing(const StepFailure& failure) {
  // Every text except listing and searching ends where describeStep appends the device name.
  switch (failure.step) {
    case Step::ListingDevices: return "listing the USB devices";
    case Step::Searching: return "searching";
    case Step::OpeningDevice: return "opening ";
    case Step::Configuring: return configuringWhat(failure.stage);
    case Step::BindingReplyPipe: return "binding reply endpoint " + hexByte(ReplyEndpoint) + " of ";
    case Step::BindingCommandPipe:
      return "binding command endpoint " + hexByte(CommandEndpoint) + " of ";
    case Step::WritingCommand: return "writing the command to ";
    case Step::ReadingReply: return "reading the reply from ";
    case Step::CheckingReply: return "checking the reply from ";
  }
  return {};
}

// Called only when the status was Success. A write that moved 5 bytes reads "5 of 8 bytes went
// out"; a read reads "came back".
std::string shortTransferText(const StepFailure& failure) {
  const std::string moved =
      std::to_string(failure.transferred) + " of " + std::to_string(FrameSize);
  return failure.step == Step::WritingCommand ? moved + " bytes went out"
                                              : moved + " bytes came back";
}

// The port path, or "the transmitter" when it is not known.
std::string deviceName(const std::string& portPath) {
  return portPath.empty() ? std::string("the transmitter") : portPath;
}

// Without a port it reads "no transmitter (<usb id>) is attached"; with one, it ends "on port" and
// the path.
LinkError notFound(const std::string& portPath) {
  LinkError error{LinkErrorKind::NotFound, "no transmitter ("};
  error.message += identity::UsbId;
  if (portPath.empty()) {
    error.message += ") is attached";
  } else {
    error.message += ") on port ";
    error.message += portPath;
  }
  return error;
}

LinkError describeStep(const StepFailure& failure, const std::string& portPath,
                       const Frame& buffer) {
  // A failed search gets its own message, not the step text plus a device name.
  if (failure.step == Step::Searching) return notFound(portPath);
  std::string message = doing(failure);
  // Listing fails before any device is known, so no name is appended.
  if (failure.step != Step::ListingDevices) message += deviceName(portPath);
  // Quotes reply byte 0 from the buffer against Ack, since the reply is all that is left there.
  if (failure.step == Step::CheckingReply)
    return {LinkErrorKind::NotAcknowledged,
            deviceName(portPath) + " did not acknowledge the command: reply byte 0 was " +
                hexByte(buffer[0]) + ", not " + hexByte(Ack)};
  // Searching and CheckingReply are handled above, so a Success status here can only be a short
  // transfer.
  if (failure.status == usbio::Success)
    return {LinkErrorKind::Failed, message + ": " + shortTransferText(failure)};
  return {kindOf(failure.status), message + ": " + usbio::statusName(failure.status)};
}

LinkError describe(const StepFailure& failure, const std::string& portPath, const Frame& buffer) {
  LinkError error = describeStep(failure, portPath, buffer);
  // Every error except a listing failure carries the port, even when it is empty.
  if (failure.step != Step::ListingDevices) error.portPath = portPath;
  return error;
}

}  // namespace

Expected<std::vector<AttachedTransmitter>, LinkError> listTransmitters() {
  try {
    usbio::DeviceList list;
    // An empty port and an empty buffer, since nothing was found yet.
    if (const usbio::Status status = list.acquire())
      return describe({.step = Step::ListingDevices, .status = status}, {}, {});
    std::vector<AttachedTransmitter> attached;
    for (const auto& listed : connection::listedTransmitters(list))
      attached.push_back(
          {listed.location.portPath, listed.location.busNumber, listed.location.deviceAddress});
    return attached;
  } catch (const std::exception& exception) {
    return LinkError{LinkErrorKind::Failed,
                     std::string("listing the USB devices: ") + exception.what()};
  }
}

struct Transmitter::Impl {
  usbio::UsbIo device;
  usbio::UsbIoPipe replyPipe;
  usbio::UsbIoPipe commandPipe;
  // The command goes out of this buffer and the reply comes back into it, so
  // bytes 3 to 7 of a reply go out again with the next command.
  Frame buffer{};
  usbio::DeviceLocation location;
  bool open = false;
#ifndef _WIN32
  door::Client daemon;  // open while the transmitter is reached through it
#endif

  // References into this Impl, valid only while impl_ holds it.
  connection::Handles handles() { return {device, replyPipe, commandPipe}; }
};

// A moved-from Transmitter has no Impl; open, openShared and close handle that.
Transmitter::Transmitter() : impl_(std::make_unique<Impl>()) {}
Transmitter::~Transmitter() = default;  // the handle objects close themselves
Transmitter::Transmitter(Transmitter&&) noexcept = default;
Transmitter& Transmitter::operator=(Transmitter&&) noexcept = default;

Expected<void, LinkError> Transmitter::open(const std::string& portPath) {
  close();
  if (!impl_) impl_ = std::make_unique<Impl>();
  Impl& impl = *impl_;
  // A fresh connection starts from a zeroed buffer, so no bytes 3 to 7 from an earlier reply go
  // out.
  impl.buffer = {};
  // Preset to the port asked for, so a failed search still names it.
  impl.location = {.portPath = portPath, .busNumber = 0, .deviceAddress = 0};
  const auto opened = connection::openTransmitter(impl.handles(), portPath, &impl.location);
  if (!opened) {
    // Unlike the exports, an object that failed to open holds nothing.
    const std::string named = impl.location.portPath.empty() ? portPath : impl.location.portPath;
    close();
    return describe(opened.error(), named, impl.buffer);
  }
  impl.open = true;
  return {};
}

#ifndef _WIN32
namespace {

// The message is prefixed with the socket path, and the port is the one the daemon named.
LinkError daemonError(const door::Client& daemon, LinkErrorKind kind, const std::string& what) {
  return {kind, "the daemon at " + daemon.socketPath() + ": " + what, daemon.transmitterPort()};
}

// The daemon's answer as the device's own outcome would be said.
Expected<void, LinkError> outcomeOf(const door::Client& daemon,
                                    const std::optional<door::Answer>& answer) {
  // No answer is treated like a vanished device.
  if (!answer) return daemonError(daemon, LinkErrorKind::Gone, "no answer (the daemon stopped?)");
  switch (answer->status) {
    case door::Status::Acknowledged: return {};
    case door::Status::NotAcknowledged:
      return daemonError(daemon, LinkErrorKind::NotAcknowledged, answer->text);
    case door::Status::NoTransmitter: return daemonError(daemon, LinkErrorKind::Gone, answer->text);
    case door::Status::Refused:
      return daemonError(daemon, LinkErrorKind::DaemonRefused, answer->text);
    // Error, and any other status value, become Failed with the daemon's own text.
    case door::Status::Error: break;
  }
  return daemonError(daemon, LinkErrorKind::Failed, answer->text);
}

// Any reach other than NoPermission is worded as the too-many-clients refusal.
LinkError refusedBy(door::Reached reached, const std::string& socketPath) {
  if (reached == door::Reached::NoPermission)
    return {LinkErrorKind::DaemonAccessDenied,
            "permission denied on the daemon's socket " + socketPath};
  return {LinkErrorKind::DaemonRefused, "the daemon refused: " + std::string(door::TooManyClients) +
                                            " (its socket " + socketPath + ")"};
}

// Milliseconds counted from the system clock's epoch.
std::chrono::system_clock::time_point timeOf(std::int64_t milliseconds) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
}

DaemonBoard boardOf(const door::BoardReport& report) {
  DaemonBoard board{.board = report.board,
                    .name = report.name,
                    .outputs = report.outputs,
                    .pulses = report.pulses,
                    .limits = report.limits,
                    .acknowledgedAt = std::nullopt,
                    .offAt = {}};
  // A missing time stays empty, as does each offAt entry the report leaves unset.
  if (report.acknowledgedAt) board.acknowledgedAt = timeOf(*report.acknowledgedAt);
  for (std::size_t output = 0; output < board.offAt.size(); ++output)
    if (report.offAt[output]) board.offAt[output] = timeOf(*report.offAt[output]);
  return board;
}

// The listed boards one question at a time, each from the board after the last.
Expected<std::vector<DaemonBoard>, LinkError> listedBoards(door::Client& daemon) {
  std::vector<DaemonBoard> boards;
  // Each answer names the first listed board at or after `from`, and the next question starts one
  // past it. From 1, a report of board 4 leads to asking from 5, and a report of LastBoard ends
  // the loop.
  for (unsigned from = FirstBoard; from <= LastBoard;) {
    const auto answer = daemon.board(static_cast<std::uint8_t>(from));
    if (!answer) return daemonError(daemon, LinkErrorKind::Gone, "no answer (the daemon stopped?)");
    if (const auto* refusal = std::get_if<door::Answer>(&*answer))
      return daemonError(daemon, LinkErrorKind::Failed,
                         "it does not tell the boards' states (" + refusal->text +
                             "): it is older than this program");
    const auto& report = std::get<door::BoardReport>(*answer);
    // Board 0 means no listed board is left.
    if (report.board == 0) break;
    // Since each accepted board is at least `from`, `from` always grows, so the loop asks at most
    // once per board number.
    if (report.board < from)
      return daemonError(daemon, LinkErrorKind::Failed, "it answered out of order");
    boards.push_back(boardOf(report));
    from = report.board + 1u;
  }
  return boards;
}

}  // namespace

// Uses open(), so a daemon that holds no transmitter counts as none and gives an empty optional.
// The client closes itself on return.
Expected<std::optional<SharingDaemon>, LinkError> findSharingDaemon() {
  door::Client daemon;
  const std::string path = door::configuredSocketPath();
  const door::Reached reached = daemon.open(path);
  if (reached == door::Reached::Daemon)
    return std::optional<SharingDaemon>(
        SharingDaemon{daemon.socketPath(), daemon.transmitterPort()});
  if (reached == door::Reached::NoDaemon) return std::optional<SharingDaemon>();
  return refusedBy(reached, path);
}

Expected<DaemonStatus, LinkError> readDaemonStatus() {
  door::Client daemon;
  const std::string path = door::configuredSocketPath();
  // connect(), not open(), so a daemon without a transmitter still reports its boards.
  const door::Reached reached = daemon.connect(path);
  if (reached == door::Reached::NoDaemon)
    return LinkError{LinkErrorKind::NotFound, "no daemon answers on " + path};
  if (reached != door::Reached::Daemon) return refusedBy(reached, path);
  auto boards = listedBoards(daemon);
  if (!boards) return boards.error();
  return DaemonStatus{.socketPath = path,
                      .transmitterOnline = daemon.holdsTransmitter(),
                      .portPath = daemon.transmitterPort(),
                      .boards = std::move(*boards)};
}

Expected<void, LinkError> Transmitter::openShared() {
  close();
  if (!impl_) impl_ = std::make_unique<Impl>();
  const std::string path = door::configuredSocketPath();
  const door::Reached reached = impl_->daemon.open(path);
  // No daemon, or one holding no transmitter, falls back to opening the first transmitter
  // directly. A refusal or denied socket fails without touching any device.
  if (reached == door::Reached::NoDaemon) return open();
  if (reached != door::Reached::Daemon) return refusedBy(reached, path);
  impl_->buffer = {};
  // Only the port path is known through the daemon; bus and address stay 0.
  impl_->location = {
      .portPath = impl_->daemon.transmitterPort(), .busNumber = 0, .deviceAddress = 0};
  impl_->open = true;
  return {};
}

const std::string& Transmitter::daemonSocket() const {
  static const std::string none;
  // A static empty string keeps the returned reference valid when nothing is open.
  return impl_ && impl_->open ? impl_->daemon.socketPath() : none;
}
#else
Expected<std::optional<SharingDaemon>, LinkError> findSharingDaemon() {
  return std::optional<SharingDaemon>();
}

Expected<DaemonStatus, LinkError> readDaemonStatus() {
  return LinkError{LinkErrorKind::NotFound, "there is no daemon on Windows"};
}

Expected<void, LinkError> Transmitter::openShared() { return open(); }

const std::string& Transmitter::daemonSocket() const {
  static const std::string none;
  return none;
}
#endif

bool Transmitter::isOpen() const { return impl_ && impl_->open; }

const std::string& Transmitter::portPath() const {
  static const std::string none;
  return isOpen() ? impl_->location.portPath : none;
}

Expected<void, LinkError> Transmitter::send(std::uint8_t board, std::uint8_t mask) {
  if (!isOpen()) return LinkError{LinkErrorKind::Failed, "no transmitter is open"};
#ifndef _WIN32
  // set() may reconnect once to a daemon that closed the idle connection.
  if (impl_->daemon.isOpen()) return outcomeOf(impl_->daemon, impl_->daemon.set(board, mask));
#endif
  const auto exchanged = connection::exchange(impl_->handles(), impl_->buffer, board, mask);
  if (exchanged) return {};
  // The buffer passed on still holds the reply, so a not-acknowledged error can quote its first
  // byte.
  return describe(exchanged.error(), impl_->location.portPath, impl_->buffer);
}

std::array<std::uint8_t, 8> Transmitter::buffer() const {
  static_assert(FrameSize == 8);
  // A copy of the last frame; all zeros for a moved-from object. close() leaves the buffer as it
  // was.
  return impl_ ? impl_->buffer : Frame{};
}

bool Transmitter::isAttached() const {
#ifndef _WIN32
  // Through the daemon this checks only that it keeps the socket open, not the transmitter itself.
  if (isOpen() && impl_->daemon.isOpen()) return impl_->daemon.isAlive();
#endif
  // Directly, the system's list is read again and must show the same bus, address and port.
  return isOpen() && connection::isListed(impl_->location);
}

void Transmitter::close() {
  if (!impl_) return;
#ifndef _WIN32
  impl_->daemon.close();
#endif
  connection::closeAll(impl_->handles());
  impl_->open = false;
  // Clearing the location makes portPath() empty until the next open.
  impl_->location = {};
}

}  // namespace orvane
