// orvaned against its baselines, each pair in one run, on a real mosquitto and
// the emulated transmitter:
//   - a `set` published → its frame at the transmitter, against a bare
//     publish → subscribe trip on the same broker plus one bare exchange;
//   - a burst of 128 one-output requests for 32 boards: frames sent and time
//     to the last response, against 128 bare exchanges;
//   - the daemon's resident memory serving 32 boards.
//
//   orvaned_bench [ROUNDS]
#include "Harness.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace orvane::daemon::integration {
namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// Lines the emulator writes to its log FIFO, with the time each was read.
class FrameTap {
 public:
  explicit FrameTap(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
    ::mkfifo(fifo_.c_str(), 0600);
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~FrameTap() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<Clock::time_point> timesFrom(std::size_t from) {
    const std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> times;
    for (std::size_t i = from; i < lines_.size(); ++i) times.push_back(lines_[i].second);
    return times;
  }
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The time the first line after `from` that holds `text` was read.
  std::optional<Clock::time_point> waitFor(std::size_t from, const std::string& text) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, 10s, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].first.find(text) != std::string::npos) {
          found = lines_[i].second;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  void run() {
    std::string partial;
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      const auto now = Clock::now();
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);  // no writer at the moment
        continue;
      }
      partial.append(buffer, static_cast<std::size_t>(n));
      const std::lock_guard lock(mutex_);
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        lines_.emplace_back(partial.substr(0, end), now);
        partial.erase(0, end + 1);
      }
      changed_.notify_all();
    }
  }

  std::filesystem::path fifo_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  std::thread thread_;
};

// An MQTT 5 client that notes when each message arrives.
class TimedClient {
 public:
  TimedClient(unsigned port, const std::string& id) : handle_(mosquitto_new(id.c_str(), true, this), &mosquitto_destroy) {
    mosquitto_int_option(handle_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(handle_.get(), MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_v5_callback_set(handle_.get(), [](mosquitto*, void* self, const mosquitto_message* m,
                                                        const mosquitto_property*) {
      auto& client = *static_cast<TimedClient*>(self);
      const auto now = Clock::now();
      const std::lock_guard lock(client.mutex_);
      client.arrivals_.emplace_back(m->topic, now);
      client.changed_.notify_all();
    });
    if (mosquitto_connect(handle_.get(), "127.0.0.1", static_cast<int>(port), 30) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("cannot connect");
    mosquitto_loop_start(handle_.get());
  }
  ~TimedClient() {
    mosquitto_disconnect(handle_.get());
    mosquitto_loop_stop(handle_.get(), false);
  }
  void subscribe(const std::string& topic) {
    mosquitto_subscribe_v5(handle_.get(), nullptr, topic.c_str(), 1, 0, nullptr);
    std::this_thread::sleep_for(200ms);  // acknowledged long before the measurements start
  }
  void publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish_v5(handle_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 0, false, nullptr);
  }
  std::size_t count(const std::string& topic) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(arrivals_.begin(), arrivals_.end(),
                                                  [&](auto& a) { return a.first == topic; }));
  }
  // The arrival of the `n`th message (from 1) on `topic`.
  std::optional<Clock::time_point> waitFor(const std::string& topic, std::size_t n,
                                           std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& [t, at] : arrivals_)
        if (t == topic && ++seen == n) {
          found = at;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> handle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> arrivals_;
};

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

pid_t childNamed(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = readAll(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(" + name + ")") == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state;
    pid_t ppid;
    fields >> state >> ppid;
    if (ppid == parent) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

long statusKiB(pid_t pid, const std::string& key, const std::string& file = "status") {
  std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

int run(int rounds) {
  mosquitto_lib_init();
  char pattern[] = "/tmp/orvaned-bench-XXXXXX";
  const std::filesystem::path work = ::mkdtemp(pattern);
  FrameTap tap(work / "frames");
  Broker broker(work);
  broker.start();

  // Baseline 1: bare exchanges on the same emulated transmitter.
  {
    Process exchange({ORVANE_EMULATE, "--log", (work / "frames").string(), "--", ORVANED_BENCH_EXCHANGE,
                      std::to_string(rounds)},
                     work / "exchange.out");
    if (exchange.wait(60s) != 0) throw std::runtime_error("bare exchanges failed: " + readAll(work / "exchange.out"));
  }
  double exchangeMedian = 0, exchangeBurst = 0;
  {
    std::istringstream out(readAll(work / "exchange.out"));
    for (std::string line; std::getline(out, line);)
      if (!line.starts_with("orvane-emulate")) std::sscanf(line.c_str(), "%lf %lf", &exchangeMedian, &exchangeBurst);
  }

  // Baseline 2: a bare publish → subscribe trip on the broker.
  TimedClient publisher(broker.port(), "bench-publisher");
  TimedClient subscriber(broker.port(), "bench-subscriber");
  subscriber.subscribe("bench/echo");
  std::vector<double> trips;
  for (int i = 0; i < rounds + 10; ++i) {
    const auto start = Clock::now();
    publisher.publish("bench/echo", R"({"s1":"ON"})");
    const auto arrived = subscriber.waitFor("bench/echo", static_cast<std::size_t>(i + 1));
    if (!arrived) throw std::runtime_error("echo lost");
    if (i >= 10) trips.push_back(micros(*arrived - start));
  }

  // The daemon, serving all 32 boards.
  std::string config = "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                       "\nnode = \"bench\"\n[homeassistant]\ndiscovery = false\n[web]\nenabled = false\n[boards]\n";
  for (unsigned board = 1; board <= 32; ++board) config += std::to_string(board) + " = \"\"\n";
  std::ofstream(work / "orvaned.toml") << config;
  std::filesystem::create_directories(work / "state");
  Process daemon({ORVANE_EMULATE, "--log", (work / "frames").string(), "--control",
                  (work / "control").string(), "--", ORVANED, "--config",
                  (work / "orvaned.toml").string(), "--state-dir", (work / "state").string()},
                 work / "orvaned.log");
  subscriber.subscribe("orvane/bench/#");
  if (!eventually([&] { return subscriber.count("orvane/bench/bridge/transmitter") > 0; }, 20s))
    throw std::runtime_error("the daemon did not come up: " + readAll(work / "orvaned.log"));
  std::this_thread::sleep_for(300ms);

  std::vector<double> latencies;
  const std::string stateTopic = "orvane/bench/board/07/state";
  for (int i = 0; i < rounds + 10; ++i) {
    const auto frames = tap.count();
    const auto states = subscriber.count(stateTopic);
    const auto start = Clock::now();
    publisher.publish("orvane/bench/board/07/set", i % 2 ? R"({"s1":"OFF"})" : R"({"s1":"ON"})");
    const auto frame = tap.waitFor(frames, "board 7:");
    if (!frame || !subscriber.waitFor(stateTopic, states + 1)) throw std::runtime_error("set lost");
    if (i >= 10) latencies.push_back(micros(*frame - start));
  }

  // The burst: 128 one-output requests, each with a transaction so that each is answered.
  const std::string responses = "orvane/bench/bridge/response";
  const auto framesBefore = tap.count();
  const auto responsesBefore = subscriber.count(responses);
  const auto burstStart = Clock::now();
  for (unsigned i = 0; i < 128; ++i) {
    char topic[64];
    std::snprintf(topic, sizeof topic, "orvane/bench/board/%02u/set", i % 32 + 1);
    publisher.publish(topic, "{\"s" + std::to_string(i / 32 + 1) + "\":\"ON\",\"transaction\":\"" +
                                 std::to_string(i) + "\"}");
  }
  const auto last = subscriber.waitFor(responses, responsesBefore + 128, 60s);
  if (!last) throw std::runtime_error("the burst was not all answered");
  std::this_thread::sleep_for(200ms);
  const auto burstTimes = tap.timesFrom(framesBefore);
  const auto burstFrames = burstTimes.size();

  // Unplugged and plugged in again: how long until the bridge says so.
  const std::string transmitterTopic = "orvane/bench/bridge/transmitter";
  auto control = [&](const std::string& line) {
    const auto seen = subscriber.count(transmitterTopic);
    const auto start = Clock::now();
    std::ofstream(work / "control") << line << std::endl;
    const auto changed = subscriber.waitFor(transmitterTopic, seen + 1);
    if (!changed) throw std::runtime_error("no " + transmitterTopic + " after " + line);
    return micros(*changed - start) / 1000;
  };
  const double offlineAfter = control("unplug");
  const double onlineAfter = control("replug");

  const pid_t daemonPid = childNamed(daemon.pid(), "orvaned");
  const long rss = statusKiB(daemonPid, "VmRSS");
  const long peak = statusKiB(daemonPid, "VmHWM");
  // Much of the resident set is library code shared with every other process.
  const long proportional = statusKiB(daemonPid, "Pss", "smaps_rollup");
  const long anonymous = statusKiB(daemonPid, "Anonymous", "smaps_rollup");
  const long sharedClean = statusKiB(daemonPid, "Shared_Clean", "smaps_rollup");
  daemon.signal(SIGTERM);
  daemon.wait();

  const double trip = median(trips), latency = median(latencies);
  std::printf("rounds: %d (medians)\n", rounds);
  std::printf("set published -> frame at the transmitter: %8.1f us\n", latency);
  std::printf("bare publish -> subscribe trip:             %8.1f us\n", trip);
  std::printf("bare exchange (Orvane):                     %8.1f us\n", exchangeMedian);
  std::printf("ratio set->frame / (trip + exchange):       %8.3f (goal <= 1.2: %s)\n",
              latency / (trip + exchangeMedian), latency / (trip + exchangeMedian) <= 1.2 ? "met" : "missed");
  std::printf("burst of 128 one-output requests, 32 boards: %zu frames, last response after %.1f ms\n",
              burstFrames, micros(*last - burstStart) / 1000);
  if (!burstTimes.empty())
    std::printf("  first frame after %.1f ms, last frame after %.1f ms\n",
                micros(burstTimes.front() - burstStart) / 1000, micros(burstTimes.back() - burstStart) / 1000);
  std::printf("128 bare exchanges in a row:                %8.1f ms\n", exchangeBurst / 1000);
  std::printf("unplug -> bridge/transmitter offline:        %8.1f ms (goal <= 2000)\n", offlineAfter);
  std::printf("replug -> bridge/transmitter online:         %8.1f ms (goal <= 2000)\n", onlineAfter);
  std::printf("daemon resident memory, 32 boards:          %8.1f MiB now, %.1f MiB peak (goal <= 8: %s)\n",
              static_cast<double>(rss) / 1024, static_cast<double>(peak) / 1024, peak <= 8 * 1024 ? "met" : "missed");
  std::printf("  of which shared library pages %.1f MiB; proportional share %.1f MiB; anonymous %.1f MiB\n",
              static_cast<double>(sharedClean) / 1024, static_cast<double>(proportional) / 1024,
              static_cast<double>(anonymous) / 1024);
  std::filesystem::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace orvane::daemon::integration

int main(int argc, char** argv) {
  try {
    return orvane::daemon::integration::run(argc > 1 ? std::atoi(argv[1]) : 200);
  } catch (const std::exception& error) {
    std::cerr << "orvaned_bench: " << error.what() << "\n";
    return 1;
  }
}
