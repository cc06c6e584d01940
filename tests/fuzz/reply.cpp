// The library's side of an exchange: what it makes of the transmitter's
// reply (isAck, Connection.cpp's exchange, the C++ face's send and its error),
// on the scripted device layer the library's unit tests link. Input: sends of
// 14 bytes each: the board and mask asked, the write's status and length,
// the read's status and length, and the 8 reply bytes.
// Checks: a send succeeds exactly when the command went out whole and the
// reply came back whole with 0xFA first; no reply is read after a failed
// write; the command carries the board and mask, and bytes 3 to 7 of the
// buffer as the last reply left them; a whole reply is what the buffer then
// holds; a failure says what happened in one line, and a whole reply without
// the acknowledgement is "not acknowledged".
#include "CommandFrame.h"
#include "FakeUsbIo.h"
#include "Fuzz.h"
#include "Transmitter.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using orvane::Frame;
using orvane::FrameSize;
using orvane::LinkErrorKind;
using orvane::Transmitter;
using orvane::fuzz::FuzzInput;
using orvane::fuzz::require;

fake::Status statusOf(std::uint8_t choice) {
  constexpr fake::Status statuses[] = {
      orvane::usbio::Success, fake::Failure,      fake::NoDevice,         fake::Busy,
      fake::TimedOut,         fake::AccessDenied, orvane::usbio::Success, -99};
  return statuses[choice % std::size(statuses)];
}

bool isOneCleanLine(const std::string& text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

void checkSend(Transmitter& transmitter, FuzzInput& input) {
  const std::uint8_t board = input.byte();
  const std::uint8_t mask = input.byte();
  fake::Step write{
      .status = statusOf(input.byte()), .transferred = input.byte() % 10u, .reply = {}};
  fake::Step read{.status = statusOf(input.byte()), .transferred = input.byte() % 10u, .reply = {}};
  const auto replyBytes = input.bytes(FrameSize);
  std::copy(replyBytes.begin(), replyBytes.end(), read.reply.begin());

  auto& bus = fake::bus();
  bus.writes = {write};
  bus.reads = {read};
  bus.written.clear();
  const Frame before = transmitter.buffer();
  const auto sent = transmitter.send(board, mask);

  const bool wroteWhole = write.status == orvane::usbio::Success && write.transferred >= FrameSize;
  const bool readWhole = read.status == orvane::usbio::Success && read.transferred >= FrameSize;
  require(sent.ok() == (wroteWhole && readWhole && read.reply[0] == orvane::Ack),
          "a send succeeds exactly when a whole reply acknowledged a whole command");
  require(bus.written.size() == 1, "a send writes one command");
  if (!wroteWhole) require(bus.reads.size() == 1, "no reply is read after a failed write");

  Frame expected = before;
  orvane::buildCommand(expected, board, mask);
  require(bus.written.front() == expected,
          "the command carries the board, the mask, and bytes 3 to 7 of the last reply");
  if (wroteWhole && readWhole) require(transmitter.buffer() == read.reply, "a whole reply is kept");
  if (sent.ok()) return;
  require(isOneCleanLine(sent.error().message), "a failure says what happened in one line");
  if (wroteWhole && readWhole)
    require(sent.error().kind == LinkErrorKind::NotAcknowledged,
            "a whole reply without the acknowledgement is not acknowledged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fake::resetBus();
  fake::bus().devices = {fake::Device{}};
  Transmitter transmitter;
  require(transmitter.open("").ok(), "the scripted transmitter opens");
  FuzzInput input(data, size);
  for (int sends = 0; !input.empty() && sends < 64; ++sends) checkSend(transmitter, input);
  return 0;
}
