// The local door: how a program on this machine asks orvaned, which holds the
// transmitter, to set a board's outputs. Both sides include this header, the
// library's client and the daemon's door, so the bytes are said once.
//
// A Unix stream socket; on it, any number of fixed-size requests, each
// answered in order by one fixed-size answer. A request is what Orvane takes
// (one board, one output mask), a hello, asked when the library connects, or
// a question about a board's state (`orvane status`).
//
//   request (8 bytes):  'O' 'V' 'D' version kind board mask 0
//   answer (64 bytes):  'O' 'V' 'D' version status length text[58]
//
// A hello names no board; its answer is Acknowledged with the port path of
// the daemon's transmitter as text, or NoTransmitter. A set names a board
// (1 to 32) and a mask (bits 0 to 3, S1 to S4); its answer says whether the transmitter
// acknowledged the frame. An answer's text (zero-padded, `length` bytes of
// UTF-8) says why it was refused or failed.
//
// A board question (kind 3) names a board `from` (1 to 32) and asks for the
// first board at or after it that the daemon's configuration lists; the
// client asks again from the next board until the answer names none. Its
// Acknowledged answer carries that board's state in place of the text:
//
//   'O' 'V' 'D' version 0 nameLength board outputs timers known
//   acknowledgedAt[8] offAt S1..S4[4][8] name[14]
//
// board 0 when none is listed from `from` on; timers: bits 0 to 3 the outputs
// wired as pulses, bits 4 to 7 those with a time limit; known: bit 0 when
// acknowledgedAt is known, bits 1 to 4 when S1 to S4 have an offAt (a pulse
// or limit runs). Times are milliseconds since 1970 UTC, big-endian. A
// daemon older than kind 3 answers Error "unknown request kind 3" and closes.
//
// A connection the daemon will not serve (too many of its user's) gets one
// Refused answer, before any request, and is closed.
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

enum class Kind : std::uint8_t { Hello = 1, Set = 2, Board = 3 };

enum class Status : std::uint8_t {
  Acknowledged = 0,     // the transmitter took the frame (hello: the daemon holds it)
  NotAcknowledged = 1,  // sent; refused or unanswered
  NoTransmitter = 2,    // nothing sent: the daemon has no transmitter now
  Error = 3,            // nothing taken: the text says why
  Refused = 4,          // the connection is not served (too many clients): nothing taken
};

// The text of the Refused answer to a connection beyond its user's share.
inline constexpr std::string_view TooManyClients = "too many clients";

struct Request {
  Kind kind = Kind::Set;
  std::uint8_t board = 0;  // Set: 1 to 32; Board: the first board asked about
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
  if (kind != Kind::Set && kind != Kind::Board)
    return "unknown request kind " + std::to_string(bytes[4]);
  if (bytes[5] < ORVANE_FIRST_BOARD || bytes[5] > ORVANE_LAST_BOARD)
    return "board " + std::to_string(bytes[5]) + " is not " + std::to_string(ORVANE_FIRST_BOARD) +
           " to " + std::to_string(ORVANE_LAST_BOARD);
  if (kind == Kind::Board && (bytes[6] != 0 || bytes[7] != 0))
    return "a board question carries no mask";
  if ((bytes[6] & ~ORVANE_ALL_OUTPUTS) != 0 || bytes[7] != 0) return "mask has bits beyond S4";
  return std::nullopt;
}

// Call only after requestProblem() found nothing.
inline Request decodeRequest(const RequestBytes& bytes) {
  return {static_cast<Kind>(bytes[4]), bytes[5], bytes[6]};
}

// The length of `text` cut to at most `room` bytes, between characters.
inline std::size_t fittingLength(std::string_view text, std::size_t room) {
  std::size_t length = std::min(text.size(), room);
  while (length < text.size() && length > 0 &&
         (static_cast<std::uint8_t>(text[length]) & 0xC0) == 0x80)
    --length;
  return length;
}

inline AnswerBytes answerHeader(Status status, std::size_t length) {
  AnswerBytes bytes{};
  std::copy(Magic.begin(), Magic.end(), bytes.begin());
  bytes[3] = Version;
  bytes[4] = static_cast<std::uint8_t>(status);
  bytes[5] = static_cast<std::uint8_t>(length);
  return bytes;
}

inline bool isAnswerOfThisVersion(const AnswerBytes& bytes) {
  return std::equal(Magic.begin(), Magic.end(), bytes.begin()) && bytes[3] == Version;
}

// Text longer than an answer holds is cut, between characters.
inline AnswerBytes encodeAnswer(Status status, std::string_view text) {
  const std::size_t length = fittingLength(text, MaxAnswerText);
  AnswerBytes bytes = answerHeader(status, length);
  std::copy_n(text.begin(), length, bytes.begin() + AnswerHeaderSize);
  return bytes;
}

// Nothing for bytes that are no answer of this version.
inline std::optional<Answer> decodeAnswer(const AnswerBytes& bytes) {
  if (!isAnswerOfThisVersion(bytes)) return std::nullopt;
  if (bytes[4] > static_cast<std::uint8_t>(Status::Refused) || bytes[5] > MaxAnswerText)
    return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(bytes.data() + AnswerHeaderSize);
  return Answer{static_cast<Status>(bytes[4]), std::string(text, bytes[5])};
}

// A board's state as the daemon knows it, in the answer to a board question.
struct BoardReport {
  std::uint8_t board = 0;                              // 0: no listed board from the one asked on
  std::uint8_t outputs = 0;                            // the last acknowledged state
  std::uint8_t pulses = 0;                             // outputs wired as pulses
  std::uint8_t limits = 0;                             // outputs with a time limit
  std::optional<std::int64_t> acknowledgedAt;          // ms since 1970 UTC
  std::array<std::optional<std::int64_t>, 4> offAt{};  // when S1..S4 go off by themselves
  std::string name;                                    // cut to MaxBoardName bytes
  friend bool operator==(const BoardReport&, const BoardReport&) = default;
};

inline constexpr std::size_t BoardReportTimesAt = AnswerHeaderSize + 4;
inline constexpr std::size_t BoardReportNameAt = BoardReportTimesAt + 5 * 8;
inline constexpr std::size_t MaxBoardName = AnswerSize - BoardReportNameAt;

inline void putTime(AnswerBytes& bytes, std::size_t at, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < 8; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
}

inline std::int64_t takeTime(const AnswerBytes& bytes, std::size_t at) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | bytes[at + i];
  return static_cast<std::int64_t>(bits);
}

inline AnswerBytes encodeBoardReport(const BoardReport& report) {
  const std::size_t nameLength = fittingLength(report.name, MaxBoardName);
  AnswerBytes bytes = answerHeader(Status::Acknowledged, nameLength);
  bytes[AnswerHeaderSize] = report.board;
  bytes[AnswerHeaderSize + 1] = report.outputs;
  bytes[AnswerHeaderSize + 2] =
      static_cast<std::uint8_t>((report.pulses & 0x0F) | (report.limits << 4));
  std::uint8_t known = 0;
  if (report.acknowledgedAt) {
    known |= 1;
    putTime(bytes, BoardReportTimesAt, *report.acknowledgedAt);
  }
  for (std::size_t output = 0; output < report.offAt.size(); ++output) {
    if (!report.offAt[output]) continue;
    known |= static_cast<std::uint8_t>(2u << output);
    putTime(bytes, BoardReportTimesAt + 8 * (output + 1), *report.offAt[output]);
  }
  bytes[AnswerHeaderSize + 3] = known;
  std::copy_n(report.name.begin(), nameLength, bytes.begin() + BoardReportNameAt);
  return bytes;
}

// Nothing for bytes that are no Acknowledged answer to a board question:
// decodeAnswer() then says why it was refused.
inline std::optional<BoardReport> decodeBoardReport(const AnswerBytes& bytes) {
  if (!isAnswerOfThisVersion(bytes) || bytes[4] != static_cast<std::uint8_t>(Status::Acknowledged))
    return std::nullopt;
  BoardReport report;
  report.board = bytes[AnswerHeaderSize];
  report.outputs = bytes[AnswerHeaderSize + 1];
  report.pulses = bytes[AnswerHeaderSize + 2] & 0x0F;
  report.limits = static_cast<std::uint8_t>(bytes[AnswerHeaderSize + 2] >> 4);
  const std::uint8_t known = bytes[AnswerHeaderSize + 3];
  if (report.board > ORVANE_LAST_BOARD || (report.outputs & ~ORVANE_ALL_OUTPUTS) != 0 ||
      (known & ~0x1F) != 0 || bytes[5] > MaxBoardName)
    return std::nullopt;
  if (known & 1) report.acknowledgedAt = takeTime(bytes, BoardReportTimesAt);
  for (std::size_t output = 0; output < report.offAt.size(); ++output)
    if (known & (2u << output))
      report.offAt[output] = takeTime(bytes, BoardReportTimesAt + 8 * (output + 1));
  report.name.assign(reinterpret_cast<const char*>(bytes.data() + BoardReportNameAt), bytes[5]);
  return report;
}

}  // namespace orvane::door
