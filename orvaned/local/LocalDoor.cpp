#include "local/LocalDoor.h"

#include "DoorProtocol.h"
#include "Log.h"
#include "boards/FileDescriptor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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

// "alice (uid 1000), OrvanePanel (pid 4242)", for the log.
std::string describePeer(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return "an unknown peer";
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
  return result.outcome == Outcome::Ok ? "acknowledged" : result.error;
}

std::string outputsText(Mask mask) {
  std::string text;
  for (unsigned output = 1; output <= OutputCount; ++output)
    if (mask & outputBit(output)) text += (text.empty() ? "S" : " S") + std::to_string(output);
  return text.empty() ? "all off" : text;
}

// Answers the board control finished, handed from its threads to the door's.
// Shared with the callbacks, so that one arriving after the door stopped
// finds it still there.
class Inbox {
 public:
  struct Finished {
    std::uint64_t connection = 0;
    std::uint64_t sequence = 0;
    door::AnswerBytes answer{};
  };

  Inbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_.get() < 0) throw std::runtime_error(systemError("making the door's eventfd"));
  }
  int fd() const { return wake_.get(); }

  void post(Finished finished) {
    {
      const std::lock_guard lock(mutex_);
      items_.push_back(finished);
    }
    wake();
  }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  }
  std::vector<Finished> take() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wake_.get(), &count, sizeof count);
    const std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  FileDescriptor wake_;
  std::mutex mutex_;
  std::vector<Finished> items_;
};

struct Slot {
  std::uint64_t sequence = 0;
  std::optional<door::AnswerBytes> answer;  // none while the board control works on it
};

struct Connection {
  Connection(std::uint64_t id, FileDescriptor socket, std::string peer, Clock::time_point now)
      : id(id), fd(std::move(socket)), peer(std::move(peer)), lastProgress(now) {}
  std::uint64_t id;
  FileDescriptor fd;
  std::string peer;
  door::RequestBytes partial{};
  std::size_t have = 0;  // bytes of `partial` read
  Clock::time_point requestStarted{};
  std::deque<Slot> slots;   // in request order, answered in that order
  std::size_t written = 0;  // of the front slot's answer
  std::uint64_t nextSequence = 0;
  Clock::time_point lastProgress;
  bool readingDone = false;  // end of stream, or a request that was not one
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
  void refuseOverCap(FileDescriptor socket);
  void deliver();
  void serve(Connection& connection, std::uint32_t events);
  bool readRequests(Connection& connection);
  void take(Connection& connection);
  bool writeAnswers(Connection& connection);
  void settle(Connection& connection);
  void close(std::uint64_t id);
  std::optional<Clock::time_point> deadlineOf(const Connection& connection) const;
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
  bool refusing = false;  // said once per run of refusals
  struct stat made {};    // the socket file this door made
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
  // Linux makes the socket's file with the mode of the socket itself, less
  // the umask: set before bind, the file is never wider than 0660, whatever
  // the umask of whoever runs the daemon; the chmod after it gives the group
  // what a strict umask (the service's 0077) took away.
  if (::fchmod(listener.get(), 0660) != 0) return Error(systemError("setting the socket's mode"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return Error(systemError("making the socket " + path.string()));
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
  if (::chmod(path.c_str(), 0660) != 0 || ::lstat(path.c_str(), &made) != 0)
    return Error(systemError("setting the mode of " + path.string()));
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
    if (connections.size() >= settings.maxConnections) {
      refuseOverCap(std::move(socket));
      continue;
    }
    refusing = false;
    const std::uint64_t id = nextId++;
    std::string peer = describePeer(socket.get());
    auto connection =
        std::make_unique<Connection>(id, std::move(socket), std::move(peer), Clock::now());
    epoll_event event{.events = EPOLLIN, .data = {.u64 = id}};
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, connection->fd.get(), &event) != 0) {
      logger.warning(systemError("watching a client"));
      continue;
    }
    connection->events = EPOLLIN;
    connections.emplace(id, std::move(connection));
  }
}

void LocalDoor::Impl::refuseOverCap(FileDescriptor socket) {
  const auto answer = door::encodeAnswer(door::Status::Error, "too many clients; try again");
  [[maybe_unused]] const auto sent =
      ::send(socket.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (!refusing)
    logger.warning("refusing clients: " + std::to_string(connections.size()) +
                   " connections already (" + describePeer(socket.get()) + " among them)");
  refusing = true;
}

void LocalDoor::Impl::deliver() {
  for (const auto& finished : inbox->take()) {
    const auto found = connections.find(finished.connection);
    if (found == connections.end()) continue;  // the client went: nobody to tell
    Connection& connection = *found->second;
    for (Slot& slot : connection.slots)
      if (slot.sequence == finished.sequence) slot.answer = finished.answer;
    if (!writeAnswers(connection)) {
      close(connection.id);
      continue;
    }
    settle(connection);
  }
}

void LocalDoor::Impl::serve(Connection& connection, std::uint32_t events) {
  const std::uint64_t id = connection.id;
  bool alive = true;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) alive = readRequests(connection);
  if (alive && (events & EPOLLOUT)) alive = writeAnswers(connection);
  // Hung up both ways: nobody is left to read an answer.
  if (!alive || (events & (EPOLLHUP | EPOLLERR))) {
    close(id);
    return;
  }
  settle(connection);
}

bool LocalDoor::Impl::readRequests(Connection& connection) {
  while (!connection.readingDone && connection.slots.size() < settings.maxQueuedPerConnection) {
    const ssize_t got = ::read(connection.fd.get(), connection.partial.data() + connection.have,
                               connection.partial.size() - connection.have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    const auto now = Clock::now();
    if (got == 0) {
      if (connection.have > 0)
        logger.warning(connection.peer + ": the connection ended inside a request");
      connection.readingDone = true;
      connection.have = 0;
      break;
    }
    if (connection.have == 0) connection.requestStarted = now;
    connection.have += static_cast<std::size_t>(got);
    connection.lastProgress = now;
    if (connection.have == connection.partial.size()) {
      connection.have = 0;
      take(connection);
    }
  }
  return true;
}

void LocalDoor::Impl::take(Connection& connection) {
  const std::uint64_t sequence = connection.nextSequence++;
  if (const auto problem = door::requestProblem(connection.partial)) {
    // The stream is out of step: answer, then read no more from it.
    logger.warning(connection.peer + ": refused: " + *problem);
    connection.slots.push_back({sequence, door::encodeAnswer(door::Status::Error, *problem)});
    connection.readingDone = true;
    return;
  }
  const door::Request request = door::decodeRequest(connection.partial);
  if (request.kind == door::Kind::Hello) {
    const bool online = boards.transmitterOnline();
    connection.slots.push_back(
        {sequence,
         door::encodeAnswer(online ? door::Status::Acknowledged : door::Status::NoTransmitter,
                            online ? settings.transmitterPort : "no transmitter")});
    return;
  }
  connection.slots.push_back({sequence, std::nullopt});
  const std::string what = "board " + std::to_string(request.board) + " set to " +
                           outputsText(request.mask) + " for " + connection.peer;
  auto done = [inbox = inbox, id = connection.id, sequence, what](const Result& result) {
    if (result.outcome == Outcome::Ok)
      logger.info(what + ": " + outcomeText(result));
    else
      logger.warning(what + ": " + outcomeText(result));
    inbox->post({id, sequence, answerOf(result)});
  };
  boards.change(request.board, OutputChange{.which = AllOutputs, .values = request.mask},
                std::move(done));
}

bool LocalDoor::Impl::writeAnswers(Connection& connection) {
  while (!connection.slots.empty() && connection.slots.front().answer) {
    const auto& answer = *connection.slots.front().answer;
    const ssize_t put = ::send(connection.fd.get(), answer.data() + connection.written,
                               answer.size() - connection.written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    connection.lastProgress = Clock::now();
    connection.written += static_cast<std::size_t>(put);
    if (connection.written == answer.size()) {
      connection.slots.pop_front();
      connection.written = 0;
    }
  }
  return true;
}

// Reads while there is room for requests, writes while answers wait; closes
// a connection that has said its last and been answered.
void LocalDoor::Impl::settle(Connection& connection) {
  if (connection.readingDone && connection.slots.empty()) {
    close(connection.id);
    return;
  }
  std::uint32_t events = 0;
  if (!connection.readingDone && connection.slots.size() < settings.maxQueuedPerConnection)
    events |= EPOLLIN;
  if (!connection.slots.empty() && connection.slots.front().answer) events |= EPOLLOUT;
  if (events == connection.events) return;
  epoll_event event{.events = events, .data = {.u64 = connection.id}};
  ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, connection.fd.get(), &event);
  connection.events = events;
}

void LocalDoor::Impl::close(std::uint64_t id) {
  const auto found = connections.find(id);
  if (found == connections.end()) return;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, found->second->fd.get(), nullptr);
  connections.erase(found);
  setListening(true);
}

std::optional<Clock::time_point> LocalDoor::Impl::deadlineOf(const Connection& connection) const {
  if (connection.have > 0) return connection.requestStarted + settings.requestTimeout;
  const bool owed = std::ranges::any_of(connection.slots, [](const Slot& s) { return !s.answer; });
  const bool unwritten = !connection.slots.empty() && connection.slots.front().answer;
  // The board control answers within its own time-outs.
  if (owed && !unwritten) return std::nullopt;
  return connection.lastProgress + settings.idleTimeout;
}

int LocalDoor::Impl::waitMilliseconds() const {
  std::optional<Clock::time_point> nearest;
  for (const auto& [id, connection] : connections)
    if (const auto deadline = deadlineOf(*connection);
        deadline && (!nearest || *deadline < *nearest))
      nearest = deadline;
  if (!nearest) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

void LocalDoor::Impl::closeExpired() {
  const auto now = Clock::now();
  std::vector<std::uint64_t> expired;
  for (const auto& [id, connection] : connections)
    if (const auto deadline = deadlineOf(*connection); deadline && *deadline <= now)
      expired.push_back(id);
  for (const std::uint64_t id : expired) {
    const Connection& connection = *connections.at(id);
    logger.info(connection.peer +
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
