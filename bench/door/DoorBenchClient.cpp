// One side of the local door's benchmark, driven by bench/door/door-bench:
// OpenUSB once ("ready", or "OpenUSB failed" and exit 1), then for each count
// read on standard input, that many calls of Orvane (four boards in turn, the
// outputs changing every time), their durations in microseconds on one line.
// Exits 3 when a call was not acknowledged. Whether the calls go through
// orvaned or to the transmitter itself is the library's choice, as for any
// program: ORVANE_DAEMON_SOCKET names the daemon's socket.
//
//   door_bench_client
#include "OrvaneLink.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main() {
  if (!OpenUSB()) {
    std::puts("OpenUSB failed");
    CloseUSB();
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  using Clock = std::chrono::steady_clock;
  char line[32];
  for (unsigned long call = 0; std::fgets(line, sizeof line, stdin);) {
    const long count = std::strtol(line, nullptr, 10);
    for (long i = 0; i < count; ++i, ++call) {
      const auto board = static_cast<unsigned char>(1 + call % 4);
      const auto mask = static_cast<unsigned char>((call / 4) % 16);
      const auto start = Clock::now();
      const bool acknowledged = Orvane(board, mask);
      const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (!acknowledged) {
        std::printf("\nOrvane(%u, %u) not acknowledged\n", board, mask);
        CloseUSB();
        return 3;
      }
      std::printf(i ? " %.1f" : "%.1f", took);
    }
    std::putchar('\n');
    std::fflush(stdout);
  }
  CloseUSB();
  return 0;
}
