// How often an idle orvaned wakes up: its threads' context switches
// (voluntary and involuntary) a second over a measured window, with the
// transmitter attached, the web page listening, no client and no timer
// running; beside it the broker's own figure from the same run, as the floor
// an MQTT client next to it sees.
//
//   orvaned_idle_bench [SECONDS]     (60 by default)
#include "Harness.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace orvane::daemon::integration {
namespace {

struct ThreadCount {
  std::string name;
  unsigned long long switches = 0;  // voluntary + involuntary
};

std::string firstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// Every thread of `pid` now, by thread id.
std::map<pid_t, ThreadCount> threadCounts(pid_t pid) {
  std::map<pid_t, ThreadCount> counts;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    ThreadCount count;
    count.name = firstLine(task.path() / "comm");
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string key;
      unsigned long long value = 0;
      fields >> key >> value;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:")
        count.switches += value;
    }
    counts[std::stoi(task.path().filename().string())] = count;
  }
  if (error) throw std::runtime_error(tasks.string() + ": " + error.message());
  return counts;
}

// Wake-ups a second of each thread over the window, then of the whole
// process. A thread started during the window counts from zero; one that
// ended takes its switches with it, and is said so.
double report(const char* who, const std::map<pid_t, ThreadCount>& before,
              const std::map<pid_t, ThreadCount>& after, double seconds) {
  unsigned long long total = 0;
  std::printf("%s\n", who);
  for (const auto& [tid, count] : after) {
    const auto earlier = before.find(tid);
    const auto start = earlier == before.end() ? 0 : earlier->second.switches;
    total += count.switches - start;
    std::printf("  thread %-7d %-16s %8.2f /s%s\n", tid, count.name.c_str(),
                static_cast<double>(count.switches - start) / seconds,
                earlier == before.end() ? "  (started during the window)" : "");
  }
  for (const auto& [tid, count] : before)
    if (!after.contains(tid))
      std::printf("  thread %-7d %-16s ended during the window\n", tid, count.name.c_str());
  const double rate = static_cast<double>(total) / seconds;
  std::printf("  all threads              %8.2f /s\n", rate);
  return rate;
}

int run(unsigned seconds) {
  char pattern[] = "/tmp/orvaned-idle-bench-XXXXXX";
  const std::filesystem::path directory = ::mkdtemp(pattern);
  Broker broker(directory);
  broker.start();
  Daemon daemon(directory, "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                               "\nnode = \"bench\"\n[homeassistant]\ndiscovery = false\n"
                               "[boards]\n7 = \"\"\n[boards.1]\ns1 = { pulse = \"1s\" }\n"
                               "[web]\nenabled = true\nlisten = \"127.0.0.1:" +
                               std::to_string(freeLoopbackPort()) + "\"\n");
  daemon.start();
  {
    // Up and online; then nobody is left but the daemon and the broker.
    TestClient client(broker.port(), "idle-bench");
    client.subscribe("orvane/bench/bridge/transmitter");
    if (!client.waitForLast("orvane/bench/bridge/transmitter", "online")) {
      std::cerr << daemon.log();
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the start-up's last echoes
  const pid_t daemonPid = daemon.daemonPid();
  const auto daemonBefore = threadCounts(daemonPid);
  const auto brokerBefore = threadCounts(broker.pid());
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto daemonAfter = threadCounts(daemonPid);
  const auto brokerAfter = threadCounts(broker.pid());
  const double window =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf("idle for %.1f s: context switches a second (voluntary + involuntary)\n", window);
  const double daemonRate = report("orvaned", daemonBefore, daemonAfter, window);
  const double brokerRate =
      report("mosquitto (the broker beside it)", brokerBefore, brokerAfter, window);
  std::printf("orvaned %.2f /s, mosquitto %.2f /s\n", daemonRate, brokerRate);
  daemon.signalDaemon(SIGTERM);
  daemon.wait();
  std::filesystem::remove_all(directory);
  return 0;
}

}  // namespace
}  // namespace orvane::daemon::integration

int main(int argc, char** argv) {
  try {
    const unsigned seconds = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 60;
    if (seconds == 0) throw std::invalid_argument("the window is at least 1 s");
    return orvane::daemon::integration::run(seconds);
  } catch (const std::exception& error) {
    std::cerr << "orvaned_idle_bench: " << error.what() << "\n";
    return 1;
  }
}
