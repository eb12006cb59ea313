/*
 * Checks the reading of service events and the writing of control words by feeding literal texts
 * through the public functions. The event cases go through the raw text entry, so the strict
 * reader and the typed parser are tested together. A table covers events with their defaults and
 * refusals, a second test sits on the nesting limit, and a third fixes the exact control texts. No
 * test needs a connection or a clock.
 */
#include "translation/stream_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "translation/service_json.h"

namespace omvi::translation {
namespace {

// Each row compares a whole optional variant, so the kind of message and all its fields must
// match, and std::nullopt stands for a refused event. A lag of -5 and 12.5 must read as 0 and 0,
// because neither is a non-negative integer, while 18446744073709551615, the largest 64-bit value,
// must come through unchanged. A reconnect gets no such default: with -1 or 1.5 as its next
// sequence it is refused.
TEST(StreamMessage, ReadsEveryTypeWithItsDefaults) {
  struct Case {
    const char* text;
    std::optional<ServiceMessage> expected;
  } cases[] = {
      {R"({"type":"ready"})", message::Ready{}},
      {R"({"type":"transcript.source","item_id":"a","text":"hi","final":true})",
       message::Transcript{"a", "hi", false, true}},
      {R"({"type":"transcript.translated","item_id":"a","text":"salut"})",
       message::Transcript{"a", "salut", true, false}},
      {R"({"type":"transcript.source","item_id":"b"})", message::Transcript{"b", "", false, false}},
      {R"({"type":"transcript.source","item_id":"b","text":5,"final":"yes"})",
       message::Transcript{"b", "", false, false}},
      {R"({"type":"transcript.source","text":"no id"})", std::nullopt},
      {R"({"type":"transcript.source","item_id":7,"text":"x"})", std::nullopt},
      {R"({"type":"lag","input_buffered_ms":120,"output_buffered_ms":40})", message::Lag{120, 40}},
      {R"({"type":"lag","input_buffered_ms":-5,"output_buffered_ms":12.5})", message::Lag{0, 0}},
      {R"({"type":"lag","input_buffered_ms":18446744073709551615})", message::Lag{18446744073709551615ull, 0}},
      {R"({"type":"discontinuity","first_sequence":10,"last_sequence":12})", message::Discontinuity{10, 12}},
      {R"({"type":"discontinuity","first_sequence":"10"})", message::Discontinuity{0, 0}},
      {R"({"type":"minutes_low","minutes_left":2.5})", message::MinutesLow{2.5}},
      {R"({"type":"minutes_low","minutes_left":-3})", message::MinutesLow{-3.0}},
      {R"({"type":"minutes_low","minutes_left":"2"})", message::MinutesLow{0.0}},
      {R"({"type":"reconnect","resume_token":"tok","next_sequence":300})", message::Reconnect{"tok", 300}},
      {R"({"type":"reconnect","resume_token":"tok","next_sequence":-1})", std::nullopt},
      {R"({"type":"reconnect","next_sequence":3})", std::nullopt},
      {R"({"type":"reconnect","resume_token":"tok","next_sequence":1.5})", std::nullopt},
      {R"({"type":"error","code":"internal","message":"boom"})",
       // The whole message is the error body: its "type" is the kind.
       message::Error{ApiError{"error", "internal", "boom", std::nullopt}}},
      {R"({"type":"error","error":{"type":"x","code":"rate_limited","message":"m","request_id":"r"}})",
       message::Error{ApiError{"x", "rate_limited", "m", "r"}}},
      {R"({"type":"ended"})", message::Ended{"unknown", 0, 0}},
      {R"({"type":"ended","reason":"finished","usage":{"input_audio_ms":1000,"output_audio_ms":900}})",
       message::Ended{"finished", 1000, 900}},
      {R"({"type":"ended","reason":4,"usage":{"input_audio_ms":-1}})", message::Ended{"unknown", 0, 0}},
      {R"({"type":"Ready"})", std::nullopt},
      {R"({"type":"ready "})", std::nullopt},
      {R"({"type":"pong"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"({"kind":"ready"})", std::nullopt},
      {R"(["ready"])", std::nullopt},
      {R"("ready")", std::nullopt},
      {R"({"type":"ready")", std::nullopt},
      {"not json", std::nullopt},
      // The strict reader: a repeated key anywhere or trailing text refuses the whole event.
      {R"({"type":"ready","type":"ended"})", std::nullopt},
      {R"({"type":"ended","usage":{"input_audio_ms":1,"input_audio_ms":2}})", std::nullopt},
      {R"({"type":"ready"} {"type":"ready"})", std::nullopt},
  };
  // The trace adds the input text to a failure, which would otherwise not tell which row it came
  // from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_service_text(c.text), c.expected);
  }
}

TEST(StreamMessage, NestingDeeperThanTheServiceLimitIsRefused) {
  // {"type":"ready","x":[[...]]}: the object is one level, the arrays the rest.
  auto event = [](std::size_t depth) {
    // A depth of 3 gives two opening and two closing brackets inside the object. The depth must be
    // at least 1, since the unsigned subtraction would wrap at 0.
    return R"({"type":"ready","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The limit itself is still accepted and one level more is refused, so an off-by-one in either
  // direction fails here. The unknown member "x" does not disturb the "ready".
  EXPECT_EQ(parse_service_text(event(kServiceJsonMaxDepth)), ServiceMessage{message::Ready{}});
  EXPECT_EQ(parse_service_text(event(kServiceJsonMaxDepth + 1)), std::nullopt);
  // There is no enclosing object here, so all the levels come from the arrays and the count needs
  // no subtraction.
  auto deep = read_service_json(std::string(kServiceJsonMaxDepth + 1, '[') + std::string(kServiceJsonMaxDepth + 1, ']'));
  // Must stop the test when it fails, because the next line reads the error, which exists only
  // after a refusal.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than " + std::to_string(kServiceJsonMaxDepth));
}

TEST(StreamMessage, ControlTextsAreCompact) {
  EXPECT_EQ(control_text(ControlWord::finish), R"({"type":"finish"})");
  EXPECT_EQ(control_text(ControlWord::cancel), R"({"type":"cancel"})");
  EXPECT_EQ(control_word_from("finish"), ControlWord::finish);
  // The match is exact, so a capital letter makes the word unknown.
  EXPECT_EQ(control_word_from("Finish"), std::nullopt);
}

}  // namespace
}  // namespace omvi::translation
