// The page's request framing, as HttpServer reads a connection: the
// RequestScanner on what the client sends, in reads of any size, then
// takeHead on what it let through. Input: a byte that chooses the limits and
// the largest read, a byte that seeds the read sizes, then what the client
// sends. Checks: what goes on and the refusal are the same whatever the
// reads (here against one whole read); what goes on is whole heads, each
// read as a head by takeHead and followed by the body its Content-Length says.
#include "Fuzz.h"
#include "web/HttpMessage.h"
#include "web/HttpServer.h"
#include "web/RequestScanner.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace orvane::daemon::web;
using orvane::fuzz::FuzzInput;
using orvane::fuzz::require;

struct Verdict {
  std::string out;  // what the scanner let through
  bool refused = false;
  std::optional<FramingRefusal> refusal;
};

// The read sizes: from 1 to `largest` bytes, as a xorshift generator seeded
// by the input gives them; or everything in one read.
class ReadSizes {
 public:
  ReadSizes(std::size_t largest, std::uint8_t seed) : largest_(largest), state_(seed | 0x100u) {}
  static ReadSizes whole() { return ReadSizes(0, 0); }
  std::size_t next() {
    if (largest_ == 0) return std::string_view::npos;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % largest_;
  }

 private:
  std::size_t largest_;
  std::uint32_t state_;
};

Verdict scanned(std::string_view stream, FramingLimits limits, ReadSizes sizes) {
  RequestScanner scanner(limits);
  Verdict verdict;
  for (std::size_t at = 0; at < stream.size() && !verdict.refused;) {
    const auto read = stream.substr(at, sizes.next());
    verdict.refused = !scanner.scan(read, verdict.out);
    at += read.size();
  }
  // Once refused, nothing more is taken.
  if (verdict.refused)
    require(!scanner.scan("GET / HTTP/1.0\r\n\r\n", verdict.out), "refused stays refused");
  verdict.refusal = scanner.refusal();
  require(verdict.refused == verdict.refusal.has_value(), "a refusal says why");
  return verdict;
}

bool sameVerdict(const Verdict& a, const Verdict& b) {
  if (a.out != b.out || a.refused != b.refused) return false;
  return !a.refusal ||
         (a.refusal->status == b.refusal->status && a.refusal->reason == b.refusal->reason);
}

// What the scanner let through, as the server takes it: a head, its body, the
// next head… The last body may be cut short where the client's bytes ended.
void checkFraming(std::string_view through) {
  while (!through.empty()) {
    const auto taken = takeHead(through);
    require(taken.has_value(), "what goes on starts with a whole head");
    require(taken->head.has_value(), "every head that goes on reads as a head");
    const RequestHead& head = *taken->head;
    require(!head.method.empty(), "a head has a method");
    through.remove_prefix(taken->length);
    const auto body = static_cast<std::size_t>(
        std::min<std::uint64_t>(head.contentLength, static_cast<std::uint64_t>(through.size())));
    through.remove_prefix(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t shape = input.byte();
  const std::uint8_t seed = input.byte();
  const std::string_view stream = input.rest();
  // Small limits too, so that short inputs reach them.
  FramingLimits limits;
  if (shape & 0x80) limits = {8u + seed % 64u, 8u + (seed * 7u) % 128u};
  const std::size_t largestRead = 1 + (shape & 0x3F);

  const Verdict whole = scanned(stream, limits, ReadSizes::whole());
  const Verdict inReads = scanned(stream, limits, ReadSizes(largestRead, seed));
  require(sameVerdict(whole, inReads), "the verdict does not depend on the reads");
  checkFraming(whole.out);
  return 0;
}
