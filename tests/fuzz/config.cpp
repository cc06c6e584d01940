// The daemon's configuration file, TOML through toml++, as orvaned
// --check-config and start-up read it. Input: the file's text.
// Checks: no exception leaves the reader; a configuration comes back exactly
// when no error is said; what it holds is in range (boards from 1 to 32,
// ascending and once each, a node a topic level can carry); every error is one
// line, with no control character from the file in it.
#include "Config.h"
#include "Fuzz.h"
#include "boards/BoardControl.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace orvane::daemon;
using orvane::fuzz::require;

bool isOneCleanLine(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The error that broke the rule, for whoever reads the crash.
void printEscaped(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      std::fprintf(stderr, "\\x%02x", byte);
    else
      std::fputc(c, stderr);
  }
  std::fputc('\n', stderr);
}

void checkConfig(const Config& config) {
  require(isValidNode(config.node), "the node is a topic level");
  unsigned previous = 0;
  for (const auto& board : config.boards) {
    require(isBoardNumber(board.board), "a board is one there is");
    require(board.board > previous, "boards are ascending, each once");
    previous = board.board;
    for (const auto& output : board.outputs)
      require(!(output.pulse && output.maxOn), "an output pulses or has a time limit, not both");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ConfigResult result = parseConfig(text, "orvaned.toml", "fuzz-host");
  require(result.config.has_value() == result.errors.empty(),
          "a configuration comes back exactly when nothing is wrong");
  for (const auto& error : result.errors) {
    if (!isOneCleanLine(error)) printEscaped(error);
    require(isOneCleanLine(error), "an error is one line without control characters");
  }
  if (result.config) checkConfig(*result.config);
  return 0;
}
