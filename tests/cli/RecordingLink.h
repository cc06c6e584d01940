// A stand-in for the three exports of OrvaneLink that records every call and
// answers from a script, so that the sender's logic runs without a device.
#pragma once

#include <string>
#include <vector>

namespace recording {

struct Script {
  bool transmitterFound = true;
  // Answers to the Orvane calls in order; calls past the end are acknowledged.
  std::vector<bool> acknowledgements;
};

void reset(Script script = {});

// "OpenUSB", "Orvane(7, 0x09)", "CloseUSB", in the order they were made.
const std::vector<std::string>& calls();

}  // namespace recording
