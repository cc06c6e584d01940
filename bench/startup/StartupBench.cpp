// Start-up of the panel against a bare Qt main window: time from process start
// to the first window on screen, and peak resident memory by then. Runs on the
// X display in DISPLAY (the run-startup script brings up Xvfb).
//
// Each program is started once per repetition and the figures compared are
// the medians, so that one slow start (another process taking the CPU) does
// not move the result; repetitions of the programs are interleaved so that a
// busy spell of the machine falls on all of them alike.
#include "FirstWindow.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int Repetitions = 21;

void firstWindow(benchmark::State& state, std::vector<std::string> command) {
  for (auto _ : state) {
    orvane::bench::FirstWindow measured;
    try {
      measured = orvane::bench::measureFirstWindow(command);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    state.SetIterationTime(measured.elapsed.count());
    state.counters["peak_rss_KiB"] = static_cast<double>(measured.peakResidentKiB);
  }
}

void registerFirstWindow(const std::string& name, std::vector<std::string> command) {
  benchmark::RegisterBenchmark(("firstWindow/" + name).c_str(), firstWindow, std::move(command))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(Repetitions)
      ->ReportAggregatesOnly(true);
}

void registerAll() {
  // No transmitter here: the panel's first window is its connection error box,
  // which comes up once the search has given up.
  registerFirstWindow("OrvanePanel", {ORVANE_PANEL_PATH});
  registerFirstWindow("MinimalQtWindow", {MINIMAL_WINDOW_PATH});
  // With the emulated transmitter the search succeeds and the first window is
  // the main window itself. Both programs then start under the emulator and
  // its preloaded device layer, which the pair's ratio cancels out.
  registerFirstWindow("OrvanePanel_emulated", {ORVANE_EMULATE_PATH, "--", ORVANE_PANEL_PATH});
  registerFirstWindow("MinimalQtWindow_emulated", {ORVANE_EMULATE_PATH, "--", MINIMAL_WINDOW_PATH});
}

// Prints the ratios of each pair after the usual table, from the medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" || run.error_occurred)
        continue;
      const std::string& name = run.run_name.function_name;
      seconds_[name] = run.GetAdjustedRealTime();
      if (auto peak = run.counters.find("peak_rss_KiB"); peak != run.counters.end())
        peakKiB_[name] = peak->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printPair("", "firstWindow/OrvanePanel", "firstWindow/MinimalQtWindow");
    printPair(" (emulated transmitter attached)", "firstWindow/OrvanePanel_emulated",
              "firstWindow/MinimalQtWindow_emulated");
  }

 private:
  static double ratio(const std::map<std::string, double>& figures, const std::string& panel,
                      const std::string& minimal) {
    const auto p = figures.find(panel);
    const auto m = figures.find(minimal);
    return p != figures.end() && m != figures.end() && m->second > 0 ? p->second / m->second : 0.0;
  }
  void printPair(const char* setting, const std::string& panel, const std::string& minimal) const {
    std::printf("start-up to first window, panel / minimal, medians%s: %.3f (goal <= 1.15)\n",
                setting, ratio(seconds_, panel, minimal));
    std::printf("peak resident memory,     panel / minimal, medians%s: %.3f (goal <= 1.10)\n",
                setting, ratio(peakKiB_, panel, minimal));
  }

  std::map<std::string, double> seconds_;
  std::map<std::string, double> peakKiB_;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaving is the default here; a later --benchmark_enable_random_interleaving
  // on the command line still decides.
  std::vector<char*> arguments{argv[0]};
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  arguments.push_back(interleave.data());
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  registerAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
