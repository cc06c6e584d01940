/*
 * Defines the library's three C exports so that each call is appended to a file-local list and
 * answered from one shared Script. OpenUSB and Orvane throw when a message is set, and otherwise
 * pop their next scripted result. CloseUSB only records. A test sets answers through script(),
 * reads the list with calls() or callsSince(), and clears both with reset().
 */
#include "RecordingLink.h"

#include "OrvaneLink.h"

#include <QtTest>

#include <stdexcept>

namespace recording {
namespace {

Script currentScript;
std::vector<Call> recorded;

// An empty queue means true, so a script of {false} fails only the first call and every later one
// succeeds.
bool next(std::deque<bool>& results) {
  if (results.empty()) {
    return true;
  }
  const bool result = results.front();
  results.pop_front();
  return result;
}

}  // namespace

Script& script() { return currentScript; }
const std::vector<Call>& calls() { return recorded; }

// The count is clamped to the size, so a count past the end gives an empty list rather than an
// iterator beyond end.
std::vector<Call> callsSince(std::size_t count) {
  return {recorded.begin() + static_cast<std::ptrdiff_t>(std::min(count, recorded.size())),
          recorded.end()};
}

void reset() {
  currentScript = {};
  recorded.clear();
}

}  // namespace recording

// QCOMPARE uses this when two Calls differ, printing for example Orvane(7, 9).
char* toString(const recording::Call& call) {
  return QTest::toString(QStringLiteral("%1(%2, %3)")
                             .arg(QString::fromStdString(call.name))
                             .arg(call.board)
                             .arg(call.mask));
}

extern "C" bool OpenUSB(void) {
  using namespace recording;
  recorded.push_back(openUsb());
  // The call is recorded before the throw, so the attempt still shows; openThrows is never cleared
  // here, so each later OpenUSB throws too.
  if (currentScript.openThrows) {
    throw std::runtime_error(*currentScript.openThrows);
  }
  return next(currentScript.openResults);
}

extern "C" bool Orvane(unsigned char board, unsigned char mask) {
  using namespace recording;
  recorded.push_back(orvane(board, mask));
  if (currentScript.sendThrows) {
    // std::exchange empties sendThrows, so only this send throws and the next answers from
    // sendResults.
    const std::string message = *std::exchange(currentScript.sendThrows, std::nullopt);
    throw std::runtime_error(message);
  }
  return next(currentScript.sendResults);
}

extern "C" void CloseUSB(void) {
  recording::recorded.push_back(recording::closeUsb());
}
