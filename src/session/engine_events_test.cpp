// Engine payloads, the start options reader and the input-gap accounting.
#include "session/engine_events.h"

#include <gtest/gtest.h>

#include "audio/common/level_scale.h"
#include "session/input_gap.h"
#include "session/start_options.h"

namespace omvi::session {
namespace {

// The mixed row counts 3 units for the accented word, 1 for the space and 2 for the emoji, which
// makes 6; the last space and the "x" are left out. A final text is counted whole, so "one two "
// gives 8 with its trailing space.
TEST(EngineEvent, StableCharsCountUtf16UnitsBeforeTheLastSpace) {
  const struct {
    const char* text;
    bool final;
    std::size_t stable;
  } cases[] = {
      {"one two three", false, 7},
      {"one ", false, 0},
      {"one", false, 0},
      {"one two  \t", false, 3},
      {"one two\xC2\xA0", false, 3},  // a trailing no-break space is cut too
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 x", false, 6},
      {"\xF0\x9F\x98\x80", true, 2},
      {"one two ", true, 8},
      {"", true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(stable_chars(c.text, c.final), c.stable) << c.text;
}

TEST(EngineEvent, LevelsMapRmsAndSendNonFiniteAsNull) {
  EXPECT_EQ(audio::common::level_of_rms(0.0), 0.f);
  EXPECT_EQ(audio::common::level_of_rms(1.0), 1.f);
  EXPECT_NEAR(audio::common::level_of_rms(0.01), 0.4f, 1e-6);
  const auto p = levels_payload(0.5f, std::nanf(""), std::nullopt);
  EXPECT_EQ(p["type"], "levels");
  EXPECT_EQ(p["system"], nullptr);
  EXPECT_FALSE(p.contains("voice")) << "demo and check payloads have no voice";
  // 0.25 has an exact binary form, so comparing the float with a double is exact here.
  EXPECT_EQ(levels_payload(0, 0, 0.25f)["voice"], 0.25);
}

TEST(EngineEvent, RunIdIsAddedOnlyWhenTheRunHasOne) {
  std::vector<core::Json> seen;
  EmitContext with{[&](const core::Json& p) { seen.push_back(p); }, "r1"};
  EmitContext without{[&](const core::Json& p) { seen.push_back(p); }, std::nullopt};
  emit_engine_event(with, status_payload("idle"));
  emit_engine_event(without, status_payload("idle"));
  // Stands for a sink that cannot deliver. The exception must stay inside emit_engine_event, or it
  // would end this test.
  EmitContext throwing{[](const core::Json&) { throw std::runtime_error("gone"); }, std::nullopt};
  emit_engine_event(throwing, status_payload("idle"));  // ignored
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["run_id"], "r1");
  EXPECT_FALSE(seen[1].contains("run_id"));
}

// The payloads are compared as text, so the order of the keys is checked along with their values.
TEST(EngineEvent, StatusPayloadsCarryTheirKeys) {
  EXPECT_EQ(live_payload(true, std::nullopt).dump(), R"({"type":"status","state":"live","demo":true})");
  EXPECT_EQ(live_payload(false, true).dump(), R"({"type":"status","state":"live","demo":false,"test":true})");
  EXPECT_EQ(service_error_payload("m", std::nullopt).dump(),
            R"({"type":"status","state":"error","message":"m","code":null})");
  EXPECT_EQ(network_payload(false, true).dump(), R"({"type":"network","state":"ok","voice_held":true})");
}

// At 24 samples per millisecond, 36000 samples are 1500 ms and 23 are not yet one. The last row
// expects the maximum divided by 24000, which is what a product with 1000 gives when it is held at
// the maximum instead of wrapping round.
TEST(EngineEvent, InputGapMillisecondsAreRoundedDown) {
  const struct {
    std::uint64_t dropped;
    std::uint64_t ms;
  } cases[] = {{36000, 1500}, {23, 0}, {UINT64_MAX, UINT64_MAX / 24000}};
  for (const auto& c : cases) EXPECT_EQ(input_gap_event(InputGap{c.dropped, true, false})["dropped_ms"], c.ms);
}

// The counters in the status are running totals. `seen` remembers how far they were read, and an
// update adds what has come since then to the gap.
TEST(EngineEvent, TheTapsCountersBecomeLostInputUnlessPaused) {
  auto [tx, rx] = core::make_bounded_channel<audio::tap::TapChunk>(1);
  auto status = std::make_shared<audio::tap::TapStatus>();
  RunCapture capture{TapCapture{std::move(rx), status, nullptr, nullptr}};
  TapSeen seen;
  InputGap gap;
  update_input_gap(&capture, seen, gap, false);
  EXPECT_EQ(gap, InputGap{});
  status->skipped_frames = 4800;
  status->dropped_samples = 240;
  update_input_gap(&capture, seen, gap, false);
  // The 4800 skipped frames count half, 2400 samples, and the 240 dropped samples count in full:
  // 2640 together, or 110 ms at 24 samples per millisecond.
  EXPECT_EQ(gap.dropped, 2640u);
  EXPECT_TRUE(gap.confirmed);
  EXPECT_EQ(input_gap_event(gap)["dropped_ms"], 110);
  // Losses during a pause are never counted, not even after the resume.
  status->dropped_samples = 1240;
  status->discontinuities = 1;
  // The paused update moves `seen` up to the new totals without touching the gap. The update after
  // it then finds no difference, so the 1000 samples lost in between stay out.
  update_input_gap(&capture, seen, gap, true);
  update_input_gap(&capture, seen, gap, false);
  EXPECT_EQ(gap.dropped, 2640u);
  EXPECT_FALSE(gap.possible);
  // One more than the total seen during the pause, so this discontinuity is new and marks a
  // possible gap.
  status->discontinuities = 2;
  update_input_gap(&capture, seen, gap, false);
  EXPECT_TRUE(gap.possible);
  // Other captures never count through the tap.
  TapSeen none;
  InputGap untouched;
  // Without a capture there are no counters to read, and the gap must stay as it was.
  update_input_gap(nullptr, none, untouched, false);
  EXPECT_EQ(untouched, InputGap{});
}

TEST(StartSessionOptions, AreReadWithTheirDefaultsAndRejectedNamingTheKey) {
  const core::Json base = {{"kind", "call"}, {"yourLang", "en"}, {"theirLang", "auto"}, {"speakForMe", false}};
  auto plain = read_start_options(base);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->test_mode);
  EXPECT_EQ(initial_voices_volume(*plain), 100);
  EXPECT_FALSE(plain->run_id);

  // A null volume means the default, while a null testMode is refused. Volumes from 101 to 255 are
  // not errors either: 255 is read and then limited to 100, whereas 300 and -1 are rejected.
  const struct {
    const char* name;
    std::function<void(core::Json&)> change;
    std::optional<std::string> error;  // a part of the error; none: accepted
    int volume;
  } cases[] = {
      {"voicesVolume 35", [](core::Json& j) { j["voicesVolume"] = 35; }, std::nullopt, 35},
      {"voicesVolume 255", [](core::Json& j) { j["voicesVolume"] = 255; }, std::nullopt, 100},
      {"voicesVolume null", [](core::Json& j) { j["voicesVolume"] = nullptr; }, std::nullopt, 100},
      {"voicesVolume 300", [](core::Json& j) { j["voicesVolume"] = 300; }, "`voicesVolume`", 0},
      {"voicesVolume -1", [](core::Json& j) { j["voicesVolume"] = -1; }, "`voicesVolume`", 0},
      {"voicesVolume 1.5", [](core::Json& j) { j["voicesVolume"] = 1.5; }, "`voicesVolume`", 0},
      {"no speakForMe", [](core::Json& j) { j.erase("speakForMe"); }, "missing field `speakForMe`", 0},
      {"testMode null", [](core::Json& j) { j["testMode"] = nullptr; }, "`testMode`", 0},
      {"testMode string", [](core::Json& j) { j["testMode"] = "1"; }, "`testMode`", 0},
      {"kind number", [](core::Json& j) { j["kind"] = 3; }, "`kind`", 0},
      {"no yourLang", [](core::Json& j) { j.erase("yourLang"); }, "missing field `yourLang`", 0},
      {"micDevice null", [](core::Json& j) { j["micDevice"] = nullptr; }, std::nullopt, 100},
      {"unknown key", [](core::Json& j) { j["other"] = {1, 2}; }, std::nullopt, 100},
      {"glossary entry", [](core::Json& j) { j["glossary"] = {{{"source", "Omvi"}, {"target", nullptr}}}; },
       std::nullopt, 100},
      {"glossary of numbers", [](core::Json& j) { j["glossary"] = {1}; }, "glossary", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one change does not carry over into the next.
    core::Json j = base;
    c.change(j);
    auto read = read_start_options(j);
    if (c.error) {
      ASSERT_FALSE(read);
      // Looks for a part of the message, which has to name the key at fault; the rest of the
      // wording is free.
      EXPECT_NE(read.error().find(*c.error), std::string::npos) << read.error();
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(initial_voices_volume(*read), c.volume);
    }
  }
}

}  // namespace
}  // namespace omvi::session
