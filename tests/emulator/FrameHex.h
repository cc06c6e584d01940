// Frames printed as the device sees them, so that a failing comparison shows bytes.
#pragma once

#include "CommandFrame.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace orvane {

inline std::string hexOf(const Frame& frame) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < frame.size(); ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", frame[i]);
    text += byte;
  }
  return text;
}

}  // namespace orvane

namespace std {
// gtest prints std::array through this overload when it is in std's namespace.
inline void PrintTo(const orvane::Frame& frame, std::ostream* out) { *out << orvane::hexOf(frame); }
}  // namespace std
