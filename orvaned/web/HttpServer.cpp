// Threads, and who may touch what from which.
//
// One thread serves the page. It accepts, speaks TLS, passes what each client
// sends through a RequestScanner, calls the handlers, writes the answers,
// feeds the event streams and keeps every deadline; it sleeps in epoll until
// a socket, a deadline or another thread needs it. The connections, their
// buffers, their requests and their streams are that thread's alone, and no
// lock guards them.
//
// Any other thread may only:
// - give a LaterAnswer: its own mutex guards its answer. On plain HTTP, with
//   nothing else owed on the connection, the giver writes the answer to the
//   socket itself, under the connection's AnswerOutlet: the answer leaves
//   without waiting for the loop to wake. The loop takes the socket back under
//   the same mutex before it answers, closes or reads the outlet, so exactly
//   one of them writes, and never to a closed descriptor. The giver then posts
//   the connection's id to the inbox (a mutex and an eventfd of its own) when
//   the loop must go on with the connection at once: the answer did not all
//   go, it closes the connection, or requests wait behind it. Otherwise the
//   loop learns of it from the connection's next event, or when it looks
//   itself, a head time-out after the request (and then starts the
//   connection's idle time from when the answer went): a switch costs no
//   wake-up of the loop. The giver reaches the
//   inbox through a weak pointer, so an answer given after the server is gone
//   goes nowhere;
// - call wakeStreams: an atomic flag, and the inbox's wake-up while a stream
//   is open;
// - start and stop the server.
#include "web/HttpServer.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "Inbox.h"
#include "Log.h"
#include "boards/FileDescriptor.h"
#include "web/HttpMessage.h"
#include "web/RequestScanner.h"
#include "web/WaitTime.h"

namespace orvane::daemon::web {
namespace {

const Logger logger{"web"};

using namespace std::chrono_literals;

constexpr std::size_t ChunkBytes = 16 * 1024;
// An emptied buffer larger than this is let go: a thousand idle connections
// must not each keep the memory of their largest request.
constexpr std::size_t IdleBufferBytes = 1024;
// Past this many connections at once, their going is worth giving the memory back.
constexpr std::size_t TrimAfterConnections = 64;
constexpr auto StopBudget = 1s;      // stop() waits this long for the last answers to go
constexpr auto DrainTime = 1s;       // a closing client's late bytes are read and dropped
constexpr auto AcceptPause = 100ms;  // out of descriptors: accept again after this
// A connection's share of one turn of the loop: this many rounds of reading,
// answering and sending, then the loop goes back to epoll for the others. A
// client that pipelines requests and reads its answers as fast as they come
// would otherwise keep the loop to itself.
constexpr int RoundsPerTurn = 16;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

struct CredentialsFree {
  void operator()(gnutls_certificate_credentials_t credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
using Credentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsFree>;

struct SessionFree {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionFree>;

// What a read from or a write to the client came to, beside a byte count.
constexpr ssize_t WouldBlock = -1;
constexpr ssize_t Gone = -2;

// What an epoll event is about: the inbox, the listener, or a connection by its id.
constexpr std::uint64_t InboxKey = 0;
constexpr std::uint64_t ListenerKey = 1;

// A request the server refuses itself; its body is the application's (refusalBody).
struct Refusal {
  int status;
  std::string_view reason;
  bool close = true;
};

// Where the thread that gives a later answer may write it itself (see the top).
struct AnswerOutlet {
  std::mutex mutex;
  int socket = -1;  // -1: the loop has taken the connection back
  bool headOnly = false;
  bool keepAlive = true;
  // Once written: what the socket did not take, for the loop to send; the
  // status, for the log; whether the answer closes the connection.
  std::optional<std::string> unsent;
  int status = 0;
  bool close = false;
  Clock::time_point wentAt;  // the connection's idle time starts here
  bool loopWaits = false;    // requests wait behind this one: the loop wants word at once
};

// What the giver of a later answer wrote, as the loop takes it back.
struct WrittenAnswer {
  std::string unsent;
  int status = 0;
  bool close = false;
  Clock::time_point wentAt;
};

// One client connection, from its accept to its close.
struct Connection {
  Connection(FileDescriptor clientSocket, FramingLimits limits)
      : socket(std::move(clientSocket)), scanner(limits) {}

  enum class Serving { Nothing, Body, Later, Stream };

  std::uint64_t id = 0;
  FileDescriptor socket;
  std::string address;   // the client's, for the log
  std::string limitKey;  // what its address counts against (addressLimitKey)
  TlsSession tls;        // none on plain HTTP
  bool handshaken = false;
  std::size_t tlsResend = 0;  // a record GnuTLS holds: the same bytes go again

  RequestScanner scanner;
  std::string scanned;      // let through by the scanner, not yet taken as a request
  std::string out;          // answers not yet taken by the client
  bool readable = true;     // edge-triggered: until a read would block
  bool clientDone = false;  // it sent all it will, was refused, or is no more read from
  bool hungUp = false;      // it is gone: nothing more can reach it
  bool closing = false;     // the last answer is queued: close once it is out
  bool draining = false;    // all sent: its last bytes are read and dropped
  bool refusalQueued = false;
  bool unfinished = false;  // its turn ended with work left: served again on the next turn
  Clock::time_point drainUntil;
  Clock::time_point headDeadline;  // while waiting for a request's head
  Clock::time_point bodyDeadline;  // while waiting for its body
  Clock::time_point lastMoved;     // bytes in or out
  std::uint64_t moves = 0;         // reads, writes and requests taken: whether serving got on

  // The request being served.
  Serving serving = Serving::Nothing;
  HttpRequest request;
  RequestHead head;
  bool sentContinue = false;
  std::shared_ptr<LaterAnswer> later;
  std::shared_ptr<AnswerOutlet> outlet;  // none: only the loop answers
  // When the loop looks whether the giver wrote the answer it did not hear of.
  Clock::time_point outletCheck = Clock::time_point::max();
  std::unique_ptr<StreamSource> stream;
  bool streamChunked = false;
  bool streamSleeping = false;
};

// Each open connection needs a descriptor; the daemon's own need a few dozen.
void ensureDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
    logger.warning("only " + std::to_string(limit.rlim_cur) +
                   " file descriptors: the page will take fewer connections than configured");
}

bool isStandardMethod(std::string_view method) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
    if (method == known) return true;
  return false;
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

std::string addressLimitKey(const sockaddr* address) {
  if (address->sa_family != AF_INET6) return addressText(address);
  const auto& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, &v6.s6_addr[12], sizeof v4.sin_addr);
    return addressText(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 network{};
  network.sin6_family = AF_INET6;
  std::memcpy(&network.sin6_addr.s6_addr[0], &v6.s6_addr[0], 8);
  return addressText(reinterpret_cast<const sockaddr*>(&network)) + "/64";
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
  std::function<void(const HttpResponse&)> wake;
  {
    const std::lock_guard lock(mutex_);
    if (response_) return;
    response_ = std::move(response);
    wake = std::exchange(wake_, nullptr);
  }
  // The first answer given stays as it is: it may be read without the lock.
  if (wake) wake(*response_);
}

bool httpServerHasTls() { return true; }  // spoken by the server itself, with GnuTLS

class HttpServer::Impl {
 public:
  Impl(HttpLimits limits, HttpHandlers handlers)
      : limits_(limits), handlers_(std::move(handlers)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    framing_.requestLineBytes = limits_.uriBytes + 64;  // the method and the version beside it
    framing_.fieldBytes = limits_.headerBytes + 1024;   // the exact figure is checkHead's
  }

  Expected<> start(const ListenAddress& address, std::optional<TlsFiles> tls);
  void stop();
  void wakeStreams() {
    published_ = true;
    if (openStreams_ > 0) inbox_->wake();
  }

  int port_ = 0;

 private:
  Expected<> loadCredentials(const TlsFiles& files);
  Expected<> listen(const ListenAddress& address);
  void run();
  void takeInbox();
  void acceptAll();
  void admit(FileDescriptor client, const sockaddr_storage& address);
  bool closeLongestQuiet();
  void onEvent(Connection& connection, std::uint32_t events);
  void serve(Connection& connection);
  void leaveForNextTurn(Connection& connection);
  void serveUnfinished();
  void readIn(Connection& connection);
  bool takeRequest(Connection& connection);
  void beginRequest(Connection& connection, RequestHead head);
  void handle(Connection& connection);
  void waitForLater(Connection& connection, std::shared_ptr<LaterAnswer> later);
  void answerLater(Connection& connection);
  bool askWordOfAnswer(Connection& connection);
  void startStream(Connection& connection, HttpStream stream);
  void pumpStream(Connection& connection);
  void endStream(Connection& connection);
  void answer(Connection& connection, const HttpResponse& response, bool close = false);
  std::string answerText(const HttpResponse& response, bool headOnly, bool close) const;
  void endRequest(Connection& connection, int status, bool close);
  void writeAnswerNow(AnswerOutlet& outlet, const HttpResponse& response) const;
  static std::optional<WrittenAnswer> takeOutletBack(Connection& connection);
  std::optional<Refusal> checkHead(const RequestHead& head) const;
  HttpResponse refused(const Refusal& refusal) const;
  HeaderFields answerFields(const HttpResponse& response) const;
  std::string refusalText(const FramingRefusal& refused) const;
  bool flush(Connection& connection);
  void finishIfDone(Connection& connection);
  void startDraining(Connection& connection);
  bool startTls(Connection& connection);
  ssize_t receive(Connection& connection, char* buffer, std::size_t most);
  ssize_t send(Connection& connection, const char* bytes, std::size_t count);
  void close(Connection& connection);
  void closeAll();
  Clock::time_point deadlineOf(const Connection& connection) const;
  Clock::time_point nextDeadline() const;
  void keepDeadlines();
  void beginStopping();
  void returnFreedMemory();

  const HttpLimits limits_;
  const HttpHandlers handlers_;
  FramingLimits framing_;
  FileDescriptor epoll_;
  FileDescriptor listener_{-1};
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  Credentials credentials_;  // none on plain HTTP
  std::thread thread_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> published_{false};
  std::atomic<int> openStreams_{0};    // none: a publication need not wake the loop
  std::atomic<bool> stopping_{false};  // set by the loop; read by the givers of later answers

  // The loop's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<std::string, std::size_t> perAddress_;  // by addressLimitKey
  std::vector<std::uint64_t> unfinished_;          // served again on the next turn
  std::uint64_t lastId_ = ListenerKey;  // ids start past the inbox's and the listener's keys
  bool listening_ = false;              // whether the listener is in the epoll set
  Clock::time_point acceptAgainAt_;
  Clock::time_point giveUpAt_ = Clock::time_point::max();
  std::size_t mostConnections_ = 0;  // since the memory was last given back
};

// ---- starting and stopping ----

Expected<> HttpServer::Impl::start(const ListenAddress& address, std::optional<TlsFiles> tls) {
  if (epoll_.get() < 0 || inbox_->fd() < 0)
    return Error(std::string("epoll: ") + std::strerror(errno));
  if (tls) {
    auto loaded = loadCredentials(*tls);
    std::fill(tls->key.begin(), tls->key.end(), '\0');
    if (!loaded) return loaded.error();
  }
  ensureDescriptors(static_cast<rlim_t>(limits_.connections + 64));
  if (auto listening = listen(address); !listening) return listening.error();
  epoll_event inboxEvent{EPOLLIN, {.u64 = InboxKey}};
  epoll_event listenEvent{EPOLLIN, {.u64 = ListenerKey}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, inbox_->fd(), &inboxEvent) != 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listenEvent) != 0)
    return Error(std::string("epoll: ") + std::strerror(errno));
  listening_ = true;
  thread_ = std::thread([this] { run(); });
  return {};
}

Expected<> HttpServer::Impl::loadCredentials(const TlsFiles& files) {
  gnutls_certificate_credentials_t made = nullptr;
  if (gnutls_certificate_allocate_credentials(&made) != GNUTLS_E_SUCCESS)
    return Error("TLS: out of memory");
  credentials_.reset(made);
  const gnutls_datum_t certificate{
      reinterpret_cast<unsigned char*>(const_cast<char*>(files.certificate.data())),
      static_cast<unsigned>(files.certificate.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(files.key.data())),
                           static_cast<unsigned>(files.key.size())};
  const int loaded = gnutls_certificate_set_x509_key_mem(credentials_.get(), &certificate, &key,
                                                         GNUTLS_X509_FMT_PEM);
  if (loaded < 0)
    return Error(std::string("the certificate and key do not load: ") + gnutls_strerror(loaded));
  return {};
}

Expected<> HttpServer::Impl::listen(const ListenAddress& address) {
  const auto where = socketAddressOf(address);
  listener_ = FileDescriptor(
      ::socket(where.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener_.get() < 0) return Error(std::string("socket: ") + std::strerror(errno));
  const int yes = 1;
  const int no = 0;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // "[::]" takes IPv4 too, as a socket bound there does by default on Linux.
  if (where.ipv6) ::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  const socklen_t length = where.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&where.storage), length) != 0 ||
      ::listen(listener_.get(), SOMAXCONN) != 0)
    return Error("cannot listen: " + std::string(std::strerror(errno)));
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(where.ipv6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                           : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  return {};
}

void HttpServer::Impl::stop() {
  if (!thread_.joinable()) return;
  stopRequested_ = true;
  inbox_->wake();
  thread_.join();
}

// Answers what waits with 503 and ends the streams; the loop then gives the
// answers up to StopBudget to go before it closes what is left.
void HttpServer::Impl::beginStopping() {
  stopping_ = true;
  giveUpAt_ = Clock::now() + StopBudget;
  if (listening_) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
  listening_ = false;
  listener_ = FileDescriptor(-1);
  std::vector<Connection*> open;
  for (auto& [id, connection] : connections_) open.push_back(connection.get());
  for (auto* connection : open) {
    connection->clientDone = true;
    const bool owesNothing = connection->serving == Connection::Serving::Nothing &&
                             connection->out.empty() && !takeHead(connection->scanned);
    if (owesNothing) {
      close(*connection);
      continue;
    }
    if (connection->serving == Connection::Serving::Later) {
      connection->later->give(refused({503, "the daemon is stopping", false}));
      answerLater(*connection);
    } else if (connection->serving == Connection::Serving::Stream) {
      endStream(*connection);
    }
    serve(*connection);
  }
}

// ---- the loop ----

void HttpServer::Impl::run() {
  std::array<epoll_event, 64> events{};
  for (;;) {
    if (stopRequested_ && !stopping_) beginStopping();
    if (stopping_ && (connections_.empty() || Clock::now() >= giveUpAt_)) break;
    if (!listening_ && !stopping_ && Clock::now() >= acceptAgainAt_) {
      epoll_event listenEvent{EPOLLIN, {.u64 = ListenerKey}};
      listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listenEvent) == 0;
    }
    const int wait = unfinished_.empty() ? waitMilliseconds(nextDeadline(), Clock::now()) : 0;
    const int count =
        ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait);
    for (int n = 0; n < count; ++n) {
      const auto& event = events[static_cast<std::size_t>(n)];
      if (event.data.u64 == InboxKey) {
        takeInbox();
      } else if (event.data.u64 == ListenerKey) {
        acceptAll();
      } else if (const auto found = connections_.find(event.data.u64);
                 found != connections_.end()) {
        onEvent(*found->second, event.events);
      }
    }
    serveUnfinished();
    keepDeadlines();
    returnFreedMemory();
  }
  closeAll();
}

void HttpServer::Impl::takeInbox() {
  for (const auto id : inbox_->take())
    if (const auto found = connections_.find(id); found != connections_.end()) {
      answerLater(*found->second);
      serve(*found->second);
    }
  if (!published_.exchange(false)) return;
  std::vector<Connection*> streams;
  for (auto& [id, connection] : connections_)
    if (connection->serving == Connection::Serving::Stream) streams.push_back(connection.get());
  for (auto* connection : streams) {
    connection->streamSleeping = false;
    serve(*connection);
  }
}

void HttpServer::Impl::acceptAll() {
  while (!stopping_) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    FileDescriptor client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client.get() < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        logger.warning("out of descriptors: the page takes no connection for a moment");
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
        listening_ = false;
        acceptAgainAt_ = Clock::now() + AcceptPause;
      }
      return;
    }
    admit(std::move(client), address);
  }
}

// Within the limits, a connection is served; past them it is closed unanswered.
void HttpServer::Impl::admit(FileDescriptor client, const sockaddr_storage& address) {
  const auto* from = reinterpret_cast<const sockaddr*>(&address);
  const auto text = addressText(from);
  const auto key = addressLimitKey(from);
  const auto fromThere = perAddress_.find(key);
  if (fromThere != perAddress_.end() && fromThere->second >= limits_.connectionsPerAddress) {
    logger.debug(text + ": too many connections from " + key + ", one more refused");
    return;
  }
  if (connections_.size() >= limits_.connections && !closeLongestQuiet()) {
    logger.debug(text + ": every connection is busy, one more refused");
    return;
  }
  auto connection = std::make_unique<Connection>(std::move(client), framing_);
  connection->id = ++lastId_;
  connection->address = text;
  connection->limitKey = key;
  connection->headDeadline = Clock::now() + limits_.headTimeout;
  connection->lastMoved = Clock::now();
  constexpr auto Everything = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  epoll_event event{Everything, {.u64 = connection->id}};
  if ((credentials_ && !startTls(*connection)) ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->socket.get(), &event) != 0)
    return;
  ++perAddress_[key];
  auto& added = *connection;
  connections_.emplace(added.id, std::move(connection));
  mostConnections_ = std::max(mostConnections_, connections_.size());
  serve(added);
}

// Every place is taken: the connection quiet longest among those that owe
// nothing and wait for nothing but their client (idle between requests, or
// halfway through a head or a body) makes room for the newcomer. A request
// waiting for its answer, an answer being sent or a stream keeps its place.
bool HttpServer::Impl::closeLongestQuiet() {
  Connection* quietest = nullptr;
  for (auto& [id, connection] : connections_) {
    const bool waitsForItsClient = (connection->serving == Connection::Serving::Nothing ||
                                    connection->serving == Connection::Serving::Body) &&
                                   connection->out.empty() && !connection->closing &&
                                   !connection->draining && !connection->unfinished;
    if (waitsForItsClient && (!quietest || connection->lastMoved < quietest->lastMoved))
      quietest = connection.get();
  }
  if (!quietest) return false;
  logger.debug(quietest->address + ": closed to make room for a new connection");
  close(*quietest);
  return true;
}

void HttpServer::Impl::onEvent(Connection& connection, std::uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) connection.readable = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
      connection.serving == Connection::Serving::Stream) {
    // A stream's client says nothing more: its leaving is all its reading tells.
    connection.hungUp = true;
  }
  serve(connection);
}

// Moves all that can move on a connection: reads what the client sent as far
// as it may be held, takes requests while nothing is owed, sends what is owed.
// A client that does not read its answers is not read from until it does.
// Each call is one turn's share (RoundsPerTurn): a connection with more to do
// then is served again on the next turn, as no new edge may come for it.
void HttpServer::Impl::serve(Connection& connection) {
  for (int round = 0;; ++round) {
    if (round == RoundsPerTurn) return leaveForNextTurn(connection);
    const auto before = connection.moves;
    answerLater(connection);
    readIn(connection);
    if (askWordOfAnswer(connection)) continue;
    while (takeRequest(connection)) ++connection.moves;
    if (connection.serving == Connection::Serving::Stream) pumpStream(connection);
    if (!flush(connection)) return close(connection);
    if (connection.moves == before) break;
  }
  finishIfDone(connection);
}

void HttpServer::Impl::leaveForNextTurn(Connection& connection) {
  if (connection.unfinished) return;
  connection.unfinished = true;
  unfinished_.push_back(connection.id);
}

void HttpServer::Impl::serveUnfinished() {
  std::vector<std::uint64_t> turn;
  turn.swap(unfinished_);
  for (const auto id : turn)
    if (const auto found = connections_.find(id); found != connections_.end()) {
      found->second->unfinished = false;
      serve(*found->second);
    }
}

void HttpServer::Impl::readIn(Connection& connection) {
  // A whole request (head and body) always fits: the rest waits in the socket.
  const std::size_t holdAtMost =
      framing_.requestLineBytes + framing_.fieldBytes + limits_.bodyBytes + ChunkBytes;
  char buffer[ChunkBytes];
  while (connection.readable && !connection.clientDone && connection.scanned.size() < holdAtMost) {
    const auto got = receive(connection, buffer, sizeof buffer);
    if (got == WouldBlock) {
      connection.readable = false;
      break;
    }
    if (got <= 0) {
      connection.clientDone = true;
      connection.hungUp =
          connection.hungUp || got == Gone || connection.serving == Connection::Serving::Stream;
      break;
    }
    connection.lastMoved = Clock::now();
    ++connection.moves;
    if (!connection.scanner.scan(std::string_view(buffer, static_cast<std::size_t>(got)),
                                 connection.scanned)) {
      connection.clientDone = true;
      const auto& refusal = *connection.scanner.refusal();
      logger.debug(connection.address + " refused with " + std::to_string(refusal.status) + ": " +
                   refusal.reason);
    }
  }
}

// Takes the next request in, as far as it has come; false when it cannot go
// on: nothing whole has come, an answer is owed or not yet sent, or the
// connection is closing.
bool HttpServer::Impl::takeRequest(Connection& connection) {
  if (connection.closing || !connection.out.empty()) return false;
  if (connection.serving == Connection::Serving::Nothing) {
    auto taken = takeHead(connection.scanned);
    if (!taken) return false;
    connection.scanned.erase(0, taken->length);
    if (!taken->head) {
      answer(connection, refused({400, "a malformed request"}));
      return true;
    }
    beginRequest(connection, std::move(*taken->head));
    return true;
  }
  if (connection.serving != Connection::Serving::Body) return false;
  const auto length = static_cast<std::size_t>(connection.head.contentLength);
  if (connection.scanned.size() < length) {
    if (!connection.head.expectsContinue || connection.sentContinue) return false;
    connection.sentContinue = true;
    connection.out += ContinueText;
    return true;
  }
  connection.request.body = connection.scanned.substr(0, length);
  connection.scanned.erase(0, length);
  handle(connection);
  return true;
}

void HttpServer::Impl::beginRequest(Connection& connection, RequestHead head) {
  connection.serving = Connection::Serving::Body;
  connection.sentContinue = false;
  connection.request = HttpRequest{};
  connection.request.method = head.method;
  connection.request.path = head.path;
  connection.request.remoteAddress = connection.address;
  connection.request.remoteLimitKey = connection.limitKey;
  connection.request.headers = head.headers;
  connection.head = std::move(head);
  connection.bodyDeadline = Clock::now() + limits_.bodyTimeout;
  if (auto refusal = checkHead(connection.head)) {
    answer(connection, refused(*refusal));
    return;
  }
  if (auto refusedHere = handlers_.screen(connection.request)) {
    // Its body, unread, is skipped when it is all here; else the connection
    // cannot tell where the next request starts.
    const auto length = static_cast<std::size_t>(connection.head.contentLength);
    const bool bodyHere = connection.scanned.size() >= length;
    if (bodyHere) connection.scanned.erase(0, length);
    answer(connection, *refusedHere, !bodyHere);
  }
}

void HttpServer::Impl::handle(Connection& connection) {
  HttpReply reply;
  try {
    reply = handlers_.handle(connection.request);
  } catch (const std::exception& error) {
    logger.error(connection.request.method + " " + connection.request.path + ": " + error.what());
    reply.now = refused({500, "internal error; see the daemon's log", false});
  }
  if (reply.stream) return startStream(connection, std::move(*reply.stream));
  if (reply.later) return waitForLater(connection, std::move(reply.later));
  answer(connection, reply.now ? *reply.now : refused({500, "no answer", false}));
}

// ---- answers ----

// The answer may already be there (a request refused at once); else the
// connection waits until it is given, or until its deadline.
void HttpServer::Impl::waitForLater(Connection& connection, std::shared_ptr<LaterAnswer> later) {
  connection.serving = Connection::Serving::Later;
  connection.later = std::move(later);
  connection.outletCheck = Clock::time_point::max();
  if (!connection.tls && connection.out.empty()) {
    connection.outlet = std::make_shared<AnswerOutlet>();
    connection.outlet->socket = connection.socket.get();
    connection.outlet->headOnly = connection.request.method == "HEAD";
    connection.outlet->keepAlive = connection.head.keepAlive;
    // The giver tells the loop only when it must go on at once: the loop
    // looks itself, so that the connection's idle time starts once it went.
    connection.outletCheck = Clock::now() + limits_.headTimeout;
  }
  {
    const std::lock_guard lock(connection.later->mutex_);
    if (!connection.later->response_)
      connection.later->wake_ = [this, outlet = connection.outlet, inbox = std::weak_ptr(inbox_),
                                 id = connection.id](const HttpResponse& response) {
        if (outlet) {
          // While the socket is still the outlet's, the connection is open and
          // so is the server: closing takes the socket back first.
          const std::lock_guard lock(outlet->mutex);
          if (outlet->socket >= 0) writeAnswerNow(*outlet, response);
          const bool allSent = outlet->unsent && outlet->unsent->empty();
          if (allSent && !outlet->close && !outlet->loopWaits) return;
        }
        if (const auto open = inbox.lock()) open->post(id);
      };
  }
  answerLater(connection);
}

// On the giving thread, under the outlet's mutex.
void HttpServer::Impl::writeAnswerNow(AnswerOutlet& outlet, const HttpResponse& response) const {
  outlet.close = response.closeConnection || !outlet.keepAlive || stopping_;
  const auto text = answerText(response, outlet.headOnly, outlet.close);
  const auto sent = ::send(outlet.socket, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // What did not go, the loop sends; a client gone is the loop's to find.
  outlet.unsent = text.substr(sent > 0 ? static_cast<std::size_t>(sent) : 0);
  outlet.status = response.status;
  outlet.wentAt = Clock::now();
}

// The outlet's socket back to the loop; what the giver wrote, if it did.
std::optional<WrittenAnswer> HttpServer::Impl::takeOutletBack(Connection& connection) {
  if (!connection.outlet) return std::nullopt;
  auto& outlet = *connection.outlet;
  const std::lock_guard lock(outlet.mutex);
  outlet.socket = -1;
  if (!outlet.unsent) return std::nullopt;
  return WrittenAnswer{std::move(*outlet.unsent), outlet.status, outlet.close, outlet.wentAt};
}

// Requests came behind one whose answer the giver writes: it is to tell the
// loop at once. True when it already wrote it, without word.
bool HttpServer::Impl::askWordOfAnswer(Connection& connection) {
  if (connection.serving != Connection::Serving::Later || !connection.outlet ||
      connection.scanned.empty())
    return false;
  const std::lock_guard lock(connection.outlet->mutex);
  connection.outlet->loopWaits = true;
  return connection.outlet->unsent.has_value();
}

void HttpServer::Impl::answerLater(Connection& connection) {
  if (connection.serving != Connection::Serving::Later) return;
  std::optional<HttpResponse> response;
  {
    const std::lock_guard lock(connection.later->mutex_);
    response = connection.later->response_;
  }
  if (!response) return;
  if (auto written = takeOutletBack(connection)) {
    connection.out += written->unsent;
    endRequest(connection, written->status, written->close);
    // Its idle time runs from when the answer went, not from when the loop heard of it.
    connection.headDeadline = written->wentAt + limits_.headTimeout;
    connection.lastMoved = std::max(connection.lastMoved, written->wentAt);
    return;
  }
  answer(connection, *response);
}

// Queues the answer to the request being served, which ends it; `close` (or
// the response, the client, a stop) closes the connection once it is sent.
void HttpServer::Impl::answer(Connection& connection, const HttpResponse& response, bool close) {
  close = close || response.closeConnection || !connection.head.keepAlive || stopping_;
  connection.out += answerText(response, connection.request.method == "HEAD", close);
  endRequest(connection, response.status, close);
}

std::string HttpServer::Impl::answerText(const HttpResponse& response, bool headOnly,
                                         bool close) const {
  const bool fixed = response.staticBody.data() != nullptr;
  const std::string_view body = fixed ? response.staticBody : std::string_view(response.body);
  AnswerHead head;
  head.status = response.status;
  head.fields = answerFields(response);
  head.contentLength = body.size();
  head.close = close;
  auto text = answerHeadText(head);
  if (!headOnly) text.append(body);
  return text;
}

void HttpServer::Impl::endRequest(Connection& connection, int status, bool close) {
  logger.debug(connection.address + " " + connection.request.method + " " +
               connection.request.path + " " + std::to_string(status));
  connection.serving = Connection::Serving::Nothing;
  connection.later.reset();
  connection.outlet.reset();
  connection.request = HttpRequest{};
  // The next request on a kept-alive connection has as long for its head as the first.
  connection.headDeadline = Clock::now() + limits_.headTimeout;
  if (close) {
    connection.closing = true;
    connection.clientDone = true;
  }
}

HeaderFields HttpServer::Impl::answerFields(const HttpResponse& response) const {
  const auto overridden = [&](const std::string& name) {
    return std::any_of(response.headers.begin(), response.headers.end(),
                       [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
  };
  HeaderFields fields;
  for (const auto& field : handlers_.commonHeaders)
    if (!overridden(field.first)) fields.push_back(field);
  fields.insert(fields.end(), response.headers.begin(), response.headers.end());
  if (!response.contentType.empty()) fields.emplace_back("Content-Type", response.contentType);
  return fields;
}

std::optional<Refusal> HttpServer::Impl::checkHead(const RequestHead& head) const {
  std::size_t headerBytes = 0;
  for (const auto& [key, value] : head.headers) headerBytes += key.size() + value.size() + 4;
  if (head.headers.size() > limits_.headerFields || headerBytes > limits_.headerBytes)
    return Refusal{431, "request header fields too large"};
  if (head.targetBytes > limits_.uriBytes) return Refusal{414, "request URI too long"};
  if (!isStandardMethod(head.method)) return Refusal{400, "unknown method"};
  if (head.contentLength > limits_.bodyBytes) return Refusal{413, "request body too large"};
  return std::nullopt;
}

HttpResponse HttpServer::Impl::refused(const Refusal& refusal) const {
  HttpResponse response = handlers_.refusalBody(refusal.status, refusal.reason);
  response.closeConnection = refusal.close;
  return response;
}

// The answer to a client the scanner stopped, after those to its requests before.
std::string HttpServer::Impl::refusalText(const FramingRefusal& refusal) const {
  const auto response = handlers_.refusalBody(refusal.status, refusal.reason);
  AnswerHead head;
  head.status = refusal.status;
  head.fields = answerFields(response);
  head.contentLength = response.body.size();
  head.close = true;
  return answerHeadText(head) + response.body;
}

// ---- event streams ----

// A HEAD is answered with the stream's head alone: the stream is not opened,
// and the connection goes on with the next request.
void HttpServer::Impl::startStream(Connection& connection, HttpStream stream) {
  const bool headOnly = connection.request.method == "HEAD";
  AnswerHead head;
  head.status = stream.head.status;
  head.fields = answerFields(stream.head);
  // HTTP/1.0 has no chunks: its stream ends with the connection.
  head.chunked = connection.head.http11;
  head.close = (!head.chunked && !headOnly) || !connection.head.keepAlive || stopping_;
  connection.out += answerHeadText(head);
  if (headOnly) return endRequest(connection, stream.head.status, head.close);
  logger.debug(connection.address + " " + connection.request.method + " " +
               connection.request.path + " " + std::to_string(stream.head.status) + " (stream)");
  connection.serving = Connection::Serving::Stream;
  connection.stream = std::move(stream.source);
  connection.streamChunked = head.chunked;
  connection.streamSleeping = false;
  if (head.close) connection.closing = true;
  ++openStreams_;
}

// Asks the stream for more once what it gave before has gone; with nothing
// to send it sleeps until a publication or its next call.
void HttpServer::Impl::pumpStream(Connection& connection) {
  if (connection.hungUp) return endStream(connection);
  while (connection.out.empty() && !connection.streamSleeping &&
         connection.serving == Connection::Serving::Stream) {
    auto text = connection.stream->take(Clock::now());
    if (!text) return endStream(connection);
    if (text->empty()) {
      connection.streamSleeping = true;
      return;
    }
    connection.out += connection.streamChunked ? chunkText(*text) : *text;
    if (!flush(connection)) return;
  }
}

void HttpServer::Impl::endStream(Connection& connection) {
  if (connection.serving != Connection::Serving::Stream) return;
  if (connection.streamChunked && !connection.hungUp) connection.out += LastChunk;
  connection.stream.reset();
  --openStreams_;
  connection.serving = Connection::Serving::Nothing;
  connection.request = HttpRequest{};
  connection.headDeadline = Clock::now() + limits_.headTimeout;
  if (connection.hungUp || stopping_) {
    connection.closing = true;
    connection.clientDone = true;
  }
}

// ---- sending and closing ----

// Sends what it can of what is owed; false when the client is gone.
bool HttpServer::Impl::flush(Connection& connection) {
  std::size_t sent = 0;
  while (sent < connection.out.size()) {
    const auto wrote = send(connection, connection.out.data() + sent, connection.out.size() - sent);
    if (wrote == WouldBlock) break;
    if (wrote < 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  if (sent > 0) {
    connection.lastMoved = Clock::now();
    ++connection.moves;
  }
  connection.out.erase(0, sent);
  if (connection.out.empty() && connection.out.capacity() > IdleBufferBytes)
    connection.out.shrink_to_fit();
  if (connection.scanned.empty() && connection.scanned.capacity() > IdleBufferBytes)
    connection.scanned.shrink_to_fit();
  return true;
}

// Once a connection has nothing more to answer: the scanner's refusal after
// the answers to what came before it, then the close.
void HttpServer::Impl::finishIfDone(Connection& connection) {
  if (connection.hungUp) return close(connection);
  if (connection.draining) {
    char dropped[ChunkBytes];
    ssize_t got = 0;
    while ((got = ::recv(connection.socket.get(), dropped, sizeof dropped, 0)) > 0) {
    }
    if (got == 0 || !wouldBlock()) close(connection);
    return;
  }
  if (!connection.out.empty() || connection.serving == Connection::Serving::Stream ||
      connection.serving == Connection::Serving::Later)
    return;
  if (!connection.closing) {
    // A request cut short by the client's end is dropped with the connection.
    if (!connection.clientDone ||
        (connection.serving == Connection::Serving::Nothing && takeHead(connection.scanned)))
      return;
    if (connection.scanner.refusal() && !connection.refusalQueued) {
      connection.refusalQueued = true;
      connection.closing = true;
      connection.out += refusalText(*connection.scanner.refusal());
      if (!flush(connection)) return close(connection);
      if (!connection.out.empty()) return;
    }
  }
  startDraining(connection);
}

// All is sent: a reset on unread bytes would destroy the answer before the
// client reads it, so its last bytes are read and dropped a while.
void HttpServer::Impl::startDraining(Connection& connection) {
  if (connection.tls && connection.handshaken) gnutls_bye(connection.tls.get(), GNUTLS_SHUT_WR);
  ::shutdown(connection.socket.get(), SHUT_WR);
  connection.draining = true;
  connection.drainUntil = Clock::now() + DrainTime;
  finishIfDone(connection);
}

void HttpServer::Impl::close(Connection& connection) {
  if (connection.serving == Connection::Serving::Stream) --openStreams_;
  if (connection.later) {
    // A later answer still given goes nowhere.
    const std::lock_guard lock(connection.later->mutex_);
    connection.later->wake_ = nullptr;
  }
  takeOutletBack(connection);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.socket.get(), nullptr);
  if (const auto found = perAddress_.find(connection.limitKey);
      found != perAddress_.end() && --found->second == 0)
    perAddress_.erase(found);
  connections_.erase(connection.id);
}

void HttpServer::Impl::closeAll() {
  std::vector<Connection*> open;
  for (auto& [id, connection] : connections_) open.push_back(connection.get());
  for (auto* connection : open) close(*connection);
}

// ---- TLS ----

bool HttpServer::Impl::startTls(Connection& connection) {
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS) return false;
  connection.tls.reset(session);
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  gnutls_transport_set_int(session, connection.socket.get());
  return gnutls_set_default_priority(session) == GNUTLS_E_SUCCESS &&
         gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_.get()) ==
             GNUTLS_E_SUCCESS;
}

// The request's own bytes: on TLS, the handshake first, then the records'
// plain text. Renegotiation is not offered; a client that asks is cut off.
ssize_t HttpServer::Impl::receive(Connection& connection, char* buffer, std::size_t most) {
  if (!connection.tls) {
    const auto got = ::recv(connection.socket.get(), buffer, most, 0);
    if (got < 0) return wouldBlock() ? WouldBlock : Gone;
    return got;
  }
  while (!connection.handshaken) {
    const int shaken = gnutls_handshake(connection.tls.get());
    if (shaken == GNUTLS_E_AGAIN || shaken == GNUTLS_E_INTERRUPTED) return WouldBlock;
    if (shaken < 0 && gnutls_error_is_fatal(shaken) != 0) {
      logger.debug(std::string("TLS handshake failed: ") + gnutls_strerror(shaken));
      return Gone;
    }
    connection.handshaken = shaken == GNUTLS_E_SUCCESS;
  }
  const auto got = gnutls_record_recv(connection.tls.get(), buffer, most);
  if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) return WouldBlock;
  if (got == GNUTLS_E_PREMATURE_TERMINATION) return 0;  // closed without a close_notify
  return got < 0 ? Gone : got;
}

ssize_t HttpServer::Impl::send(Connection& connection, const char* bytes, std::size_t count) {
  if (!connection.tls) {
    const auto wrote = ::send(connection.socket.get(), bytes, count, MSG_NOSIGNAL);
    if (wrote < 0) return wouldBlock() ? WouldBlock : Gone;
    return wrote;
  }
  if (!connection.handshaken) return WouldBlock;
  // After GNUTLS_E_AGAIN, GnuTLS wants the very same bytes again.
  const std::size_t size =
      connection.tlsResend > 0 ? connection.tlsResend : std::min(count, ChunkBytes);
  const auto wrote = gnutls_record_send(connection.tls.get(), bytes, size);
  if (wrote == GNUTLS_E_AGAIN || wrote == GNUTLS_E_INTERRUPTED) {
    connection.tlsResend = size;
    return WouldBlock;
  }
  connection.tlsResend = 0;
  return wrote < 0 ? Gone : wrote;
}

// ---- deadlines ----

// When a connection needs the loop by itself: a head or a body late, a body
// or an answer that stopped moving, a later answer's deadline or a look at
// whether its giver wrote it, a sleeping stream's next call, the end of a drain.
Clock::time_point HttpServer::Impl::deadlineOf(const Connection& connection) const {
  if (connection.draining) return connection.drainUntil;
  auto earliest = Clock::time_point::max();
  if (!connection.out.empty()) earliest = connection.lastMoved + limits_.stallTimeout;
  switch (connection.serving) {
    case Connection::Serving::Nothing:
      if (!connection.closing) earliest = std::min(earliest, connection.headDeadline);
      break;
    case Connection::Serving::Body:
      earliest = std::min(
          {earliest, connection.lastMoved + limits_.stallTimeout, connection.bodyDeadline});
      break;
    case Connection::Serving::Later:
      earliest = std::min({earliest, connection.later->deadline_, connection.outletCheck});
      break;
    case Connection::Serving::Stream:
      if (connection.streamSleeping) earliest = std::min(earliest, connection.stream->nextCall());
      break;
  }
  return earliest;
}

// The earliest of every connection's deadline, accepting again once out of
// descriptors, and giving up on a stop; the end of time when none is due.
Clock::time_point HttpServer::Impl::nextDeadline() const {
  auto earliest = stopping_ ? giveUpAt_ : Clock::time_point::max();
  if (!listening_ && !stopping_) earliest = std::min(earliest, acceptAgainAt_);
  for (const auto& [id, connection] : connections_)
    earliest = std::min(earliest, deadlineOf(*connection));
  return earliest;
}

void HttpServer::Impl::keepDeadlines() {
  const auto now = Clock::now();
  std::vector<Connection*> due;
  for (auto& [id, connection] : connections_)
    if (deadlineOf(*connection) <= now) due.push_back(connection.get());
  for (auto* connection : due) {
    if (connection->serving == Connection::Serving::Later &&
        std::min(connection->later->deadline_, connection->outletCheck) <= now) {
      if (connection->later->deadline_ <= now)
        connection->later->give(connection->later->onTimeout_);
      answerLater(*connection);
      if (connection->outlet) connection->outletCheck = now + limits_.headTimeout;
      serve(*connection);
    } else if (connection->serving == Connection::Serving::Stream && connection->out.empty()) {
      connection->streamSleeping = false;
      serve(*connection);
    } else {
      // A late head, a stalled body or answer, a drain over: closed unanswered.
      close(*connection);
    }
  }
}

// Each connection's memory comes from the heap in pieces too small to be
// mapped apart: when a flood of connections goes, the freed pieces stay, and
// the daemon's resident memory at the flood's peak. Once most of the
// connections are gone, the free pages go back to the system.
void HttpServer::Impl::returnFreedMemory() {
  if (mostConnections_ < TrimAfterConnections || connections_.size() > mostConnections_ / 4) return;
  mostConnections_ = connections_.size();
  malloc_trim(0);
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
