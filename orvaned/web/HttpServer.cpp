// Threads, and who may touch what from which.
//
// Three threads serve the page, none per connection:
// - the front's (StrictFront): accepts, speaks TLS, scans each request's
//   bytes, and hands each connection to the library (MHD_add_connection)
//   under handOver_, which says whether the library still takes them; a lock
//   apart from mutex_, for the library may tell onConnection from within;
// - the library's one internal thread (MHD_USE_INTERNAL_POLLING_THREAD with
//   epoll): every callback below (onRequest, onConnection, onCompleted,
//   readStream, freeStream) runs there, so an Exchange and a stream's source
//   and unsent text are that thread's alone;
// - the housekeeper: sleeps on wakeup_ and the sleeping streams' sockets
//   until the earliest deadline, then resumes streams, expires delayed
//   answers, closes late heads and gives back a flood's memory.
// Any other thread may only give a LaterAnswer, call wakeStreams, or stop.
//
// Locks: mutex_ guards the watches, the set of streams and each stream's
// flags (suspended, resumed, gone), the delayed answers waiting, the counts
// and stopping_; a LaterAnswer's own mutex guards its answer, and is taken
// before mutex_, never after. A connection is suspended and resumed only
// under mutex_, and the library never closes a suspended one: the sockets
// the housekeeper polls stay the streams' while it does.
#include "web/HttpServer.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "Log.h"
#include "boards/FileDescriptor.h"
#include "web/StrictFront.h"
#include "web/WaitTime.h"

namespace orvane::daemon::web {
namespace {

const Logger logger{"web"};

using namespace std::chrono_literals;

// libmicrohttpd keeps a request's head, its header table and the head of the
// answer in one pool per connection; past it a client gets 431 or 414 from the
// library itself, before any of our code runs.
constexpr std::size_t ConnectionMemory = 32 * 1024;
// Past this many connections at once, their going is worth giving the memory back.
constexpr std::size_t TrimAfterConnections = 64;

// A request the server refuses itself; its body is the application's (refusalBody).
struct Refusal {
  int status;
  std::string_view reason;
  bool close = true;
};

Refusal refusal(int status, std::string_view reason, bool close = true) {
  return {status, reason, close};
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct ResponseDeleter {
  void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

struct DaemonStopper {
  void operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }
};

std::string remoteAddressOf(MHD_Connection* connection) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info && info->client_addr ? addressText(info->client_addr) : std::string();
}

void logFromLibrary(void*, const char* format, va_list arguments) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, arguments);
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  logger.debug("libmicrohttpd: " + text);
}

// Each open connection needs a descriptor; the daemon's own need a few dozen.
void ensureDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
    logger.warning("only " + std::to_string(limit.rlim_cur) +
                   " file descriptors: the page will take fewer connections than configured");
}

}  // namespace

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return value;
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

std::vector<std::string> HttpRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) values.push_back(value);
  return values;
}

void LaterAnswer::give(HttpResponse response) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    if (response_) return;
    response_ = std::move(response);
    if (suspended_) wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

bool httpServerHasTls() { return true; }  // the front speaks it, with GnuTLS

// A connection as we watch it beside libmicrohttpd: its socket, and when its
// head is due. The library tells us a connection closed before it closes the
// socket, and we touch the socket only under the lock that notice takes: a
// descriptor we use is never one reused for something else.
struct ConnectionWatch {
  int socket = -1;
  bool awaitingHead = true;
  Clock::time_point headDeadline;
};

// One request, from its head to its answer.
struct Exchange {
  HttpRequest request;
  bool bodyTooLarge = false;
  bool answered = false;
  bool suspended = false;  // resumed connections count until the loop takes them up again
  std::shared_ptr<LaterAnswer> later;
};

struct StreamState {
  class HttpServer::Impl* server = nullptr;
  MHD_Connection* connection = nullptr;
  int socket = -1;  // the watch's descriptor, polled for the client leaving
  std::unique_ptr<StreamSource> source;
  std::string unsent;
  bool suspended = false;
  bool resumed = false;  // and the loop has not called it since
  bool gone = false;
};

class HttpServer::Impl {
 public:
  Impl(HttpLimits limits, HttpHandlers handlers)
      : limits_(limits),
        handlers_(std::move(handlers)),
        wakeup_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Expected<> start(const ListenAddress& address, std::optional<TlsFiles> tls);
  void stop();
  void wake();
  // Flagged even when no stream sleeps: one that is about to finds it set.
  void wakeStreams() {
    published_ = true;
    if (sleepingStreams_ > 0) wake();
  }

  MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* method,
                       const char* data, std::size_t* size, void** context);
  void onConnection(MHD_Connection* connection, void** context,
                    MHD_ConnectionNotificationCode code);
  void onCompleted(MHD_Connection* connection, void** context);
  ssize_t readStream(StreamState& stream, char* buffer, std::size_t most);
  void freeStream(StreamState* stream);

  int port_ = 0;

 private:
  Exchange& begin(MHD_Connection* connection, const char* url, const char* method, void** context);
  std::optional<Refusal> checkHead(MHD_Connection* connection, const HttpRequest& request,
                                   const char* url) const;
  HttpResponse refused(const Refusal& refusal) const;
  MHD_Result finish(MHD_Connection* connection, Exchange& exchange);
  MHD_Result answer(MHD_Connection* connection, Exchange& exchange, const HttpResponse& response);
  MHD_Result waitForLater(MHD_Connection* connection, Exchange& exchange);
  MHD_Result openStream(MHD_Connection* connection, Exchange& exchange, HttpStream stream);
  ResponsePtr makeResponse(const HttpResponse& response) const;
  Expected<int> startFront(const sockaddr_storage& address, bool ipv6);
  std::string refusalText(const FramingRefusal& refused) const;
  void addHeaders(MHD_Response* response, const HttpResponse& from) const;
  void resumeLocked(MHD_Connection* connection);
  void reentered();
  ConnectionWatch* watchOf(MHD_Connection* connection) const;

  void housekeeping();
  Clock::time_point nextDeadlineLocked() const;
  void deadlineAddedLocked(Clock::time_point deadline);
  bool memoryWorthReturningLocked() const;
  std::vector<pollfd> streamsToPoll();
  void resumeStreams(const std::vector<pollfd>& polled, bool published);
  void expireLaterAnswers();
  void closeLateHeads();
  void returnFreedMemory();
  void resumeEverything();

  const HttpLimits limits_;
  const HttpHandlers handlers_;
  std::unique_ptr<MHD_Daemon, DaemonStopper> daemon_;
  std::optional<TlsFiles> tls_;
  std::unique_ptr<StrictFront> front_;
  std::mutex handOver_;
  MHD_Daemon* takesConnections_ = nullptr;  // the daemon while the front may hand it more
  FileDescriptor wakeup_;
  std::thread housekeeper_;

  mutable std::mutex mutex_;
  std::condition_variable reentry_;
  std::map<MHD_Connection*, std::unique_ptr<ConnectionWatch>> watches_;
  std::set<StreamState*> streams_;
  std::set<std::shared_ptr<LaterAnswer>> laters_;  // suspended, waiting for their answer
  int resumedNotReentered_ = 0;
  bool stopping_ = false;
  std::atomic<bool> housekeeping_{false};
  std::atomic<int> sleepingStreams_{0};  // none: a publication need not wake the housekeeper
  // Set by a publication: only then are the streams asked before their next call,
  // for a stream that goes to sleep wakes the housekeeper too.
  std::atomic<bool> published_{false};
  std::size_t mostConnections_ = 0;  // since the memory was last given back
  // When the housekeeper wakes up next unless woken: whoever adds an earlier
  // deadline wakes it, so that it may sleep for as long as nothing is due.
  Clock::time_point housekeeperWakes_ = Clock::time_point::max();
};

namespace {

MHD_Result requestTrampoline(void* server, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* data, std::size_t* size,
                             void** context) {
  return static_cast<HttpServer::Impl*>(server)->onRequest(connection, url, method, data, size,
                                                           context);
}

void connectionTrampoline(void* server, MHD_Connection* connection, void** context,
                          MHD_ConnectionNotificationCode code) {
  static_cast<HttpServer::Impl*>(server)->onConnection(connection, context, code);
}

void completedTrampoline(void* server, MHD_Connection* connection, void** context,
                         MHD_RequestTerminationCode) {
  static_cast<HttpServer::Impl*>(server)->onCompleted(connection, context);
}

ssize_t streamTrampoline(void* stream, std::uint64_t, char* buffer, std::size_t most) {
  auto* state = static_cast<StreamState*>(stream);
  return state->server->readStream(*state, buffer, most);
}

void streamFreeTrampoline(void* stream) {
  auto* state = static_cast<StreamState*>(stream);
  state->server->freeStream(state);
}

struct ListenSocketAddress {
  sockaddr_storage storage{};
  bool ipv6 = false;
};

ListenSocketAddress socketAddressOf(const ListenAddress& address) {
  ListenSocketAddress out;
  if (inet_pton(AF_INET6, address.host.c_str(),
                &reinterpret_cast<sockaddr_in6&>(out.storage).sin6_addr) == 1) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(address.port));
    out.ipv6 = true;
    return out;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<std::uint16_t>(address.port));
  inet_pton(AF_INET, address.host.c_str(), &v4.sin_addr);
  return out;
}

}  // namespace

Expected<> HttpServer::Impl::start(const ListenAddress& address, std::optional<TlsFiles> tls) {
  if (wakeup_.get() < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  tls_ = std::move(tls);
  // A connection through the front takes three: the client's and a pair.
  ensureDescriptors(static_cast<rlim_t>(3 * limits_.connections + 64));
  const auto socketAddress = socketAddressOf(address);

  // Connections come in through the strict front (which speaks TLS when there
  // is a certificate), and it hands each one over as plain HTTP.
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                         MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET |
                         MHD_USE_ITC;
  std::vector<MHD_OptionItem> options{
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits_.connections), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(limits_.connectionsPerAddress),
       nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(ConnectionMemory), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits_.stallTimeout.count()), nullptr},
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&connectionTrampoline), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&completedTrampoline), this},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&logFromLibrary), nullptr},
  };
  options.push_back({MHD_OPTION_END, 0, nullptr});

  daemon_.reset(MHD_start_daemon(flags, 0, nullptr, nullptr, &requestTrampoline, this,
                                 MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END));
  if (!daemon_) return Error(std::string("cannot start the HTTP server: ") + std::strerror(errno));
  auto port = startFront(socketAddress.storage, socketAddress.ipv6);
  if (!port) {
    {
      const std::lock_guard lock(handOver_);
      takesConnections_ = nullptr;
    }
    daemon_.reset();
    return port.error();
  }
  port_ = *port;
  housekeeping_ = true;
  housekeeper_ = std::thread([this] { housekeeping(); });
  return {};
}

void HttpServer::Impl::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeup_.get(), &one, sizeof one);
}

// libmicrohttpd refuses to stop while a connection is suspended: everything
// that waits is answered first, and the loop given the time to send it.
Expected<int> HttpServer::Impl::startFront(const sockaddr_storage& address, bool ipv6) {
  takesConnections_ = daemon_.get();
  FramingLimits framing;
  framing.requestLineBytes = limits_.uriBytes + 64;  // the method and the version beside it
  framing.fieldBytes = limits_.headerBytes + 1024;   // the exact figure is checkHead's
  front_ = std::make_unique<StrictFront>(
      framing,
      [this](int serverEnd, const sockaddr* client, socklen_t length) {
        const std::lock_guard lock(handOver_);
        if (!takesConnections_) {
          ::close(serverEnd);
          return false;
        }
        return MHD_add_connection(takesConnections_, serverEnd, client, length) == MHD_YES;
      },
      [this](const FramingRefusal& refused) { return refusalText(refused); });
  return front_->start(address, ipv6, tls_ ? &*tls_ : nullptr);
}

// The front's answer, as the library would write it.
std::string HttpServer::Impl::refusalText(const FramingRefusal& refused) const {
  const auto answer = handlers_.refusalBody(refused.status, refused.reason);
  char date[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  std::string text = "HTTP/1.1 " + std::to_string(refused.status) + " " +
                     MHD_get_reason_phrase_for(static_cast<unsigned>(refused.status)) +
                     "\r\nDate: " + date + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : handlers_.commonHeaders) text += name + ": " + value + "\r\n";
  return text + "Content-Type: " + answer.contentType +
         "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
}

void HttpServer::Impl::stop() {
  if (!daemon_) return;
  if (front_) front_->stopAccepting();
  resumeEverything();
  {
    std::unique_lock lock(mutex_);
    reentry_.wait_for(lock, 2s, [this] { return resumedNotReentered_ == 0 && laters_.empty(); });
  }
  housekeeping_ = false;
  wake();
  if (housekeeper_.joinable()) housekeeper_.join();
  {
    const std::lock_guard lock(handOver_);
    takesConnections_ = nullptr;
  }
  daemon_.reset();
  // The front passes on what the library wrote before it closed.
  if (front_) front_->stop();
  if (tls_) {
    std::fill(tls_->key.begin(), tls_->key.end(), '\0');
    tls_.reset();
  }
}

void HttpServer::Impl::resumeEverything() {
  std::vector<std::shared_ptr<LaterAnswer>> waiting;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto* stream : streams_) {
      if (!stream->suspended) continue;
      stream->suspended = false;
      --sleepingStreams_;
      stream->resumed = true;
      resumeLocked(stream->connection);
    }
    waiting.assign(laters_.begin(), laters_.end());
  }
  for (const auto& later : waiting)
    later->give(refused(refusal(503, "the daemon is stopping", false)));
}

void HttpServer::Impl::resumeLocked(MHD_Connection* connection) {
  ++resumedNotReentered_;
  MHD_resume_connection(connection);
}

void HttpServer::Impl::reentered() {
  const std::lock_guard lock(mutex_);
  --resumedNotReentered_;
  reentry_.notify_all();
}

ConnectionWatch* HttpServer::Impl::watchOf(MHD_Connection* connection) const {
  const auto found = watches_.find(connection);
  return found == watches_.end() ? nullptr : found->second.get();
}

void HttpServer::Impl::onConnection(MHD_Connection* connection, void**,
                                    MHD_ConnectionNotificationCode code) {
  const std::lock_guard lock(mutex_);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    watches_.erase(connection);
    if (memoryWorthReturningLocked()) wake();
    return;
  }
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  auto watch = std::make_unique<ConnectionWatch>();
  watch->socket = info ? info->connect_fd : -1;
  watch->headDeadline = Clock::now() + limits_.headTimeout;
  deadlineAddedLocked(watch->headDeadline);
  watches_[connection] = std::move(watch);
  mostConnections_ = std::max(mostConnections_, watches_.size());
}

void HttpServer::Impl::onCompleted(MHD_Connection* connection, void** context) {
  std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*context));
  *context = nullptr;
  const std::lock_guard lock(mutex_);
  if (exchange && exchange->later) laters_.erase(exchange->later);
  if (exchange && exchange->suspended) --resumedNotReentered_;
  reentry_.notify_all();
  // The next request on a kept-alive connection has as long for its head as the first.
  if (auto* watch = watchOf(connection)) {
    watch->awaitingHead = true;
    watch->headDeadline = Clock::now() + limits_.headTimeout;
    deadlineAddedLocked(watch->headDeadline);
  }
}

MHD_Result HttpServer::Impl::onRequest(MHD_Connection* connection, const char* url,
                                       const char* method, const char* data, std::size_t* size,
                                       void** context) {
  if (!*context) {
    auto& exchange = begin(connection, url, method, context);
    if (auto refusal = checkHead(connection, exchange.request, url))
      return answer(connection, exchange, refused(*refusal));
    if (auto refused = handlers_.screen(exchange.request))
      return answer(connection, exchange, *refused);
    return MHD_YES;
  }
  auto& exchange = *static_cast<Exchange*>(*context);
  if (*size > 0) {
    if (exchange.request.body.size() + *size > limits_.bodyBytes) {
      exchange.bodyTooLarge = true;
    } else if (!exchange.bodyTooLarge) {
      exchange.request.body.append(data, *size);
    }
    *size = 0;
    return MHD_YES;
  }
  return finish(connection, exchange);
}

Exchange& HttpServer::Impl::begin(MHD_Connection* connection, const char* url, const char* method,
                                  void** context) {
  {
    const std::lock_guard lock(mutex_);
    if (auto* watch = watchOf(connection)) watch->awaitingHead = false;
  }
  auto exchange = std::make_unique<Exchange>();
  exchange->request.method = method;
  exchange->request.path = url;
  exchange->request.remoteAddress = remoteAddressOf(connection);
  // With the lengths the library read: a value it holds past a NUL keeps its
  // whole length here, and isCleanField refuses it rather than a cut one.
  MHD_get_connection_values_n(
      connection, MHD_HEADER_KIND,
      [](void* headers, MHD_ValueKind, const char* key, std::size_t keyLength, const char* value,
         std::size_t valueLength) {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(headers)->emplace_back(
            std::string(key, keyLength), value ? std::string(value, valueLength) : std::string());
        return MHD_YES;
      },
      &exchange->request.headers);
  *context = exchange.get();
  return *exchange.release();
}

namespace {

std::size_t queryBytes(MHD_Connection* connection) {
  std::size_t bytes = 0;
  MHD_get_connection_values(
      connection, MHD_GET_ARGUMENT_KIND,
      [](void* total, MHD_ValueKind, const char* key, const char* value) {
        *static_cast<std::size_t*>(total) +=
            std::strlen(key) + (value ? std::strlen(value) : 0) + 2;
        return MHD_YES;
      },
      &bytes);
  return bytes;
}

bool isTokenCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Names are tokens, values hold no control characters but tabs: a CR or a NUL
// that one parser keeps and another splits at is how headers are smuggled.
bool isCleanField(const std::pair<std::string, std::string>& field) {
  const auto& [name, value] = field;
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenCharacter) &&
         std::none_of(value.begin(), value.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return (byte < 0x20 && c != '\t') || byte == 0x7f;
         });
}

// A length that a proxy in front could read otherwise than we do is refused:
// that is how one request is smuggled inside another.
std::optional<Refusal> checkFraming(const HttpRequest& request, std::size_t bodyLimit) {
  if (!std::all_of(request.headers.begin(), request.headers.end(), isCleanField))
    return refusal(400, "malformed header field");
  const auto lengths = request.headerValues("Content-Length");
  if (request.hasHeader("Transfer-Encoding")) {
    if (!lengths.empty()) return refusal(400, "both Content-Length and Transfer-Encoding");
    return refusal(411, "send the body with a Content-Length");
  }
  if (lengths.size() > 1) return refusal(400, "more than one Content-Length");
  if (lengths.size() == 1 && (!allDigits(lengths[0]) || lengths[0].size() > 9))
    return refusal(400, "malformed Content-Length");
  if (lengths.size() == 1 && std::stoul(lengths[0]) > bodyLimit)
    return refusal(413, "request body too large");
  if (request.headerValues("Host").size() > 1) return refusal(400, "more than one Host");
  return std::nullopt;
}

bool isStandardMethod(std::string_view method) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
    if (method == known) return true;
  return false;
}

}  // namespace

std::optional<Refusal> HttpServer::Impl::checkHead(MHD_Connection* connection,
                                                   const HttpRequest& request,
                                                   const char* url) const {
  std::size_t headerBytes = 0;
  for (const auto& [key, value] : request.headers) headerBytes += key.size() + value.size() + 4;
  if (request.headers.size() > limits_.headerFields || headerBytes > limits_.headerBytes)
    return refusal(431, "request header fields too large");
  if (std::strlen(url) + queryBytes(connection) > limits_.uriBytes)
    return refusal(414, "request URI too long");
  if (!isStandardMethod(request.method)) return refusal(400, "unknown method");
  return checkFraming(request, limits_.bodyBytes);
}

HttpResponse HttpServer::Impl::refused(const Refusal& refusal) const {
  HttpResponse response = handlers_.refusalBody(refusal.status, refusal.reason);
  response.closeConnection = refusal.close;
  return response;
}

MHD_Result HttpServer::Impl::finish(MHD_Connection* connection, Exchange& exchange) {
  if (exchange.answered) return MHD_YES;
  if (exchange.later) {
    exchange.suspended = false;
    reentered();
    const std::lock_guard lock(exchange.later->mutex_);
    return answer(connection, exchange, *exchange.later->response_);
  }
  if (exchange.bodyTooLarge)
    return answer(connection, exchange, refused(refusal(413, "request body too large", false)));
  HttpReply reply;
  try {
    reply = handlers_.handle(exchange.request);
  } catch (const std::exception& error) {
    logger.error(exchange.request.method + " " + exchange.request.path + ": " + error.what());
    reply.now = refused(refusal(500, "internal error; see the daemon's log", false));
  }
  if (reply.stream) return openStream(connection, exchange, std::move(*reply.stream));
  if (reply.later) {
    exchange.later = std::move(reply.later);
    return waitForLater(connection, exchange);
  }
  if (!reply.now) reply.now = refused(refusal(500, "no answer", false));
  return answer(connection, exchange, *reply.now);
}

// The answer may already be there (a request refused at once); else the
// connection sleeps until it is given, or until its deadline.
MHD_Result HttpServer::Impl::waitForLater(MHD_Connection* connection, Exchange& exchange) {
  auto& later = *exchange.later;
  std::unique_lock lock(later.mutex_);
  if (later.response_) {
    const auto response = *later.response_;
    lock.unlock();
    exchange.later.reset();
    return answer(connection, exchange, response);
  }
  {
    const std::lock_guard serverLock(mutex_);
    if (stopping_) {
      lock.unlock();
      exchange.later.reset();
      return answer(connection, exchange, refused(refusal(503, "the daemon is stopping", false)));
    }
    laters_.insert(exchange.later);
    deadlineAddedLocked(later.deadline_);
  }
  later.suspended_ = true;
  exchange.suspended = true;
  later.wake_ = [this, connection] {
    const std::lock_guard serverLock(mutex_);
    resumeLocked(connection);
  };
  MHD_suspend_connection(connection);
  return MHD_YES;
}

MHD_Result HttpServer::Impl::answer(MHD_Connection* connection, Exchange& exchange,
                                    const HttpResponse& response) {
  exchange.answered = true;
  if (exchange.later) {
    const std::lock_guard lock(mutex_);
    laters_.erase(exchange.later);
    reentry_.notify_all();
  }
  logger.debug(exchange.request.remoteAddress + " " + exchange.request.method + " " +
               exchange.request.path + " " + std::to_string(response.status));
  const auto made = makeResponse(response);
  return MHD_queue_response(connection, static_cast<unsigned>(response.status), made.get());
}

ResponsePtr HttpServer::Impl::makeResponse(const HttpResponse& response) const {
  const bool fixed = response.staticBody.data() != nullptr;
  const std::string_view body = fixed ? response.staticBody : std::string_view(response.body);
  ResponsePtr made(
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                      fixed ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY));
  addHeaders(made.get(), response);
  return made;
}

void HttpServer::Impl::addHeaders(MHD_Response* made, const HttpResponse& response) const {
  const auto overridden = [&](const std::string& name) {
    return std::any_of(response.headers.begin(), response.headers.end(),
                       [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
  };
  for (const auto& [name, value] : handlers_.commonHeaders)
    if (!overridden(name)) MHD_add_response_header(made, name.c_str(), value.c_str());
  for (const auto& [name, value] : response.headers)
    MHD_add_response_header(made, name.c_str(), value.c_str());
  if (!response.contentType.empty())
    MHD_add_response_header(made, "Content-Type", response.contentType.c_str());
  if (response.closeConnection) MHD_add_response_header(made, "Connection", "close");
}

MHD_Result HttpServer::Impl::openStream(MHD_Connection* connection, Exchange& exchange,
                                        HttpStream stream) {
  exchange.answered = true;
  auto state = std::make_unique<StreamState>();
  state->server = this;
  state->connection = connection;
  state->source = std::move(stream.source);
  {
    const std::lock_guard lock(mutex_);
    if (auto* watch = watchOf(connection)) state->socket = watch->socket;
    streams_.insert(state.get());
  }
  ResponsePtr made(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &streamTrampoline,
                                                     state.release(), &streamFreeTrampoline));
  addHeaders(made.get(), stream.head);
  logger.debug(exchange.request.remoteAddress + " " + exchange.request.method + " " +
               exchange.request.path + " " + std::to_string(stream.head.status) + " (stream)");
  return MHD_queue_response(connection, static_cast<unsigned>(stream.head.status), made.get());
}

// Called on the loop's thread whenever the stream may send. With nothing to
// send, the connection sleeps until the housekeeper wakes it: an event, the
// next keep-alive, or the client gone.
ssize_t HttpServer::Impl::readStream(StreamState& stream, char* buffer, std::size_t most) {
  {
    const std::lock_guard lock(mutex_);
    if (std::exchange(stream.resumed, false)) --resumedNotReentered_;
    reentry_.notify_all();
    if (stream.gone) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (stopping_ && stream.unsent.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
  }
  if (stream.unsent.empty()) {
    auto text = stream.source->take(Clock::now());
    if (!text) return MHD_CONTENT_READER_END_OF_STREAM;
    stream.unsent = std::move(*text);
  }
  if (stream.unsent.empty()) {
    const std::lock_guard lock(mutex_);
    if (stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
    stream.suspended = true;
    ++sleepingStreams_;
    MHD_suspend_connection(stream.connection);
    wake();
    return 0;
  }
  const auto count = std::min(most, stream.unsent.size());
  std::memcpy(buffer, stream.unsent.data(), count);
  stream.unsent.erase(0, count);
  return static_cast<ssize_t>(count);
}

void HttpServer::Impl::freeStream(StreamState* stream) {
  const std::unique_ptr<StreamState> owned(stream);
  const std::lock_guard lock(mutex_);
  if (stream->resumed) --resumedNotReentered_;
  reentry_.notify_all();
  streams_.erase(stream);
}

// Sleeps until the earliest deadline, or until woken: by a deadline added
// earlier than that, a stream gone to sleep, a publication, a flood's end.
void HttpServer::Impl::housekeeping() {
  while (housekeeping_) {
    auto polled = streamsToPoll();
    Clock::time_point deadline;
    {
      const std::lock_guard lock(mutex_);
      deadline = housekeeperWakes_ = nextDeadlineLocked();
    }
    ::poll(polled.data(), polled.size(), waitMilliseconds(deadline, Clock::now()));
    std::uint64_t count = 0;
    if ((polled[0].revents & POLLIN) != 0) {
      [[maybe_unused]] const auto read = ::read(wakeup_.get(), &count, sizeof count);
    }
    resumeStreams(polled, published_.exchange(false));
    expireLaterAnswers();
    closeLateHeads();
    returnFreedMemory();
  }
}

// Each connection's memory (the library's pool, the front's buffers) comes
// from the heap of the thread that served it, in pieces too small to be
// mapped apart: when a flood of connections goes, the freed pieces stay in
// those heaps, and the daemon's resident memory at the flood's peak. Once
// most of the connections are gone, the free pages go back to the system.
void HttpServer::Impl::returnFreedMemory() {
  {
    const std::lock_guard lock(mutex_);
    if (!memoryWorthReturningLocked()) return;
    mostConnections_ = watches_.size();
  }
  malloc_trim(0);
}

bool HttpServer::Impl::memoryWorthReturningLocked() const {
  return mostConnections_ >= TrimAfterConnections && watches_.size() <= mostConnections_ / 4;
}

// The earliest of: a delayed answer's deadline, an unfinished head's, a
// sleeping stream's next call; none is the end of time.
Clock::time_point HttpServer::Impl::nextDeadlineLocked() const {
  auto earliest = Clock::time_point::max();
  for (const auto& later : laters_) earliest = std::min(earliest, later->deadline_);
  for (const auto& [connection, watch] : watches_)
    if (watch->awaitingHead && watch->socket >= 0)
      earliest = std::min(earliest, watch->headDeadline);
  for (const auto* stream : streams_)
    if (stream->suspended) earliest = std::min(earliest, stream->source->nextCall());
  return earliest;
}

void HttpServer::Impl::deadlineAddedLocked(Clock::time_point deadline) {
  if (deadline >= housekeeperWakes_) return;
  housekeeperWakes_ = deadline;
  wake();
}

// The wake-up first, then every sleeping stream, to hear at once when its
// client leaves. Only this thread wakes a sleeping stream and the library never
// closes one that sleeps, so these sockets stay theirs while we poll.
std::vector<pollfd> HttpServer::Impl::streamsToPoll() {
  std::vector<pollfd> polled{{wakeup_.get(), POLLIN, 0}};
  const std::lock_guard lock(mutex_);
  for (const auto* stream : streams_)
    if (stream->suspended && stream->socket >= 0) polled.push_back({stream->socket, POLLRDHUP, 0});
  return polled;
}

void HttpServer::Impl::resumeStreams(const std::vector<pollfd>& polled, bool published) {
  const auto now = Clock::now();
  const std::lock_guard lock(mutex_);
  for (auto* stream : streams_) {
    if (!stream->suspended) continue;
    const auto found = std::find_if(polled.begin() + 1, polled.end(),
                                    [&](const pollfd& p) { return p.fd == stream->socket; });
    stream->gone = found != polled.end() && (found->revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (stream->gone || published || now >= stream->source->nextCall()) {
      stream->suspended = false;
      --sleepingStreams_;
      stream->resumed = true;
      resumeLocked(stream->connection);
    }
  }
}

void HttpServer::Impl::expireLaterAnswers() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<LaterAnswer>> late;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& later : laters_)
      if (later->deadline_ <= now) late.push_back(later);
  }
  for (const auto& later : late) later->give(later->onTimeout_);
}

// A head that is not complete in time closes its connection: shutting the
// socket down makes the library see the client leave and clean up itself.
void HttpServer::Impl::closeLateHeads() {
  const auto now = Clock::now();
  const std::lock_guard lock(mutex_);
  for (auto& [connection, watch] : watches_) {
    if (!watch->awaitingHead || now < watch->headDeadline || watch->socket < 0) continue;
    watch->awaitingHead = false;
    ::shutdown(watch->socket, SHUT_RDWR);
  }
}

HttpServer::HttpServer(HttpLimits limits, HttpHandlers handlers)
    : impl_(std::make_unique<Impl>(limits, std::move(handlers))) {}
HttpServer::~HttpServer() { impl_->stop(); }
Expected<> HttpServer::start(const ListenAddress& address, std::optional<TlsFiles> tls) {
  return impl_->start(address, std::move(tls));
}
void HttpServer::stop() { impl_->stop(); }
int HttpServer::port() const { return impl_->port_; }
void HttpServer::wakeStreams() { impl_->wakeStreams(); }

}  // namespace orvane::daemon::web
