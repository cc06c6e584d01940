// One connection spoken to byte by byte, as a hostile client would, and what
// the tests read in its answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "boards/FileDescriptor.h"

namespace orvane::daemon::web {

inline std::size_t countOf(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

class RawClient {
 public:
  explicit RawClient(int port, const char* from = "127.0.0.1")
      : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }

  bool send(std::string_view bytes) {
    return connected_ && ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }

  // What arrives until the server closes, or until nothing came for `quiet`.
  std::string receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    std::string text;
    while (readInto(text, quiet)) {
    }
    return text;
  }
  // What arrives until `enough` holds for it, the server closes, or `timeout` passes.
  template <typename Enough>
  std::string receiveUntil(Enough enough, std::chrono::milliseconds timeout) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!enough(text)) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readInto(text, left)) break;
    }
    return text;
  }
  // Reads what arrives, counting `needle` in it without keeping it (a flood of
  // answers is too large to keep), until `enough(count)`; false when the
  // server closes or `timeout` passes first.
  template <typename Enough>
  bool countUntil(std::string_view needle, Enough enough, std::chrono::milliseconds timeout) {
    std::string text;
    std::size_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!enough(count)) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readInto(text, left)) return false;
      count += countOf(text, needle);
      // A needle cut in two by a read is counted with the next one.
      text.erase(0, text.size() - std::min(text.size(), needle.size() - 1));
    }
    return true;
  }
  bool closedByServer() const { return closed_; }

 private:
  // Appends what one read brings within `timeout`; false when nothing came or
  // the server closed.
  bool readInto(std::string& text, std::chrono::milliseconds timeout) {
    char buffer[16384];
    pollfd polled{socket_.get(), POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(timeout.count())) <= 0) return false;
    const auto got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  FileDescriptor socket_;
  bool connected_ = false;
  bool closed_ = false;
};

inline int statusOf(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

}  // namespace orvane::daemon::web
