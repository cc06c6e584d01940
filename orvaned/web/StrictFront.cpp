#include "web/StrictFront.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <type_traits>
#include <vector>

#include "Log.h"
#include "boards/FileDescriptor.h"
#include "web/WaitTime.h"

namespace orvane::daemon::web {
namespace {

const Logger logger{"web"};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t ChunkBytes = 16 * 1024;
// An emptied buffer larger than this is let go: a thousand idle connections
// must not each keep the memory of their largest head.
constexpr std::size_t IdleBufferBytes = 1024;
constexpr auto EmptyPassBudget = 1s;  // stop() waits this long for the last answers
constexpr auto DrainTime = 1s;        // a refused client's late bytes are read and dropped
constexpr auto AcceptPause = 100ms;   // out of descriptors: accept again after this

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

// One client connection and the library's end of it.
struct Link {
  Link(FileDescriptor clientSocket, FileDescriptor serverSocket, FramingLimits limits)
      : client(std::move(clientSocket)), server(std::move(serverSocket)), scanner(limits) {}

  FileDescriptor client;
  FileDescriptor server;  // ours; the library has the other end
  RequestScanner scanner;
  std::string toServer;     // scanned, not yet taken by the library
  std::string toClient;     // the library's answers, not yet taken by the client
  bool clientDone = false;  // the client sent all it will, or was refused
  bool serverShut = false;  // the library was told: no more input
  bool serverDone = false;  // the library closed its end
  bool refusalQueued = false;
  bool draining = false;  // all sent: the client's last bytes are read and dropped
  Clock::time_point drainUntil;
  std::uint64_t id = 0;
  std::string address;  // the client's, for the log
  TlsSession tls;       // none on plain HTTP
  bool handshaken = false;
  std::size_t tlsResend = 0;  // a record GnuTLS holds: the same bytes go again
};

// What an epoll event is about: the wake-up, the listener, or one side of a
// link (by its id, for a link closed earlier in the same batch is gone).
constexpr std::uint64_t WakeupKey = 0;
constexpr std::uint64_t ListenerKey = 1;
std::uint64_t clientKey(std::uint64_t id) { return id * 2; }
std::uint64_t serverKey(std::uint64_t id) { return id * 2 + 1; }
std::uint64_t linkOf(std::uint64_t key) { return key / 2; }

}  // namespace

class StrictFront::Impl {
 public:
  Impl(FramingLimits limits, HandOver handOver, RefusalText refusalText)
      : limits_(limits),
        handOver_(std::move(handOver)),
        refusalText_(std::move(refusalText)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Expected<int> start(const sockaddr_storage& address, bool ipv6, const TlsFiles* tls);
  void stopAccepting() {
    accepting_ = false;
    wake();
  }
  void stop();

 private:
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeup_.get(), &one, sizeof one);
  }
  void run();
  Clock::time_point nextDeadline(Clock::time_point giveUpAt) const;
  void acceptAll();
  void relay(Link& link);
  void passClientBytes(Link& link);
  bool passServerBytes(Link& link);
  static bool flush(int socket, std::string& pending);
  bool flushToClient(Link& link);
  Expected<> loadCredentials(const TlsFiles& files);
  bool startTls(Link& link);
  ssize_t receiveFromClient(Link& link, char* buffer, std::size_t most);
  ssize_t sendToClient(Link& link, const char* bytes, std::size_t count);
  bool watch(Link& link);
  void close(Link& link);

  const FramingLimits limits_;
  const HandOver handOver_;
  const RefusalText refusalText_;
  FileDescriptor epoll_;
  FileDescriptor wakeup_;
  FileDescriptor listener_{-1};
  std::thread thread_;
  std::map<std::uint64_t, std::unique_ptr<Link>> links_;  // touched by the relay thread only
  std::uint64_t lastId_ = 0;  // ids start at 1: keys 0 and 1 are not links
  std::atomic<bool> accepting_{true};
  std::atomic<bool> stopping_{false};
  bool listening_ = false;  // whether the listener is in the epoll set
  Clock::time_point acceptAgainAt;
  Credentials credentials_;  // none on plain HTTP
};

Expected<> StrictFront::Impl::loadCredentials(const TlsFiles& files) {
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

Expected<int> StrictFront::Impl::start(const sockaddr_storage& address, bool ipv6,
                                       const TlsFiles* tls) {
  if (epoll_.get() < 0 || wakeup_.get() < 0)
    return Error(std::string("epoll: ") + std::strerror(errno));
  if (tls)
    if (auto loaded = loadCredentials(*tls); !loaded) return loaded.error();
  listener_ = FileDescriptor(
      ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener_.get() < 0) return Error(std::string("socket: ") + std::strerror(errno));
  const int yes = 1;
  const int no = 0;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // "[::]" takes IPv4 too, as a socket bound there does by default on Linux.
  if (ipv6) ::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  const socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener_.get(), SOMAXCONN) != 0)
    return Error("cannot listen: " + std::string(std::strerror(errno)));
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  const int port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                              : reinterpret_cast<sockaddr_in&>(bound).sin_port);

  epoll_event wakeEvent{EPOLLIN, {.u64 = WakeupKey}};
  epoll_event listenEvent{EPOLLIN, {.u64 = ListenerKey}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &wakeEvent) != 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listenEvent) != 0)
    return Error(std::string("epoll: ") + std::strerror(errno));
  listening_ = true;
  thread_ = std::thread([this] { run(); });
  return port;
}

void StrictFront::Impl::stop() {
  accepting_ = false;
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  links_.clear();
  listener_ = FileDescriptor(-1);
}

void StrictFront::Impl::run() {
  std::array<epoll_event, 64> events{};
  Clock::time_point giveUpAt = Clock::time_point::max();
  while (true) {
    const auto now = Clock::now();
    if (stopping_) {
      if (giveUpAt == Clock::time_point::max()) giveUpAt = now + EmptyPassBudget;
      if (links_.empty() || now >= giveUpAt) return;
    }
    if (listening_ && !accepting_) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
      listening_ = false;
      listener_ = FileDescriptor(-1);
    }
    if (!listening_ && accepting_ && listener_.get() >= 0 && now >= acceptAgainAt) {
      epoll_event listenEvent{EPOLLIN, {.u64 = ListenerKey}};
      listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listenEvent) == 0;
    }
    const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                   waitMilliseconds(nextDeadline(giveUpAt), now));
    for (int n = 0; n < count; ++n) {
      const std::uint64_t key = events[static_cast<std::size_t>(n)].data.u64;
      if (key == WakeupKey) {
        std::uint64_t ignored = 0;
        [[maybe_unused]] const auto got = ::read(wakeup_.get(), &ignored, sizeof ignored);
      } else if (key == ListenerKey) {
        acceptAll();
      } else if (const auto found = links_.find(linkOf(key)); found != links_.end()) {
        relay(*found->second);
      }
    }
    // Refused clients that neither leave nor stop sending are cut off in time.
    const auto later = Clock::now();
    std::vector<Link*> overdue;
    for (auto& [id, link] : links_)
      if (link->draining && later >= link->drainUntil) overdue.push_back(link.get());
    for (auto* link : overdue) close(*link);
  }
}

// Every deadline is set on this thread, so the loop sleeps until the earliest:
// a refused client's drain, accepting again once out of descriptors, giving up
// on a stop; and for as long as there is none.
Clock::time_point StrictFront::Impl::nextDeadline(Clock::time_point giveUpAt) const {
  auto earliest = giveUpAt;
  if (!listening_ && accepting_ && listener_.get() >= 0)
    earliest = std::min(earliest, acceptAgainAt);
  for (const auto& [id, link] : links_)
    if (link->draining) earliest = std::min(earliest, link->drainUntil);
  return earliest;
}

void StrictFront::Impl::acceptAll() {
  while (accepting_) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    FileDescriptor client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client.get() < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        logger.warning("out of descriptors: the page takes no connection for a moment");
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
        listening_ = false;
        acceptAgainAt = Clock::now() + AcceptPause;
      }
      return;
    }
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) continue;
    FileDescriptor ours(pair[0]);
    if (!handOver_(pair[1], reinterpret_cast<const sockaddr*>(&address), length)) continue;
    auto link = std::make_unique<Link>(std::move(client), std::move(ours), limits_);
    link->id = ++lastId_;
    link->address = addressText(reinterpret_cast<const sockaddr*>(&address));
    Link& added = *link;
    links_.emplace(added.id, std::move(link));
    if ((credentials_ && !startTls(added)) || !watch(added)) close(added);
  }
}

// Called on any news from either side (edge-triggered): moves all that can
// move both ways. Each side is read only when what it sent before has gone
// on, so a peer that does not read holds the other back and nothing piles up.
void StrictFront::Impl::relay(Link& link) {
  passClientBytes(link);
  if (!passServerBytes(link)) {
    close(link);
    return;
  }
  // The library closed: the client has all it will get. Its last bytes are
  // read and dropped a while, for a reset on unread bytes would destroy the
  // answer before the client reads it.
  if (link.serverDone && link.toClient.empty() && !link.draining) {
    if (link.tls && link.handshaken) gnutls_bye(link.tls.get(), GNUTLS_SHUT_WR);
    ::shutdown(link.client.get(), SHUT_WR);
    link.draining = true;
    link.drainUntil = Clock::now() + DrainTime;
  }
  if (link.draining) {
    char dropped[ChunkBytes];
    ssize_t got = 0;
    while ((got = ::recv(link.client.get(), dropped, sizeof dropped, 0)) > 0) {
    }
    if (got == 0 || !wouldBlock()) close(link);
  }
}

void StrictFront::Impl::passClientBytes(Link& link) {
  char buffer[ChunkBytes];
  while (!link.clientDone && flush(link.server.get(), link.toServer) && link.toServer.empty()) {
    const auto got = receiveFromClient(link, buffer, sizeof buffer);
    if (got == WouldBlock) break;
    if (got <= 0) {
      link.clientDone = true;
    } else if (!link.scanner.scan(std::string_view(buffer, static_cast<std::size_t>(got)),
                                  link.toServer)) {
      link.clientDone = true;
      const auto& refused = *link.scanner.refusal();
      logger.debug(link.address + " refused with " + std::to_string(refused.status) + ": " +
                   refused.reason);
    }
  }
  if (!flush(link.server.get(), link.toServer)) link.clientDone = true;  // the library left
  // The library hears the end of the input once it has all that was let through.
  if (link.clientDone && link.toServer.empty() && !link.serverShut) {
    ::shutdown(link.server.get(), SHUT_WR);
    link.serverShut = true;
  }
}

// False when the client is gone.
bool StrictFront::Impl::passServerBytes(Link& link) {
  char buffer[ChunkBytes];
  while (!link.serverDone) {
    if (!flushToClient(link)) return false;
    if (!link.toClient.empty()) return true;
    const auto got = ::recv(link.server.get(), buffer, sizeof buffer, 0);
    if (got < 0 && wouldBlock()) return true;
    if (got <= 0) {
      link.serverDone = true;
    } else {
      link.toClient.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // After the library's answers to what it was let have, the refusal.
  if (!link.refusalQueued && link.scanner.refusal()) {
    link.toClient += refusalText_(*link.scanner.refusal());
    link.refusalQueued = true;
  }
  return flushToClient(link);
}

bool StrictFront::Impl::flushToClient(Link& link) {
  std::size_t sent = 0;
  while (sent < link.toClient.size()) {
    const auto wrote = sendToClient(link, link.toClient.data() + sent, link.toClient.size() - sent);
    if (wrote == WouldBlock) break;
    if (wrote < 0) {
      link.toClient.clear();
      return false;
    }
    sent += static_cast<std::size_t>(wrote);
  }
  link.toClient.erase(0, sent);
  if (link.toClient.empty() && link.toClient.capacity() > IdleBufferBytes)
    link.toClient.shrink_to_fit();
  return true;
}

bool StrictFront::Impl::startTls(Link& link) {
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS) return false;
  link.tls.reset(session);
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  gnutls_transport_set_int(session, link.client.get());
  return gnutls_set_default_priority(session) == GNUTLS_E_SUCCESS &&
         gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_.get()) ==
             GNUTLS_E_SUCCESS;
}

// The request's own bytes: on TLS, the handshake first, then the records'
// plain text. Renegotiation is not offered; a client that asks is cut off.
ssize_t StrictFront::Impl::receiveFromClient(Link& link, char* buffer, std::size_t most) {
  if (!link.tls) {
    const auto got = ::recv(link.client.get(), buffer, most, 0);
    if (got < 0) return wouldBlock() ? WouldBlock : Gone;
    return got;
  }
  while (!link.handshaken) {
    const int shaken = gnutls_handshake(link.tls.get());
    if (shaken == GNUTLS_E_AGAIN || shaken == GNUTLS_E_INTERRUPTED) return WouldBlock;
    if (shaken < 0 && gnutls_error_is_fatal(shaken) != 0) {
      logger.debug(std::string("TLS handshake failed: ") + gnutls_strerror(shaken));
      return Gone;
    }
    link.handshaken = shaken == GNUTLS_E_SUCCESS;
  }
  const auto got = gnutls_record_recv(link.tls.get(), buffer, most);
  if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) return WouldBlock;
  if (got == GNUTLS_E_PREMATURE_TERMINATION) return 0;  // closed without a close_notify
  return got < 0 ? Gone : got;
}

ssize_t StrictFront::Impl::sendToClient(Link& link, const char* bytes, std::size_t count) {
  if (!link.tls) {
    const auto wrote = ::send(link.client.get(), bytes, count, MSG_NOSIGNAL);
    if (wrote < 0) return wouldBlock() ? WouldBlock : Gone;
    return wrote;
  }
  if (!link.handshaken) return WouldBlock;
  // After GNUTLS_E_AGAIN, GnuTLS wants the very same bytes again.
  const std::size_t size = link.tlsResend > 0 ? link.tlsResend : std::min(count, ChunkBytes);
  const auto wrote = gnutls_record_send(link.tls.get(), bytes, size);
  if (wrote == GNUTLS_E_AGAIN || wrote == GNUTLS_E_INTERRUPTED) {
    link.tlsResend = size;
    return WouldBlock;
  }
  link.tlsResend = 0;
  return wrote < 0 ? Gone : wrote;
}

// Sends what it can of `pending`; false when the peer is gone.
bool StrictFront::Impl::flush(int socket, std::string& pending) {
  std::size_t sent = 0;
  while (sent < pending.size()) {
    const auto wrote = ::send(socket, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && wouldBlock()) break;
    if (wrote <= 0) {
      pending.clear();
      return false;
    }
    sent += static_cast<std::size_t>(wrote);
  }
  pending.erase(0, sent);
  if (pending.empty() && pending.capacity() > IdleBufferBytes) pending.shrink_to_fit();
  return true;
}

bool StrictFront::Impl::watch(Link& link) {
  constexpr auto Everything = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  epoll_event client{Everything, {.u64 = clientKey(link.id)}};
  epoll_event server{Everything, {.u64 = serverKey(link.id)}};
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, link.client.get(), &client) == 0 &&
         ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, link.server.get(), &server) == 0;
}

void StrictFront::Impl::close(Link& link) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, link.client.get(), nullptr);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, link.server.get(), nullptr);
  links_.erase(link.id);
}

StrictFront::StrictFront(FramingLimits limits, HandOver handOver, RefusalText refusalText)
    : impl_(std::make_unique<Impl>(limits, std::move(handOver), std::move(refusalText))) {}
StrictFront::~StrictFront() { impl_->stop(); }
Expected<int> StrictFront::start(const sockaddr_storage& address, bool ipv6, const TlsFiles* tls) {
  return impl_->start(address, ipv6, tls);
}
void StrictFront::stopAccepting() { impl_->stopAccepting(); }
void StrictFront::stop() { impl_->stop(); }

}  // namespace orvane::daemon::web
