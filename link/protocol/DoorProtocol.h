// The local door: how a program on this machine asks orvaned, which holds the
// transmitter, to set a board's outputs. Both sides include this header, the
// library's client and the daemon's door, so the bytes are said once.
//
// A Unix stream socket; on it, any number of fixed-size requests, each
// answered in order by one fixed-size answer. A request is what Orvane takes
// (one board, one output mask) or a hello, asked when the library connects.
//
//   request (8 bytes):  'O' 'V' 'D' version kind board mask 0
//   answer (64 bytes):  'O' 'V' 'D' version status length text[58]
//
// A hello names no board; its answer is Acknowledged with the port path of
// the daemon's transmitter as text, or NoTransmitter. A set names a board
// (1 to 32) and a mask (bits 0 to 3, S1 to S4); its answer says whether the transmitter
// acknowledged the frame. An answer's text (zero-padded, `length` bytes of
// UTF-8) says why it was refused or failed.
#pragma once

// Found beside this header whatever the include path.
#include "../include/OrvaneLink.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::door {

inline constexpr const char* DefaultSocketPath = "/run/orvaned/orvaned.sock";
// Names another socket (a test's, or one of several daemons); empty: the default.
inline constexpr const char* SocketEnvironment = "ORVANE_DAEMON_SOCKET";

inline constexpr std::array<std::uint8_t, 3> Magic{'O', 'V', 'D'};
inline constexpr std::uint8_t Version = 1;

inline constexpr std::size_t RequestSize = 8;
inline constexpr std::size_t AnswerSize = 64;
inline constexpr std::size_t AnswerHeaderSize = 6;
inline constexpr std::size_t MaxAnswerText = AnswerSize - AnswerHeaderSize;

using RequestBytes = std::array<std::uint8_t, RequestSize>;
using AnswerBytes = std::array<std::uint8_t, AnswerSize>;

enum class Kind : std::uint8_t { Hello = 1, Set = 2 };

enum class Status : std::uint8_t {
  Acknowledged = 0,     // the transmitter took the frame (hello: the daemon holds it)
  NotAcknowledged = 1,  // sent; refused or unanswered
  NoTransmitter = 2,    // nothing sent: the daemon has no transmitter now
  Error = 3,            // nothing taken: the text says why
};

struct Request {
  Kind kind = Kind::Set;
  std::uint8_t board = 0;  // Set: 1 to 32
  std::uint8_t mask = 0;   // Set: bits 0 to 3
};

struct Answer {
  Status status = Status::Error;
  std::string text;
};

inline RequestBytes encodeRequest(const Request& request) {
  return {Magic[0],      Magic[1],     Magic[2], Version, static_cast<std::uint8_t>(request.kind),
          request.board, request.mask, 0};
}

// What is wrong with a request, or nothing when it is a good one.
inline std::optional<std::string> requestProblem(const RequestBytes& bytes) {
  if (!std::equal(Magic.begin(), Magic.end(), bytes.begin())) return "not a request";
  if (bytes[3] != Version) return "request version " + std::to_string(bytes[3]) + " not spoken";
  const auto kind = static_cast<Kind>(bytes[4]);
  if (kind == Kind::Hello) {
    if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) return "a hello carries no board";
    return std::nullopt;
  }
  if (kind != Kind::Set) return "unknown request kind " + std::to_string(bytes[4]);
  if (bytes[5] < ORVANE_FIRST_BOARD || bytes[5] > ORVANE_LAST_BOARD)
    return "board " + std::to_string(bytes[5]) + " is not " + std::to_string(ORVANE_FIRST_BOARD) +
           " to " + std::to_string(ORVANE_LAST_BOARD);
  if ((bytes[6] & ~ORVANE_ALL_OUTPUTS) != 0 || bytes[7] != 0) return "mask has bits beyond S4";
  return std::nullopt;
}

// Call only after requestProblem() found nothing.
inline Request decodeRequest(const RequestBytes& bytes) {
  return {static_cast<Kind>(bytes[4]), bytes[5], bytes[6]};
}

// Text longer than an answer holds is cut, between characters.
inline AnswerBytes encodeAnswer(Status status, std::string_view text) {
  std::size_t length = std::min(text.size(), MaxAnswerText);
  while (length < text.size() && length > 0 &&
         (static_cast<std::uint8_t>(text[length]) & 0xC0) == 0x80)
    --length;
  AnswerBytes bytes{};
  std::copy(Magic.begin(), Magic.end(), bytes.begin());
  bytes[3] = Version;
  bytes[4] = static_cast<std::uint8_t>(status);
  bytes[5] = static_cast<std::uint8_t>(length);
  std::copy_n(text.begin(), length, bytes.begin() + AnswerHeaderSize);
  return bytes;
}

// Nothing for bytes that are no answer of this version.
inline std::optional<Answer> decodeAnswer(const AnswerBytes& bytes) {
  if (!std::equal(Magic.begin(), Magic.end(), bytes.begin()) || bytes[3] != Version)
    return std::nullopt;
  if (bytes[4] > static_cast<std::uint8_t>(Status::Error) || bytes[5] > MaxAnswerText)
    return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(bytes.data() + AnswerHeaderSize);
  return Answer{static_cast<Status>(bytes[4]), std::string(text, bytes[5])};
}

}  // namespace orvane::door
