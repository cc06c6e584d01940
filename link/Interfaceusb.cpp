// The library's one module: the three exports over the connection it holds
// from load to unload: to the daemon that holds the transmitter when one
// answers on its socket, else to the transmitter itself.
//
// Loading constructs the three handle objects, all closed, and touches no
// device; unloading destroys them in reverse order, which closes whatever is
// still open, so a caller that never calls CloseUSB leaks nothing.
#include "OrvaneLink.h"

#include "Connection.h"
#ifndef _WIN32
#include "DoorClient.h"
#endif

namespace {

using namespace orvane;
using namespace orvane::usbio;

UsbIo UsbDevice;
UsbIoPipe InPipe;
UsbIoPipe OutPipe;
// Command and reply share this buffer and it is never cleared: bytes 3 to 7
// of a reply go back out with the next command.
Frame FrameBuffer{};

const connection::Handles ModuleHandles{UsbDevice, InPipe, OutPipe};

// What the door said: a way to the transmitter, no daemon (the transmitter
// is opened directly), or a daemon that will not serve this program (no
// permission on its socket, too many clients): it holds the transmitter, so
// the open fails rather than reach for it.
enum class DoorVerdict { Open, Absent, Refusing };

#ifndef _WIN32
door::Client Daemon;

DoorVerdict openThroughDaemon() {
  switch (Daemon.open(door::configuredSocketPath())) {
    case door::Reached::Daemon: return DoorVerdict::Open;
    case door::Reached::NoDaemon: return DoorVerdict::Absent;
    case door::Reached::NoPermission:
    case door::Reached::Refused: break;
  }
  return DoorVerdict::Refusing;
}
bool throughDaemon() { return Daemon.isOpen(); }
bool daemonAcknowledges(std::uint8_t board, std::uint8_t mask) {
  const auto answer = Daemon.set(board, mask);
  return answer && answer->status == door::Status::Acknowledged;
}
void closeDaemon() { Daemon.close(); }
#else
DoorVerdict openThroughDaemon() { return DoorVerdict::Absent; }
bool throughDaemon() { return false; }
bool daemonAcknowledges(std::uint8_t, std::uint8_t) { return false; }
void closeDaemon() {}
#endif

// After a failure nothing is closed: what was opened stays open until
// CloseUSB or unload.
bool openTransmitter() {
  const DoorVerdict verdict = openThroughDaemon();
  if (verdict != DoorVerdict::Absent) return verdict == DoorVerdict::Open;
  return connection::openTransmitter(ModuleHandles).ok();
}

bool exchange(std::uint8_t board, std::uint8_t mask) {
  if (throughDaemon()) return daemonAcknowledges(board, mask);
  return connection::exchange(ModuleHandles, FrameBuffer, board, mask).ok();
}

void closeAll() {
  closeDaemon();
  connection::closeAll(ModuleHandles);
}

}  // namespace

// Nothing may unwind into a C caller: any exception is a failed call.
extern "C" ORVANE_LINK_BOOL ORVANE_LINK_CALL OpenUSB(void) {
  try {
    return openTransmitter();
  } catch (...) {
    return false;
  }
}

extern "C" ORVANE_LINK_BOOL ORVANE_LINK_CALL Orvane(unsigned char board, unsigned char mask) {
  try {
    return exchange(board, mask);
  } catch (...) {
    return false;
  }
}

extern "C" void ORVANE_LINK_CALL CloseUSB(void) {
  try {
    closeAll();
  } catch (...) {
  }
}
