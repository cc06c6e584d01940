/*
 * Records each call to the three C exports in a file-local list and answers it from a script the
 * test sets through reset() or edits through script(). OpenUSB and Orvane push their call before
 * consulting the script, so a call that throws is still recorded. CloseUSB only records. reset()
 * clears the record and replaces the script.
 */
#include "RecordingLink.h"

#include "OrvaneLink.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace recording {
namespace {

Script currentScript;
std::vector<Call> recorded;

// Takes and drops the front scripted answer. An empty deque answers true, so an unscripted call
// succeeds.
bool next(std::deque<bool>& results) {
  if (results.empty()) return true;
  const bool result = results.front();
  results.pop_front();
  return result;
}

}  // namespace

std::string Call::text() const {
  if (name != "Orvane") return name;
  char text[32];
  // Board 7 with mask 9 gives "Orvane(7, 0x09)". Orvane() passes unsigned char values, so the
  // longest text fits the 32 bytes.
  std::snprintf(text, sizeof text, "Orvane(%d, 0x%02X)", board, static_cast<unsigned>(mask));
  return text;
}

void reset(Script script) {
  currentScript = std::move(script);
  recorded.clear();
}

Script& script() { return currentScript; }
const std::vector<Call>& calls() { return recorded; }

std::vector<Call> callsSince(std::size_t count) {
  // A count beyond the record is clamped to its size, which gives an empty list instead of
  // starting past the end.
  return {recorded.begin() + static_cast<std::ptrdiff_t>(std::min(count, recorded.size())),
          recorded.end()};
}

std::vector<std::string> callTexts() {
  std::vector<std::string> texts;
  for (const Call& call : recorded) texts.push_back(call.text());
  return texts;
}

}  // namespace recording

using namespace recording;

extern "C" bool OpenUSB(void) {
  recorded.push_back(openUsb());
  // openThrows is left set, so every later OpenUSB throws too, each after being recorded.
  if (currentScript.openThrows) throw std::runtime_error(*currentScript.openThrows);
  return next(currentScript.openResults);
}

extern "C" bool Orvane(unsigned char board, unsigned char mask) {
  recorded.push_back(orvane(board, mask));
  if (currentScript.sendThrows) {
    // std::exchange clears sendThrows, so only this Orvane throws and later ones go back to
    // sendResults.
    const std::string message = *std::exchange(currentScript.sendThrows, std::nullopt);
    throw std::runtime_error(message);
  }
  return next(currentScript.sendResults);
}

extern "C" void CloseUSB(void) { recorded.push_back(closeUsb()); }
