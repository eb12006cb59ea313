/*
 * Checks how a stream's lasting name is put together and which streams the listing lets through.
 * The naming test calls session_identifier() directly; the listing test fills a ListingAudioSystem
 * with two sinks and a table of streams, then compares the result as text.
 */
#include "audio/ducking/other_audio_sessions.h"

#include <gtest/gtest.h>

#include "tests/support/listing_audio_system.h"

namespace omvi::audio::ducking {
namespace {

TEST(DuckingSessionId, NamesSinkProgramAndRole) {
  struct Case {
    device::Properties props;
    std::string id;
  };
  const Case cases[] = {
      {{{"application.id", "org.mozilla.firefox"}, {"application.process.binary", "firefox"},
        {"application.name", "Firefox"}, {"media.role", "video"}},
       "sink|org.mozilla.firefox|video"},
      {{{"application.process.binary", "mpv"}, {"application.name", "mpv Media Player"}}, "sink|mpv|"},
      {{{"application.name", "Zoom"}, {"media.role", "phone"}}, "sink|Zoom|phone"},
      {{{"application.id", ""}, {"application.process.binary", "vlc"}}, "sink|vlc|"},
      {{{"media.role", "music"}}, ""},  // no program: cannot be found again after a restart
      {{}, ""},
  };
  // The sink name is the same for each case, so only the properties decide the outcome. The row
  // with an empty application.id shows that an empty value is passed over just like a missing one.
  for (const auto& c : cases) EXPECT_EQ(session_identifier("sink", c.props), c.id);
}

// Every stream on any sink, corked ones too, whose volume may be written, of
// another program than this one.
TEST(DuckingSessionList, TakesEveryWritableStreamOfAnotherProgram) {
  testing::ListingAudioSystem audio;
  device::SinkInfo a, b;
  a.index = 0;
  a.name = "a";
  b.index = 1;
  b.name = "b";
  audio.sink_list = {a, b};
  struct Row {
    std::uint32_t index, sink;
    std::optional<int> pid;
    bool corked, writable;
    const char* program;
    float volume;
  };
  const int own = 4242;
  const Row rows[] = {
      {1, 0, 100, false, true, "mpv", 0.8f},
      {2, 1, 101, true, true, "vlc", 0.5f},       // corked: ducked too
      {3, 0, 102, false, false, "locked", 1.0f},  // volume not writable
      {4, 0, own, false, true, "omvi", 1.0f},     // this process
      {5, 0, 0, false, true, "kernel", 1.0f},     // pid 0
      {6, 0, std::nullopt, false, true, "anon", 0.3f},  // no pid: not ours
      {7, 1, 103, false, true, "", 1.0f},         // no program named
  };
  for (const auto& r : rows) {
    device::SinkInputInfo in;
    in.index = r.index;
    in.sink_index = r.sink;
    in.corked = r.corked;
    in.volume_writable = r.writable;
    in.volume_linear = r.volume;
    // Without a pid the property is left out altogether, which differs from pid 0, written as "0":
    // the first stream is listed, the second is not.
    if (r.pid) in.properties["application.process.id"] = std::to_string(*r.pid);
    // An empty program name likewise sets no property, so session_identifier() returns an empty id
    // and the stream is dropped.
    if (*r.program) in.properties["application.process.binary"] = r.program;
    audio.sink_input_list.push_back(in);
  }
  // No process table is given, so the stream to be recognised as ours carries the very pid passed
  // in.
  auto listed = list_other_audio_sessions(audio, nullptr, own);
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  // One line of text per stream lets a single comparison cover ids, volume and order.
  // std::to_string prints six decimals, so 0.8f reads 0.800000.
  for (const auto& s : *listed) got.push_back(s.instance_id + " " + s.session_id + " " + std::to_string(s.volume));
  EXPECT_EQ(got, (std::vector<std::string>{"1 a|mpv| 0.800000", "2 b|vlc| 0.500000", "6 a|anon| 0.300000"}));
  // The same streams are still there, but a listing that fails has to come back as an error, not
  // as an empty list.
  audio.fail_listings = true;
  EXPECT_FALSE(list_other_audio_sessions(audio, nullptr, own));
}

}  // namespace
}  // namespace omvi::audio::ducking
