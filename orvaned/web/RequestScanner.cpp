#include "web/RequestScanner.h"

#include <algorithm>
#include <utility>

#include "web/HttpMessage.h"
#include "web/HttpServer.h"

namespace orvane::daemon::web {
namespace {

bool isTokenByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isVisible(unsigned char c) { return c > 0x20 && c < 0x7f; }

// Field values: visible ASCII, spaces, tabs and bytes of other encodings; no
// other control byte (NUL, DEL, a lone CR…).
bool isValueByte(unsigned char c) { return c == ' ' || c == '\t' || isVisible(c) || c >= 0x80; }

// A control byte written as %XX in the target: the server decodes it into
// the path, where a NUL would cut it short for any C string that holds it.
bool encodesControlByte(std::string_view target) {
  for (std::size_t at = target.find('%'); at != std::string_view::npos && at + 2 < target.size();
       at = target.find('%', at + 1)) {
    const int high = hexValue(target[at + 1]);
    const int low = hexValue(target[at + 2]);
    if (high < 0 || low < 0) continue;
    const int byte = high * 16 + low;
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool RequestScanner::refuse(int status, std::string reason) {
  refusal_ = FramingRefusal{status, std::move(reason)};
  return false;
}

void RequestScanner::startRequest() {
  state_ = State::RequestLine;
  requestLineBytes_ = 0;
  fieldBytes_ = 0;
  http11_ = false;
  hosts_ = 0;
  lengths_ = 0;
  chunked_ = false;
  length_ = 0;
  expectLines_.clear();
  // One long head must not keep its memory for good.
  if (line_.capacity() > 1024) line_.shrink_to_fit();
  if (head_.capacity() > 1024) head_.shrink_to_fit();
}

bool RequestScanner::scan(std::string_view in, std::string& out) {
  if (refusal_) return false;
  std::size_t at = 0;
  while (at < in.size()) {
    if (state_ == State::Body) {
      const auto take = static_cast<std::size_t>(
          std::min<std::uint64_t>(bodyLeft_, static_cast<std::uint64_t>(in.size() - at)));
      out.append(in.substr(at, take));
      at += take;
      bodyLeft_ -= take;
      if (bodyLeft_ == 0) startRequest();
      continue;
    }
    if (!takeHeadByte(in[at], out)) return false;
    ++at;
  }
  return true;
}

bool RequestScanner::takeHeadByte(char c, std::string& out) {
  const auto byte = static_cast<unsigned char>(c);
  // Every byte counts, line ends and empty lines before the request included:
  // the head is held here until it is whole.
  if (state_ == State::RequestLine) {
    if (++requestLineBytes_ > limits_.requestLineBytes) return refuse(414, "request URI too long");
  } else if (++fieldBytes_ > limits_.fieldBytes) {
    return refuse(431, "request header fields too large");
  }
  if (heldCr_) {
    if (c != '\n') return refuse(400, "a CR not followed by LF");
    heldCr_ = false;
    head_ += "\r\n";
    if (!endLine()) return false;
    if (std::exchange(headReady_, false)) {
      out += head_;
      head_.clear();
    }
    return true;
  }
  if (c == '\r') {
    heldCr_ = true;  // passed on with its LF, or never
    return true;
  }
  if (c == '\n') return refuse(400, "a line ends with LF alone");

  if (state_ == State::RequestLine) {
    if (c != ' ' && !isVisible(byte)) return refuse(400, "a control byte in the request line");
  } else {
    if (line_.empty() && (c == ' ' || c == '\t'))
      return refuse(400, "a folded header line (obs-fold)");
    if (inName_ ? !(isTokenByte(byte) || c == ':') : !isValueByte(byte))
      return refuse(400, "a malformed header field");
    if (c == ':') inName_ = false;
  }
  line_ += c;
  head_ += c;
  return true;
}

bool RequestScanner::endLine() {
  const bool ok = state_ == State::RequestLine ? endRequestLine() : endFieldLine();
  line_.clear();
  inName_ = true;
  return ok;
}

// method SP request-target SP HTTP-version, one space each.
bool RequestScanner::endRequestLine() {
  if (line_.empty()) return true;  // an empty line before a request is allowed and ignored
  const auto first = line_.find(' ');
  const auto second = first == std::string::npos ? first : line_.find(' ', first + 1);
  if (first == 0 || second == std::string::npos || second == first + 1 ||
      line_.find(' ', second + 1) != std::string::npos)
    return refuse(400, "a malformed request line");
  const std::string_view line(line_);
  const auto method = line.substr(0, first);
  if (!std::all_of(method.begin(), method.end(),
                   [](char c) { return isTokenByte(static_cast<unsigned char>(c)); }))
    return refuse(400, "a malformed method");
  if (encodesControlByte(line.substr(first + 1, second - first - 1)))
    return refuse(400, "a control byte encoded in the request target");
  const auto version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return refuse(505, "HTTP version not supported");
  http11_ = version == "HTTP/1.1";
  state_ = State::FieldLine;
  return true;
}

bool RequestScanner::endFieldLine() {
  if (line_.empty()) return endHead();
  const auto colon = line_.find(':');
  if (colon == std::string::npos || colon == 0) return refuse(400, "a malformed header field");
  const std::string_view name = std::string_view(line_).substr(0, colon);
  const auto value = trimmed(std::string_view(line_).substr(colon + 1));
  if (equalsIgnoringCase(name, "Host")) ++hosts_;
  if (equalsIgnoringCase(name, "Expect"))
    expectLines_.emplace_back(head_.size() - line_.size() - 2, line_.size() + 2);
  if (equalsIgnoringCase(name, "Transfer-Encoding")) chunked_ = true;
  if (equalsIgnoringCase(name, "Content-Length")) {
    ++lengths_;
    if (value.empty() || value.size() > 9 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse(400, "malformed Content-Length");
    length_ = std::stoull(std::string(value));
  }
  return true;
}

// The body's length must read one way only: that is how one request is
// smuggled inside another.
bool RequestScanner::endHead() {
  if (lengths_ > 1) return refuse(400, "more than one Content-Length");
  if (chunked_ && lengths_ > 0) return refuse(400, "both Content-Length and Transfer-Encoding");
  if (chunked_) return refuse(411, "send the body with a Content-Length");
  if (hosts_ > 1) return refuse(400, "more than one Host");
  if (http11_ && hosts_ == 0) return refuse(400, "no Host in the request");
  // Expect asks leave to send a body; without one there is nothing to allow,
  // and a 100 Continue would read as the answer to the request.
  if (length_ == 0)
    for (auto line = expectLines_.rbegin(); line != expectLines_.rend(); ++line)
      head_.erase(line->first, line->second);
  headReady_ = true;
  if (length_ > 0) {
    state_ = State::Body;
    bodyLeft_ = length_;
  } else {
    startRequest();
  }
  return true;
}

}  // namespace orvane::daemon::web
