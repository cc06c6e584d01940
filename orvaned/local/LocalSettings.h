// The `[local]` section of the daemon's configuration: the local door.
#pragma once

#include "DoorProtocol.h"

#include <string>

namespace orvane::daemon {

struct LocalSettings {
  bool enabled = true;
  // Each daemon on a machine needs its own; the library finds another one
  // through ORVANE_DAEMON_SOCKET.
  std::string socket = door::DefaultSocketPath;
};

}  // namespace orvane::daemon
