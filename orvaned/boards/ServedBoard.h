// Which boards the daemon serves, and what it sends them when it starts or
// when the transmitter comes back.
#pragma once

#include <string>

namespace orvane::daemon {

struct ServedBoard {
  unsigned board = 0;
  std::string name;  // may be empty
};

enum class StartupPolicy {
  Restore,  // send every served board's last acknowledged state again
  Off,      // switch every output of every served board off
  None,     // send nothing
};

// "restore", "off", "none": the words of the configuration file and the log.
inline const char* policyName(StartupPolicy policy) {
  switch (policy) {
    case StartupPolicy::Restore: return "restore";
    case StartupPolicy::Off: return "off";
    case StartupPolicy::None: return "none";
  }
  return "?";
}

}  // namespace orvane::daemon
