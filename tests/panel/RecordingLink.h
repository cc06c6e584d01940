// A stand-in for the three exports of OrvaneLink that records every call and
// answers what the test scripted, so the window can be driven without a
// transmitter.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace recording {

struct Call {
  std::string name;
  int board = -1;
  int mask = -1;

  bool operator==(const Call&) const = default;
};

inline Call openUsb() { return {"OpenUSB"}; }
inline Call closeUsb() { return {"CloseUSB"}; }
inline Call orvane(int board, int mask) { return {"Orvane", board, mask}; }

struct Script {
  std::deque<bool> openResults;  // then true
  std::deque<bool> sendResults;  // then true
  std::optional<std::string> openThrows;
  std::optional<std::string> sendThrows;  // once
};

Script& script();
const std::vector<Call>& calls();
// Calls since the given count, e.g. those made after the window was shown.
std::vector<Call> callsSince(std::size_t count);
void reset();

}  // namespace recording

// QTest prints a Call that fails a comparison.
char* toString(const recording::Call& call);
