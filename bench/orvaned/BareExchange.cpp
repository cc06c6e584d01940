// Bare exchanges on the library's exports, for the daemon benchmark's
// baseline: prints the median of ROUNDS single exchanges and the time of 128
// exchanges in a row, in microseconds. With --serve, one exchange for each
// line read, its time printed on a line of its own: the benchmark asks for
// one between two of the daemon's confirmations, so that both meet the same
// machine.
//
//   orvaned_bench_exchange ROUNDS | --serve   (under orvane-emulate)
#include <OrvaneLink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const bool serve = argc > 1 && std::strcmp(argv[1], "--serve") == 0;
  const int rounds = argc > 1 && !serve ? std::atoi(argv[1]) : 200;
  if (!OpenUSB()) {
    std::fprintf(stderr, "no transmitter\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  if (serve) {
    char line[64];
    for (unsigned i = 0; std::fgets(line, sizeof line, stdin); ++i) {
      const auto start = Clock::now();
      if (!Orvane(7, static_cast<unsigned char>(i & 0xF))) return 1;
      std::printf("%.1f\n", micros(Clock::now() - start));
      std::fflush(stdout);
    }
    CloseUSB();
    return 0;
  }
  for (int i = 0; i < 10; ++i) Orvane(7, static_cast<unsigned char>(i & 0xF));
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!Orvane(7, static_cast<unsigned char>(i & 0xF))) return 1;
    times.push_back(micros(Clock::now() - start));
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  const auto start = Clock::now();
  for (unsigned i = 0; i < 128; ++i)
    if (!Orvane(static_cast<unsigned char>(i % 32 + 1), static_cast<unsigned char>(1u << (i / 32))))
      return 1;
  const double burst = micros(Clock::now() - start);
  CloseUSB();
  std::printf("%.1f %.1f\n", times[rounds / 2], burst);
  return 0;
}
