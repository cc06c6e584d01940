// The local door's bytes, both ways. The daemon reads requests from any
// program of the machine; the library reads answers from whatever listens on
// the socket. Input: requests, 8 bytes each, up to a 0xFF byte of its own
// (a separator), then an answer's 64 bytes, then text to encode as an answer.
// Checks: a request found good decodes to what it says and has one spelling
// only; an answer taken is one encodeAnswer writes, and reads back the same,
// and a board report taken is written and read back the same;
// any text encodes into an answer that decodes, cut between characters only.
#include "DoorProtocol.h"
#include "Fuzz.h"

#include <algorithm>
#include <cstdint>

namespace {

using namespace orvane::door;
using orvane::fuzz::FuzzInput;
using orvane::fuzz::require;

void checkRequest(const RequestBytes& bytes) {
  if (requestProblem(bytes)) return;
  const Request request = decodeRequest(bytes);
  require(encodeRequest(request) == bytes, "a good request has one spelling");
  if (request.kind == Kind::Hello) {
    require(request.board == 0 && request.mask == 0, "a hello names no board");
    return;
  }
  require(request.kind == Kind::Set || request.kind == Kind::Board,
          "a good request is a hello, a set or a board question");
  require(request.board >= ORVANE_FIRST_BOARD && request.board <= ORVANE_LAST_BOARD,
          "a set or a board question names a board there is");
  if (request.kind == Kind::Board)
    require(request.mask == 0, "a board question carries no mask");
  else
    require((request.mask & ~ORVANE_ALL_OUTPUTS) == 0, "a set's mask holds S1 to S4 only");
}

void checkBoardReport(const AnswerBytes& bytes) {
  const auto report = decodeBoardReport(bytes);
  if (!report) return;
  require(report->board <= ORVANE_LAST_BOARD, "a report names a board there is, or none");
  require((report->outputs & ~ORVANE_ALL_OUTPUTS) == 0, "a report's outputs are S1 to S4");
  require(report->name.size() <= MaxBoardName, "a report's name fits in it");
  require(decodeBoardReport(encodeBoardReport(*report)) == report,
          "a report written reads back the same");
}

void checkAnswer(const AnswerBytes& bytes) {
  const auto answer = decodeAnswer(bytes);
  if (!answer) return;
  require(answer->status <= Status::Refused, "an answer's status is one there is");
  require(answer->text.size() <= MaxAnswerText, "an answer's text fits in it");
  const AnswerBytes again = encodeAnswer(answer->status, answer->text);
  // The padding after the text is not read.
  require(std::equal(again.begin(), again.begin() + AnswerHeaderSize + answer->text.size(),
                     bytes.begin()),
          "an answer taken is written the same");
  const auto reread = decodeAnswer(again);
  require(reread && reread->status == answer->status && reread->text == answer->text,
          "an answer written reads back the same");
}

void checkEncodedText(std::string_view text) {
  const auto answer = decodeAnswer(encodeAnswer(Status::Error, text));
  require(answer.has_value(), "every text encodes into an answer");
  require(text.starts_with(answer->text), "an answer's text is the start of what was said");
  if (answer->text.size() < text.size()) {
    require(text.size() > MaxAnswerText, "text is cut only where it does not fit");
    require(answer->text.empty() ||
                (static_cast<std::uint8_t>(text[answer->text.size()]) & 0xC0) != 0x80,
            "text is cut between characters");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  for (auto requests = input.until('\xFF'); !requests.empty();) {
    RequestBytes bytes{};
    const auto taken = requests.substr(0, bytes.size());
    std::copy(taken.begin(), taken.end(), bytes.begin());
    requests.remove_prefix(taken.size());
    checkRequest(bytes);
  }
  AnswerBytes answer{};
  const auto answerText = input.bytes(answer.size());
  std::copy(answerText.begin(), answerText.end(), answer.begin());
  checkAnswer(answer);
  checkBoardReport(answer);
  checkEncodedText(input.rest());
  return 0;
}
