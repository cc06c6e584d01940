/*
 * Parses request heads out of received bytes and writes response heads and chunks. takeHead finds
 * a complete head, ending in a blank line, and readHead splits its request line and header lines
 * into a RequestHead: method, decoded path without the query, version, keep-alive, Content-Length
 * and Expect. answerHeadText and chunkText write the other way, as HTTP/1.1.
 */
#include "web/HttpMessage.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "web/HttpServer.h"

namespace orvane::daemon::web {
namespace {

constexpr std::string_view LineEnd = "\r\n";

// %XX becomes its byte; a % not followed by two hex digits stays as it is.
std::string decodedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t at = 0; at < path.size(); ++at) {
    // Two characters must follow the %; e.g. "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (path[at] == '%' && at + 2 < path.size()) {
      const int high = hexValue(path[at + 1]);
      const int low = hexValue(path[at + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        at += 2;
        continue;
      }
    }
    out += path[at];
  }
  return out;
}

// Whether a comma-separated list (Connection, Expect) holds `token`, in any case.
bool listHolds(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // With no comma left, substr takes the whole rest; each item is trimmed, so "keep-alive,
    // close" holds "close".
    if (equalsIgnoringCase(trimmed(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<RequestHead> readHead(std::string_view text) {
  RequestHead head;
  const auto lineEnd = text.find(LineEnd);
  const auto requestLine = text.substr(0, lineEnd);
  const auto first = requestLine.find(' ');
  const auto second = requestLine.rfind(' ');
  // Method before the first space, version after the last, target between: "GET /a?b HTTP/1.1"
  // gives target "/a?b". A line with one space has first == second and is refused.
  if (first == std::string_view::npos || second <= first) return std::nullopt;
  head.method = std::string(requestLine.substr(0, first));
  const auto target = requestLine.substr(first + 1, second - first - 1);
  head.targetBytes = target.size();
  // The query is cut before decoding, so an encoded %3F stays in the path.
  head.path = decodedPath(target.substr(0, target.find('?')));
  head.http11 = requestLine.substr(second + 1) == "HTTP/1.1";
  // HTTP/1.1 keeps the connection by default, 1.0 closes unless Connection says keep-alive.
  head.keepAlive = head.http11;

  for (auto rest = text.substr(lineEnd + LineEnd.size()); !rest.empty();) {
    const auto end = rest.find(LineEnd);
    const auto line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + LineEnd.size());
    if (line.empty()) break;
    const auto colon = line.find(':');
    // A line without a colon, or with an empty name, refuses the whole head.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto name = line.substr(0, colon);
    const auto value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) {
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), head.contentLength);
      // The whole value must parse: "12x" stops at x and is refused, as is a number too big for
      // contentLength.
      if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    } else if (equalsIgnoringCase(name, "Connection")) {
      if (listHolds(value, "close")) head.keepAlive = false;
      if (!head.http11 && listHolds(value, "keep-alive")) head.keepAlive = true;
    } else if (equalsIgnoringCase(name, "Expect")) {
      // 100-continue counts only on HTTP/1.1.
      head.expectsContinue = head.http11 && listHolds(value, "100-continue");
    }
    // Every header is kept, the ones read above included.
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  return head;
}

std::string dateText() {
  char date[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return date;
}

}  // namespace

// Gives -1 for anything else, which leaves a % undecoded.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only spaces and tabs are trimmed.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<TakenHead> takeHead(std::string_view bytes) {
  // Empty lines before the request line are skipped; length still counts them, so the caller drops
  // them with the head.
  std::size_t start = 0;
  while (bytes.substr(start, LineEnd.size()) == LineEnd) start += LineEnd.size();
  const auto end = bytes.find("\r\n\r\n", start);
  if (end == std::string_view::npos) return std::nullopt;
  // The length reaches past the blank line's four bytes.
  const auto length = end + 4;
  // An outer nullopt means the head is not complete yet; a TakenHead whose head is nullopt means
  // it came in full but malformed.
  return TakenHead{length, readHead(bytes.substr(start, length - start))};
}

// Statuses not listed are named "Unknown".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string answerHeadText(const AnswerHead& head) {
  std::string text = "HTTP/1.1 " + std::to_string(head.status) + " ";
  text.append(reasonPhrase(head.status)).append(LineEnd);
  text.append("Date: ").append(dateText()).append(LineEnd);
  if (head.close) text.append("Connection: close").append(LineEnd);
  for (const auto& [name, value] : head.fields)
    text.append(name).append(": ").append(value).append(LineEnd);
  // A known length wins over chunked; with neither, no framing field is written.
  if (head.contentLength)
    text.append("Content-Length: ").append(std::to_string(*head.contentLength)).append(LineEnd);
  else if (head.chunked)
    text.append("Transfer-Encoding: chunked").append(LineEnd);
  return text.append(LineEnd);
}

std::string chunkText(std::string_view piece) {
  char size[20];
  // Size in hex: a 26-byte piece gives "1a\r\n", its bytes, "\r\n"; an empty piece gives
  // "0\r\n\r\n", the last chunk.
  const auto [end, error] = std::to_chars(size, size + sizeof size, piece.size(), 16);
  std::string text(size, end);
  text.append(LineEnd).append(piece).append(LineEnd);
  return text;
}

}  // namespace orvane::daemon::web
