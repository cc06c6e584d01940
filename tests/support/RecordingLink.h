// A stand-in for the three exports of OrvaneLink, linked in place of the
// library: it records every call and answers what the test scripted, so that
// a program's logic runs without a transmitter.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace recording {

struct Call {
  std::string name;
  int board = -1;
  int mask = -1;

  bool operator==(const Call&) const = default;
  // "OpenUSB", "Orvane(7, 0x09)", "CloseUSB"
  std::string text() const;
};

inline Call openUsb() { return {"OpenUSB"}; }
inline Call closeUsb() { return {"CloseUSB"}; }
inline Call orvane(int board, int mask) { return {"Orvane", board, mask}; }

// gtest prints a Call that fails a comparison through this.
inline std::ostream& operator<<(std::ostream& out, const Call& call) { return out << call.text(); }

struct Script {
  std::deque<bool> openResults{};           // one per OpenUSB, then true
  std::deque<bool> sendResults{};           // one per Orvane, then true
  std::optional<std::string> openThrows{};  // every OpenUSB
  std::optional<std::string> sendThrows{};  // the next Orvane only
};

// Forgets the calls and starts the given script.
void reset(Script script = {});
Script& script();

const std::vector<Call>& calls();
// Calls since the given count, e.g. those made after a window was shown.
std::vector<Call> callsSince(std::size_t count);
// The calls as text, in the order they were made.
std::vector<std::string> callTexts();

}  // namespace recording
