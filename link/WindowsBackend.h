// Which of libusb's Windows backends reaches the transmitter. libusb talks to
// a device through the driver bound to it: WinUSB by default (bound by
// orvane-winusb.inf), or the UsbDk filter driver when the user chooses it
// with ORVANE_USB_BACKEND=usbdk.
#pragma once

#include "Transmitter.h"
#include "UsbIo.h"

#include <libusb.h>

namespace orvane::usbio::windows {

// Failures of the choice itself, below libusb's own codes.
inline constexpr Status UsbDkNotInstalled = -1000;
inline constexpr Status UnknownBackend = -1001;

// Applies the user's choice to a context just made. libusb 1.0.30 forgets a
// choice given at init: only an option set on the made context holds.
Status chooseBackend(libusb_context* context);

// Our names for the statuses above; nullptr for libusb's.
const char* backendStatusName(Status status);

// Called when FreeLibrary unloads OrvaneLink.dll. Unloading closes whatever
// is open, but libusb_exit would then wait, under the loader lock, for
// libusb's own thread, which cannot end before that lock is free: from then
// on the context is left to the process instead, and libusb-1.0.dll is
// pinned so that its thread's code stays mapped.
void keepLibusbOnUnload();
bool libusbKeptOnUnload();

}  // namespace orvane::usbio::windows
