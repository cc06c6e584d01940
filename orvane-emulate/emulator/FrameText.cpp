/*
 * Turns a command frame into text for a log: its bytes in hex, then the board and the on or off
 * state of each of the four outputs decoded from it.
 */
#include "FrameText.h"

#include <cstdio>

namespace orvane::emulator {

std::string describeCommand(const Frame& frame) {
  const DecodedCommand command = decodeCommand(frame);
  std::string text = "board " + std::to_string(command.board) + ":";
  const Output outputs[] = {S1, S2, S3, S4};
  for (unsigned n = 0; n < 4; ++n) {
    text += n ? ", S" : " S";
    text += std::to_string(n + 1);
    text += (command.mask & outputs[n]) ? " on" : " off";
  }
  return text;
}

std::string frameHex(const Frame& frame) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // Four chars hold a space, two hex digits and the terminator; only bytes after the first get
    // the leading space.
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", frame[i]);
    text += byte;
  }
  return text;
}

std::string commandLogLine(const Frame& frame) {
  return frameHex(frame) + "  " + describeCommand(frame);
}

}  // namespace orvane::emulator
