// Which boards the daemon serves, what is wired to their outputs, and what it
// sends them when it starts or when the transmitter comes back.
#pragma once

#include "CommandFrame.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace orvane::daemon {

// A duration the shortest way back, as the configuration writes it:
// 3600000 ms → "1h", 90000 ms → "90s".
inline std::string durationText(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count % 3'600'000 == 0) return std::to_string(count / 3'600'000) + "h";
  if (count % 60'000 == 0) return std::to_string(count / 60'000) + "min";
  if (count % 1000 == 0) return std::to_string(count / 1000) + "s";
  return std::to_string(count) + "ms";
}

// What hangs on an output, as Home Assistant and the page show it.
enum class OutputKind { Switch, Light, Outlet };

// "switch", "light", "outlet": the words of the configuration file and the API.
inline const char* kindName(OutputKind kind) {
  switch (kind) {
    case OutputKind::Switch: return "switch";
    case OutputKind::Light: return "light";
    case OutputKind::Outlet: return "outlet";
  }
  return "?";
}

struct ServedOutput {
  std::string name;  // empty: "S1" … "S4"
  OutputKind kind = OutputKind::Switch;
  // At most one of the two. A pulse output goes off by itself that long after
  // it was acknowledged on (a gate's opener); an output with a time limit goes
  // off at the latest that long after its last acknowledged on (a pump).
  std::optional<std::chrono::milliseconds> pulse;
  std::optional<std::chrono::milliseconds> maxOn;

  // How long after an acknowledged on the daemon switches it off; none: never.
  std::optional<std::chrono::milliseconds> offAfter() const { return pulse ? pulse : maxOn; }
};

using ServedOutputs = std::array<ServedOutput, OutputCount>;

// The name of output `output` (1 to OutputCount) as people see it.
inline std::string outputName(const ServedOutputs& outputs, unsigned output) {
  const std::string& name = outputs[output - 1].name;
  return name.empty() ? std::string("S").append(std::to_string(output)) : name;
}

struct ServedBoard {
  unsigned board = 0;
  std::string name;  // may be empty
  ServedOutputs outputs{};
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
