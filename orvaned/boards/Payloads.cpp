/*
 * Turns the payloads that ask for outputs to be set or resent into a ParsedRequest, which holds
 * either an OutputChange or an error, plus the transaction to echo back. It also builds the JSON
 * that reports board states, wiring and answers. Each parser refuses an oversized payload first;
 * JSON payloads then go through parseObject, where parseJson rejects NUL bytes and repeated keys
 * before the fields are checked one by one. Times are written and read in UTC, with milliseconds,
 * in one fixed shape.
 */
#include "boards/Payloads.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::daemon {
namespace {

using nlohmann::json;

// Only the exact words: "on", "1" or true are refused, so that a client that
// sends them learns it at once instead of switching something by accident.
std::optional<bool> parseOnOff(std::string_view word) {
  if (word == On) return true;
  if (word == Off) return false;
  return std::nullopt;
}

std::string jsonQuoted(std::string_view text) {
  // Invalid UTF-8 is replaced rather than thrown on, so any key or payload a client sent can be
  // quoted inside an error.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keeps the transaction when one was read, so the refusal can still be matched to its request.
ParsedRequest refuse(std::string error, std::string transaction = {}) {
  ParsedRequest request;
  request.error = std::move(error);
  request.transaction = std::move(transaction);
  return request;
}

std::optional<ParsedRequest> refuseOversized(std::string_view payload) {
  if (payload.size() <= MaxPayloadSize) return std::nullopt;
  return refuse("payload of " + std::to_string(payload.size()) + " bytes refused (at most " +
                std::to_string(MaxPayloadSize) + ")");
}

// Takes "transaction" out of `object`; the error when it is not a short string.
std::string takeTransaction(json& object, std::string& transaction) {
  // It is erased once taken, so the loop over output keys in parseSetPayload and the emptiness
  // check in parseResendPayload see only the other keys.
  const auto found = object.find("transaction");
  if (found == object.end()) return {};
  if (!found->is_string()) return "\"transaction\" must be a string";
  transaction = found->get<std::string>();
  object.erase(found);
  if (transaction.size() > MaxTransactionSize) {
    // Cleared so that the over-long value is not echoed back in the refusal.
    transaction.clear();
    return "\"transaction\" is longer than " + std::to_string(MaxTransactionSize) + " bytes";
  }
  return {};
}

}  // namespace

json parseJson(std::string_view text, std::optional<std::string>& duplicate) {
  // The parser takes a NUL byte for the end of its input, and would take
  // `{"s1":"ON"}\0…` for `{"s1":"ON"}`; JSON has no place for one anywhere.
  if (text.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
  // Holds one key set per object still open, so a key is compared only with its siblings:
  // {"a":{"x":1},"x":2} passes, while {"x":1,"x":2} does not.
  std::vector<std::set<std::string>> open;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start)
      open.emplace_back();
    else if (event == json::parse_event_t::object_end && !open.empty())
      open.pop_back();
    else if (event == json::parse_event_t::key && !open.empty() && !duplicate &&
             !open.back().insert(parsed.get<std::string>()).second)
      duplicate = parsed.get<std::string>();
    // Returning true keeps every value, so the parsed document stays whole.
    return true;
  };
  // Without exceptions, malformed text yields a discarded value, which parseObject reports.
  return json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
}

namespace {

std::optional<json> parseObject(std::string_view payload, std::string& error) {
  std::optional<std::string> duplicate;
  json value = parseJson(payload, duplicate);
  // Checked in this order: syntax, then repeated keys, then the object shape.
  if (value.is_discarded()) {
    error = "payload is not JSON";
    return std::nullopt;
  }
  if (duplicate) {
    error = "key " + jsonQuoted(*duplicate) + " appears more than once";
    return std::nullopt;
  }
  if (!value.is_object()) {
    error = "payload must be a JSON object";
    return std::nullopt;
  }
  return value;
}

}  // namespace

json outputsJson(Mask outputs) {
  json object = json::object();
  // For example, outputs holding only outputBit(2) give outputKey(2) as ON and every other key as
  // OFF.
  for (unsigned output = 1; output <= OutputCount; ++output)
    object[outputKey(output)] = (outputs & outputBit(output)) ? On : Off;
  return object;
}

json offAtJson(const BoardState& state) {
  json offAt = json::object();
  // Only outputs that have a deadline appear; boardStateJson drops the object when it is empty.
  for (unsigned output = 1; output <= OutputCount; ++output)
    if (const auto& at = state.offAt[output - 1]) offAt[outputKey(output)] = isoTime(*at);
  return offAt;
}

json wiringJson(const ServedOutputs& wiring) {
  json outputs = json::object();
  for (unsigned output = 1; output <= OutputCount; ++output) {
    const auto& served = wiring[output - 1];
    json entry{{"name", outputName(wiring, output)}, {"kind", kindName(served.kind)}};
    if (served.pulse) entry["pulse_ms"] = served.pulse->count();
    if (served.maxOn) entry["max_on_ms"] = served.maxOn->count();
    outputs[outputKey(output)] = std::move(entry);
  }
  return outputs;
}

json boardStateJson(const BoardState& state, StateFields fields) {
  json object = outputsJson(state.outputs);
  if (fields.board) object["board"] = state.board;
  // An empty name is left out rather than sent as "".
  if (fields.name && !state.name.empty()) object["name"] = state.name;
  if (fields.wiring) object["outputs"] = wiringJson(state.wiring);
  if (state.acknowledgedAt) object["acknowledged_at"] = isoTime(*state.acknowledgedAt);
  if (auto offAt = offAtJson(state); !offAt.empty()) object["off_at"] = std::move(offAt);
  return object;
}

std::string statePayload(const BoardState& state) {
  return boardStateJson(state, RetainedStateFields).dump();
}

std::string isoTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto milliseconds =
      duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // The time is split into whole seconds for gmtime_r and a remainder for the fraction: 1500 ms
  // gives 1 second and ".500".
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  // Writes into a local tm rather than into a shared static one.
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(milliseconds % 1000));
  return text;
}

std::optional<std::chrono::system_clock::time_point> parseIsoTime(std::string_view text) {
  using namespace std::chrono;
  // "YYYY-MM-DDTHH:MM:SS.mmmZ": every field its digits, its separator, and its range.
  constexpr std::string_view Shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != Shape.size()) return std::nullopt;
  // The shape is checked before any number is read, so signs, spaces and other separators are
  // refused here.
  for (std::size_t i = 0; i < Shape.size(); ++i)
    if (Shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != Shape[i]) return std::nullopt;
  const auto field = [text](std::size_t at, std::size_t digits) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i)
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  const int yearNumber = static_cast<int>(field(0, 4));
  if (yearNumber < FirstIsoYear || yearNumber > LastIsoYear) return std::nullopt;
  const year_month_day date{year(yearNumber), month(field(5, 2)), day(field(8, 2))};
  const unsigned hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  // date.ok() rejects days such as 02-30, and second 60 is refused; any three digits are valid
  // milliseconds.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
         milliseconds(field(20, 3));
}

ParsedRequest parseSetPayload(std::string_view payload) {
  if (auto oversized = refuseOversized(payload)) return *oversized;
  std::string error;
  auto object = parseObject(payload, error);
  if (!object) return refuse(error);
  ParsedRequest request;
  // The transaction is taken first, so that every later refusal can echo it.
  if (auto problem = takeTransaction(*object, request.transaction); !problem.empty())
    return refuse(problem, request.transaction);
  for (const auto& [key, value] : object->items()) {
    unsigned output = 0;
    // The key is compared with each output key in turn; a key that matches none leaves output at
    // 0.
    for (unsigned candidate = 1; candidate <= OutputCount; ++candidate)
      if (key == outputKey(candidate)) output = candidate;
    if (output == 0)
      return refuse("unknown key " + jsonQuoted(key) + ": the keys are " + outputKeyRange() +
                        " and transaction",
                    request.transaction);
    // Non-strings such as true or 1 are refused in the same way as a wrong word.
    const auto on = value.is_string() ? parseOnOff(value.get<std::string>()) : std::nullopt;
    if (!on)
      return refuse(jsonQuoted(key) + " must be \"ON\" or \"OFF\", not " +
                        value.dump(-1, ' ', false, json::error_handler_t::replace),
                    request.transaction);
    // which marks the outputs that are named, and values marks those turned on:
    // {"s1":"ON","s3":"OFF"} gives which = bits 1 and 3, values = bit 1.
    request.change.which |= outputBit(output);
    if (*on) request.change.values |= outputBit(output);
  }
  // Reached with an empty object, or with one that held only a transaction.
  if (request.change.which == 0)
    return refuse(std::string("nothing to set: give at least one of ").append(outputKeyRange()),
                  request.transaction);
  return request;
}

ParsedRequest parseOutputPayload(unsigned output, std::string_view payload, bool pulses) {
  if (auto oversized = refuseOversized(payload)) return *oversized;
  // PRESS counts as ON, and only for outputs that pulse; for the others it is refused like any
  // other word.
  const auto on = pulses && payload == Press ? std::optional<bool>(true) : parseOnOff(payload);
  if (!on)
    return refuse(std::string(pulses ? "payload must be ON, OFF or PRESS, not "
                                     : "payload must be ON or OFF, not ") +
                  jsonQuoted(payloadExcerpt(payload)));
  ParsedRequest request;
  request.change.which = outputBit(output);
  request.change.values = *on ? outputBit(output) : 0;
  return request;
}

ParsedRequest parseResendPayload(std::string_view payload) {
  if (auto oversized = refuseOversized(payload)) return *oversized;
  if (payload.empty() || payload == "PRESS") return {};
  std::string error;
  auto object = parseObject(payload, error);
  // Every parse failure gets this one message, which lists the accepted forms.
  if (!object) return refuse("payload must be empty, PRESS or {\"transaction\":\"…\"}");
  ParsedRequest request;
  if (auto problem = takeTransaction(*object, request.transaction); !problem.empty())
    return refuse(problem, request.transaction);
  // Only one leftover key is named: the first in the object's order.
  if (!object->empty())
    return refuse(
        "unknown key " + jsonQuoted(object->begin().key()) + ": only transaction is taken",
        request.transaction);
  return request;
}

std::string responsePayload(unsigned board, std::string_view error, std::string_view transaction) {
  json object = json::object();
  // Board 0 leaves the "board" key out of the answer.
  if (board != 0) object["board"] = board;
  object["status"] = error.empty() ? "ok" : "error";
  if (!error.empty()) object["error"] = std::string(error);
  if (!transaction.empty()) object["transaction"] = std::string(transaction);
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string payloadExcerpt(std::string_view payload) {
  constexpr std::size_t Shown = 64;
  // A cut at byte 64 can split a multi-byte character; jsonQuoted then replaces the broken bytes.
  if (payload.size() <= Shown) return std::string(payload);
  return std::string(payload.substr(0, Shown)) + "…";
}

// Appended rather than concatenated: GCC 12 at -O3 misreads "s" + std::string
// as an overlapping copy (-Wrestrict).
std::string outputKey(unsigned output) {
  std::string key = "s";
  key += std::to_string(output);
  return key;
}

// For example "s1 to sN", where N is OutputCount.
std::string outputKeyRange() { return outputKey(1).append(" to ").append(outputKey(OutputCount)); }

}  // namespace orvane::daemon
