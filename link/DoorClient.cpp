#include "DoorClient.h"

#include "CommandFrame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace orvane::door {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A hello is answered by the daemon's own thread, without the transmitter.
constexpr milliseconds HelloTimeout{TransferTimeoutMs};
// The exchange's two transfers, and as long again for frames queued before
// ours and the state's flush to disk.
constexpr milliseconds SetTimeout{4 * TransferTimeoutMs};

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int count = ::poll(&ready, 1, remainingMs(deadline));
    if (count > 0) return true;
    if (count == 0 || errno != EINTR) return false;
  }
}

bool sendAll(int fd, const RequestBytes& bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t put =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool receiveAll(int fd, AnswerBytes& bytes, Clock::time_point deadline) {
  std::size_t have = 0;
  while (have < bytes.size()) {
    if (!waitFor(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd, bytes.data() + have, bytes.size() - have, MSG_DONTWAIT);
    if (got > 0)
      have += static_cast<std::size_t>(got);
    else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
      return false;  // the daemon closed the connection, or it broke
  }
  return true;
}

}  // namespace

std::string configuredSocketPath() {
  const char* named = std::getenv(SocketEnvironment);
  return named && *named ? std::string(named) : std::string(DefaultSocketPath);
}

Reached Client::connect(const std::string& path) {
  close();
  path_ = path;
  const Reached reached = connectAndGreet();
  if (reached != Reached::Daemon) close();
  return reached;
}

Reached Client::open(const std::string& path) {
  const Reached reached = connect(path);
  if (reached != Reached::Daemon || holdsTransmitter_) return reached;
  close();
  return Reached::NoDaemon;
}

Reached Client::connectAndGreet() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof address.sun_path) return Reached::NoDaemon;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // Non-blocking: a daemon too busy to accept is refused at once (EAGAIN),
  // not waited for.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return Reached::NoDaemon;
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    dropConnection();
    // The socket, or the folder on the way to it, is not this user's to use.
    if (error == EACCES || error == EPERM) return Reached::NoPermission;
    // Its backlog is full: as busy as a door at its cap.
    if (error == EAGAIN) return Reached::Refused;
    return Reached::NoDaemon;
  }
  const auto answer = ask({Kind::Hello, 0, 0}, HelloTimeout);
  if (answer && answer->status == Status::Refused) {
    dropConnection();
    return Reached::Refused;
  }
  if (!answer ||
      (answer->status != Status::Acknowledged && answer->status != Status::NoTransmitter)) {
    dropConnection();
    return Reached::NoDaemon;
  }
  holdsTransmitter_ = answer->status == Status::Acknowledged;
  port_ = holdsTransmitter_ ? answer->text : std::string();
  return Reached::Daemon;
}

// A request that could not go is read for an answer all the same: a door
// that refuses the connection answers at once and closes it, and the
// request may meet the closed socket while the refusal waits to be read.
std::optional<AnswerBytes> Client::exchange(const Request& request, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  AnswerBytes bytes{};
  const bool sent = sendAll(fd_, encodeRequest(request), deadline);
  if (!receiveAll(fd_, bytes, sent ? deadline : Clock::now())) return std::nullopt;
  return bytes;
}

std::optional<Answer> Client::ask(const Request& request, milliseconds timeout) {
  const auto bytes = exchange(request, timeout);
  if (!bytes) return std::nullopt;
  return decodeAnswer(*bytes);
}

std::optional<std::variant<BoardReport, Answer>> Client::board(std::uint8_t from) {
  if (fd_ < 0) return std::nullopt;
  const auto bytes = exchange({Kind::Board, from, 0}, HelloTimeout);
  if (bytes) {
    if (auto report = decodeBoardReport(*bytes)) return *report;
    if (auto refusal = decodeAnswer(*bytes); refusal && refusal->status != Status::Acknowledged)
      return *refusal;
  }
  dropConnection();  // out of step or gone
  return std::nullopt;
}

std::optional<Answer> Client::set(std::uint8_t board, std::uint8_t mask) {
  if (!isOpen()) return std::nullopt;
  if (!isAlive()) {
    // Closed by the daemon while idle, or by a daemon that stopped: one try
    // on the same socket, which finds a daemon started again.
    dropConnection();
    if (connectAndGreet() != Reached::Daemon) return std::nullopt;
  }
  // What the transmitter would make of these: the low five bits of the
  // board (address 0 is board 32), the four output bits.
  const auto address = static_cast<std::uint8_t>(board & 0x1F);
  const auto requested = static_cast<std::uint8_t>(address == 0 ? LastBoard : address);
  auto answer =
      ask({Kind::Set, requested, static_cast<std::uint8_t>(mask & AllOutputs)}, SetTimeout);
  // Out of step or gone: the next request starts on a new connection.
  if (!answer) dropConnection();
  return answer;
}

void Client::dropConnection() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool Client::isAlive() const {
  if (fd_ < 0) return false;
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, 0) == 0) return true;
  // Nothing is owed between requests: readable means closed (or garbage).
  std::uint8_t byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

void Client::close() {
  dropConnection();
  path_.clear();
  port_.clear();
  holdsTransmitter_ = false;
}

}  // namespace orvane::door
