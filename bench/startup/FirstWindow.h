// Starts a window program on the X display and measures it up to its first
// window: the time from starting the process until the X server maps one of
// its windows, and by then the peak resident memory of the process that owns
// the window (the program itself, also when it was started through a wrapper
// such as orvane-emulate). The whole process group is killed afterwards.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvane::bench {

struct FirstWindow {
  std::chrono::duration<double> elapsed{};
  long peakResidentKiB = 0;
};

// Throws std::runtime_error when there is no display, the program cannot be
// started, or no window appears within `patience`.
FirstWindow measureFirstWindow(const std::vector<std::string>& command,
                               std::chrono::seconds patience = std::chrono::seconds(20));

}  // namespace orvane::bench
