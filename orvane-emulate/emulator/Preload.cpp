#include "Preload.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace orvane::emulator {
namespace {

constexpr const char* PreloadLibrary = "libumockdev-preload.so.0";
// Set before re-executing, so that a preload that still does not load is
// reported instead of re-executing for ever.
constexpr const char* ReexecMarker = "ORVANE_EMULATOR_REEXECUTED";

// A path no socket can have (/dev/null is no folder).
constexpr const char* NoDaemonSocket = "/dev/null/no-daemon-under-emulation";

bool preloadLoaded() {
  void* handle = dlopen(PreloadLibrary, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

std::string prependedTo(const char* variable, const std::string& first, char separator) {
  const char* current = std::getenv(variable);
  if (!current || !*current) return first;
  return first + separator + current;
}

// The ASan runtime insists on being first in the library list; with the
// preload in front it has to be told not to mind.
void relaxSanitizerLinkOrder() {
#if defined(__SANITIZE_ADDRESS__)
  const std::string options = prependedTo("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
  setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
}

}  // namespace

void ensureUnderPreload(char** argv) {
  // A program under emulation reaches the emulated transmitter, not one that
  // a daemon of this machine holds, unless its caller names a daemon.
  setenv("ORVANE_DAEMON_SOCKET", NoDaemonSocket, 0);
  if (preloadLoaded()) {
    unsetenv(ReexecMarker);
    return;
  }
  if (std::getenv(ReexecMarker))
    throw std::runtime_error(std::string(PreloadLibrary) + " did not load; is umockdev installed?");
  setenv("LD_PRELOAD", prependedTo("LD_PRELOAD", PreloadLibrary, ':').c_str(), 1);
  setenv(ReexecMarker, "1", 1);
  relaxSanitizerLinkOrder();
  execv("/proc/self/exe", argv);
  throw std::runtime_error(std::string("cannot re-execute under ") + PreloadLibrary + ": " +
                           std::strerror(errno));
}

int runUnderPreload(char** argv, const std::function<int()>& run) {
  try {
    ensureUnderPreload(argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return run();
}

}  // namespace orvane::emulator
