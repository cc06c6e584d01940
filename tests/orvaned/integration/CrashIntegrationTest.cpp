// orvaned killed with SIGKILL at random instants while requests keep coming,
// then started again on the same state directory: every board comes back in
// the last state anybody was told of (or one the transmitter acknowledged
// after it, stored but not yet told when the daemon died), never an older one.
#include "Harness.h"
#include "boards/Payloads.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace orvane::daemon::integration {
namespace {

using nlohmann::json;

const std::string Base = "orvane/garage";
constexpr unsigned Boards = 8;
constexpr unsigned Kills = 36;

std::string configText(unsigned port) {
  std::string boards;
  for (unsigned board = 1; board <= Boards; ++board) boards += std::to_string(board) + " = \"\"\n";
  return "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
         "\nnode = \"garage\"\n\n[boards]\n" + boards + "\n[web]\nenabled = false\n";
}

unsigned outputsOf(const json& state) {
  unsigned outputs = 0;
  for (unsigned output = 0; output < 4; ++output)
    if (state.value(std::string("s").append(std::to_string(output + 1)), "OFF") == "ON")
      outputs |= 1u << output;
  return outputs;
}

std::string boardTopic(unsigned board) {
  char topic[64];
  std::snprintf(topic, sizeof topic, "%s/board/%02u", Base.c_str(), board);
  return topic;
}

// Requests from a client of their own while the daemon runs: one-output sets
// for random boards, evenly spaced, or in bursts with pauses between.
class Load {
 public:
  Load(unsigned port, bool bursty, unsigned seed)
      : client_(port, "load"), bursty_(bursty), random_(seed) {
    thread_ = std::thread([this] { run(); });
  }
  ~Load() {
    stop_ = true;
    thread_.join();
  }
  unsigned published() const { return published_; }

 private:
  void run() {
    std::uniform_int_distribution<unsigned> board(1, Boards), output(1, 4), onOff(0, 1),
        burst(10, 60);
    while (!stop_) {
      const unsigned count = bursty_ ? burst(random_) : 1;
      for (unsigned i = 0; i < count && !stop_; ++i) {
        const json request{{std::string("s").append(std::to_string(output(random_))),
                            onOff(random_) ? "ON" : "OFF"},
                           {"transaction", std::to_string(published_)}};
        client_.publish(boardTopic(board(random_)) + "/set", request.dump());
        ++published_;
      }
      std::this_thread::sleep_for(bursty_ ? 60ms : 3ms);
    }
  }

  TestClient client_;
  const bool bursty_;
  std::mt19937 random_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> published_{0};
  std::thread thread_;
};

// A retained state as the observer received it.
struct Told {
  unsigned outputs;
  std::string acknowledgedAt;  // ISO 8601, UTC: compares as text
  bool operator==(const Told&) const = default;
};

// A board's outputs with repeats run together, and where each run ends.
struct Run {
  unsigned outputs;
  std::size_t last;  // index of the run's last element
};

std::vector<Run> runsOf(const std::vector<unsigned>& outputs) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (runs.empty() || runs.back().outputs != outputs[i])
      runs.push_back({outputs[i], i});
    else
      runs.back().last = i;
  }
  return runs;
}

std::vector<Run> runsOf(const std::vector<Told>& told) {
  std::vector<unsigned> outputs;
  for (const auto& state : told) outputs.push_back(state.outputs);
  return runsOf(outputs);
}

// How many boards the start-up policy of the last start re-sends.
std::optional<unsigned> restoring(const std::string& log) {
  const std::string marker = "start-up policy restore: ";
  const auto at = log.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<unsigned>(std::stoul(log.substr(at + marker.size())));
}

TEST(OrvanedCrash, KilledAtRandomInstantsUnderLoadEveryBoardComesBackInItsLastReportedState) {
  char pattern[] = "/tmp/orvaned-crash-XXXXXX";
  const std::filesystem::path directory = ::mkdtemp(pattern);
  const auto started = std::chrono::steady_clock::now();
  {
    Broker broker(directory);
    broker.start();
    Daemon daemon(directory, configText(broker.port()));
    // One observer for the whole test: after its first subscription every
    // state it receives is one the daemon published.
    TestClient observer(broker.port(), "observer");
    observer.subscribe(Base + "/board/+/state");
    observer.subscribe(Base + "/bridge/#");

    std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed() + 20261214u);
    std::uniform_int_distribution<int> killAfterMs(30, 700);
    // By board: the last state told, and the states that may be on disk ahead
    // of it (acknowledged, perhaps stored, but the daemon died before telling).
    std::map<unsigned, Told> lastTold;
    std::map<unsigned, std::vector<unsigned>> ahead;
    unsigned exact = 0, restoredAhead = 0, stale = 0, checked = 0, requests = 0;
    std::size_t statesSeen = 0, frames = 0, responsesSeen = 0;
    std::vector<std::string> problems;

    for (unsigned kill = 0; kill <= Kills; ++kill) {
      const std::size_t before = observer.messages().size();
      const std::string runStart = isoTime(std::chrono::system_clock::now());
      daemon.start();
      ASSERT_TRUE(eventually([&] {
        const auto all = observer.messages();
        for (std::size_t i = before; i < all.size(); ++i)
          if (all[i].topic == Base + "/bridge/transmitter" && all[i].payload == "online")
            return true;
        return false;
      })) << daemon.log();

      // The start-up policy's frames go out before any request is taken.
      std::optional<unsigned> restores;
      ASSERT_TRUE(eventually([&] { return (restores = restoring(daemon.log())).has_value(); }));
      ASSERT_TRUE(eventually([&] { return daemon.frames().size() >= *restores; })) << daemon.log();
      const auto restoredFrames = daemon.frames();
      for (unsigned i = 0; i < *restores; ++i) {
        const auto [board, outputs] = restoredFrames[i];
        ++checked;
        const auto told = lastTold.find(board);
        const auto& stored = ahead[board];
        if (told != lastTold.end() && outputs == told->second.outputs) {
          ++exact;
        } else if (std::find(stored.begin(), stored.end(), outputs) != stored.end()) {
          ++restoredAhead;
        } else {
          ++stale;
          problems.push_back("start " + std::to_string(kill) + ": board " + std::to_string(board) +
                             " restored as " + std::to_string(outputs) + ", last told " +
                             (told == lastTold.end() ? std::string("nothing")
                                                     : std::to_string(told->second.outputs)));
        }
      }
      for (const auto& [board, _] : lastTold)
        if (std::none_of(restoredFrames.begin(), restoredFrames.begin() + *restores,
                         [board](const Frame& frame) { return frame.board == board; }))
          problems.push_back("start " + std::to_string(kill) + ": board " + std::to_string(board) +
                             " has a state told but was not restored");

      if (kill == Kills) break;
      {
        Load load(broker.port(), /*bursty=*/kill % 2 == 1, random());
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        daemon.signalDaemon(SIGKILL);
        requests += load.published();
      }
      ASSERT_TRUE(daemon.wait()) << "the emulator did not end with its daemon";
      // The broker sends the last will once it has passed on all that came before.
      ASSERT_TRUE(eventually(
          [&] {
            const auto all = observer.messages();
            return std::any_of(
                all.begin() + static_cast<long>(before), all.end(), [](const Message& message) {
                  return message.topic == Base + "/bridge/state" && message.payload == "offline";
                });
          },
          10s))
          << "no last will after the kill";

      // What this run told, by board: states acknowledged in this run, in
      // order (each once: the state republished on connecting repeats one),
      // and those of earlier runs republished on connecting.
      std::map<unsigned, std::vector<Told>> toldNow;
      std::map<unsigned, std::optional<Told>> republished;
      const auto all = observer.messages();
      for (std::size_t i = before; i < all.size(); ++i) {
        const auto& message = all[i];
        if (message.topic == Base + "/bridge/response") ++responsesSeen;
        if (!message.topic.starts_with(Base + "/board/") || !message.topic.ends_with("/state"))
          continue;
        ++statesSeen;
        const unsigned board =
            static_cast<unsigned>(std::stoul(message.topic.substr(Base.size() + 7, 2)));
        const auto payload = json::parse(message.payload);
        const Told told{outputsOf(payload), payload.value("acknowledged_at", "")};
        if (told.acknowledgedAt < runStart) {
          republished[board] = told;
        } else if (toldNow[board].empty() || !(toldNow[board].back() == told)) {
          toldNow[board].push_back(told);
        }
      }
      std::map<unsigned, std::vector<unsigned>> sent;
      const auto runFrames = daemon.frames();
      for (const auto& frame : runFrames) sent[frame.board].push_back(frame.outputs);
      frames += runFrames.size();
      for (unsigned board = 1; board <= Boards; ++board) {
        const auto& boardFrames = sent[board];
        const auto& told = toldNow[board];
        // The states told follow the frames acknowledged, in order. Two frames
        // alike acknowledged within one millisecond are told alike, so both
        // sides are compared with repeats run together.
        const auto toldRuns = runsOf(told);
        const auto frameRuns = runsOf(boardFrames);
        bool follows = toldRuns.size() <= frameRuns.size();
        for (std::size_t n = 0; follows && n < toldRuns.size(); ++n)
          follows = toldRuns[n].outputs == frameRuns[n].outputs;
        if (!follows)
          problems.push_back("run " + std::to_string(kill) + ": board " + std::to_string(board) +
                             ": the states told do not follow the frames acknowledged");
        if (!told.empty()) {
          lastTold[board] = told.back();
          const std::size_t firstAhead = follows ? frameRuns[toldRuns.size() - 1].last + 1
                                                 : std::min(told.size(), boardFrames.size());
          ahead[board].assign(boardFrames.begin() + static_cast<long>(firstAhead),
                              boardFrames.end());
        } else {
          if (republished[board]) {
            lastTold[board] = *republished[board];
            ahead[board].clear();
          }
          ahead[board].insert(ahead[board].end(), boardFrames.begin(), boardFrames.end());
        }
      }
    }
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "kills: " << Kills << " (half under steady load, half in bursts) in " << seconds
              << " s\n"
              << "requests published: " << requests << ", responses: " << responsesSeen
              << ", states told: " << statesSeen << ", frames taken: " << frames << "\n"
              << "restored boards checked: " << checked << ": " << exact
              << " in the last state told, " << restoredAhead
              << " in a state acknowledged after it (stored, not yet told when killed), " << stale
              << " in an older one\n";
    EXPECT_EQ(stale, 0u);
    EXPECT_GE(checked, Kills);
    for (const auto& problem : problems) ADD_FAILURE() << problem;
    if (HasFailure()) std::cerr << "--- orvaned log (last run) ---\n" << daemon.log();
  }
  std::filesystem::remove_all(directory);
}

// A named pipe where the journal goes: the daemon says so and exits at once,
// rather than wait in open() for a writer, deaf to SIGTERM.
TEST(OrvanedStart, AStateJournalThatIsANamedPipeStopsTheStartAtOnce) {
  char pattern[] = "/tmp/orvaned-fifo-XXXXXX";
  const std::filesystem::path directory = ::mkdtemp(pattern);
  {
    Broker broker(directory);
    broker.start();
    Daemon daemon(directory, configText(broker.port()));
    const auto journal = daemon.stateDirectory() / "state.journal";
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    daemon.start();
    EXPECT_EQ(daemon.wait(10s), 1) << daemon.log();
    EXPECT_NE(daemon.log().find(journal.string() + " is a named pipe"), std::string::npos)
        << daemon.log();
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace orvane::daemon::integration
