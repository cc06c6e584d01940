// The transmitter as a C++ object, for programs that need more than the three
// C exports can say: which transmitter (by USB port path), why an open or a
// send failed (with the USB stack's own error name), whether another program
// holds it, and whether it is still attached.
//
// The search, the bring-up and the exchange behind it are the very ones the
// exports run; only the reporting differs, and a failed open leaves nothing
// open. An object is used from one thread at a time; several objects (and the
// exports) may live in one process. Another process that holds the
// transmitter makes open fail with InUse.
//
// CMake: link OrvaneTransmitter (static, position-independent; brings
// libusb-1.0 and the include path of this header).
#pragma once

#include "Expected.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One transmitter on the bus.
struct AttachedTransmitter {
  std::string portPath;  // e.g. "1-4.2": bus, then the hub ports; stable across replugs
  unsigned busNumber = 0;
  unsigned deviceAddress = 0;
};

enum class LinkErrorKind {
  NotFound,         // no transmitter (on that port)
  InUse,            // another program has claimed it
  AccessDenied,     // no permission on the device node
  Gone,             // unplugged while open
  TimedOut,         // the transmitter did not take the command or did not answer in time
  NotAcknowledged,  // it answered, but byte 0 of the reply was not the acknowledgement
  NoDriver,         // Windows: no driver the USB stack can use (WinUSB, UsbDk) serves it
  // The daemon that holds the transmitter has a socket this user may not
  // use (not in its group): the transmitter is not looked for directly.
  DaemonAccessDenied,
  // The daemon refused this program: too many clients (of its user).
  DaemonRefused,
  Failed,  // anything else the USB stack reported
};

struct LinkError {
  LinkErrorKind kind = LinkErrorKind::Failed;
  // One line for a log or a user: what was being done and the stack's error
  // name, e.g. "claiming interface 0 of 1-4.2: LIBUSB_ERROR_BUSY".
  std::string message;
  // The port path of the transmitter concerned; empty when none was found.
  std::string portPath = {};
};

// A daemon that holds a transmitter and answers on its socket.
struct SharingDaemon {
  std::string socketPath;
  std::string portPath;  // as its configuration names it; empty: its first transmitter
};
// The daemon openShared() would go through, if any; asks it, nothing more.
// DaemonAccessDenied or DaemonRefused when one is there but will not answer
// this program.
Expected<std::optional<SharingDaemon>, LinkError> findSharingDaemon();

// A board as the daemon knows it: the state it last stored for it.
struct DaemonBoard {
  unsigned board = 0;
  std::string name;          // from its configuration (cut to 14 bytes); may be empty
  std::uint8_t outputs = 0;  // bit 0 S1 … bit 3 S4: the last acknowledged state
  std::uint8_t pulses = 0;   // outputs wired as pulses
  std::uint8_t limits = 0;   // outputs with a time limit
  std::optional<std::chrono::system_clock::time_point> acknowledgedAt;  // none: never
  // When the daemon switches each output off by itself (a pulse or a time
  // limit runs); none where none runs.
  std::array<std::optional<std::chrono::system_clock::time_point>, 4> offAt{};
};

struct DaemonStatus {
  std::string socketPath;
  bool transmitterOnline = false;
  std::string portPath;             // as the daemon names it; empty: its first transmitter
  std::vector<DaemonBoard> boards;  // those its configuration lists, ascending
};

// What the daemon on its socket ($ORVANE_DAEMON_SOCKET, else
// /run/orvaned/orvaned.sock) knows of the boards its configuration lists.
// NotFound when no daemon answers there (always on Windows),
// DaemonAccessDenied, DaemonRefused, or Failed for a daemon older than this
// library (it does not tell) or one that stopped answering.
Expected<DaemonStatus, LinkError> readDaemonStatus();

#ifdef _WIN32
// Windows: the USB backend libusb goes through, chosen in this environment
// variable: "winusb" (the default, also when unset or empty) or "usbdk".
inline constexpr const char* UsbBackendVariable = "ORVANE_USB_BACKEND";
// The variable's value when it names neither; nullopt when it names one.
std::optional<std::string> unknownUsbBackend();
#endif

// Lists the attached transmitters in the order the search would try them;
// why not when the bus cannot be read. Throws nothing.
Expected<std::vector<AttachedTransmitter>, LinkError> listTransmitters();

class Transmitter {
 public:
  Transmitter();
  ~Transmitter();  // closes
  Transmitter(const Transmitter&) = delete;
  Transmitter& operator=(const Transmitter&) = delete;
  Transmitter(Transmitter&&) noexcept;
  Transmitter& operator=(Transmitter&&) noexcept;

  // Finds the transmitter on `portPath` (the first one when empty), configures
  // it and binds its pipes. Closes whatever was open first. On failure
  // nothing is left open. Always the transmitter itself, never a daemon.
  Expected<void, LinkError> open(const std::string& portPath = {});
  // As the exports open: through the daemon that holds the transmitter when
  // one answers on its socket ($ORVANE_DAEMON_SOCKET, else
  // /run/orvaned/orvaned.sock), else open() on the first transmitter. On
  // Windows, open() alone.
  Expected<void, LinkError> openShared();
  // The daemon's socket while the transmitter is reached through it; empty
  // otherwise. portPath() is then the port the daemon names (empty when its
  // configuration names none), buffer() all zero, and isAttached() whether
  // the daemon still keeps the connection.
  const std::string& daemonSocket() const;
  bool isOpen() const;
  // The port path of the open transmitter; empty when closed.
  const std::string& portPath() const;

  // One command out, one reply back; true acknowledgement or an error.
  // Bytes 3 to 7 of the last reply go out again, as with the exports.
  Expected<void, LinkError> send(std::uint8_t board, std::uint8_t mask);

  // The frame buffer: after a send that got an answer, the reply; its bytes
  // 3 to 7 go out with the next command.
  std::array<std::uint8_t, 8> buffer() const;

  // Cheap check, without a transfer, that the open transmitter is still on
  // the bus: a fresh device list (which libusb keeps up to date from udev)
  // still holds a device on the same port with the same bus and address. A
  // transmitter unplugged and plugged back has a new address, so this is
  // false then too: close and open again. False when closed.
  bool isAttached() const;

  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
