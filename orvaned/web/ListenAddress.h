// Where the page listens: "ADDRESS:PORT" with an IP address or "localhost",
// IPv6 in brackets ("[::1]:8370").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::daemon::web {

struct ListenAddress {
  std::string host;  // as given to bind(): "127.0.0.1", "::1", "0.0.0.0"…
  int port = 0;
  bool loopback = false;  // only this machine can connect
};

// An error message (one line) when `text` is not a usable address. Host
// names other than "localhost" are refused: what they resolve to can change
// under the daemon, and with it who can reach the page.
std::variant<ListenAddress, std::string> parseListenAddress(std::string_view text);

// Whether the Host header of a request names this machine's loopback
// ("localhost", 127.x.x.x, [::1], with or without a port). Pages from other
// sites that rebind their name to 127.0.0.1 send their own name here.
bool isLoopbackHost(std::string_view hostHeader);

}  // namespace orvane::daemon::web
