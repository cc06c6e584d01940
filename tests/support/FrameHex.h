// Frames as hex text, so that a failing comparison shows the bytes. A Frame is
// a std::array, which test frameworks cannot be taught to print without
// adding to namespace std; tests compare the text instead.
#pragma once

#include "FrameText.h"

#include <string>
#include <vector>

namespace orvane::test {

using emulator::frameHex;

inline std::vector<std::string> frameHex(const std::vector<Frame>& frames) {
  std::vector<std::string> lines;
  for (const Frame& frame : frames) lines.push_back(frameHex(frame));
  return lines;
}

}  // namespace orvane::test
