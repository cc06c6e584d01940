/*
 * Turns the JSON body of a set request into an OutputChange: one bit per output in `which`, and
 * the same bit in `values` when that output is ON. The text is parsed twice, once into a value and
 * once with a callback that only looks for repeated top-level keys. The transaction is read before
 * the other checks, so every refusal after the object test can carry it back.
 */
#include "SetPayload.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

namespace orvane::daemon {
namespace {

using nlohmann::json;

// A key's position is its bit: s1 is bit 0, s4 is bit 3.
constexpr std::array<std::string_view, 4> kOutputKeys{"s1", "s2", "s3", "s4"};

std::optional<unsigned> outputIndex(std::string_view key) {
  for (unsigned i = 0; i < kOutputKeys.size(); ++i)
    if (kOutputKeys[i] == key) return i;
  return std::nullopt;
}

// nlohmann keeps the last of two equal keys; a payload that says both ON and
// OFF for S1 is refused instead.
std::optional<std::string> firstDuplicateKey(std::string_view text) {
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  // Depth 1 is the top-level object, so keys inside nested values are not compared; only the first
  // repeat is kept.
  json::parser_callback_t noteKeys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  // A parse failure was already refused by the first parse; returning true above keeps every
  // value, and the result is not used.
  const auto ignored = json::parse(text, noteKeys, /*allow_exceptions=*/false);
  (void)ignored;
  return duplicate;
}

std::optional<std::string> readTransaction(const json& payload) {
  const auto found = payload.find("transaction");
  // Missing, non-string or too long gives none, so a refusal about the transaction itself carries
  // no transaction.
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  auto text = found->get<std::string>();
  if (text.size() > kMaxTransactionLength) return std::nullopt;
  return text;
}

}  // namespace

std::optional<bool> parseOnOff(std::string_view text) {
  if (text == "ON") return true;
  if (text == "OFF") return false;
  return std::nullopt;
}

std::variant<SetRequest, PayloadError> parseSetPayload(std::string_view text) {
  // Without exceptions, bad text gives a discarded value instead of a throw.
  const json payload = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return PayloadError{"not valid JSON", std::nullopt};
  if (!payload.is_object()) return PayloadError{"expected a JSON object such as {\"s1\":\"ON\"}", std::nullopt};

  SetRequest request;
  request.transaction = readTransaction(payload);
  const auto refuse = [&](std::string message) {
    return PayloadError{std::move(message), request.transaction};
  };

  if (const auto duplicate = firstDuplicateKey(text)) return refuse("key \"" + *duplicate + "\" given twice");

  for (const auto& [key, value] : payload.items()) {
    if (key == "transaction") {
      if (!value.is_string()) return refuse("\"transaction\" must be a string");
      if (value.get_ref<const std::string&>().size() > kMaxTransactionLength)
        return refuse("\"transaction\" is longer than " + std::to_string(kMaxTransactionLength) + " characters");
      continue;
    }
    const auto index = outputIndex(key);
    if (!index) return refuse("unknown key \"" + key + "\" (expected s1, s2, s3, s4, transaction)");
    // A value that is not a string gets the same refusal as a wrong word.
    const auto on = value.is_string() ? parseOnOff(value.get_ref<const std::string&>()) : std::nullopt;
    if (!on) return refuse("\"" + key + "\" must be \"ON\" or \"OFF\"");
    // "s3":"OFF" gives index 2 and bit 4: `which` gains 4 and `values` stays unchanged.
    const auto bit = static_cast<Mask>(1u << *index);
    request.change.which |= bit;
    if (*on) request.change.values |= bit;
  }
  // A payload holding only a transaction is refused here.
  if (request.change.which == 0) return refuse("no output to set (expected s1, s2, s3 or s4)");
  return request;
}

}  // namespace orvane::daemon
