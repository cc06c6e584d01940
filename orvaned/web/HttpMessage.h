// HTTP/1.1's text, both ways: what a request's head says once the
// RequestScanner let it through (so it reads one way only), and how an answer
// is written. The server decides what to answer; this knows how it is spelt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::daemon::web {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  std::string path;  // the target's path, %XX decoded; its query apart
  std::size_t targetBytes = 0;
  bool http11 = true;
  HeaderFields headers;  // as sent, in order, values without the spaces around them
  std::uint64_t contentLength = 0;
  bool expectsContinue = false;  // the client waits for a 100 before it sends the body
  bool keepAlive = true;         // what the client asked: HTTP/1.1 unless "close", 1.0 if asked
};

// A whole head at the front of `bytes`, the empty lines before it skipped:
// how many bytes it took, and what it says (none when it does not read as a
// head: a client the scanner let through cannot send that). None at all
// while the head is not whole.
struct TakenHead {
  std::size_t length = 0;
  std::optional<RequestHead> head;
};
std::optional<TakenHead> takeHead(std::string_view bytes);

std::string_view reasonPhrase(int status);

// A hex digit's value; -1 for any other character.
int hexValue(char c);
// A field value without the spaces and tabs around it.
std::string_view trimmed(std::string_view text);

// An answer's head, through its empty line. `contentLength` none: the body
// follows in chunks (HTTP/1.1) or until the connection closes.
struct AnswerHead {
  int status = 200;
  HeaderFields fields;  // in order, after the date
  std::optional<std::size_t> contentLength;
  bool chunked = false;
  bool close = false;
};
std::string answerHeadText(const AnswerHead& head);

// One piece of a chunked body; never empty (an empty chunk ends the body).
std::string chunkText(std::string_view piece);
inline constexpr std::string_view LastChunk = "0\r\n\r\n";
inline constexpr std::string_view ContinueText = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace orvane::daemon::web
