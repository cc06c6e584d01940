#include "mqtt/MosquittoClient.h"

#include "Log.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvane::daemon {
namespace {

const Logger logger{"mqtt"};

constexpr auto FirstRetryDelay = std::chrono::milliseconds(500);
constexpr auto LongestRetryDelay = std::chrono::seconds(15);
// A connection that has not come up by then is dropped and tried again: over
// TLS, libmosquitto can wait for ever on a socket whose connect failed.
constexpr auto ConnectTimeout = std::chrono::seconds(5);
constexpr int Qos = 1;
constexpr const char* SystemCertificates = "/etc/ssl/certs";

// Mosquitto's texts are sentences; here they sit inside a longer log line.
std::string errorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  std::string text = mosquitto_strerror(rc);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

void check(int rc, const std::string& what) {
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(what + ": " + errorText(rc));
}

// Mosquitto leaves Nagle's algorithm on for its clients by default: the
// broker then holds a command for us until we acknowledge its last segment
// (often a PUBACK), which the kernel delays by up to 40 ms. Acknowledging at
// once keeps a command's way to the transmitter short. The kernel drops
// quick-ack mode now and then, so it is asked for again after every turn.
void acknowledgeAtOnce(mosquitto* mosq) {
  const int fd = mosquitto_socket(mosq);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

std::string MosquittoClient::broker() const {
  std::string name =
      "broker " + settings_.broker.host + ":" + std::to_string(settings_.broker.port);
  if (!settings_.purpose.empty()) name += " (" + settings_.purpose + ")";
  return name;
}

struct MosquittoClient::Callbacks {
  static void connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto& client = *static_cast<MosquittoClient*>(self);
    if (rc != 0) {
      logger.error(client.broker() + " refused the connection: " + mosquitto_reason_string(rc));
      return;
    }
    logger.info(client.broker() + ": connected");
    {
      const std::lock_guard lock(client.mutex_);
      client.backoff_ = FirstRetryDelay;
    }
    client.connected_ = true;
    if (client.handler_) client.handler_->connected();
  }

  static void disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto& client = *static_cast<MosquittoClient*>(self);
    const bool wasConnected = client.connected_.exchange(false);
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
      client.takenOver_ = true;
      logger.error(client.broker() + ": another client connected as " + client.settings_.clientId +
                   " and took this connection over; not connecting again, which would only "
                   "take it back: two clients with one id knock each other off the broker");
    } else if (wasConnected && !client.stopping_)
      logger.warning(client.broker() + ": connection lost (" + errorText(rc) + ")");
    if (wasConnected && client.handler_) client.handler_->disconnected();
  }

  // The broker took the last words (and, in order, all before them): only
  // now the DISCONNECT. Sent right behind them, mosquitto 2.0.11 drops the
  // connection as "out of memory" and publishes the last will after our own
  // "offline".
  static void published(mosquitto* mosq, void* self, int mid, int, const mosquitto_property*) {
    auto& client = *static_cast<MosquittoClient*>(self);
    const std::lock_guard lock(client.goodbye_);  // the id is known before its answer
    if (client.goodbyeMid_ != 0 && mid == client.goodbyeMid_)
      mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  }

  static void message(mosquitto*, void* self, const mosquitto_message* message,
                      const mosquitto_property*) {
    auto& client = *static_cast<MosquittoClient*>(self);
    if (!client.handler_ || client.stopping_) return;
    MqttMessage received;
    received.topic = message->topic;
    if (message->payloadlen > 0)
      received.payload.assign(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    received.retain = message->retain;
    client.handler_->received(received);
  }
};

MosquittoLibrary::MosquittoLibrary() { mosquitto_lib_init(); }
MosquittoLibrary::~MosquittoLibrary() { mosquitto_lib_cleanup(); }

MosquittoClient::MosquittoClient(ClientSettings settings)
    : settings_(std::move(settings)),
      handle_(mosquitto_new(settings_.clientId.c_str(), true, this), &mosquitto_destroy),
      backoff_(FirstRetryDelay) {
  if (!handle_)
    throw std::runtime_error("cannot create an MQTT client: " + errorText(MOSQ_ERR_ERRNO));
  auto* mosq = handle_.get();
  check(mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5), "MQTT 5");
  check(mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
  check(mosquitto_threaded_set(mosq, true), "threads");
  const auto& broker = settings_.broker;
  if (!broker.user.empty())
    check(mosquitto_username_pw_set(
              mosq, broker.user.c_str(),
              settings_.password.empty() ? nullptr : settings_.password.c_str()),
          "user name");
  if (broker.tls) {
    const auto optional = [](const std::string& text) {
      return text.empty() ? nullptr : text.c_str();
    };
    check(mosquitto_tls_set(mosq, optional(broker.caFile),
                            broker.caFile.empty() ? SystemCertificates : nullptr,
                            optional(broker.certificate), optional(broker.key), nullptr),
          "TLS files");
  }
  static constexpr char Offline[] = "offline";
  if (!settings_.willTopic.empty())
    check(mosquitto_will_set_v5(mosq, settings_.willTopic.c_str(), sizeof Offline - 1, Offline, Qos,
                                true, nullptr),
          "last will");
  mosquitto_connect_v5_callback_set(mosq, &Callbacks::connect);
  mosquitto_disconnect_v5_callback_set(mosq, &Callbacks::disconnect);
  mosquitto_message_v5_callback_set(mosq, &Callbacks::message);
  mosquitto_publish_v5_callback_set(mosq, &Callbacks::published);
}

MosquittoClient::~MosquittoClient() { stop(); }

void MosquittoClient::start(MqttHandler& handler) {
  handler_ = &handler;
  thread_ = std::thread([this] { run(); });
}

void MosquittoClient::stop(std::chrono::milliseconds patience) {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopDeadline_ = std::chrono::steady_clock::now() + patience;
    stopping_ = true;
  }
  wake_.notify_all();
  if (settings_.gate) settings_.gate->cancel();
  // The last words, queued, wake the network thread too; it disconnects once
  // the broker has acknowledged them (see Callbacks::published).
  sayGoodbye();
  thread_.join();
}

void MosquittoClient::sayGoodbye() {
  if (!connected_) return;
  if (handler_) handler_->disconnecting();
  static constexpr char Offline[] = "offline";
  const std::lock_guard lock(goodbye_);
  int mid = 0;
  if (settings_.willTopic.empty() ||
      mosquitto_publish_v5(handle_.get(), &mid, settings_.willTopic.c_str(), sizeof Offline - 1,
                           Offline, Qos, true, nullptr) != MOSQ_ERR_SUCCESS) {
    mosquitto_disconnect_v5(handle_.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    return;
  }
  goodbyeMid_ = mid;
}

// The network thread sleeps until the socket or a queued packet (a publish
// from any thread, the last words) wakes it; a deadline ends its sleep only
// for work that is due: the keepalive's ping, a connection that does not come
// up, last words not acknowledged.
int MosquittoClient::sleepLimitMs() const {
  constexpr int WhileBusy = 100;
  if (stopping_ || !connected_) return WhileBusy;
  const unsigned keepalive = settings_.broker.keepaliveSeconds;
  // A quarter of the keepalive: the ping goes out well before the broker's
  // one and a half.
  return keepalive == 0 ? 60'000 : static_cast<int>(std::max(1000u, keepalive * 250));
}

void MosquittoClient::publish(const std::string& topic, std::string_view payload, bool retain) {
  if (!connected_) return;
  const int rc =
      mosquitto_publish_v5(handle_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), Qos, retain, nullptr);
  if (rc != MOSQ_ERR_SUCCESS)
    logger.warning(Kind{"cannot publish"}, "cannot publish on " + topic + ": " + errorText(rc));
}

void MosquittoClient::subscribe(const std::string& pattern, Heard heard) {
  const int options =
      heard == Heard::OthersOnly ? MQTT_SUB_OPT_NO_LOCAL : MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
  const int rc =
      mosquitto_subscribe_v5(handle_.get(), nullptr, pattern.c_str(), Qos, options, nullptr);
  if (rc != MOSQ_ERR_SUCCESS)
    logger.warning("cannot subscribe to " + pattern + ": " + errorText(rc));
}

bool MosquittoClient::mayConnect() { return !settings_.gate || settings_.gate->mayConnect(); }

void MosquittoClient::run() {
  auto* mosq = handle_.get();
  const auto& broker = settings_.broker;
  if (!mayConnect()) return;
  logger.info(this->broker() + ": connecting");
  int rc = mosquitto_connect_async(mosq, broker.host.c_str(), static_cast<int>(broker.port),
                                   static_cast<int>(broker.keepaliveSeconds));
  auto attempt = std::chrono::steady_clock::now();
  for (;;) {
    if (takenOver_) {
      if (settings_.takenOver) settings_.takenOver();
      break;
    }
    // Let the last words and the DISCONNECT out, but not forever.
    if (stopping_ && (!connected_ || std::chrono::steady_clock::now() >= stopDeadline_)) break;
    std::string failure;
    if (rc == MOSQ_ERR_SUCCESS) {
      acknowledgeAtOnce(mosq);
      rc = mosquitto_loop(mosq, sleepLimitMs(), 1);
      if (rc == MOSQ_ERR_SUCCESS &&
          (connected_ || stopping_ || std::chrono::steady_clock::now() - attempt < ConnectTimeout))
        continue;
      failure = rc == MOSQ_ERR_SUCCESS ? "no answer" : errorText(rc);
    } else {
      failure = errorText(rc);
    }
    if (stopping_) break;
    std::chrono::milliseconds delay;
    {
      const std::lock_guard lock(mutex_);
      delay = backoff_;
      backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, LongestRetryDelay);
    }
    logger.warning(this->broker() + ": " + failure + "; trying again in " +
                   std::to_string(delay.count()) + " ms");
    waitBeforeRetry(delay);
    if (stopping_ || !mayConnect()) break;
    rc = mosquitto_reconnect(mosq);
    attempt = std::chrono::steady_clock::now();
  }
  connected_ = false;
}

void MosquittoClient::waitBeforeRetry(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

}  // namespace orvane::daemon
