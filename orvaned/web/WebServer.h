// The page and its JSON API, served by the daemon beside MQTT: one more front
// end of the same boards, asking BoardControl and showing only what the
// transmitter acknowledged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "Expected.h"
#include "boards/BoardControl.h"
#include "boards/Payloads.h"
#include "web/HttpServer.h"
#include "web/WebSettings.h"

namespace orvane::daemon::web {

struct WebServerLimits {
  HttpLimits http{.bodyBytes = MaxPayloadSize};  // a body is a payload, as on MQTT
  std::size_t maxEventStreams = 16;
  std::size_t maxEventStreamsPerAddress = 4;  // a few tabs of the page on one machine
  std::chrono::milliseconds keepAliveComment{15000};
  // A request may wait behind one frame per served board; an exchange that
  // gets no answer gives up after about 2 s.
  std::chrono::milliseconds answerTimeoutPerBoard{2500};
  std::chrono::milliseconds longestAnswerTimeout{30000};
  std::chrono::minutes sessionLifetime{12 * 60};
};

// Whether the page may listen where the settings say: an address it can bind,
// and beyond this machine only with a password file (whose content the
// configuration's checks judge).
Expected<> checkListening(const WebSettings& settings);
// Whether this build's HTTP server can speak TLS itself.
bool pageServesTls();

class WebServer {
 public:
  WebServer(BoardControl& boards, WebSettings settings, WebServerLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Checks the settings, binds and serves on threads of its own.
  Expected<> start();
  // Ends the event streams and the requests in flight, then the threads.
  void stop();

  int port() const;  // the bound port: the configured one, or the one picked for port 0

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::daemon::web
