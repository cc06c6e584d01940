// orvaned against its baselines, each pair in one run, on a real mosquitto and
// the emulated transmitter:
//   - the confirmation a client waits for (its `set` published with QoS 1 →
//     its `bridge/response`), against its floor measured side by side: two
//     bare broker trips, one bare exchange and one durable write of a small
//     file in the state directory; with mosquitto as it comes and with
//     `set_tcp_nodelay true`, the state directory on this machine's disk and
//     on a tmpfs; and beside both the minimal bridge (MinimalBridge.cpp), the
//     least a bridge can do for the same confirmation;
//   - what a durable write costs in each of the ways the daemon could keep
//     its states (the journal's append, the whole file replaced);
//   - a `set` published → its frame at the transmitter;
//   - a burst of 128 one-output requests for 32 boards: frames per board and
//     time to the last response, against 128 bare exchanges;
//   - the daemon's resident memory serving 32 boards.
//
//   orvaned_bench [ROUNDS] [DISK_DIR] [TMPFS_DIR]
//   (defaults: 200, /var/tmp, /dev/shm)
#include "Harness.h"
#include "boards/AtomicFile.h"
#include "boards/StateFile.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

namespace orvane::daemon::integration {
namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to fractional microseconds.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes its values by copy, so the caller's order is left alone. nth_element puts the middle
// element in place without a full sort. For an even count it returns the upper of the two middle
// values: with 4 values it returns index 2. It needs at least one value.
double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

// Lines the emulator writes to its log FIFO, with the time each was read.
class FrameTap {
 public:
  // The FIFO is opened read-only and non-blocking, so the open returns without waiting for the
  // emulator to open the write end. fd_ is set before the reader thread starts, because run()
  // polls it.
  explicit FrameTap(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
    ::mkfifo(fifo_.c_str(), 0600);
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  // The reader's poll times out every 50 ms, so it sees stop_ shortly after it is set. The
  // descriptor is closed only after the join, so the thread never polls a closed descriptor.
  ~FrameTap() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Copies the text of every line stored at index `from` or later. A mark taken earlier with
  // count() selects only the lines that arrived after it; a mark past the end gives an empty list.
  std::vector<std::string> linesFrom(std::size_t from) {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (std::size_t i = from; i < lines_.size(); ++i) lines.push_back(lines_[i].first);
    return lines;
  }
  // Returns the read times of the same lines linesFrom returns, index for index.
  std::vector<Clock::time_point> timesFrom(std::size_t from) {
    const std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> times;
    for (std::size_t i = from; i < lines_.size(); ++i) times.push_back(lines_[i].second);
    return times;
  }
  // Callers record this value before an action and pass it to linesFrom, timesFrom or waitFor
  // later, so that older lines are ignored. This works because lines_ is only ever appended to.
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The time the first line after `from` that holds `text` was read.
  std::optional<Clock::time_point> waitFor(std::size_t from, const std::string& text) {
    // The predicate rescans every line from `from` on each wake-up. It returns the first match, so
    // if two matching lines follow the mark, the earlier one's time is reported. After 10 s
    // without a match the result is empty.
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
  // Polls with a 50 ms timeout, so stop_ is checked at least that often.
  void run() {
    std::string partial;
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // The time is taken right after the read and before locking, so every line completed by one
      // read shares the time that chunk arrived, not the time it was written.
      const auto now = Clock::now();
      // Zero or an error means no writer holds the FIFO at the moment. The short sleep keeps that
      // state from turning into a busy loop.
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);  // no writer at the moment
        continue;
      }
      // A line split across two reads waits in partial until its newline arrives; only complete
      // lines are stored.
      partial.append(buffer, static_cast<std::size_t>(n));
      const std::lock_guard lock(mutex_);
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        lines_.emplace_back(partial.substr(0, end), now);
        partial.erase(0, end + 1);
      }
      // Waiters are woken after every chunk, even one with no complete line; they just rescan and
      // sleep again.
      changed_.notify_all();
    }
  }

  std::filesystem::path fifo_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Each stored line is paired with the time it was read; only appended, so indexes stay valid.
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  std::thread thread_;
};

// An MQTT 5 client that notes when each message arrives.
class TimedClient {
 public:
  // The client passes itself as mosquitto's user data, which the message callback casts back. The
  // unique_ptr destroys the handle after the destructor body has stopped the loop.
  TimedClient(unsigned port, const std::string& id)
      : handle_(mosquitto_new(id.c_str(), true, this), &mosquitto_destroy) {
    mosquitto_int_option(handle_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(handle_.get(), MOSQ_OPT_TCP_NODELAY, 1);
    // The callback is installed before connecting, so no message can arrive unrecorded. It runs on
    // mosquitto's loop thread, which is why arrivals are guarded by mutex_.
    mosquitto_message_v5_callback_set(
        handle_.get(),
        [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property*) {
          auto& client = *static_cast<TimedClient*>(self);
          const auto now = Clock::now();
          const std::lock_guard lock(client.mutex_);
          client.arrivals_.emplace_back(m->topic, now);
          client.changed_.notify_all();
        });
    if (mosquitto_connect(handle_.get(), "127.0.0.1", static_cast<int>(port), 30) !=
        MOSQ_ERR_SUCCESS)
      throw std::runtime_error("cannot connect");
    // Starts mosquitto's network thread; every callback from now on runs there.
    mosquitto_loop_start(handle_.get());
  }
  // Disconnects first so that the loop thread can end, then waits for it (force is false) before
  // the handle is destroyed.
  ~TimedClient() {
    mosquitto_disconnect(handle_.get());
    mosquitto_loop_stop(handle_.get(), false);
  }
  void subscribe(const std::string& topic) {
    mosquitto_subscribe_v5(handle_.get(), nullptr, topic.c_str(), 1, 0, nullptr);
    // The SUBACK is not awaited; the fixed pause stands in for it, so anything published to the
    // topic during these 200 ms may be missed.
    std::this_thread::sleep_for(200ms);  // acknowledged long before the measurements start
  }
  // Publishes without retain, at QoS 0 unless told otherwise; the publish call does not wait for
  // delivery.
  void publish(const std::string& topic, const std::string& payload, int qos = 0) {
    mosquitto_publish_v5(handle_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), qos, false, nullptr);
  }
  // Compares topics exactly, so a wildcard passed here matches nothing: count the concrete topic
  // instead.
  std::size_t count(const std::string& topic) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(arrivals_.begin(), arrivals_.end(),
                                                  [&](auto& a) { return a.first == topic; }));
  }
  // The arrival of the `n`th message (from 1) on `topic`.
  std::optional<Clock::time_point> waitFor(const std::string& topic, std::size_t n,
                                           std::chrono::milliseconds timeout = 10s) {
    // n counts every arrival on the topic since the client connected, so callers take count()
    // before publishing and ask for that plus one. Example: 3 responses already seen, so
    // waitFor(topic, 4) returns the next one, or nothing after the timeout.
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

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Finds a process named `name` whose parent is `parent`, or returns -1. The command name in stat
// sits between parentheses and may itself contain spaces, so the fields are read from after the
// last ')'. The first two fields there are the state and then the parent's id. Non-process entries
// read as empty and are skipped.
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

// Finds the line starting with `key:` and parses the number after the colon. stol skips the
// padding and stops at the unit, so "VmRSS:     5120 kB" gives 5120. Returns -1 when the key is
// absent.
long statusKiB(pid_t pid, const std::string& key, const std::string& file = "status") {
  std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Medians of `rounds` timed writes, in microseconds, for each way of keeping states durably.
struct DurableWrites {
  double overwrite = 0;  // a small file rewritten in place, fdatasync: the floor's durable write
  double append = 0;     // a line appended, fdatasync
  double journal = 0;    // the daemon's journal: one record appended (StateJournal::append)
  double whole = 0;      // the states of 32 boards, the file replaced whole (writeFileWhole)
};

// Each method gets its own file in `folder` and is timed over `rounds` runs; every file is removed
// afterwards. The single record is board 7's state, and the whole-file text is the records of all
// 32 boards concatenated.
DurableWrites measureDurableWrites(const std::filesystem::path& folder, int rounds) {
  std::filesystem::create_directories(folder);
  const BoardState state{7, {}, 0x9, std::chrono::system_clock::now()};
  const std::string record = journalRecord(state);
  BoardStates all;
  for (unsigned board = 1; board <= 32; ++board)
    all[board] = BoardState{board, {}, 0x5, state.acknowledgedAt};
  std::string wholeText;
  for (const auto& [_, each] : all) wholeText += journalRecord(each);
  // Runs `step` `rounds` times and returns the median duration in microseconds.
  const auto timed = [rounds](auto step) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      step();
      times.push_back(micros(Clock::now() - start));
    }
    return median(times);
  };
  DurableWrites writes;
  // The message carries strerror(errno), so it reports the failing call only when that call set
  // errno.
  const auto check = [](bool done, const char* what) {
    if (!done) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  };
  {
    // The file is written and fsynced once before timing. Each timed rewrite then overwrites the
    // same bytes at offset 0 and the file's size never changes, so only the data flush is
    // measured.
    const int fd =
        ::open((folder / "floor").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0 && ::pwrite(fd, record.data(), record.size(), 0) > 0 && ::fsync(fd) == 0,
          "floor file");
    writes.overwrite = timed([&] {
      check(::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size()) &&
                ::fdatasync(fd) == 0,
            "rewriting the floor file");
    });
    ::close(fd);
  }
  {
    // With O_APPEND, every timed write extends the file by one record, unlike the in-place rewrite
    // above.
    const int fd = ::open((folder / "append").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    check(fd >= 0, "append file");
    writes.append = timed([&] {
      check(::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
                ::fdatasync(fd) == 0,
            "appending");
    });
    ::close(fd);
  }
  // The journal is created already holding all 32 states, so only the append of one record is
  // inside the timing.
  auto journal = StateJournal::create(folder / "journal", all);
  if (!journal) throw std::runtime_error(journal.error().message());
  writes.journal = timed([&] {
    if (!journal->append({state})) throw std::runtime_error("journal append failed");
  });
  // Every round writes the full 32-board text through writeFileWhole, the same path the daemon
  // uses to replace a file whole.
  writes.whole = timed([&] {
    if (!writeFileWhole(folder / "whole", wholeText, 0644))
      throw std::runtime_error("whole-file write failed");
  });
  // Only the four files are removed; the folder itself is deleted at the end of run.
  for (const char* name : {"floor", "append", "journal", "whole"})
    std::filesystem::remove(folder / name);
  return writes;
}

// Bare trips on `broker`: one client publishes with `qos`, another receives.
double measureTrip(unsigned port, int rounds, int qos) {
  // The publisher and subscriber are separate connections, so every trip passes through the
  // broker.
  TimedClient publisher(port, "trip-publisher");
  TimedClient subscriber(port, "trip-subscriber");
  subscriber.subscribe("bench/echo");
  std::vector<double> trips;
  // The first 10 trips are run but not kept, as warm-up. The subscriber sees one echo per round,
  // so round i waits for echo number i + 1.
  for (int i = 0; i < rounds + 10; ++i) {
    const auto start = Clock::now();
    publisher.publish("bench/echo", R"({"s1":"ON"})", qos);
    const auto arrived = subscriber.waitFor("bench/echo", static_cast<std::size_t>(i + 1));
    if (!arrived) throw std::runtime_error("echo lost");
    if (i >= 10) trips.push_back(micros(*arrived - start));
  }
  return median(trips);
}

// ORVANED_BENCH_DAEMON runs another build of the daemon (an older one, say)
// against the same baselines.
std::string daemonProgram() {
  // An unset or empty variable falls back to the ORVANED build.
  const char* other = std::getenv("ORVANED_BENCH_DAEMON");
  return other && *other ? other : ORVANED;
}

// Lists boards 1 to 32, each mapped to an empty string, with discovery and the web page turned
// off.
std::string daemonConfig(unsigned port, const std::string& node) {
  std::string config = "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
                       "\nnode = \"" + node +
                       "\"\n[homeassistant]\ndiscovery = false\n[web]\nenabled = false\n[boards]\n";
  for (unsigned board = 1; board <= 32; ++board) config += std::to_string(board) + " = \"\"\n";
  return config;
}

// orvaned (or the minimal bridge) on an emulated transmitter of its own, its
// frames into the tap's FIFO.
std::unique_ptr<Process> startDaemon(const std::filesystem::path& work, const std::string& name,
                                     unsigned port, const std::filesystem::path& stateDir,
                                     const std::string& program = daemonProgram(),
                                     const std::string& node = "bench") {
  // The state directory is emptied on every start, so no run inherits states from an earlier one.
  std::filesystem::remove_all(stateDir);
  std::filesystem::create_directories(stateDir);
  std::ofstream(work / (name + ".toml")) << daemonConfig(port, node);
  // Every daemon started here writes its frames to the same FIFO the FrameTap reads and takes
  // commands from the same control file. Started side by side, they share both.
  auto daemon = std::make_unique<Process>(
      std::vector<std::string>{ORVANE_EMULATE, "--log", (work / "frames").string(), "--control",
                               (work / "control").string(), "--", program, "--config",
                               (work / (name + ".toml")).string(), "--state-dir",
                               stateDir.string()},
      work / (name + ".log"));
  // Start-up counts as done at the first message on bridge/transmitter, whatever its payload, or
  // fails after 20 s; the 300 ms pause lets the start-up settle.
  TimedClient watcher(port, "bench-watcher-" + name);
  const std::string transmitter = "orvane/" + node + "/bridge/transmitter";
  watcher.subscribe(transmitter);
  if (!eventually([&] { return watcher.count(transmitter) > 0; }, 20s))
    throw std::runtime_error("the daemon did not come up: " + readAll(work / (name + ".log")));
  std::this_thread::sleep_for(300ms);
  return daemon;
}

// Medians in microseconds, except perMinimal, which is the median of per-round ratios.
struct SideBySide {
  double confirmation = 0;  // medians
  double minimal = 0;       // the minimal bridge's confirmation
  double perMinimal = 0;    // orvaned's confirmation over the minimal bridge's, round by round
  double trip = 0;
  double exchange = 0;
  double write = 0;
};

// Bare exchanges on a second emulated transmitter, one on demand.
class ExchangeOnDemand {
 public:
  // The two FIFOs become stdin and stdout of BareExchange --serve, through the shell's
  // redirections. Opening a FIFO blocks until the other end opens. The shell opens the input
  // before the output, and so does this code, which keeps the two sides from waiting on each
  // other.
  explicit ExchangeOnDemand(const std::filesystem::path& work) {
    const auto in = work / "exchange-in", out = work / "exchange-out";
    ::mkfifo(in.c_str(), 0600);
    ::mkfifo(out.c_str(), 0600);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{ORVANE_EMULATE, "--log", "/dev/null", "--", "/bin/sh", "-c",
                                 R"(exec "$0" --serve <"$1" >"$2")", ORVANED_BENCH_EXCHANGE,
                                 in.string(), out.string()},
        work / "exchange-serve.log");
    requests_.open(in);
    answers_.open(out);
  }
  // Each request line makes the server run one exchange and print its time on a line; endl flushes
  // the request so it is not held in the buffer.
  double once() {
    requests_ << "x" << std::endl;
    double micros = 0;
    if (!(answers_ >> micros)) throw std::runtime_error("the bare exchange failed");
    return micros;
  }

 private:
  std::unique_ptr<Process> process_;
  std::ofstream requests_;
  std::ifstream answers_;
};

// The confirmation a client waits for (its set published with `qos` → its
// bridge/response, on one connection, as a script or a dashboard does it),
// and, round by round beside it so that all meet the same machine, the same
// from the minimal bridge, a bare broker trip with the same QoS, a durable
// write of a small file in the state directory and a bare exchange.
SideBySide measureConfirmation(unsigned port, int rounds, int qos,
                               const std::filesystem::path& stateDir, ExchangeOnDemand& exchange) {
  // The asker, and the two clients for the broker trip, are separate connections.
  TimedClient client(port, "bench-asker");
  TimedClient tripFrom(port, "trip-publisher");
  TimedClient tripTo(port, "trip-subscriber");
  // Publishes a set for board 07 with transaction i, alternating ON and OFF, and measures from the
  // publish to the next response on that node's response topic, counted from a mark taken just
  // before.
  const auto confirm = [&](const std::string& node, int i) {
    const std::string responses = "orvane/" + node + "/bridge/response";
    const auto before = client.count(responses);
    const auto start = Clock::now();
    client.publish("orvane/" + node + "/board/07/set",
                   std::string(i % 2 ? R"({"s1":"OFF")" : R"({"s1":"ON")") + ",\"transaction\":\"" +
                       std::to_string(i) + "\"}",
                   qos);
    const auto answered = client.waitFor(responses, before + 1);
    if (!answered) throw std::runtime_error("no response from " + node);
    return micros(*answered - start);
  };
  client.subscribe("orvane/bench/bridge/response");
  client.subscribe("orvane/minimal/bridge/response");
  tripTo.subscribe("bench/echo");
  // A 120-byte record in the state directory itself, written and fsynced once untimed, so each
  // timed write is an in-place rewrite plus fdatasync.
  const std::string record(120, 'x');
  const auto floorFile = stateDir / "floor";
  const int fd = ::open(floorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::pwrite(fd, record.data(), record.size(), 0) < 0 || ::fsync(fd) != 0)
    throw std::runtime_error("cannot write " + floorFile.string());
  std::vector<double> confirmations, minimals, perMinimal, trips, exchanges, writes;
  // All measurements run in the first 10 rounds too, but are dropped as warm-up.
  for (int i = 0; i < rounds + 10; ++i) {
    // Each goes first every other round.
    const double confirmation = i % 2 ? confirm("bench", i) : 0;
    const double minimal = qos == 1 ? confirm("minimal", i) : 0;
    const double orvaned = i % 2 ? confirmation : confirm("bench", i);

    auto start = Clock::now();
    tripFrom.publish("bench/echo", R"({"s1":"ON"})", qos);
    // tripTo receives exactly one echo per round, warm-ups included, so round i waits for echo
    // number i + 1.
    const auto echoed = tripTo.waitFor("bench/echo", static_cast<std::size_t>(i + 1));
    if (!echoed) throw std::runtime_error("echo lost");
    const double trip = micros(*echoed - start);

    start = Clock::now();
    if (::pwrite(fd, record.data(), record.size(), 0) < 0 || ::fdatasync(fd) != 0)
      throw std::runtime_error("cannot flush " + floorFile.string());
    const double write = micros(Clock::now() - start);
    // This exchange goes to the second emulated transmitter, not the one the daemons are driving.
    const double bare = exchange.once();
    if (i < 10) continue;
    confirmations.push_back(orvaned);
    minimals.push_back(minimal);
    // Ratio within the same round, 0 when the minimal bridge was not measured.
    perMinimal.push_back(minimal > 0 ? orvaned / minimal : 0);
    trips.push_back(trip);
    exchanges.push_back(bare);
    writes.push_back(write);
  }
  ::close(fd);
  std::filesystem::remove(floorFile);
  return {median(confirmations), median(minimals),  median(perMinimal),
          median(trips),         median(exchanges), median(writes)};
}

// Sends SIGTERM and waits for the process to exit.
void stopDaemon(Process& daemon) {
  daemon.signal(SIGTERM);
  daemon.wait();
}

int run(int rounds, const std::filesystem::path& diskRoot, const std::filesystem::path& tmpfsRoot) {
  mosquitto_lib_init();
  char pattern[] = "/tmp/orvaned-bench-XXXXXX";
  const std::filesystem::path work = ::mkdtemp(pattern);
  const auto diskState = diskRoot / ("orvaned-bench-state-" + std::to_string(::getpid()));
  const auto tmpfsState = tmpfsRoot / ("orvaned-bench-state-" + std::to_string(::getpid()));
  // The tap is created first, so the FIFO exists before any emulator is started with it as its
  // log.
  FrameTap tap(work / "frames");

  // Baseline: bare exchanges on the same emulated transmitter.
  {
    // BareExchange runs `rounds` exchanges on the emulated transmitter and prints its two results;
    // a nonzero exit or a run longer than 60 s aborts.
    Process exchange({ORVANE_EMULATE, "--log", (work / "frames").string(), "--",
                      ORVANED_BENCH_EXCHANGE, std::to_string(rounds)},
                     work / "exchange.out");
    if (exchange.wait(60s) != 0)
      throw std::runtime_error("bare exchanges failed: " + readAll(work / "exchange.out"));
  }
  double exchangeMedian = 0, exchangeBurst = 0;
  {
    std::istringstream out(readAll(work / "exchange.out"));
    // The emulator's own lines start with "orvane-emulate" and are skipped. The line left holds
    // the median and the burst time, for example "41.2 5300.0".
    for (std::string line; std::getline(out, line);)
      if (!line.starts_with("orvane-emulate"))
        std::sscanf(line.c_str(), "%lf %lf", &exchangeMedian, &exchangeBurst);
  }

  // Baseline: durable writes where the daemon keeps its states.
  const DurableWrites onDisk = measureDurableWrites(diskState, rounds);
  const DurableWrites onTmpfs = measureDurableWrites(tmpfsState, rounds);
  std::printf("daemon %s; rounds: %d (medians); state directory on disk %s, on tmpfs %s\n",
              daemonProgram().c_str(), rounds, diskRoot.c_str(), tmpfsRoot.c_str());
  std::printf("bare exchange (Orvane):                      %8.1f us\n", exchangeMedian);
  std::printf("durable write of a small file (pwrite+fdatasync): disk %8.1f us, tmpfs %6.1f us\n",
              onDisk.overwrite, onTmpfs.overwrite);
  std::printf("  a line appended + fdatasync:                 disk %8.1f us, tmpfs %6.1f us\n",
              onDisk.append, onTmpfs.append);
  std::printf("  the state journal, one record appended:      disk %8.1f us, tmpfs %6.1f us\n",
              onDisk.journal, onTmpfs.journal);
  std::printf("  32 states, the file replaced whole:          disk %8.1f us, tmpfs %6.1f us\n",
              onDisk.whole, onTmpfs.whole);

  // The confirmation against its floor, with mosquitto as it comes and with TCP_NODELAY.
  ExchangeOnDemand exchangeOnDemand(work);
  // The same measurements run on a stock broker and on one with set_tcp_nodelay appended to its
  // configuration before start.
  for (const bool nodelay : {false, true}) {
    const std::string name = nodelay ? "nodelay" : "stock";
    std::filesystem::create_directories(work / name);
    Broker broker(work / name);
    if (nodelay)
      std::ofstream(work / name / "mosquitto.conf", std::ios::app) << "set_tcp_nodelay true\n";
    broker.start();
    std::printf("\nmosquitto %s\n",
                nodelay ? "with set_tcp_nodelay true" : "as it comes (Nagle on)");
    for (const auto& [where, stateDir] :
         {std::pair{"disk", diskState}, std::pair{"tmpfs", tmpfsState}}) {
      // For each state location, orvaned and the minimal bridge each run on an emulated
      // transmitter of their own. The minimal one uses node "minimal" and a state directory with
      // "-minimal" appended.
      auto daemon = startDaemon(work, name + "-" + where, broker.port(), stateDir);
      auto minimal = startDaemon(work, name + "-" + where + "-minimal", broker.port(),
                                 stateDir.string() + "-minimal", ORVANED_BENCH_MINIMAL, "minimal");
      for (const int qos : {1, 0}) {
        // QoS 0 is measured only on the stock broker with the state on disk.
        if (qos == 0 && (nodelay || std::string(where) != "disk")) continue;
        const auto measured =
            measureConfirmation(broker.port(), rounds, qos, stateDir, exchangeOnDemand);
        // The floor is two broker trips plus one exchange and one durable write. With trip 100,
        // exchange 40 and write 500, the floor without the write is 240 and the full floor is 740,
        // so a confirmation of 800 gives about 1.081, which meets the goal.
        const double withoutWrite = 2 * measured.trip + measured.exchange;
        const double floor = withoutWrite + measured.write;
        std::printf("  state on %-5s, set with QoS %d -> its response %8.1f us\n", where, qos,
                    measured.confirmation);
        std::printf("    floor %8.1f us = 2 x trip %.1f + exchange %.1f + durable write %.1f\n",
                    floor, measured.trip, measured.exchange, measured.write);
        std::printf(
            "    ratio to the floor %6.3f (goal <= 1.1: %s); to the floor without the write "
            "%6.3f\n",
            measured.confirmation / floor, measured.confirmation / floor <= 1.1 ? "met" : "missed",
            measured.confirmation / withoutWrite);
        // (At QoS 0 on the stock broker the minimal bridge would meet the
        // delayed acknowledgements that orvaned sidesteps: see MosquittoClient.cpp.)
        if (qos == 1)
          std::printf(
              "    minimal bridge %8.1f us, ratio to the floor %6.3f; orvaned over it, round by "
              "round: %.3f\n",
              measured.minimal, measured.minimal / floor, measured.perMinimal);
      }
      // Both processes are stopped before the next location; startDaemon would in any case wipe
      // the state directories again.
      stopDaemon(*minimal);
      stopDaemon(*daemon);
    }
    broker.kill();
  }

  // The rest on the broker as ./run --bridge sets it up, the states on disk.
  std::filesystem::create_directories(work / "main");
  Broker broker(work / "main");
  // TCP_NODELAY is appended to the broker's configuration before it starts.
  std::ofstream(work / "main" / "mosquitto.conf", std::ios::app) << "set_tcp_nodelay true\n";
  broker.start();
  auto daemonProcess = startDaemon(work, "main", broker.port(), diskState);
  Process& daemon = *daemonProcess;
  TimedClient publisher(broker.port(), "bench-publisher");
  TimedClient subscriber(broker.port(), "bench-subscriber");
  subscriber.subscribe("orvane/bench/#");
  // This trip is measured with its own two clients at QoS 0, for the set-to-frame ratio below.
  const double trip = measureTrip(broker.port(), rounds, 0);

  std::vector<double> latencies;
  const std::string stateTopic = "orvane/bench/board/07/state";
  // The frame and state counts are marked before each publish. This set has no transaction, so the
  // round waits for the frame line for board 7 and for the next state message. The latency is
  // taken to the frame's read time, and both waits keep rounds from overlapping.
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
  // Request i goes to board i % 32 + 1 and output i / 32 + 1, so each of the 32 boards gets
  // outputs s1 to s4 once: i = 0 is board 01 s1, i = 33 is board 02 s2.
  for (unsigned i = 0; i < 128; ++i) {
    char topic[64];
    std::snprintf(topic, sizeof topic, "orvane/bench/board/%02u/set", i % 32 + 1);
    publisher.publish(topic, std::string("{\"s").append(std::to_string(i / 32 + 1)) +
                                 "\":\"ON\",\"transaction\":\"" + std::to_string(i) + "\"}");
  }
  // Waits up to 60 s for the 128th response after the mark.
  const auto last = subscriber.waitFor(responses, responsesBefore + 128, 60s);
  if (!last) throw std::runtime_error("the burst was not all answered");
  // Gives the last frame lines time to reach the tap before they are counted.
  std::this_thread::sleep_for(200ms);
  const auto burstTimes = tap.timesFrom(framesBefore);
  const auto burstFrames = burstTimes.size();
  std::map<unsigned, unsigned> framesPerBoard;
  // Each frame line's board number follows "board "; the highest per-board count is compared with
  // the goal of at most 2 frames for the 4 requests each board received.
  for (const auto& line : tap.linesFrom(framesBefore)) {
    unsigned board = 0;
    if (const auto at = line.find("board ");
        at != std::string::npos && std::sscanf(line.c_str() + at, "board %u:", &board) == 1)
      ++framesPerBoard[board];
  }
  unsigned mostFrames = 0;
  for (const auto& [_, count] : framesPerBoard) mostFrames = std::max(mostFrames, count);

  // Unplugged and plugged in again: how long until the bridge says so.
  const std::string transmitterTopic = "orvane/bench/bridge/transmitter";
  // Writes one command to the emulator's control file and returns the milliseconds until the next
  // message on bridge/transmitter.
  auto control = [&](const std::string& line) {
    const auto seen = subscriber.count(transmitterTopic);
    const auto start = Clock::now();
    std::ofstream(work / "control") << line << std::endl;
    const auto changed = subscriber.waitFor(transmitterTopic, seen + 1);
    if (!changed) throw std::runtime_error("no " + transmitterTopic + " after " + line);
    return micros(*changed - start) / 1000;
  };
  // Unplug is measured before replug, so each waits for the change the other undoes.
  const double offlineAfter = control("unplug");
  const double onlineAfter = control("replug");

  // daemon.pid() is the emulator process, so the figures are read from its child named orvaned.
  const pid_t daemonPid = childNamed(daemon.pid(), "orvaned");
  // VmRSS is the current resident set and VmHWM its peak, both in KiB.
  const long rss = statusKiB(daemonPid, "VmRSS");
  const long peak = statusKiB(daemonPid, "VmHWM");
  // Much of the resident set is library code shared with every other process.
  const long proportional = statusKiB(daemonPid, "Pss", "smaps_rollup");
  const long anonymous = statusKiB(daemonPid, "Anonymous", "smaps_rollup");
  const long sharedClean = statusKiB(daemonPid, "Shared_Clean", "smaps_rollup");
  // The daemon is stopped only after its /proc figures are read, since they disappear with the
  // process.
  stopDaemon(daemon);

  const double latency = median(latencies);
  std::printf("\nmosquitto with set_tcp_nodelay true, state on disk\n");
  std::printf("set published -> frame at the transmitter: %8.1f us\n", latency);
  std::printf("bare publish -> subscribe trip (QoS 0):     %8.1f us\n", trip);
  // The set-to-frame latency is compared with one QoS 0 trip plus the median bare exchange; the
  // goal is at most 1.2.
  std::printf("ratio set->frame / (trip + exchange):       %8.3f (goal <= 1.2: %s)\n",
              latency / (trip + exchangeMedian),
              latency / (trip + exchangeMedian) <= 1.2 ? "met" : "missed");
  std::printf(
      "burst of 128 one-output requests, 32 boards: %zu frames, at most %u per board (goal <= 2: "
      "%s), "
      "last response after %.1f ms\n",
      burstFrames, mostFrames, mostFrames <= 2 ? "met" : "missed",
      micros(*last - burstStart) / 1000);
  // Frame times are shown relative to the first publish of the burst; this is skipped when no
  // frame was seen.
  if (!burstTimes.empty())
    std::printf("  first frame after %.1f ms, last frame after %.1f ms\n",
                micros(burstTimes.front() - burstStart) / 1000,
                micros(burstTimes.back() - burstStart) / 1000);
  std::printf("128 bare exchanges in a row:                %8.1f ms\n", exchangeBurst / 1000);
  std::printf("unplug -> bridge/transmitter offline:        %8.1f ms (goal <= 2000)\n",
              offlineAfter);
  std::printf("replug -> bridge/transmitter online:         %8.1f ms (goal <= 2000)\n",
              onlineAfter);
  std::printf(
      "daemon resident memory, 32 boards:          %8.1f MiB now, %.1f MiB peak (goal <= 8: %s)\n",
      static_cast<double>(rss) / 1024, static_cast<double>(peak) / 1024,
      peak <= 8 * 1024 ? "met" : "missed");
  std::printf(
      "  of which shared library pages %.1f MiB; proportional share %.1f MiB; anonymous %.1f MiB\n",
      static_cast<double>(sharedClean) / 1024, static_cast<double>(proportional) / 1024,
      static_cast<double>(anonymous) / 1024);
  // Removes the work directory and the four state directories created on disk and on tmpfs.
  std::filesystem::remove_all(work);
  std::filesystem::remove_all(diskState);
  std::filesystem::remove_all(tmpfsState);
  std::filesystem::remove_all(diskState.string() + "-minimal");
  std::filesystem::remove_all(tmpfsState.string() + "-minimal");
  return 0;
}

}  // namespace
}  // namespace orvane::daemon::integration

int main(int argc, char** argv) {
  try {
    // Defaults are 200 rounds, /var/tmp for the disk and /dev/shm for the tmpfs.
    return orvane::daemon::integration::run(argc > 1 ? std::atoi(argv[1]) : 200,
                                            argc > 2 ? argv[2] : "/var/tmp",
                                            argc > 3 ? argv[3] : "/dev/shm");
  } catch (const std::exception& error) {
    // Any failure during the run ends here with its message and exit status 1.
    std::cerr << "orvaned_bench: " << error.what() << "\n";
    return 1;
  }
}
