/*
 * Parses a configured listen address of the form HOST:PORT into a ListenAddress, and judges
 * whether a request's Host header names a loopback host. Both go through splitHostAndPort.
 * parseListenAddress then requires an IP literal or localhost, and a port from 0 to 65535.
 * isLoopbackHost requires a port from 1 to 65535, but only when a port is given.
 */
#include "web/ListenAddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace orvane::daemon::web {
namespace {

bool isIpv4(const std::string& host, in_addr& address) {
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}
bool isIpv6(const std::string& host, in6_addr& address) {
  return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

bool isLoopbackAddress(const std::string& host) {
  in_addr v4{};
  if (isIpv4(host, v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (isIpv6(host, v6)) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return host == "localhost";
}

struct HostAndPort {
  std::string host;
  std::string_view port;  // empty when none
  bool valid = false;
};

HostAndPort splitHostAndPort(std::string_view text) {
  HostAndPort split;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return split;
    // close - 1 leaves out both brackets: "[::1]:80" gives the host "::1", and "[]" gives an empty
    // host.
    split.host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    // After ']' only ":PORT" or nothing may follow. "[::1]x" is invalid, and "[::1]" has no port.
    if (!rest.empty() && !rest.starts_with(':')) return split;
    if (!rest.empty()) split.port = rest.substr(1);
    split.valid = true;
    return split;
  }
  const auto colon = text.rfind(':');
  // Two or more colons without brackets is a bare IPv6 address such as "::1", where no port can be
  // told apart.
  if (colon != std::string_view::npos && text.find(':') != colon) return split;  // bare IPv6
  // With no colon, colon is npos and substr keeps the whole text as the host.
  split.host = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) split.port = text.substr(colon + 1);
  split.valid = true;
  return split;
}

bool isPortNumber(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && port > 0 &&
         port <= 65535;
}

}  // namespace

std::variant<ListenAddress, std::string> parseListenAddress(std::string_view text) {
  const std::string shown = "listen = \"" + std::string(text) + "\"";
  const auto split = splitHostAndPort(text);
  if (!split.valid || split.host.empty() || split.port.empty())
    return shown + ": expected ADDRESS:PORT, e.g. \"127.0.0.1:8370\" or \"[::1]:8370\"";

  int port = 0;
  const auto [end, error] =
      std::from_chars(split.port.data(), split.port.data() + split.port.size(), port);
  // Unlike isPortNumber, 0 is accepted here.
  if (error != std::errc() || end != split.port.data() + split.port.size() || port < 0 ||
      port > 65535)
    return shown + ": the port must be a number from 0 (any free port) to 65535";

  in_addr v4{};
  in6_addr v6{};
  const bool literal = isIpv4(split.host, v4) || isIpv6(split.host, v6);
  if (!literal && split.host != "localhost")
    return shown + ": give an IP address (or localhost), not a host name";

  ListenAddress address;
  address.host = split.host == "localhost" ? "127.0.0.1" : split.host;
  address.port = port;
  address.loopback = isLoopbackAddress(address.host);
  return address;
}

bool isLoopbackHost(std::string_view hostHeader) {
  // An authority here is host[:port], nothing more: "127.0.0.1:80@evil.example"
  // names evil.example to anything that reads userinfo.
  if (hostHeader.find_first_of("@/?#\\ \t") != std::string_view::npos) return false;
  const auto split = splitHostAndPort(hostHeader);
  if (!split.valid) return false;
  // A port part exists when the text is longer than the host plus any brackets. "localhost:" has
  // an empty port, which isPortNumber rejects, while "[::1]" (5 = 3 + 2) has none.
  const bool hasPort =
      hostHeader.size() > split.host.size() + (hostHeader.starts_with('[') ? 2 : 0);
  return (!hasPort || isPortNumber(split.port)) && isLoopbackAddress(split.host);
}

}  // namespace orvane::daemon::web
