// One side of the local door's benchmark: OpenUSB, then ROUNDS calls of
// Orvane (four boards in turn, the outputs changing every time), timed one
// by one. Prints the median and the 90th percentile in microseconds; exits 1
// when OpenUSB fails, 3 when a call was not acknowledged.
//
//   door_bench_client ROUNDS
#include "OrvaneLink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
  if (rounds < 10) return 2;
  if (!OpenUSB()) {
    std::puts("OpenUSB failed");
    CloseUSB();
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  constexpr long WarmUp = 20;
  for (long i = 0; i < WarmUp + rounds; ++i) {
    const auto board = static_cast<unsigned char>(1 + i % 4);
    const auto mask = static_cast<unsigned char>((i / 4) % 16);
    const auto start = Clock::now();
    const bool acknowledged = Orvane(board, mask);
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!acknowledged) {
      std::printf("Orvane(%u, %u) not acknowledged\n", board, mask);
      CloseUSB();
      return 3;
    }
    if (i >= WarmUp) micros.push_back(took);
  }
  CloseUSB();
  std::sort(micros.begin(), micros.end());
  std::printf("%.1f %.1f\n", micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
  return 0;
}
