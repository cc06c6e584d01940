// The MQTT client on libmosquitto: MQTT 5, a last will, its own network
// thread, and reconnection with back-off for as long as the daemon runs.
#pragma once

#include "mqtt/BrokerSettings.h"
#include "mqtt/MqttClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace orvane::daemon {

// Asked before every connection under a client's id, in the client's thread.
class ConnectionGate {
 public:
  virtual ~ConnectionGate() = default;
  // Blocks until it knows: true, connect; false, do not, now or later (the
  // id is another's, or the gate was cancelled).
  virtual bool mayConnect() = 0;
  // Ends a mayConnect() that waits, and every later one, with false.
  virtual void cancel() = 0;
};

struct ClientSettings {
  BrokerSettings broker;
  std::string password;  // read from the broker's password file; never logged
  std::string clientId;
  std::string willTopic;  // receives "offline", retained, when the connection is lost;
                          // empty: no last will, and no last words on stop()
  std::string purpose;    // in log lines when the daemon has more than one connection
  // The broker gave the client's id to another connection (MQTT 5 "session
  // taken over"): the client does not connect again, which would only take
  // it back, and says so here, from its network thread.
  std::function<void()> takenOver;
  ConnectionGate* gate = nullptr;  // none: always connect
};

class MosquittoClient final : public MqttClient {
 public:
  // Throws std::runtime_error when the settings cannot be applied (TLS files).
  explicit MosquittoClient(ClientSettings settings);
  ~MosquittoClient() override;
  MosquittoClient(const MosquittoClient&) = delete;
  MosquittoClient& operator=(const MosquittoClient&) = delete;

  // Connects in the background and keeps connecting; `handler` hears of
  // every connection and message until stop().
  void start(MqttHandler& handler);
  // Publishes "offline" on the will topic, disconnects cleanly and joins the
  // network thread (waiting at most `patience` for the broker).
  void stop(std::chrono::milliseconds patience = std::chrono::seconds(2));

  void publish(const std::string& topic, std::string_view payload, bool retain) override;
  void subscribe(const std::string& pattern, Heard heard) override;

 private:
  struct Callbacks;
  friend struct Callbacks;
  void run();
  bool mayConnect();
  std::string broker() const;  // "broker host:port (purpose)", for log lines
  void sayGoodbye();
  int sleepLimitMs() const;  // of the network thread's next wait
  void waitBeforeRetry(std::chrono::milliseconds delay);

  const ClientSettings settings_;
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> handle_;
  MqttHandler* handler_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> takenOver_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::milliseconds backoff_;
  std::chrono::steady_clock::time_point stopDeadline_;
  std::mutex goodbye_;
  int goodbyeMid_ = 0;  // the last words' message id, once published
  std::thread thread_;
};

// Initialises libmosquitto for the life of the object.
class MosquittoLibrary {
 public:
  MosquittoLibrary();
  ~MosquittoLibrary();
  MosquittoLibrary(const MosquittoLibrary&) = delete;
  MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

}  // namespace orvane::daemon
