// How a command frame reads to a person watching the emulated transmitter.
#pragma once

#include "CommandFrame.h"

#include <string>

namespace orvane::emulator {

// "4E 03 00 00 00 00 00 00"
std::string frameHex(const Frame& frame);

// "board 7: S1 on, S2 off, S3 off, S4 on"
std::string describeCommand(const Frame& frame);

// "4E 03 00 00 00 00 00 00  board 7: S1 on, S2 off, S3 off, S4 on"
std::string commandLogLine(const Frame& frame);

}  // namespace orvane::emulator
