#include "local/LocalDoor.h"

#include "DoorProtocol.h"
#include "Inbox.h"
#include "Log.h"
#include "boards/FileDescriptor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::daemon::local {
namespace {

const Logger logger{"local"};
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t ListenerId = 0;
constexpr std::uint64_t InboxId = 1;
constexpr std::uint64_t FirstConnectionId = 2;

std::string systemError(const std::string& doing) { return doing + ": " + std::strerror(errno); }

std::string userName(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer(16 * 1024);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::to_string(gid);
  return found->gr_name;
}

// The kernel's short name of the program; empty when it cannot be read.
std::string programName(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return {};
  char text[64];
  const ssize_t got = ::read(file.get(), text, sizeof text);
  if (got <= 0) return {};
  std::string name(text, static_cast<std::size_t>(got));
  if (name.back() == '\n') name.pop_back();
  return name;
}

// Who is at the other end of a connection, as the kernel says.
std::optional<ucred> peerOf(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials;
}

// Peers the kernel did not name share one count, as one user.
constexpr uid_t UnknownUser = static_cast<uid_t>(-1);

uid_t userOf(const std::optional<ucred>& peer) { return peer ? peer->uid : UnknownUser; }

// "alice (uid 1000), OrvanePanel (pid 4242)", for the log.
std::string describePeer(const std::optional<ucred>& peer) {
  if (!peer) return "an unknown peer";
  const ucred& credentials = *peer;
  const std::string user = userName(credentials.uid);
  const std::string program = programName(credentials.pid);
  const std::string uid = "uid " + std::to_string(credentials.uid);
  const std::string pid = "pid " + std::to_string(credentials.pid);
  return (user.empty() ? uid : user + " (" + uid + ")") + ", " +
         (program.empty() ? pid : program + " (" + pid + ")");
}

door::AnswerBytes answerOf(const Result& result) {
  switch (result.outcome) {
    case Outcome::Ok: return door::encodeAnswer(door::Status::Acknowledged, {});
    case Outcome::NotAcknowledged:
      return door::encodeAnswer(door::Status::NotAcknowledged, result.error);
    case Outcome::TransmitterOffline:
      return door::encodeAnswer(door::Status::NoTransmitter, result.error);
    default: return door::encodeAnswer(door::Status::Error, result.error);
  }
}

std::string outcomeText(const Result& result) {
  std::string text = result.outcome == Outcome::Ok ? "acknowledged" : result.error;
  if (result.unlisted) text += " (a board the configuration does not list: nothing kept)";
  return text;
}

// Alike lines that a client can make the door write at will: a few pass, the
// rest are summed up (see Log.h).
const Kind RequestLine{"requests"};
const Kind RefusalLine{"refused"};
const Kind OverCapLine{"refusing clients"};
const Kind ClosingLine{"closed"};

std::int64_t millisecondsOf(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

door::BoardReport reportOf(const BoardState& state) {
  door::BoardReport report;
  report.board = static_cast<std::uint8_t>(state.board);
  report.outputs = state.outputs;
  for (unsigned output = 1; output <= OutputCount; ++output) {
    const ServedOutput& wired = state.wiring[output - 1];
    if (wired.pulse) report.pulses |= outputBit(output);
    if (wired.maxOn) report.limits |= outputBit(output);
    const auto& offAt = state.offAt[output - 1];
    if (offAt && (state.outputs & outputBit(output)))
      report.offAt[output - 1] = millisecondsOf(*offAt);
  }
  if (state.acknowledgedAt) report.acknowledgedAt = millisecondsOf(*state.acknowledgedAt);
  report.name = state.name;
  return report;
}

// The first listed board from `from` on; board 0 when there is none.
door::AnswerBytes boardAnswer(const BoardControl& boards, unsigned from) {
  for (const BoardState& state : boards.boards())
    if (state.board >= from) return door::encodeBoardReport(reportOf(state));
  return door::encodeBoardReport({});
}

std::string outputsText(Mask mask) {
  std::string text;
  for (unsigned output = 1; output <= OutputCount; ++output)
    if (mask & outputBit(output)) text += (text.empty() ? "S" : " S") + std::to_string(output);
  return text.empty() ? "all off" : text;
}

// Connections the door's thread must look at again are posted to its Inbox by
// the threads that gave answers: an answer that could not go at once, a socket
// that broke, room for requests again, a connection with nothing left to say.

struct Slot {
  std::uint64_t sequence = 0;
  std::optional<door::AnswerBytes> answer;  // none while the board control works on it
};

// One connection's socket and the answers it is owed, shared by the door's
// thread and the threads that give answers: whichever gives the answer that
// is next in line writes it, and those known behind it, at once. The socket
// closes only under the lock, with `closed_` set, so that an answer given
// after the door closed the connection is dropped rather than written to a
// closed descriptor, or to another file given its number since.
class Outbox {
 public:
  Outbox(FileDescriptor socket, std::size_t capacity, Clock::time_point now)
      : socket_(std::move(socket)), capacity_(capacity), lastProgress_(now) {}

  // For the door's thread, which reads from it and alone closes it.
  int fd() const { return socket_.get(); }

  // Whether another request may be read: the stream goes on, and fewer
  // requests than the cap wait for their answer to be given and written.
  bool hasRoom() const {
    const std::lock_guard lock(mutex_);
    return !readingDone_ && slots_.size() < capacity_;
  }
  void add(Slot slot) {
    const std::lock_guard lock(mutex_);
    slots_.push_back(slot);
  }
  // End of stream, or a request that was not one: nothing more is read.
  void endReading() {
    const std::lock_guard lock(mutex_);
    readingDone_ = true;
  }
  bool finished() const {
    const std::lock_guard lock(mutex_);
    return readingDone_ && slots_.empty();
  }

  // The answer to request `sequence`, on whichever thread gives it: written
  // at once when nothing before it is still owed. True when the door's
  // thread must look at the connection: an answer could not go (a client
  // that does not read, a broken socket), there is room to read again, or
  // nothing is left to say.
  bool give(std::uint64_t sequence, const door::AnswerBytes& answer) {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    const bool full = slots_.size() >= capacity_;
    for (Slot& slot : slots_)
      if (slot.sequence == sequence) slot.answer = answer;
    writeKnown();
    return broken_ || frontKnown() || (full && slots_.size() < capacity_) ||
           (readingDone_ && slots_.empty());
  }
  // Writes the answers known in line; false when the socket broke.
  bool flush() {
    const std::lock_guard lock(mutex_);
    writeKnown();
    return !broken_;
  }

  // The epoll events the door's thread waits for on the socket.
  std::uint32_t wanted() const {
    const std::lock_guard lock(mutex_);
    std::uint32_t events = 0;
    if (!readingDone_ && slots_.size() < capacity_) events |= EPOLLIN;
    if (frontKnown()) events |= EPOLLOUT;
    return events;
  }

  // When the client last asked or was answered.
  Clock::time_point lastProgress() const {
    const std::lock_guard lock(mutex_);
    return lastProgress_;
  }
  void progressed(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    lastProgress_ = now;
  }
  // Whether the connection waits on the board control, which answers within
  // its own time-outs, rather than on its client.
  bool awaitingBoards() const {
    const std::lock_guard lock(mutex_);
    return !frontKnown() && std::ranges::any_of(slots_, [](const Slot& s) { return !s.answer; });
  }

  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    socket_ = FileDescriptor(-1);
  }

 private:
  bool frontKnown() const { return !slots_.empty() && slots_.front().answer; }

  void writeKnown() {
    while (!closed_ && !broken_ && frontKnown()) {
      const auto& answer = *slots_.front().answer;
      const ssize_t put = ::send(socket_.get(), answer.data() + written_, answer.size() - written_,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        broken_ = errno != EAGAIN && errno != EWOULDBLOCK;
        return;
      }
      lastProgress_ = Clock::now();
      written_ += static_cast<std::size_t>(put);
      if (written_ == answer.size()) {
        slots_.pop_front();
        written_ = 0;
      }
    }
  }

  mutable std::mutex mutex_;
  FileDescriptor socket_;
  const std::size_t capacity_;
  bool closed_ = false;
  bool broken_ = false;
  bool readingDone_ = false;
  std::deque<Slot> slots_;   // in request order, answered in that order
  std::size_t written_ = 0;  // of the front slot's answer
  Clock::time_point lastProgress_;
};

// What only the door's thread touches of a connection.
struct Connection {
  Connection(std::uint64_t id, std::shared_ptr<Outbox> outbox, uid_t uid, std::string peer)
      : id(id), outbox(std::move(outbox)), uid(uid), peer(std::move(peer)) {}
  ~Connection() { outbox->close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t id;
  std::shared_ptr<Outbox> outbox;  // shared with the answers on their way
  uid_t uid;                       // UnknownUser when the kernel did not say
  std::string peer;
  door::RequestBytes partial{};
  std::size_t have = 0;  // bytes of `partial` read
  Clock::time_point requestStarted{};
  std::uint64_t nextSequence = 0;
  std::uint32_t events = 0;  // registered with epoll
};

}  // namespace

struct LocalDoor::Impl {
  Impl(BoardControl& boards, DoorSettings settings)
      : boards(boards), settings(std::move(settings)) {}

  Expected<> start();
  Expected<> listenOn(const std::filesystem::path& path);
  void stop();
  void run();
  void acceptAll();
  bool hasRoomFor(const std::optional<ucred>& peer) const;
  void refuseOverCap(FileDescriptor socket, const std::optional<ucred>& peer);
  void deliver();
  void serve(Connection& connection, std::uint32_t events);
  bool readRequests(Connection& connection);
  void take(Connection& connection);
  void settle(Connection& connection);
  void close(std::uint64_t id);
  Clock::time_point deadlineOf(const Connection& connection) const;
  int waitMilliseconds() const;
  void closeExpired();
  void setListening(bool listening);

  BoardControl& boards;
  const DoorSettings settings;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  FileDescriptor listener{-1};
  FileDescriptor epoll{-1};
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::uint64_t nextId = FirstConnectionId;
  bool listening = true;
  struct stat made {};  // the socket file this door made
  std::atomic<bool> stopping{false};
  std::thread thread;
};

namespace {

std::optional<sockaddr_un> addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether a daemon answers on the socket at `address` now.
bool answers(const sockaddr_un& address) {
  const FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.get() >= 0 &&
         ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A socket left by a daemon that died is taken over; a live one, or any other
// kind of file, is left alone.
Expected<> clearStale(const std::filesystem::path& path, const sockaddr_un& address) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  if (!S_ISSOCK(status.st_mode)) return Error(path.string() + " exists and is not a socket");
  if (answers(address))
    return Error("another daemon answers on " + path.string() +
                 ": give each daemon its own [local] socket");
  if (::unlink(path.c_str()) != 0) return Error(systemError("removing the stale " + path.string()));
  return {};
}

}  // namespace

Expected<> LocalDoor::Impl::start() {
  const auto& path = settings.socketPath;
  const auto address = addressOf(path);
  if (!address) return Error("the socket path " + path.string() + " is empty or too long");
  if (auto cleared = clearStale(path, *address); !cleared) return cleared;
  listener = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return Error(systemError("making the socket"));
  // Linux makes the socket's file with mode 0777 less the umask: with this
  // umask around bind it is 0660 whatever the umask of whoever runs the
  // daemon (the service's 0077 included), and nothing is changed by path
  // afterwards, which a symlink put in the socket's place would redirect.
  // The umask is the process's: a file another thread makes in this instant
  // is no wider than 0660 either.
  const mode_t umaskBefore = ::umask(0117);
  const int bound =
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bindError = errno;
  ::umask(umaskBefore);
  if (bound != 0) {
    errno = bindError;
    return Error(systemError("making the socket " + path.string()));
  }
  if (auto listening = listenOn(path); !listening) {
    ::unlink(path.c_str());
    return listening;
  }
  thread = std::thread([this] { run(); });
  logger.info("local door on " + path.string() + " (mode 0660, group " + groupName(::getegid()) +
              ")");
  return {};
}

Expected<> LocalDoor::Impl::listenOn(const std::filesystem::path& path) {
  if (::lstat(path.c_str(), &made) != 0) return Error(systemError("looking at " + path.string()));
  if (::listen(listener.get(), 128) != 0)
    return Error(systemError("listening on " + path.string()));
  epoll = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) return Error(systemError("making the door's epoll"));
  epoll_event listen{.events = EPOLLIN, .data = {.u64 = ListenerId}};
  epoll_event wake{.events = EPOLLIN, .data = {.u64 = InboxId}};
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.get(), &listen) != 0 ||
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, inbox->fd(), &wake) != 0)
    return Error(systemError("watching the socket"));
  return {};
}

void LocalDoor::Impl::stop() {
  if (!thread.joinable()) return;
  stopping = true;
  inbox->wake();
  thread.join();
  connections.clear();
  // Only the file this door made: a daemon started since may have its own there.
  struct stat now {};
  if (::lstat(settings.socketPath.c_str(), &now) == 0 && now.st_ino == made.st_ino &&
      now.st_dev == made.st_dev)
    ::unlink(settings.socketPath.c_str());
}

void LocalDoor::Impl::run() {
  std::array<epoll_event, 64> events{};
  while (!stopping) {
    const int count = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()),
                                   waitMilliseconds());
    if (count < 0 && errno != EINTR) {
      logger.error(systemError("waiting for the door's clients"));
      return;
    }
    for (int i = 0; i < count; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      if (id == ListenerId) {
        acceptAll();
      } else if (id == InboxId) {
        deliver();
      } else if (const auto found = connections.find(id); found != connections.end()) {
        serve(*found->second, events[static_cast<std::size_t>(i)].events);
      }
    }
    closeExpired();
  }
}

void LocalDoor::Impl::setListening(bool listen) {
  if (listening == listen) return;
  listening = listen;
  epoll_event event{.events = listen ? EPOLLIN : 0u, .data = {.u64 = ListenerId}};
  ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listener.get(), &event);
}

void LocalDoor::Impl::acceptAll() {
  for (;;) {
    FileDescriptor socket(
        ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (socket.get() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return;
      // Out of descriptors or memory: stop listening until a connection closes,
      // rather than wake at once for the same refusal.
      logger.warning(systemError("accepting a client"));
      setListening(false);
      return;
    }
    const auto credentials = peerOf(socket.get());
    if (!hasRoomFor(credentials)) {
      refuseOverCap(std::move(socket), credentials);
      continue;
    }
    const std::uint64_t id = nextId++;
    std::string peer = describePeer(credentials);
    auto outbox =
        std::make_shared<Outbox>(std::move(socket), settings.maxQueuedPerConnection, Clock::now());
    epoll_event event{.events = EPOLLIN, .data = {.u64 = id}};
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, outbox->fd(), &event) != 0) {
      logger.warning(systemError("watching a client"));
      continue;
    }
    auto connection =
        std::make_unique<Connection>(id, std::move(outbox), userOf(credentials), std::move(peer));
    connection->events = EPOLLIN;
    connections.emplace(id, std::move(connection));
  }
}

// Below the cap of connections, and of those of the peer's user.
bool LocalDoor::Impl::hasRoomFor(const std::optional<ucred>& peer) const {
  if (connections.size() >= settings.maxConnections) return false;
  const uid_t uid = userOf(peer);
  const auto sameUser = std::ranges::count_if(
      connections, [&](const auto& entry) { return entry.second->uid == uid; });
  return static_cast<std::size_t>(sameUser) < settings.maxConnectionsPerUser;
}

// The refusal goes before any request, so that the library tells it from a
// daemon that is not there.
void LocalDoor::Impl::refuseOverCap(FileDescriptor socket, const std::optional<ucred>& peer) {
  const auto answer = door::encodeAnswer(door::Status::Refused, door::TooManyClients);
  [[maybe_unused]] const auto sent =
      ::send(socket.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  logger.warning(OverCapLine, "refusing clients: " + describePeer(peer) + ": " +
                                  std::string(door::TooManyClients) + " (" +
                                  std::to_string(connections.size()) + " connections open)");
}

void LocalDoor::Impl::deliver() {
  for (const std::uint64_t id : inbox->take()) {
    const auto found = connections.find(id);
    if (found == connections.end()) continue;  // the client went: nobody to tell
    Connection& connection = *found->second;
    if (!connection.outbox->flush()) {
      close(id);
      continue;
    }
    settle(connection);
  }
}

void LocalDoor::Impl::serve(Connection& connection, std::uint32_t events) {
  const std::uint64_t id = connection.id;
  bool alive = true;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) alive = readRequests(connection);
  // Answers given on the door's thread (a hello, a refusal) go at once too.
  alive = alive && connection.outbox->flush();
  // Hung up both ways: nobody is left to read an answer.
  if (!alive || (events & (EPOLLHUP | EPOLLERR))) {
    close(id);
    return;
  }
  settle(connection);
}

bool LocalDoor::Impl::readRequests(Connection& connection) {
  Outbox& outbox = *connection.outbox;
  while (outbox.hasRoom()) {
    const ssize_t got = ::read(outbox.fd(), connection.partial.data() + connection.have,
                               connection.partial.size() - connection.have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    const auto now = Clock::now();
    if (got == 0) {
      if (connection.have > 0)
        logger.warning(ClosingLine, connection.peer + ": the connection ended inside a request");
      outbox.endReading();
      connection.have = 0;
      return true;
    }
    if (connection.have == 0) connection.requestStarted = now;
    connection.have += static_cast<std::size_t>(got);
    outbox.progressed(now);
    if (connection.have == connection.partial.size()) {
      connection.have = 0;
      take(connection);
    }
  }
  return true;
}

void LocalDoor::Impl::take(Connection& connection) {
  const std::uint64_t sequence = connection.nextSequence++;
  Outbox& outbox = *connection.outbox;
  if (const auto problem = door::requestProblem(connection.partial)) {
    // The stream is out of step: answer, then read no more from it.
    logger.warning(RefusalLine, connection.peer + ": refused: " + *problem);
    outbox.add({sequence, door::encodeAnswer(door::Status::Error, *problem)});
    outbox.endReading();
    return;
  }
  const door::Request request = door::decodeRequest(connection.partial);
  if (request.kind == door::Kind::Hello) {
    const bool online = boards.transmitterOnline();
    outbox.add({sequence, door::encodeAnswer(
                              online ? door::Status::Acknowledged : door::Status::NoTransmitter,
                              online ? settings.transmitterPort : "no transmitter")});
    return;
  }
  if (request.kind == door::Kind::Board) {
    outbox.add({sequence, boardAnswer(boards, request.board)});
    return;
  }
  outbox.add({sequence, std::nullopt});
  const std::string what = "board " + std::to_string(request.board) + " set to " +
                           outputsText(request.mask) + " for " + connection.peer;
  // Runs on the board control's thread: the answer goes from there, and the
  // door's thread is woken only for what could not go at once.
  auto done = [inbox = inbox, outbox = connection.outbox, id = connection.id, sequence,
               what](const Result& result) {
    if (outbox->give(sequence, answerOf(result))) inbox->post(id);
    if (result.outcome == Outcome::Ok)
      logger.info(RequestLine, what + ": " + outcomeText(result));
    else
      logger.warning(RequestLine, what + ": " + outcomeText(result));
  };
  boards.setAnyBoard(request.board, request.mask, std::move(done));
}

// Reads while there is room for requests, writes while answers wait; closes
// a connection that has said its last and been answered.
void LocalDoor::Impl::settle(Connection& connection) {
  if (connection.outbox->finished()) {
    close(connection.id);
    return;
  }
  const std::uint32_t events = connection.outbox->wanted();
  if (events == connection.events) return;
  epoll_event event{.events = events, .data = {.u64 = connection.id}};
  ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, connection.outbox->fd(), &event);
  connection.events = events;
}

void LocalDoor::Impl::close(std::uint64_t id) {
  const auto found = connections.find(id);
  if (found == connections.end()) return;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, found->second->outbox->fd(), nullptr);
  connections.erase(found);  // closes the socket, under its lock
  setListening(true);
}

// The end of the request being read, else the idle time-out. A connection
// that waits on the board control is looked at then too, but not closed.
Clock::time_point LocalDoor::Impl::deadlineOf(const Connection& connection) const {
  if (connection.have > 0) return connection.requestStarted + settings.requestTimeout;
  return connection.outbox->lastProgress() + settings.idleTimeout;
}

int LocalDoor::Impl::waitMilliseconds() const {
  std::optional<Clock::time_point> nearest;
  for (const auto& [id, connection] : connections)
    if (const auto deadline = deadlineOf(*connection); !nearest || deadline < *nearest)
      nearest = deadline;
  if (!nearest) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

void LocalDoor::Impl::closeExpired() {
  const auto now = Clock::now();
  std::vector<std::uint64_t> expired;
  for (const auto& [id, connection] : connections) {
    if (deadlineOf(*connection) > now) continue;
    // The board control answers within its own time-outs; the idle time
    // starts again once it has.
    if (connection->have == 0 && connection->outbox->awaitingBoards())
      connection->outbox->progressed(now);
    else
      expired.push_back(id);
  }
  for (const std::uint64_t id : expired) {
    const Connection& connection = *connections.at(id);
    logger.info(ClosingLine, connection.peer +
                                 (connection.have > 0 ? ": a request left unfinished"
                                                      : ": nothing asked or read for a while") +
                                 ": closed");
    close(id);
  }
}

LocalDoor::LocalDoor(BoardControl& boards, DoorSettings settings)
    : impl_(std::make_unique<Impl>(boards, std::move(settings))) {}

LocalDoor::~LocalDoor() { stop(); }

Expected<> LocalDoor::start() { return impl_->start(); }

void LocalDoor::stop() { impl_->stop(); }

}  // namespace orvane::daemon::local
