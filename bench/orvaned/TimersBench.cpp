// How close to its deadline a timer's off frame goes out: the time the
// transmitter acknowledged the off (the state's acknowledged_at) minus the
// deadline the on state announced (its off_at), both on the daemon's clock.
// Idle, then while a client keeps switching another board.
//
//   orvaned_timers_bench [PULSES]
#include "Harness.h"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

namespace orvane::daemon::integration {
namespace {

using nlohmann::json;
const std::string Base = "orvane/bench";

// Returns nullopt unless all seven fields parse, the last being the number after the seconds'
// point, which is added as milliseconds; timegm reads the fields as UTC.
std::optional<std::chrono::system_clock::time_point> parseTime(const std::string& text) {
  std::tm utc{};
  int milliseconds = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                  &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &milliseconds) != 7)
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&utc)) +
         std::chrono::milliseconds(milliseconds);
}

// Takes a sorted copy and picks by nearest rank, index = round(fraction × (n−1)): with 100 values,
// 0.5 gives 49.5+0.5 → index 50 and 0.99 gives 98.01+0.5 → index 98.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The lateness of `pulses` pulses of board 1's S1, in milliseconds.
std::vector<double> measure(TestClient& client, unsigned pulses) {
  std::vector<double> lateness;
  for (unsigned i = 0; i < pulses; ++i) {
    // Counting the state messages before publishing makes states[seen] and states[seen + 1] this
    // pulse's on and off states.
    const auto seen = client.on(Base + "/board/01/state").size();
    client.publish(Base + "/board/01/s1/set", "PRESS");
    // A press with a 100 ms pulse yields two state messages: the on state and, after the pulse,
    // the off state.
    if (!client.waitFor(Base + "/board/01/state", seen + 2, std::chrono::seconds(10)))
      throw std::runtime_error("no on and off state for pulse " + std::to_string(i));
    const auto states = client.on(Base + "/board/01/state");
    const json on = json::parse(states[seen].payload);
    const json off = json::parse(states[seen + 1].payload);
    // Only the on state carries the deadline, and only the off state carries the acknowledgement
    // time.
    const auto deadline = parseTime(on.at("off_at").at("s1").get<std::string>());
    const auto acknowledged = parseTime(off.at("acknowledged_at").get<std::string>());
    if (!deadline || !acknowledged || off.at("s1") != "OFF")
      throw std::runtime_error("unexpected states");
    // Positive means the off was acknowledged after its deadline, negative before it.
    lateness.push_back(
        std::chrono::duration<double, std::milli>(*acknowledged - *deadline).count());
  }
  return lateness;
}

void report(const char* what, const std::vector<double>& lateness) {
  std::printf("%-44s median %6.1f ms   p99 %6.1f ms   max %6.1f ms   (%zu pulses)\n", what,
              percentile(lateness, 0.5), percentile(lateness, 0.99),
              *std::max_element(lateness.begin(), lateness.end()), lateness.size());
}

int run(unsigned pulses) {
  // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/orvaned-timers-bench-XXXXXX";
  const std::filesystem::path directory = ::mkdtemp(pattern);
  Broker broker(directory);
  broker.start();
  // Board 1's s1 is given a 100 ms pulse to measure; board 7 takes the load; the web server is
  // off.
  Daemon daemon(directory, "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                               "\nnode = \"bench\"\n[boards]\n7 = \"\"\n[boards.1]\n"
                               "s1 = { pulse = \"100ms\" }\n[web]\nenabled = false\n");
  daemon.start();
  TestClient client(broker.port(), "timers-bench");
  client.subscribe(Base + "/#");
  // Measuring before the transmitter is online would time out, so the daemon's log is printed
  // instead and the run fails.
  if (!client.waitForLast(Base + "/bridge/transmitter", "online")) {
    std::cerr << daemon.log();
    return 1;
  }
  report("pulse of 100 ms, idle:", measure(client, pulses));

  std::atomic<bool> loading{true};
  // The loader has its own client and alternates s1 and s2 of board 7 every 2 ms until loading
  // turns false.
  std::thread load([&] {
    TestClient loader(broker.port(), "timers-bench-load");
    for (unsigned i = 0; loading; ++i) {
      loader.publish(Base + "/board/07/set",
                     i % 2 ? R"({"s1":"ON","s2":"OFF"})" : R"({"s1":"OFF","s2":"ON"})");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto loaded = measure(client, pulses);
  // Clearing the flag first ends the loader's loop; otherwise join would never return.
  loading = false;
  load.join();
  report("pulse of 100 ms, sets to board 7 every 2 ms:", loaded);
  daemon.signalDaemon(SIGTERM);
  daemon.wait();
  std::filesystem::remove_all(directory);
  return 0;
}

}  // namespace
}  // namespace orvane::daemon::integration

int main(int argc, char** argv) {
  const unsigned pulses = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 100;
  try {
    return orvane::daemon::integration::run(pulses);
  } catch (const std::exception& error) {
    std::cerr << "orvaned_timers_bench: " << error.what() << "\n";
    return 1;
  }
}
