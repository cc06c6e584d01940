/*
 * Replaces OpenUSB, Orvane and CloseUSB with versions that log one line per call and answer from
 * the Script given to reset(), which also clears the log and restarts the Orvane answer count.
 */
#include "RecordingLink.h"

#include "OrvaneLink.h"

#include <cstdio>
#include <utility>

namespace recording {
namespace {

Script CurrentScript;
std::vector<std::string> Calls;
std::size_t OrvaneCallCount = 0;

}  // namespace

void reset(Script script) {
  CurrentScript = std::move(script);
  Calls.clear();
  OrvaneCallCount = 0;
}

const std::vector<std::string>& calls() { return Calls; }

}  // namespace recording

using namespace recording;

extern "C" bool OpenUSB(void) {
  Calls.emplace_back("OpenUSB");
  return CurrentScript.transmitterFound;
}

extern "C" bool Orvane(unsigned char board, unsigned char mask) {
  char call[32];
  std::snprintf(call, sizeof call, "Orvane(%u, 0x%02X)", unsigned{board}, unsigned{mask});
  Calls.emplace_back(call);
  const auto& answers = CurrentScript.acknowledgements;
  // Answers are used by position: a third Orvane call reads acknowledgements[2], and if there are
  // only two entries it answers true.
  const std::size_t index = OrvaneCallCount++;
  return index < answers.size() ? answers[index] : true;
}

extern "C" void CloseUSB(void) { Calls.emplace_back("CloseUSB"); }
