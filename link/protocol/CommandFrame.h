// The transmitter's wire protocol: one 8-byte command out, one 8-byte reply back.
// This is the only place that knows the frame layout; the library builds commands
// with it and the emulator and tools decode them with it.
#pragma once

// Found beside this header whatever the include path.
#include "../include/OrvaneLink.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "TransmitterIdentity.h"

namespace orvane {

inline constexpr std::uint16_t TransmitterVendorId = identity::VendorId;
inline constexpr std::uint16_t TransmitterProductId = identity::ProductId;

inline constexpr std::uint8_t CommandEndpoint = 0x02;  // OUT, host to transmitter
inline constexpr std::uint8_t ReplyEndpoint = 0x81;    // IN, transmitter to host

inline constexpr std::size_t FrameSize = 8;
inline constexpr unsigned TransferTimeoutMs = 1000;

// The transmitter answers every command with a frame whose first byte is 0xFA
// when it took the command; any other first byte means it did not.
inline constexpr std::uint8_t Ack = 0xFA;

// A whole output byte is needed for S3 and S4; the receivers switch on 0x03.
inline constexpr std::uint8_t OutputOnByte = 0x03;

// The public header is the one home of the board range and output bits.
inline constexpr unsigned FirstBoard = ORVANE_FIRST_BOARD;
inline constexpr unsigned LastBoard = ORVANE_LAST_BOARD;
inline constexpr unsigned BoardCount = LastBoard - FirstBoard + 1;

using Frame = std::array<std::uint8_t, FrameSize>;

enum Output : std::uint8_t { S1 = ORVANE_S1, S2 = ORVANE_S2, S3 = ORVANE_S3, S4 = ORVANE_S4 };
inline constexpr std::uint8_t AllOutputs = ORVANE_ALL_OUTPUTS;
inline constexpr unsigned OutputCount = 4;

// The mask bit of output `number`, 1 (S1) to OutputCount (S4).
inline constexpr std::uint8_t outputBit(unsigned number) {
  return static_cast<std::uint8_t>(1u << (number - 1));
}
static_assert(outputBit(1) == S1 && outputBit(2) == S2 && outputBit(3) == S3 &&
              outputBit(OutputCount) == S4 && AllOutputs == (1u << OutputCount) - 1);

// Writes the command for `board` and `mask` into bytes 0 to 2 of `frame`.
// Bytes 3 to 7 are left alone: the transmitter gets back what its last reply
// left there. Byte 0 carries the board address (low 5 bits, so board 32 is
// address 0) in bits 1 to 5, S1 in bit 6 and S2 in bit 7.
inline void buildCommand(std::span<std::uint8_t, FrameSize> frame, std::uint8_t board,
                         std::uint8_t mask) {
  const auto address = static_cast<std::uint8_t>(board & 0x1F);
  frame[0] = static_cast<std::uint8_t>((address << 1) | ((mask & (S1 | S2)) << 6));
  frame[2] = (mask & S3) ? OutputOnByte : 0x00;
  frame[1] = (mask & S4) ? OutputOnByte : 0x00;
}

inline bool isAck(std::span<const std::uint8_t, FrameSize> reply) { return reply[0] == Ack; }

// What a command frame asks for, as the receiver boards read it.
struct DecodedCommand {
  unsigned board;     // 1 to 32 (address 0 is board 32)
  std::uint8_t mask;  // bit 0 S1 … bit 3 S4
};

inline DecodedCommand decodeCommand(std::span<const std::uint8_t, FrameSize> frame) {
  const unsigned address = (frame[0] >> 1) & 0x1F;
  std::uint8_t mask = static_cast<std::uint8_t>((frame[0] >> 6) & (S1 | S2));
  if (frame[2] == OutputOnByte) mask |= S3;
  if (frame[1] == OutputOnByte) mask |= S4;
  return {address == 0 ? LastBoard : address, mask};
}

}  // namespace orvane
