// Which programs play or record, on a private PulseAudio server: pacat players
// and recorders in sessions of their own, named by an application entry in a
// temporary XDG_DATA_DIRS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "audio/sessions/audio_session_processes.h"
#include "platform/proc/proc_process_table.h"
#include "tests/integration/capture/foreign_player.h"
#include "tests/integration/capture/pulse_test_support.h"
#include "tests/support/eventually.h"

namespace omvi::audio::sessions {
namespace {

using testing::eventually;
using testing::ForeignPlayer;

// Compares what list_audio_session_processes reports with streams that really exist on a sound
// server. SetUp starts the server, connects to it and writes the desktop entry that gives pacat
// its readable name. A test starts its players, waits until the server shows their streams, and
// only then lists them for one direction. All listings of a test share `cache_`, whose lookups are
// counted in `reads_`.
class AudioSessionPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    audio_ = testing::connect_test_pulse(server_.address());
    ASSERT_TRUE(audio_);
    // The process id keeps test processes that run at the same time from sharing, or removing,
    // each other's entries.
    entries_ = std::filesystem::temp_directory_path() / ("omvi-session-entries-" + std::to_string(::getpid()));
    std::filesystem::create_directories(entries_ / "applications");
    // The temporary stream closes at the end of the statement, so the entry is complete on disk
    // before a listing looks for it.
    std::ofstream(entries_ / "applications/pacat.desktop")
        << "[Desktop Entry]\nType=Application\nName=Pulse Cat\nExec=pacat --playback %f\n";
  }
  void TearDown() override { std::filesystem::remove_all(entries_); }

  // A failed listing is recorded as a test failure and comes back as an empty list; the test that
  // expects an error therefore calls the function directly.
  std::vector<AudioSessionProcess> list(DataFlow flow) {
    auto rows = list_audio_session_processes(flow, *audio_, *processes_, cache_);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<AudioSessionProcess>();
  }
  bool lists_pid(DataFlow flow, int pid) {
    for (const auto& r : list(flow))
      if (static_cast<int>(r.pid) == pid) return true;
    return false;
  }
  // How many of `pids` have a stream on the server (the remapped microphone
  // has one of its own, of no program, which is left out).
  std::size_t streams_of(const std::vector<int>& pids) {
    // Playing and recording streams are two separate queries. One that fails adds nothing, so a
    // caller that polls simply tries again.
    auto in = audio_->sink_inputs();
    auto out = audio_->source_outputs();
    std::size_t n = 0;
    const auto ours = [&](std::optional<int> pid) { return pid && std::find(pids.begin(), pids.end(), *pid) != pids.end(); };
    if (in)
      for (const auto& s : *in) n += ours(s.process_id());
    if (out)
      for (const auto& s : *out) n += ours(s.process_id());
    return n;
  }
  // What the server lists, for a failure message.
  std::string describe_streams() {
    std::string text;
    if (auto in = audio_->sink_inputs())
      for (const auto& s : *in) text += "playing " + s.name + " pid " + std::to_string(s.process_id().value_or(-1)) + "\n";
    else
      text += "sink inputs: " + in.error().message + "\n";
    if (auto out = audio_->source_outputs())
      for (const auto& s : *out) text += "recording " + s.name + " pid " + std::to_string(s.process_id().value_or(-1)) + "\n";
    else
      text += "source outputs: " + out.error().message + "\n";
    return text;
  }

  // `mic` is a remapped source fed by mic_feed's monitor, so recording from it counts as using a
  // microphone, while recording from speakers.monitor does not. The server is declared before the
  // connection and so outlives it.
  testing::PrivatePulseServer server_{
      "load-module module-null-sink sink_name=speakers rate=48000 channels=1\n"
      "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1\n"
      "load-module module-remap-source source_name=mic master=mic_feed.monitor channels=1\n"};
  std::shared_ptr<device::AudioSystem> audio_;
  std::shared_ptr<const device::ProcessTable> processes_ = platform::proc::make_proc_process_table();
  std::filesystem::path entries_;
  std::map<std::string, int> reads_;
  // Counts each lookup that the cache does not answer itself. `entries_` is read when the lookup
  // runs, so it is enough that SetUp fills it before the first listing.
  DescriptionCache cache_{[this](const std::string& exe) {
    ++reads_[exe];
    return find_desktop_name({entries_ / "applications"}, exe);
  }};
};

TEST_F(AudioSessionPulseTest, PlayersAndRecordersAsTheUserKnowsThem) {
  const std::string server = server_.address();
  ForeignPlayer player(server, "speakers");
  // The media role is what sets this player apart from the first one, which uses the same program
  // and sink.
  ForeignPlayer beep(server, "speakers", false, 1000.0, 0.5, {"--property=media.role=event"});
  ForeignPlayer mic_recorder(server, "mic", false, 1000.0, 0.5, {"--record", "/dev/null"});
  ForeignPlayer monitor_recorder(server, "speakers.monitor", false, 1000.0, 0.5, {"--record", "/dev/null"});
  ForeignPlayer own(server, "speakers", /*own_child=*/true);
  const std::vector<int> pids = {player.pid(), beep.pid(), mic_recorder.pid(), monitor_recorder.pid(), own.pid()};
  // Waits for all five streams, so that a player missing from a listing below was left out by the
  // listing and was not merely late.
  ASSERT_TRUE(eventually([&] { return streams_of(pids) == pids.size(); }))
      << describe_streams() << "players " << player.pid() << " " << beep.pid() << " " << mic_recorder.pid() << " "
      << monitor_recorder.pid() << " " << own.pid();

  const auto render = list(DataFlow::render);
  ASSERT_EQ(render.size(), 1u) << "the event sound and our own child are left out";
  // The name comes from the desktop entry: the executable pacat matches its Exec line, which gives
  // "Pulse Cat".
  EXPECT_EQ(render[0], (AudioSessionProcess{"pacat", "Pulse Cat", static_cast<std::uint32_t>(player.pid())}));

  const auto capture = list(DataFlow::capture);
  ASSERT_EQ(capture.size(), 1u) << "a recorder of a monitor is not using a microphone";
  EXPECT_EQ(capture[0].pid, static_cast<std::uint32_t>(mic_recorder.pid()));
  EXPECT_EQ(capture[0].description, "Pulse Cat");

  // Every row read the entries once for the one executable, absence included.
  EXPECT_EQ(reads_.size(), 1u);
  // The render and the capture row share one executable, so two listings must still make a single
  // lookup.
  for (const auto& [exe, n] : reads_) EXPECT_EQ(n, 1) << exe;

  player.stop();
  ASSERT_TRUE(eventually([&] { return !lists_pid(DataFlow::render, player.pid()); }));
  // The event sound and our own child have not been stopped, so the empty list shows again that
  // they are left out.
  EXPECT_TRUE(list(DataFlow::render).empty());
}

TEST_F(AudioSessionPulseTest, AFailedListingIsAnError) {
  // With the server gone, both directions must report an error, so that a caller can tell this
  // from nobody playing or recording.
  server_.kill();
  EXPECT_FALSE(list_audio_session_processes(DataFlow::render, *audio_, *processes_, cache_));
  EXPECT_FALSE(list_audio_session_processes(DataFlow::capture, *audio_, *processes_, cache_));
}

}  // namespace
}  // namespace omvi::audio::sessions
