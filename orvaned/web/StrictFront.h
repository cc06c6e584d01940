// The page's listening socket, in front of libmicrohttpd. libmicrohttpd
// parses a request in place and acts on what it parsed: it cuts a header value
// or the request target at a NUL, glues a folded line to a field's name, and
// offers no hook to see the bytes before it does. So the bytes go through here
// first: each accepted connection is handed to the library as one end of a
// socket pair, and what the client sends is relayed to it only as far as a
// RequestScanner lets it. At the first byte refused, the library gets an end
// of input instead (it answers what it already had), and the client gets the
// refusal after those answers, and a closed connection.
//
// One thread relays every connection, as the library's own loop does: an
// idle or slow client costs a few hundred bytes here, never a thread. With a
// certificate the front also speaks TLS (GnuTLS) to the client, so that the
// bytes it reads are the request's own; the library then speaks plain HTTP.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Expected.h"
#include "web/HttpServer.h"
#include "web/RequestScanner.h"

namespace orvane::daemon::web {

class StrictFront {
 public:
  // Gives the HTTP library its end of a new connection, with the client's
  // address; false when it would not take it (it closes that end either way).
  using HandOver = std::function<bool(int serverEnd, const sockaddr* client, socklen_t length)>;
  // The whole answer that refuses a connection, status line to body.
  using RefusalText = std::function<std::string(const FramingRefusal&)>;

  StrictFront(FramingLimits limits, HandOver handOver, RefusalText refusalText);
  ~StrictFront();
  StrictFront(const StrictFront&) = delete;
  StrictFront& operator=(const StrictFront&) = delete;

  // Listens at `address` (an IPv6 one takes IPv4 too) and relays on a thread
  // of its own, with TLS when `tls` is given; returns the bound port.
  Expected<int> start(const sockaddr_storage& address, bool ipv6, const TlsFiles* tls);
  // Takes no more connections; those open go on.
  void stopAccepting();
  // Passes on what the library still sends for up to a second, then closes
  // every connection.
  void stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::daemon::web
