// orvane-send BOARD:MASK... — opens the transmitter through libOrvaneLink and
// sends each command; what a user's program does, for running under
// orvane-emulate. Prints one result per command. Exit code: 0 when every
// command was acknowledged, 1 when OpenUSB failed, 3 when a command failed,
// 2 for bad arguments.
#include "OrvaneLink.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (!OpenUSB()) {
    std::puts("OpenUSB: false");
    CloseUSB();
    return 1;
  }
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto colon = arg.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "orvane-send: want BOARD:MASK, got '%s'\n", argv[i]);
      CloseUSB();
      return 2;
    }
    const auto board =
        static_cast<unsigned char>(std::strtoul(arg.substr(0, colon).c_str(), nullptr, 0));
    const auto mask =
        static_cast<unsigned char>(std::strtoul(arg.substr(colon + 1).c_str(), nullptr, 0));
    const bool acked = Orvane(board, mask);
    std::printf("Orvane(%u, 0x%02X): %s\n", board, mask, acked ? "true" : "false");
    if (!acked) code = 3;
  }
  CloseUSB();
  return code;
}
