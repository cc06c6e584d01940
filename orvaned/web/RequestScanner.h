// Reads what a client sends on one connection, request after request, byte by
// byte as it comes, and lets through only what reads one way to every parser:
// a request line of visible ASCII, field lines of a token, a colon and a value
// without control bytes, CRLF line ends, no folded lines, one unambiguous body
// length. The first byte that breaks this stops the connection: nothing from
// it on reaches the handlers. A value cut at a NUL, a folded line glued to a
// field's name, a bare CR taken for a line end: each is how one request hides
// another from a proxy that reads it otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::daemon::web {

struct FramingLimits {
  std::size_t requestLineBytes = 2048 + 64;  // with its line end; past it: 414
  std::size_t fieldBytes = 8 * 1024 + 1024;  // all field lines of one request, ends included: 431
};

struct FramingRefusal {
  int status;
  std::string reason;
};

class RequestScanner {
 public:
  explicit RequestScanner(FramingLimits limits) : limits_(limits) {}

  // Appends to `out` the bytes of `in` that may go on: a head once it is
  // whole and checked, a body as it comes.
  // False once the connection is refused; refusal() says why.
  bool scan(std::string_view in, std::string& out);
  const std::optional<FramingRefusal>& refusal() const { return refusal_; }

 private:
  enum class State { RequestLine, FieldLine, Body };

  bool takeHeadByte(char c, std::string& out);
  bool endLine();
  bool endRequestLine();
  bool endFieldLine();
  bool endHead();
  bool refuse(int status, std::string reason);
  void startRequest();

  FramingLimits limits_;
  State state_ = State::RequestLine;
  // A head goes on only whole and checked: the server never holds part of a
  // refused one, and answers all it holds before the refusal.
  std::string head_;
  bool headReady_ = false;
  std::string line_;    // the line so far, without its CRLF
  bool inName_ = true;  // of a field line, before its colon
  bool heldCr_ = false;
  std::size_t requestLineBytes_ = 0;
  std::size_t fieldBytes_ = 0;
  std::uint64_t bodyLeft_ = 0;
  // What the head so far says about framing.
  bool http11_ = false;
  unsigned hosts_ = 0;
  unsigned lengths_ = 0;
  bool chunked_ = false;  // any Transfer-Encoding
  std::uint64_t length_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> expectLines_;  // where in head_, how long
  std::optional<FramingRefusal> refusal_;
};

}  // namespace orvane::daemon::web
