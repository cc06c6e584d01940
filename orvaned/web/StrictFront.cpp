#include "web/StrictFront.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "Log.h"
#include "boards/FileDescriptor.h"

namespace orvane::daemon::web {
namespace {

const Logger logger{"web"};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t ChunkBytes = 16 * 1024;
constexpr auto EmptyPassBudget = 1s;  // stop() waits this long for the last answers
constexpr auto DrainTime = 1s;        // a refused client's late bytes are read and dropped
constexpr auto AcceptPause = 100ms;   // out of descriptors: accept again after this

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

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
};

// What an epoll event is about: the wake-up, the listener, or one side of a
// link (by its id, for a link closed earlier in the same batch is gone).
constexpr std::uint64_t WakeupKey = 0;
constexpr std::uint64_t ListenerKey = 1;
std::uint64_t clientKey(std::uint64_t id) { return id * 2; }
std::uint64_t serverKey(std::uint64_t id) { return id * 2 + 1; }
std::uint64_t linkOf(std::uint64_t key) { return key / 2; }

class StrictFront::Impl {
 public:
  Impl(FramingLimits limits, HandOver handOver, RefusalText refusalText)
      : limits_(limits),
        handOver_(std::move(handOver)),
        refusalText_(std::move(refusalText)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Expected<int> start(const sockaddr_storage& address, bool ipv6);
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
  void acceptAll();
  void relay(Link& link);
  void passClientBytes(Link& link);
  bool passServerBytes(Link& link);
  static bool flush(int socket, std::string& pending);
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
};

Expected<int> StrictFront::Impl::start(const sockaddr_storage& address, bool ipv6) {
  if (epoll_.get() < 0 || wakeup_.get() < 0)
    return Error(std::string("epoll: ") + std::strerror(errno));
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
    const int count =
        ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 100);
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
    Link& added = *link;
    links_.emplace(added.id, std::move(link));
    if (!watch(added)) close(added);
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
    const auto got = ::recv(link.client.get(), buffer, sizeof buffer, 0);
    if (got < 0 && wouldBlock()) break;
    if (got <= 0) {
      link.clientDone = true;
    } else if (!link.scanner.scan(std::string_view(buffer, static_cast<std::size_t>(got)),
                                  link.toServer)) {
      link.clientDone = true;
      logger.debug("request refused before the server: " + link.scanner.refusal()->reason);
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
    if (!flush(link.client.get(), link.toClient)) return false;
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
  return flush(link.client.get(), link.toClient);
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
  if (pending.empty() && pending.capacity() > ChunkBytes) pending.shrink_to_fit();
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
Expected<int> StrictFront::start(const sockaddr_storage& address, bool ipv6) {
  return impl_->start(address, ipv6);
}
void StrictFront::stopAccepting() { impl_->stopAccepting(); }
void StrictFront::stop() { impl_->stop(); }

}  // namespace orvane::daemon::web
