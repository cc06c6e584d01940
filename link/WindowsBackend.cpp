/*
 * Maps the backend environment variable to one of libusb's Windows backends, applies it to each
 * freshly made context through chooseBackend, and names the two failure codes of that choice.
 * keepLibusbOnUnload sets a flag that the context's destructor reads, so that it skips libusb_exit
 * once unloading has begun.
 */
#include "WindowsBackend.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace orvane {
namespace {

enum class Backend { WinUsb, UsbDk, Unknown };

std::string_view chosenName() {
  const char* chosen = std::getenv(UsbBackendVariable);
  return chosen ? chosen : "";
}

Backend backendNamed(std::string_view name) {
  // Unset and empty both mean WinUSB. The match is case-sensitive, so "WinUSB" is Unknown.
  if (name.empty() || name == "winusb") return Backend::WinUsb;
  return name == "usbdk" ? Backend::UsbDk : Backend::Unknown;
}

}  // namespace

std::optional<std::string> unknownUsbBackend() {
  const std::string_view name = chosenName();
  if (backendNamed(name) != Backend::Unknown) return std::nullopt;
  return std::string(name);
}

namespace usbio::windows {

Status chooseBackend(libusb_context* context) {
  const Backend backend = backendNamed(chosenName());
  // WinUSB is libusb's default, so the context needs no option.
  if (backend == Backend::WinUsb) return Success;
  if (backend == Backend::Unknown) return UnknownBackend;
  // libusb answers NOT_FOUND when the UsbDk service or its helper is missing.
  const int status = libusb_set_option(context, LIBUSB_OPTION_USE_USBDK);
  if (status == LIBUSB_ERROR_NOT_FOUND) return UsbDkNotInstalled;
  return status;
}

const char* backendStatusName(Status status) {
  switch (status) {
    case UsbDkNotInstalled: return "UsbDk is not installed (ORVANE_USB_BACKEND=usbdk)";
    case UnknownBackend: return "ORVANE_USB_BACKEND is neither winusb nor usbdk";
    default: return nullptr;
  }
}

namespace {
std::atomic<bool> keptOnUnload{false};
}  // namespace

void keepLibusbOnUnload() {
  HMODULE pinned = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "libusb-1.0.dll", &pinned);
  // From here on, every Context destructor leaves its context to the process.
  keptOnUnload = true;
}

bool libusbKeptOnUnload() { return keptOnUnload; }

}  // namespace usbio::windows
}  // namespace orvane
