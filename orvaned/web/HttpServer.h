// The page's HTTP server: one thread and one event loop for every connection,
// so that idle or slow clients cost memory and never a thread. What a client
// sends reaches the handlers only once a RequestScanner let it through: a
// request that could read two ways to two parsers is refused, and its
// connection closed, after the answers to the requests before it.
// Every limit a client could push is set here and nowhere else: the size and
// count of a request's headers, its URI and body, the connections one address
// may hold open, the time a request's head and body may take and an idle
// connection may stay.
//
// A handler answers at once, later (from any thread, for requests that wait
// on the transmitter or on a password check), or with an event stream.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Expected.h"
#include "web/ListenAddress.h"

namespace orvane::daemon::web {

using Clock = std::chrono::steady_clock;

struct HttpLimits {
  // Open at once, from everyone; when all are taken, a newcomer takes the
  // place of the connection quiet longest among those idle or halfway
  // through a request.
  std::size_t connections = 2048;
  std::size_t connectionsPerAddress = 32;  // a browser opens about six per site; IPv6 by its /64
  std::size_t headerBytes = 8 * 1024;      // names and values of all header fields
  std::size_t headerFields = 64;
  std::size_t uriBytes = 2048;
  std::size_t bodyBytes = 64 * 1024;      // the page takes less (WebServerLimits)
  std::chrono::seconds headTimeout{10};   // from the connection or the last answer to a full head
  std::chrono::seconds bodyTimeout{30};   // from a full head to its whole body, however it trickles
  std::chrono::seconds stallTimeout{30};  // nothing moves: a body that stops, an answer not read
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::string remoteAddress;
  // What the address counts against in per-client limits: itself, or its
  // /64 for IPv6, where one client holds the whole network (addressLimitKey).
  std::string remoteLimitKey;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The first field of that name, whatever its case; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

struct HttpResponse {
  HttpResponse() = default;
  explicit HttpResponse(int status, std::string contentType = {}, std::string body = {})
      : status(status), contentType(std::move(contentType)), body(std::move(body)) {}

  int status = 200;
  std::string contentType;
  std::string body;
  std::string_view staticBody;  // served as is instead of `body` when set (the page's files)
  std::vector<std::pair<std::string, std::string>> headers;
  bool closeConnection = false;

  HttpResponse& with(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// An answer given later, from any thread; the first one given counts.
class LaterAnswer {
 public:
  explicit LaterAnswer(Clock::time_point deadline, HttpResponse onTimeout)
      : deadline_(deadline), onTimeout_(std::move(onTimeout)) {}
  void give(HttpResponse response);

 private:
  friend class HttpServer;
  std::mutex mutex_;
  std::optional<HttpResponse> response_;
  // Tells the server, while its connection waits; called on the giving thread.
  std::function<void(const HttpResponse&)> wake_;
  Clock::time_point deadline_;
  HttpResponse onTimeout_;
};

// What an event stream sends. Asked again whenever the server is woken
// (wakeStreams) and at nextCall().
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Text to send now, empty when nothing is due; none ends the stream.
  virtual std::optional<std::string> take(Clock::time_point now) = 0;
  virtual Clock::time_point nextCall() const = 0;
};

struct HttpStream {
  HttpResponse head;  // status and headers; its body is ignored
  std::unique_ptr<StreamSource> source;
};

struct HttpReply {
  HttpReply() = default;
  HttpReply(HttpResponse response) : now(std::move(response)) {}
  HttpReply(std::shared_ptr<LaterAnswer> answer) : later(std::move(answer)) {}
  HttpReply(HttpStream events) : stream(std::move(events)) {}

  std::optional<HttpResponse> now;
  std::shared_ptr<LaterAnswer> later;
  std::optional<HttpStream> stream;
};

// Before the body is read: an answer here refuses the request unread.
using HeadScreen = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// The answer to a request the server refuses itself (a limit, bad framing, a
// stop): its body is the application's to word.
using RefusalBody = std::function<HttpResponse(int status, std::string_view reason)>;

struct HttpHandlers {
  HeadScreen screen;
  HttpHandler handle;
  RefusalBody refusalBody;
  // Added to every answer (security headers, the default Cache-Control).
  std::vector<std::pair<std::string, std::string>> commonHeaders;
};

struct TlsFiles {
  std::string certificate;  // PEM contents, not paths
  std::string key;
};

class HttpServer {
 public:
  HttpServer(HttpLimits limits, HttpHandlers handlers);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Expected<> start(const ListenAddress& address, std::optional<TlsFiles> tls);
  // Answers what waits with 503, ends the streams, then closes every connection.
  void stop();
  int port() const;
  // Something was published: the streams are asked for it.
  void wakeStreams();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A client's address as the log names it: "127.0.0.1", "::1".
std::string addressText(const sockaddr* address);

// What the connections per address are counted by: an IPv4 address (also
// when it comes mapped into IPv6), or the /64 an IPv6 address is in, as one
// host is given a whole /64 to pick its addresses from: "2001:db8::/64".
std::string addressLimitKey(const sockaddr* address);

// Header names, schemes and tokens compare so in HTTP.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Whether the server speaks TLS (with GnuTLS).
bool httpServerHasTls();

}  // namespace orvane::daemon::web
