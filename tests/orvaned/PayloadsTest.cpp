/*
 * Checks the functions that turn text payloads into board changes and build JSON answers and
 * states. parseSetPayload, parseOutputPayload and parseResendPayload each return a request with an
 * error string (empty when accepted), a change made of two masks, and a transaction. Size and NUL
 * checks refuse a payload before its JSON is looked at, and duplicate keys are refused rather than
 * one of them winning. The writers' JSON is parsed back with nlohmann before comparing, so key
 * order and spacing never matter. Times go through parseIsoTime and back through isoTime to check
 * that they round-trip exactly.
 */
#include "boards/Payloads.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace orvane::daemon {
namespace {

using nlohmann::json;

// One row of the table: the expected `which` mask names the outputs the payload sets (bit 0 for s1
// up to bit 3 for s4), and `values` holds those set ON. For example, s1 ON, s2 OFF, s3 OFF, s4 ON
// gives which 0xF and values 0x9.
struct SetCase {
  const char* payload;
  Mask which;
  Mask values;
  const char* transaction;
  const char* error;  // a part of the error; "" when accepted
};

class SetPayload : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetPayload, ParsesOrRefuses) {
  const auto& c = GetParam();
  // Only the error, the change and the transaction of the result are looked at here.
  const auto request = parseSetPayload(c.payload);
  // The masks are compared only for accepted rows, so a refused row can leave them at 0.
  if (*c.error == '\0') {
    EXPECT_EQ(request.error, "");
    EXPECT_EQ(request.change.which, c.which);
    EXPECT_EQ(request.change.values, c.values);
  } else {
    EXPECT_NE(request.error.find(c.error), std::string::npos) << request.error;
  }
  // Checked on refusals too: a bad payload whose transaction was read still reports it ("t" beside
  // an unknown key), while a transaction that is not a string or appears twice gives "".
  EXPECT_EQ(request.transaction, c.transaction);
}

// The `which` and `values` columns of refused rows are placeholders. Lowercase "on", booleans and
// numbers are all refused with the same ON/OFF wording.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetPayload,
    ::testing::Values(
        SetCase{R"({"s1":"ON","s2":"OFF","s3":"OFF","s4":"ON"})", 0xF, 0x9, "", ""},
        SetCase{R"({"s1":"ON"})", 0x1, 0x1, "", ""},
        SetCase{R"({"s3":"OFF","transaction":"abc"})", 0x4, 0x0, "abc", ""},
        SetCase{R"({"s1":"on"})", 0, 0, "", "\"s1\" must be \"ON\" or \"OFF\""},
        SetCase{R"({"s1":1})", 0, 0, "", "must be \"ON\" or \"OFF\", not 1"},
        SetCase{R"({"s1":true,"transaction":"t"})", 0, 0, "t", "must be \"ON\" or \"OFF\""},
        SetCase{R"({"s5":"ON","transaction":"t"})", 0, 0, "t", "unknown key \"s5\""},
        SetCase{R"({"state":"ON"})", 0, 0, "", "unknown key \"state\""},
        SetCase{R"({"transaction":"t"})", 0, 0, "t", "nothing to set"},
        SetCase{R"({"s1":"ON","transaction":7})", 0, 0, "", "\"transaction\" must be a string"},
        SetCase{R"({"s1":"ON")", 0, 0, "", "not JSON"}, SetCase{"ON", 0, 0, "", "not JSON"},
        SetCase{R"(["s1","ON"])", 0, 0, "", "must be a JSON object"},
        SetCase{"", 0, 0, "", "not JSON"},
        SetCase{R"({"s1":"ON","s1":"OFF"})", 0, 0, "", "key \"s1\" appears more than once"},
        SetCase{R"({"transaction":"a","s2":"ON","transaction":"b"})", 0, 0, "",
                "key \"transaction\" appears more than once"}));

// The parser stops at a NUL byte: what follows one must not pass unseen.
TEST(Payloads, ANulByteAnywhereIsNotJson) {
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NUL inside the std::string; a plain char literal would end
  // at it. Each payload is valid JSON on one side of the NUL.
  for (const auto& payload : {"{\"s1\":\"ON\"}\0 anything"s, "{\"s1\":\"ON\"}\0"s,
                              "\0{\"s1\":\"ON\"}"s, "{\"s1\":\"O\0N\"}"s}) {
    // The set parser gives this exact message. For the resend parser any error is enough.
    EXPECT_EQ(parseSetPayload(payload).error, "payload is not JSON") << payload.size();
    EXPECT_NE(parseResendPayload(payload).error, "") << payload.size();
  }
  EXPECT_NE(parseResendPayload("{\"transaction\":\"r\"}\0x"s).error, "");
  // "ON\0" is refused although its first two bytes alone would be accepted.
  EXPECT_NE(parseOutputPayload(1, "ON\0"s).error, "");
}

TEST(Payloads, OversizedPayloadsAreRefusedBeforeParsing) {
  // 1024 * 1024 bytes of '{'. Every parser's error names that count, 1048576.
  const std::string huge(1024 * 1024, '{');
  for (const auto& request :
       {parseSetPayload(huge), parseOutputPayload(1, huge), parseResendPayload(huge)})
    EXPECT_NE(request.error.find("1048576 bytes refused"), std::string::npos) << request.error;
  // One byte over MaxTransactionSize inside an otherwise valid payload.
  const std::string longTransaction =
      R"({"s1":"ON","transaction":")" + std::string(MaxTransactionSize + 1, 'x') + "\"}";
  EXPECT_NE(parseSetPayload(longTransaction).error.find("longer than"), std::string::npos);
}

TEST(Payloads, OnePayloadIsExactlyOnOrOff) {
  // Output 3 is bit 0x4 in both masks. For output 4 OFF, `which` holds its bit while `values`
  // stays 0.
  EXPECT_EQ(parseOutputPayload(3, "ON").change.which, 0x4);
  EXPECT_EQ(parseOutputPayload(3, "ON").change.values, 0x4);
  EXPECT_EQ(parseOutputPayload(4, "OFF").change.values, 0x0);
  // Only the exact strings pass: no case change, spaces, trailing newline, JSON or empty text.
  for (const char* bad : {"on", "1", "true", " ON", "ON\n", "{\"s1\":\"ON\"}", ""})
    EXPECT_NE(parseOutputPayload(1, bad).error, "") << bad;
}

TEST(Payloads, ResendTakesEmptyPressOrATransaction) {
  // Empty text and "PRESS" are accepted, and so is an object holding only a transaction; any other
  // key, word or duplicate is refused.
  EXPECT_EQ(parseResendPayload("").error, "");
  EXPECT_EQ(parseResendPayload("PRESS").error, "");
  EXPECT_EQ(parseResendPayload(R"({"transaction":"r1"})").transaction, "r1");
  EXPECT_NE(parseResendPayload(R"({"s1":"ON"})").error, "");
  EXPECT_NE(parseResendPayload("now").error, "");
  EXPECT_NE(parseResendPayload(R"({"transaction":"a","transaction":"b"})").error, "");
}

TEST(Payloads, ResponseCarriesBoardStatusErrorAndTransaction) {
  // An empty error gives status "ok", and the transaction is added only when it is not empty.
  EXPECT_EQ(json::parse(responsePayload(7, "", "t1")),
            json::parse(R"({"board":7,"status":"ok","transaction":"t1"})"));
  // A non-empty error gives status "error" with the message, and no transaction key when it is
  // empty.
  EXPECT_EQ(json::parse(responsePayload(7, "boom", "")),
            json::parse(R"({"board":7,"status":"error","error":"boom"})"));
  // A topic with no readable board number: no board in the answer.
  EXPECT_EQ(json::parse(responsePayload(0, "no board", "")),
            json::parse(R"({"status":"error","error":"no board"})"));
  // Invalid UTF-8 from the network still gives valid JSON.
  EXPECT_NO_THROW(EXPECT_TRUE(json::parse(responsePayload(1, "bad \xFF\xFE", "")).is_object()));
}

TEST(Payloads, StateCarriesOutputsNameAndAcknowledgement) {
  const auto at = parseIsoTime("2026-12-14T08:30:00.250Z");
  ASSERT_TRUE(at);
  // Mask 0x9 puts s1 and s4 ON. The name and the acknowledgement time appear as given.
  const auto state = json::parse(statePayload(BoardState{7, "Éclairage cour", 0x9, at}));
  EXPECT_EQ(state, json::parse(R"({"s1":"ON","s2":"OFF","s3":"OFF","s4":"ON",
      "name":"Éclairage cour","acknowledged_at":"2026-12-14T08:30:00.250Z"})"));
  // The milliseconds survive the round trip unchanged.
  EXPECT_EQ(isoTime(*at), "2026-12-14T08:30:00.250Z");
  // A space instead of 'T', with no milliseconds and no 'Z', is refused.
  EXPECT_FALSE(parseIsoTime("2026-12-14 08:30:00"));
}

// One rule for every form of a board's state: what is empty or missing is
// left out, never written empty or null; what is there reads the same in each.
TEST(Payloads, EveryFormOfAStateLeavesOutWhatIsEmptyOrMissing) {
  const auto at = parseIsoTime("2026-12-14T08:30:00.250Z");
  const auto off = parseIsoTime("2026-12-14T09:00:00.000Z");
  ASSERT_TRUE(at && off);
  struct Case {
    const char* what;
    BoardState state;
    std::vector<std::string> absent;
  };
  // offAt[0] is s1's deadline, written as off_at {"s1": ...}.
  BoardState timed{7, "Pompe", 0x1, at};
  timed.offAt[0] = off;
  const Case cases[] = {
      {"everything", timed, {}},
      {"no timer", BoardState{7, "Pompe", 0x1, at}, {"off_at"}},
      {"no name", BoardState{7, "", 0x1, at}, {"name", "off_at"}},
      {"never acknowledged",
       BoardState{7, "Pompe", 0x1, std::nullopt},
       {"acknowledged_at", "off_at"}},
  };
  // Each state is written three ways: the state payload, and boardStateJson with the page fields
  // and with the journal fields.
  for (const auto& c : cases) {
    const json forms[] = {json::parse(statePayload(c.state)),
                          boardStateJson(c.state, PageStateFields),
                          boardStateJson(c.state, JournalStateFields)};
    for (const auto& form : forms) {
      // What the case lists as missing must be absent from every form.
      for (const auto& key : c.absent) EXPECT_FALSE(form.contains(key)) << c.what << ": " << key;
      for (const auto& [key, value] : form.items()) {
        // A null, an empty string or an empty object anywhere counts as written empty.
        EXPECT_FALSE(value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
                     (value.is_object() && value.empty()))
            << c.what << ": " << key << " written empty";
        // A key that two forms share must hold the same value in both.
        for (const auto& other : forms)
          if (other.contains(key)) {
            EXPECT_EQ(other.at(key), value) << c.what << ": " << key;
          }
      }
    }
  }
  // Only the page form carries the board number and groups the outputs under "outputs".
  const auto page = boardStateJson(timed, PageStateFields);
  EXPECT_EQ(page.at("off_at"), json::parse(R"({"s1":"2026-12-14T09:00:00.000Z"})"));
  EXPECT_EQ(page.at("acknowledged_at"), "2026-12-14T08:30:00.250Z");
  EXPECT_EQ(page.at("name"), "Pompe");
  EXPECT_EQ(page.at("board"), 7);
  EXPECT_TRUE(page.at("outputs").contains("s4"));
  EXPECT_FALSE(json::parse(statePayload(timed)).contains("board")) << "the topic names it";
  EXPECT_FALSE(boardStateJson(timed, JournalStateFields).contains("name"));
}

// A time is taken only as the daemon writes it, every field in its range, in
// the years the clock can add a pulse or a time limit to.
TEST(Payloads, ATimeIsTakenOnlyWhenEveryFieldIsInRange) {
  // A leap day, the epoch's first millisecond and the last millisecond of 2200 are the accepted
  // edges, and each prints back exactly.
  for (const char* good : {"2024-02-29T23:59:59.999Z", "1970-01-01T00:00:00.000Z",
                           "2200-12-31T23:59:59.999Z", "2026-12-14T08:30:00.250Z"}) {
    const auto parsed = parseIsoTime(good);
    ASSERT_TRUE(parsed) << good;
    EXPECT_EQ(isoTime(*parsed), good);
  }
  // Refused are out-of-range fields, a non-leap 29 February (2100 included), years before 1970 or
  // after 2200, signs, millisecond counts other than three digits, a lowercase or missing 'Z', a
  // space separator, a leading space and empty text.
  for (const char* bad : {"2026-13-45T99:99:99.999Z",  "2026-00-10T00:00:00.000Z",
                          "2026-02-29T00:00:00.000Z",  "2100-02-29T00:00:00.000Z",
                          "2026-04-31T00:00:00.000Z",  "2026-12-00T00:00:00.000Z",
                          "2026-12-14T24:00:00.000Z",  "2026-12-14T23:60:00.000Z",
                          "2026-12-14T23:59:60.000Z",  "2201-01-01T00:00:00.000Z",
                          "2263-01-01T00:00:00.000Z",  "9999-12-31T23:59:59.999Z",
                          "1969-12-31T23:59:59.999Z",  "+026-12-14T08:30:00.250Z",
                          "2026-+2-14T08:30:00.250Z",  "2026-12-14T08:30:00.25Z",
                          "2026-12-14T08:30:00.2500Z", "2026-12-14T08:30:00.250",
                          "2026-12-14T08:30:00.250z",  "2026-12-14 08:30:00.250Z",
                          " 2026-12-14T08:30:00.25Z",  ""})
    EXPECT_FALSE(parseIsoTime(bad)) << bad;
}

}  // namespace
}  // namespace orvane::daemon
