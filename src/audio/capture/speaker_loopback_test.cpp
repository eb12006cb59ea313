// The pure parts of system-audio capture: which sink is recorded, when the
// recording moves, and what the record callback does with a full ring.
#include "audio/capture/speaker_loopback.h"

#include <gtest/gtest.h>

#include "audio/capture/mic_callbacks.h"

namespace omvi::audio::capture {
namespace {

using audio::device::PortInfo;
using audio::device::SinkInfo;
using audio::device::SinkInputInfo;

// Builds a sink that is running and plugged in unless told otherwise, so a table row spells out
// only what departs from that.
SinkInfo sink(std::uint32_t index, std::string name, bool running = true, bool plugged = true) {
  SinkInfo s;
  s.index = index;
  s.name = std::move(name);
  s.running = running;
  s.active_port = PortInfo{"port", "Port", plugged};
  return s;
}

// Without a pid the process id property is left out altogether, not set to some blank value; the
// row for a stream without a pid depends on this.
SinkInputInfo input(std::uint32_t sink_index, std::optional<int> pid, bool corked = false) {
  SinkInputInfo in;
  in.sink_index = sink_index;
  in.corked = corked;
  if (pid) in.properties["application.process.id"] = std::to_string(*pid);
  return in;
}

// The first two form the set of own processes that the choice test passes in. kOther is outside
// that set, so a stream of its pid is the only kind that may draw the recording to another sink.
constexpr int kOwn = 100;
constexpr int kOwnChild = 101;
constexpr int kOther = 500;

// One row: the sinks and playing streams at a moment, and the sink name that must come back, or
// none. `default_sink` stands last with its own initial value so that rows can leave it out.
struct ChoiceCase {
  const char* name;
  std::vector<SinkInfo> sinks;
  std::vector<SinkInputInfo> inputs;
  std::optional<std::string> expected;
  std::string default_sink = "speakers";
};

class SpeakerLoopbackChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SpeakerLoopbackChoice, PicksTheSinkWhereAnotherProgramPlays) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(choose_loopback_sink(c.default_sink, c.sinks, c.inputs, {kOwn, kOwnChild}), c.expected);
}

// Both sinks are running and plugged in, so rows built on this pair differ only in their streams
// and in the default sink.
const std::vector<SinkInfo> kTwo = {sink(0, "speakers"), sink(1, "headset")};

// The row with sinks 0, 7 and 3 lists both its sinks and its streams with 7 ahead of 3, yet
// expects sink 3, "early". Neither listing order nor stream order may decide, just the index. In
// the row with another program on both sinks the default is kept, so a move needs the default to
// be free of such streams.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeakerLoopbackChoice,
    ::testing::Values(
        ChoiceCase{"NothingPlaysAnywhere", kTwo, {}, "speakers"},
        ChoiceCase{"AnotherProgramOnTheDefault", kTwo, {input(0, kOther), input(1, kOther)}, "speakers"},
        ChoiceCase{"AnotherProgramOnlyOnTheSecond", kTwo, {input(1, kOther)}, "headset"},
        ChoiceCase{"OmviItselfDoesNotCount", kTwo, {input(1, kOwn)}, "speakers"},
        ChoiceCase{"NorDoOmvisChildren", kTwo, {input(1, kOwnChild)}, "speakers"},
        ChoiceCase{"AStreamWithoutAPidDoesNotCount", kTwo, {input(1, std::nullopt)}, "speakers"},
        ChoiceCase{"ACorkedStreamDoesNotCount", kTwo, {input(1, kOther, true)}, "speakers"},
        ChoiceCase{"AnUnpluggedSinkIsSkipped", {sink(0, "speakers"), sink(1, "headset", true, false)},
                   {input(1, kOther)}, "speakers"},
        ChoiceCase{"ASinkBeingRemovedIsSkipped", {sink(0, "speakers"), sink(1, "headset", false)}, {input(1, kOther)},
                   "speakers"},
        ChoiceCase{"TheLowestIndexWins", {sink(0, "speakers"), sink(7, "late"), sink(3, "early")},
                   {input(7, kOther), input(3, kOther)}, "early"},
        ChoiceCase{"NoDefaultSink", kTwo, {input(1, kOther)}, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One check of the switch rule: the choice (none = failed), whether opening
// the new sink works, and the outcome.
struct Check {
  std::optional<std::string> chosen;
  bool open_ok;
  // From here on the fields are expectations after the call: its return value, the sink being
  // recorded, and the choice still waiting for a second check, with {} for none waiting.
  bool moved;
  std::string current;
  std::optional<std::string> pending;
};

// The checks of a row run in order on one state, so what one check leaves behind is the starting
// point of the next.
struct SwitchCase {
  const char* name;
  std::vector<Check> checks;
};

class SpeakerLoopbackSwitch : public ::testing::TestWithParam<SwitchCase> {};

// Feeds each check to apply_endpoint_switch with a fake opener that counts its calls and answers
// with `open_ok`. The return value and both state fields are compared after every check, the
// number of opens once at the end.
TEST_P(SpeakerLoopbackSwitch, MovesOnlyOnTheSameNewChoiceTwice) {
  EndpointSwitch state{"a", std::nullopt};
  int opens = 0;
  int expected_opens = 0;
  for (std::size_t i = 0; i < GetParam().checks.size(); ++i) {
    const Check& c = GetParam().checks[i];
    SCOPED_TRACE(i);
    // Worked out before the call, because the call changes `state`. An open is due when the choice
    // differs from the current sink and equals the pending one. In SecondCheckMoves that gives no
    // for the first b (nothing pending), yes for the second, and no for the third (b is current by
    // then).
    const bool opening = c.chosen && *c.chosen != state.current && state.pending == c.chosen;
    if (opening) ++expected_opens;
    const bool moved = apply_endpoint_switch(state, c.chosen, [&](const std::string&) {
      ++opens;
      return c.open_ok;
    });
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(state.current, c.current);
    EXPECT_EQ(state.pending, c.pending);
  }
  // The state alone would not show a needless open. AFailedOpenKeepsTheStream, for example, must
  // open exactly twice: on its second check, which fails, and on its fourth.
  EXPECT_EQ(opens, expected_opens);
}

// Held as optionals so that the same constants serve as a choice and as the expected pending
// value.
const std::optional<std::string> kA = "a", kB = "b", kC = "c", kFail = std::nullopt;

// Anything but a repeat of the pending choice resets the count: going back to the current sink or
// a failed choice clears it, and a different new sink replaces it. A failed open clears it too, so
// the next attempt takes two further checks instead of coming at once.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeakerLoopbackSwitch,
    ::testing::Values(
        SwitchCase{"StableChoiceStays", {{kA, true, false, "a", {}}, {kA, true, false, "a", {}}}},
        SwitchCase{"SecondCheckMoves", {{kB, true, false, "a", kB}, {kB, true, true, "b", {}}, {kB, true, false, "b", {}}}},
        SwitchCase{"AnAlternatingChoiceNeverMoves",
                   {{kB, true, false, "a", kB},
                    {kA, true, false, "a", {}},
                    {kB, true, false, "a", kB},
                    {kA, true, false, "a", {}},
                    {kB, true, false, "a", kB}}},
        SwitchCase{"AChangedChoiceStartsOver", {{kB, true, false, "a", kB}, {kC, true, false, "a", kC}, {kC, true, true, "c", {}}}},
        SwitchCase{"AFailedChoiceClearsThePending", {{kB, true, false, "a", kB}, {kFail, true, false, "a", {}}, {kB, true, false, "a", kB}}},
        SwitchCase{"AFailedOpenKeepsTheStream",
                   {{kB, true, false, "a", kB}, {kB, false, false, "a", {}}, {kB, true, false, "a", kB}, {kB, true, true, "b", {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills the ring up to a chosen amount of free room, hands the callback one block, and checks both
// what was counted as dropped and what was stored.
TEST(SpeakerLoopbackRing, AFullRingStoresNothingAndCountsEveryFrameDropped) {
  struct Case {
    std::size_t free_before;
    std::size_t frames;
    std::uint64_t dropped;
  };
  // With room for 100 of 10000 frames, 100 are kept and 9900 counted as dropped; with no room all
  // 10000 are dropped; with 65536 free nothing is.
  for (const Case c : {Case{0, 10000, 10000}, Case{100, 10000, 9900}, Case{65536, 10000, 0}}) {
    SCOPED_TRACE(c.free_before);
    auto shared = std::make_shared<RingShared>(kLoopbackRingSamples);
    // The subtraction is unsigned, so `free_before` must not exceed the ring's capacity or the
    // size would wrap round to a huge number.
    std::vector<float> fill(kLoopbackRingSamples - c.free_before, 0.5f);
    shared->ring.write(fill);
    MicCallbackState state(shared, 1);
    std::vector<float> block(c.frames, 0.25f);
    on_mic_data_f32(state, block);
    EXPECT_EQ(shared->dropped.load(), c.dropped);
    // A block that fits only in part leaves the ring exactly full, which shows that the part that
    // fits is stored and not thrown away with the rest.
    EXPECT_EQ(shared->ring.size(), std::min<std::size_t>(kLoopbackRingSamples, fill.size() + c.frames));
  }
}

// A process table that knows one thing, the descendants of kOwn. The extra 102 shows that the
// whole list is taken over, not just its first entry.
class FakeProcesses final : public audio::device::ProcessTable {
 public:
  std::optional<audio::device::ProcessInfo> process(int) const override { return std::nullopt; }
  std::vector<audio::device::ProcessInfo> snapshot() const override { return {}; }
  std::vector<int> parent_chain(int) const override { return {}; }
  std::vector<int> descendants(int pid) const override {
    return pid == kOwn ? std::vector<int>{kOwnChild, 102} : std::vector<int>{};
  }
};

// Without a process table the tree shrinks to the pid itself, so the program's own streams can
// still be told apart.
TEST(SpeakerLoopbackOwnTree, IsThePidAndEveryDescendant) {
  FakeProcesses processes;
  EXPECT_EQ(own_process_tree(&processes, kOwn), (std::set<int>{kOwn, kOwnChild, 102}));
  EXPECT_EQ(own_process_tree(nullptr, kOwn), (std::set<int>{kOwn}));
}

// With null in place of the first two arguments the start returns an error value, whose text joins
// the general failure with the particular reason.
TEST(SpeakerLoopbackStart, WithoutASoundServerFailsWithItsText) {
  auto r = start_speaker_source(nullptr, nullptr, 24000, 480);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "system audio capture initialization failed: Failed to get default PulseAudio sink");
}

}  // namespace
}  // namespace omvi::audio::capture
