// Commands worked out by hand from the receiver boards' documentation: the
// board and outputs asked for, and the frame that must go out. Bytes 3 to 7
// are those of a first command, zero.
#pragma once

#include "CommandFrame.h"

#include <cstdint>
#include <optional>
#include <ostream>

namespace orvane::test {

struct WorkedFrame {
  std::uint8_t board;
  std::uint8_t mask;  // bit 0 S1 … bit 3 S4
  Frame frame;
};

inline constexpr WorkedFrame WorkedFrames[] = {
    {1, S1, {0x42, 0x00, 0x00}},          {1, S1 | S2, {0xC2, 0x00, 0x00}},
    {16, S1 | S3, {0x60, 0x00, 0x03}},    {5, S3 | S4, {0x0A, 0x03, 0x03}},
    {7, S1 | S4, {0x4E, 0x03, 0x00}},     {31, 0x00, {0x3E, 0x00, 0x00}},
    {32, AllOutputs, {0xC0, 0x03, 0x03}}, {32, 0x00, {0x00, 0x00, 0x00}},
};

// Arguments out of range: only the low 5 bits of the board and the low 4 of
// the mask count, so board 33 is board 1 and board 0 is board 32.
inline constexpr WorkedFrame OutOfRangeFrames[] = {
    {0, 0x00, {0x00, 0x00, 0x00}},   {33, 0x00, {0x02, 0x00, 0x00}}, {33, S1, {0x42, 0x00, 0x00}},
    {255, 0xFF, {0xFE, 0x03, 0x03}}, {7, 0x1F, {0xCE, 0x03, 0x03}},  {7, 0xF0, {0x0E, 0x00, 0x00}},
    {32, 0x1F, {0xC0, 0x03, 0x03}},
};

// The worked frame for one board and mask; none when the table lacks it.
constexpr std::optional<Frame> workedFrame(std::uint8_t board, std::uint8_t mask) {
  for (const WorkedFrame& worked : WorkedFrames)
    if (worked.board == board && worked.mask == mask) return worked.frame;
  return std::nullopt;
}

// gtest names a failing case by this.
inline void PrintTo(const WorkedFrame& worked, std::ostream* out) {
  *out << "board " << unsigned{worked.board} << ", mask " << unsigned{worked.mask};
}

}  // namespace orvane::test
