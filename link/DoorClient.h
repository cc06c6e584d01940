// The library's side of the local door: the transmitter through orvaned,
// which holds it, for the three exports and the C++ face. POSIX only: on
// Windows there is no daemon and the transmitter is always opened directly.
//
// One connection, one request at a time (the exports' calls never overlap).
// Every wait is bounded: a hello by one transfer's time-out, an answer by
// the two transfers the exchange itself may take and a margin for the frames
// queued before it. A daemon that dies mid-request ends the wait at once.
#pragma once

#include "DoorProtocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace orvane::door {

// $ORVANE_DAEMON_SOCKET, or the default when it is unset or empty.
std::string configuredSocketPath();

// What knocking at the door found.
enum class Reached {
  Daemon,        // a daemon answered the hello
  NoDaemon,      // no socket there, nobody answers on it, or no answer
  NoPermission,  // the socket is there, and this user may not connect to it
  Refused,       // the daemon refused this connection: too many clients
};

class Client {
 public:
  Client() = default;
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to `path` and says hello; open when a daemon answered, whether
  // or not it holds a transmitter now (holdsTransmitter()). Closed otherwise.
  Reached connect(const std::string& path);
  // As connect(), but open only when the daemon holds a transmitter: the
  // library's way to it (NoDaemon when it holds none).
  Reached open(const std::string& path);
  bool holdsTransmitter() const { return holdsTransmitter_; }
  // From a successful open() to close(), even while the connection is lost:
  // requests then fail, or find a daemon started again on the same socket.
  bool isOpen() const { return !path_.empty(); }
  // The socket and the transmitter's port as the daemon named it (may be
  // empty: its first transmitter); empty when closed.
  const std::string& socketPath() const { return path_; }
  const std::string& transmitterPort() const { return port_; }

  // Sets `board`'s outputs to `mask` through the daemon. A connection the
  // daemon closed while idle is opened again first (on the same socket).
  // Nothing when no answer came: the daemon is gone, or too slow (the
  // connection is then dropped, its late answer with it). A daemon that
  // stopped is looked for once per call, never the transmitter directly.
  std::optional<Answer> set(std::uint8_t board, std::uint8_t mask);

  // What the daemon knows of the first board its configuration lists from
  // `from` on (board 0: none), or its refusal (an older daemon: "unknown
  // request kind 3"); nothing when no answer came.
  std::optional<std::variant<BoardReport, Answer>> board(std::uint8_t from);

  // Whether the daemon still keeps the connection open; no request is made.
  bool isAlive() const;

  void close();

 private:
  Reached connectAndGreet();
  void dropConnection();
  std::optional<AnswerBytes> exchange(const Request& request, std::chrono::milliseconds timeout);
  std::optional<Answer> ask(const Request& request, std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string path_;
  std::string port_;
  bool holdsTransmitter_ = false;
};

}  // namespace orvane::door
