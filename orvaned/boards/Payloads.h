// The JSON the daemon speaks about boards: state payloads, requests, responses.
#pragma once

#include "boards/BoardControl.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane::daemon {

inline constexpr const char* On = "ON";
inline constexpr const char* Off = "OFF";
// What a Home Assistant button sends: starts a pulse, or resends a board.
inline constexpr const char* Press = "PRESS";

// "s1" … "s4": the key of output `output` (1 to OutputCount) in every payload.
std::string outputKey(unsigned output);
// "s1 to s4", for messages that tell the requester which keys there are.
std::string outputKeyRange();

// {"s1":"ON","s2":"OFF","s3":"OFF","s4":"ON"}
nlohmann::json outputsJson(Mask outputs);
// {"s1":"2026-12-14T08:30:45.035Z"}: when the daemon switches each output
// whose pulse or time limit runs off by itself; empty when none runs.
nlohmann::json offAtJson(const BoardState& state);
// {"s1":{"name":"Ouvrir","kind":"switch","pulse_ms":1000}, …}: what is wired to each output.
nlohmann::json wiringJson(const ServedOutputs& wiring);

// What a form of a board's state carries beside its outputs, when the
// transmitter acknowledged it ("acknowledged_at") and its timers ("off_at").
struct StateFields {
  bool board = false;   // "board": its number, where no topic names it
  bool name = false;    // "name", from the configuration
  bool wiring = false;  // "outputs": wiringJson
};
inline constexpr StateFields RetainedStateFields{.name = true};
inline constexpr StateFields PageStateFields{.board = true, .name = true, .wiring = true};
inline constexpr StateFields JournalStateFields{.board = true};

// A board's state as JSON, every form by one rule: a value that is empty or
// missing (no name, never acknowledged, no timer running) is left out, never
// written empty or null.
nlohmann::json boardStateJson(const BoardState& state, StateFields fields);

// The retained state on MQTT: boardStateJson with RetainedStateFields.
std::string statePayload(const BoardState& state);

// "2026-12-14T08:30:00.123Z"
std::string isoTime(std::chrono::system_clock::time_point time);
// Exactly that form, every field in its range (a day the month has, 23:59:59
// at most), in the years below; none otherwise.
std::optional<std::chrono::system_clock::time_point> parseIsoTime(std::string_view text);
// The clock counts nanoseconds up to the year 2262: a time up to 2200 leaves
// room for any pulse or time limit to be added to it.
inline constexpr int FirstIsoYear = 1970;
inline constexpr int LastIsoYear = 2200;

// Parses `text` whole, without exceptions: a discarded value when it is not
// JSON, a NUL byte anywhere included. `duplicate` gets the first key an
// object holds twice, which the parser itself would let the last one win.
nlohmann::json parseJson(std::string_view text, std::optional<std::string>& duplicate);

// A request as a front end received it, or why it cannot be served.
struct ParsedRequest {
  OutputChange change;
  std::string transaction;  // empty: none
  std::string error;        // empty when the request is good
};

inline constexpr std::size_t MaxPayloadSize = 1024;
inline constexpr std::size_t MaxTransactionSize = 128;

// `{"s1":"ON", …, "transaction":"…"}`, whole or partial.
ParsedRequest parseSetPayload(std::string_view payload);
// `ON` / `OFF` for output `output` (1 to OutputCount); `PRESS` too (on) for
// an output that pulses.
ParsedRequest parseOutputPayload(unsigned output, std::string_view payload, bool pulses = false);
// Empty, `PRESS` (what a Home Assistant button sends), or `{"transaction":"…"}`.
ParsedRequest parseResendPayload(std::string_view payload);

// {"board":7,"status":"ok"|"error","error":"…","transaction":"…"}; a board of
// 0 is left out (the topic named none).
std::string responsePayload(unsigned board, std::string_view error, std::string_view transaction);

// The start of a payload, for a log line.
std::string payloadExcerpt(std::string_view payload);

}  // namespace orvane::daemon
