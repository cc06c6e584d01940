// Start-up of the panel against a bare Qt main window: time from process start
// to the first window on screen, and peak resident memory by then. Runs on the
// X display in DISPLAY (the run-startup script brings up Xvfb).
#include "FirstWindow.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

namespace {

void firstWindow(benchmark::State& state, const char* program) {
  double peakKiB = 0;
  for (auto _ : state) {
    orvane::bench::FirstWindow measured;
    try {
      measured = orvane::bench::measureFirstWindow({program});
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    state.SetIterationTime(measured.elapsed.count());
    peakKiB = std::max(peakKiB, static_cast<double>(measured.peakResidentKiB));
  }
  state.counters["peak_rss_KiB"] = peakKiB;
}

// No transmitter here: the panel's first window is its connection error box,
// which comes up once the search has given up.
BENCHMARK_CAPTURE(firstWindow, OrvanePanel, ORVANE_PANEL_PATH)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(firstWindow, MinimalQtWindow, MINIMAL_WINDOW_PATH)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Prints the ratios of the pair after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      seconds_[name] = run.GetAdjustedRealTime();
      if (auto peak = run.counters.find("peak_rss_KiB"); peak != run.counters.end())
        peakKiB_[name] = peak->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ratio = [](const std::map<std::string, double>& figures) {
      const auto panel = figures.find("firstWindow/OrvanePanel/iterations:20/manual_time");
      const auto minimal = figures.find("firstWindow/MinimalQtWindow/iterations:20/manual_time");
      return panel != figures.end() && minimal != figures.end() && minimal->second > 0
                 ? panel->second / minimal->second
                 : 0.0;
    };
    std::printf("start-up to first window, panel / minimal: %.3f (goal <= 1.15)\n", ratio(seconds_));
    std::printf("peak resident memory,     panel / minimal: %.3f (goal <= 1.10)\n", ratio(peakKiB_));
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, double> peakKiB_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
