// What the daemon's integration tests run: a real mosquitto on a free
// loopback port, orvaned under orvane-emulate, and an MQTT 5 test client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;

namespace orvane::daemon::integration {

using namespace std::chrono_literals;

// Polls `ready` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 15s);

// A child process, killed and reaped when the object goes.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::filesystem::path& output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signal) const;
  // The exit status (128 + signal when killed); none when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 15s);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

unsigned freeLoopbackPort();

// A file's whole text (empty when there is none), and a text's lines.
std::string textOf(const std::filesystem::path& path);
std::vector<std::string> linesOf(const std::string& text);

class Broker {
 public:
  explicit Broker(std::filesystem::path directory);
  // From the next start on, only this user gets in.
  void requireLogin(const std::string& user, const std::string& password);
  // From the next start on, a second listener speaks TLS with a certificate
  // for 127.0.0.1 from a test authority; returns its port. The authority's
  // certificate is ca.pem in the broker's folder.
  unsigned addTlsListener();
  void start();  // on the same port every time
  void kill();
  unsigned port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  std::filesystem::path directory_;
  unsigned port_;
  std::unique_ptr<Process> process_;
};

struct Frame {
  unsigned board;
  unsigned outputs;  // bit 0 S1 … bit 3 S4
  bool operator==(const Frame&) const = default;
};

class Daemon {
 public:
  // `config` is the TOML file's text.
  Daemon(std::filesystem::path directory, std::string config);
  void start(const std::vector<std::string>& emulatorOptions = {});
  // From the next start on, the daemon runs under `wrapper` (a command that
  // runs the rest of its line, e.g. prlimit … --), the emulator not; empty:
  // the daemon alone.
  void runDaemonUnder(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  // The daemon's own pid, below orvane-emulate.
  pid_t daemonPid() const;
  void signalDaemon(int signal) const;
  std::optional<int> wait(std::chrono::milliseconds timeout = 15s);
  std::vector<Frame> frames() const;  // every frame the emulated transmitter took, in order
  std::string log() const;
  std::string frameLog() const;  // as the emulator wrote it
  std::filesystem::path stateDirectory() const { return directory_ / "state"; }
  // Emulator options that let control() unplug and replug the transmitter.
  std::vector<std::string> controlOptions() const;
  // Sends a line ("unplug", "replug") to the emulated transmitter and waits
  // until the emulator confirms it.
  void control(const std::string& line);

 private:
  std::filesystem::path directory_;
  std::unique_ptr<Process> process_;
  unsigned run_ = 0;
  std::vector<std::string> wrapper_;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retain;
};

class TestClient {
 public:
  explicit TestClient(unsigned port, std::string id = "test-client");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void subscribe(const std::string& pattern);  // retain as published
  void publish(const std::string& topic, const std::string& payload, bool retain = false);
  std::vector<Message> messages() const;
  std::vector<Message> on(const std::string& topic) const;
  // Waits until `count` messages arrived on `topic`.
  bool waitFor(const std::string& topic, std::size_t count = 1,
               std::chrono::milliseconds timeout = 15s);
  // Waits until the last message on `topic` is `payload`.
  bool waitForLast(const std::string& topic, const std::string& payload,
                   std::chrono::milliseconds timeout = 15s);
  void clear();

  void add(Message message);  // from the client's network thread

 private:
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> handle_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

}  // namespace orvane::daemon::integration
