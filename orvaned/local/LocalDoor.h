// The local door: a Unix socket on which the programs of this machine (the
// library's three exports, OrvanePanel, orvane) reach the transmitter the
// daemon holds. A front end like MQTT and the page: each request joins the
// board control's queue as a whole-board set, and its answer comes once the
// acknowledged state is stored.
//
// Who may: the socket is the daemon's group's, mode 0660, so exactly those who
// may open the transmitter without the daemon. Each request is logged with the
// peer's user and program, a few a while (a flood is summed up, not written).
// A set may name any board, as the transmitter takes any; a board question
// is answered with what the board control knows of the listed boards.
//
// The thread that gives an answer (the board control's) writes it to the
// client at once, when no earlier answer of that connection is still unsent;
// the door's own thread sleeps in epoll until a client, an answer that could
// not go at once or a deadline needs it. What a client can cost is bounded:
// connections are capped, and so are those of each user (one user's idle
// connections must not lock the others out), a request must arrive whole within a deadline, a
// silent connection closes after a while, and a client that does not read
// its answers is not read from until it does.
#pragma once

#include "Expected.h"
#include "boards/BoardControl.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace orvane::daemon::local {

struct DoorSettings {
  std::filesystem::path socketPath;
  // Said in the answer to a hello: the configured USB port, or empty.
  std::string transmitterPort;
  std::size_t maxConnections = 64;
  // Of one user (by the peer's uid): beyond it, a connection of that user is refused.
  std::size_t maxConnectionsPerUser = 16;
  // Requests of one connection read but not yet answered and written.
  std::size_t maxQueuedPerConnection = 8;
  // From a request's first byte to its last.
  std::chrono::milliseconds requestTimeout{2000};
  // A connection that asks nothing and is owed nothing for this long is closed;
  // the library connects again by itself.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
};

class LocalDoor {
 public:
  LocalDoor(BoardControl& boards, DoorSettings settings);
  ~LocalDoor();  // stops
  LocalDoor(const LocalDoor&) = delete;
  LocalDoor& operator=(const LocalDoor&) = delete;

  // Makes the socket (replacing a stale one, refusing to take one a live
  // daemon answers on), then serves it on the door's thread.
  Expected<> start();
  // Closes every connection and removes the socket. Answers still due from
  // the board control are dropped.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::daemon::local
