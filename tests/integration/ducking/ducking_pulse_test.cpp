// Ducking other programs on a private PulseAudio server: players started in
// sessions of their own (not ours), one player that is our own child, the
// "turned-down.json" record and the start-up restore from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "audio/ducking/ducking_loop.h"
#include "core/clock.h"
#include "core/file_io.h"
#include "platform/proc/proc_process_table.h"
#include "tests/integration/capture/foreign_player.h"
#include "tests/integration/ducking/ducking_test_support.h"
#include "tests/support/eventually.h"

namespace omvi::audio::ducking {
namespace {

using testing::eventually;
using testing::ForeignPlayer;
using testing::near;
using testing::volume_of;

class DuckingPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    audio_ = testing::connect_test_pulse(server_.address());
    ASSERT_TRUE(audio_);
    dir_ = std::filesystem::temp_directory_path() / ("omvi-ducking-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    file_ = std::make_shared<TurnedDownFile>(turned_down_path(dir_ / "Omvi"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  DuckingContext context(bool with_file = true) {
    return DuckingContext{audio_, processes_, gains_, with_file ? file_ : nullptr};
  }
  // A foreign player on `sink` whose stream is set to `volume`.
  std::unique_ptr<ForeignPlayer> player(float volume, const std::string& sink = "duck_a", bool own_child = false,
                                        std::vector<std::string> extra = {}) {
    auto p = std::make_unique<ForeignPlayer>(server_.address(), sink, own_child, 1000.0, 0.5, extra);
    EXPECT_TRUE(eventually([&] { return testing::stream_of(*audio_, p->pid()).has_value(); }));
    auto in = testing::stream_of(*audio_, p->pid());
    if (in) {
      EXPECT_TRUE(audio_->set_sink_input_volume(in->index, volume));
    }
    return p;
  }
  std::string file_text() const {
    auto r = core::read_file(*file_->path());
    return r ? *r : std::string("<none>");
  }
  // The file lists these ids with these volumes (as the server quantises them).
  bool file_lists(const std::vector<TurnedDownEntry>& expected) const {
    auto entries = parse_turned_down(file_text());
    if (!entries || entries->size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if ((*entries)[i].session_id != expected[i].session_id || !near((*entries)[i].volume, expected[i].volume))
        return false;
    return true;
  }
  // The tap's compensation for `index` reaches `factor` once the ducking
  // thread has confirmed its change and the settling time has passed (the
  // test moves the clock past it until then).
  bool compensates(std::uint32_t index, float factor) {
    return eventually([&] {
      clock_.advance(tap::kDuckSettle);
      return std::abs(gains_->compensation(index) - factor) < 1e-2f * factor;
    });
  }
  bool settles(int pid, float volume) {
    return eventually([&] { return near(volume_of(*audio_, pid), volume); });
  }

  testing::PrivatePulseServer server_{testing::kDuckingDevices};
  std::shared_ptr<device::AudioSystem> audio_;
  std::shared_ptr<const device::ProcessTable> processes_ = platform::proc::make_proc_process_table();
  core::ManualClock clock_;
  std::shared_ptr<tap::DuckGains> gains_ = std::make_shared<tap::DuckGains>(clock_);
  std::filesystem::path dir_;
  std::shared_ptr<TurnedDownFile> file_;
};

// On 0.3 → 0.24 and recorded; On 0.5 → 0.4 without a rewrite; On 0 → the
// floor; Off → back and the file gone; our own child is never touched.
TEST_F(DuckingPulseTest, LevelsScaleTheSavedVolumeAndOffPutsItBack) {
  auto other = player(0.8f);
  auto ours = player(0.7f, "duck_a", /*own_child=*/true);
  const auto index = testing::stream_of(*audio_, other->pid())->index;
  const std::string path = file_->path()->string();
  Ducking ducking(context());

  ASSERT_TRUE(ducking.send(DuckOn{0.3f}));
  ASSERT_TRUE(settles(other->pid(), 0.24f));
  EXPECT_TRUE(file_lists({{"duck_a|pacat|", 0.8f}})) << file_text();
  const ino_t written = testing::inode_of(path);
  EXPECT_TRUE(compensates(index, 1 / 0.3f)) << gains_->compensation(index);

  struct Step {
    DuckCommand command;
    float volume;
    float compensation;
  };
  const Step steps[] = {{DuckOn{0.5f}, 0.4f, 2.0f}, {DuckOn{0.0f}, 0.04f, 1 / kDuckFloor}, {DuckOn{0.01f}, 0.04f, 1 / kDuckFloor}};
  for (const auto& step : steps) {
    ASSERT_TRUE(ducking.send(step.command));
    ASSERT_TRUE(settles(other->pid(), step.volume));
    EXPECT_TRUE(compensates(index, step.compensation)) << gains_->compensation(index);
    EXPECT_EQ(testing::inode_of(path), written) << "the file is written only for a new stream";
  }
  EXPECT_TRUE(near(volume_of(*audio_, ours->pid()), 0.7f)) << "our own stream was touched";

  ASSERT_TRUE(ducking.send(DuckOff{}));
  ASSERT_TRUE(settles(other->pid(), 0.8f));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
  EXPECT_TRUE(compensates(index, 1.0f)) << gains_->compensation(index);
  ASSERT_TRUE(ducking.send(DuckOff{}));  // nothing to do
  ASSERT_TRUE(ducking.send(DuckOn{0.5f}));
  ASSERT_TRUE(settles(other->pid(), 0.4f));  // a new run saves the volume afresh
}

TEST_F(DuckingPulseTest, NewStreamsAreLoweredWithinASecondAndAllComeBackWhenTheChannelCloses) {
  for (bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "with the file" : "without a file");
    auto first = player(0.8f);
    std::unique_ptr<ForeignPlayer> later;
    {
      Ducking ducking(context(with_file));
      ASSERT_TRUE(ducking.send(DuckOn{0.5f}));
      ASSERT_TRUE(settles(first->pid(), 0.4f));
      later = player(0.6f, "duck_b");
      ASSERT_TRUE(settles(later->pid(), 0.3f));  // found by the next scan
      if (with_file) {
        ASSERT_TRUE(eventually([&] { return file_lists({{"duck_a|pacat|", 0.8f}, {"duck_b|pacat|", 0.6f}}); }))
            << file_text();
      }
    }  // closing the channel restores before the thread ends
    EXPECT_TRUE(near(volume_of(*audio_, first->pid()), 0.8f));
    EXPECT_TRUE(near(volume_of(*audio_, later->pid()), 0.6f));
    EXPECT_FALSE(std::filesystem::exists(*file_->path()));
  }
}

// The balance between a stereo stream's channels survives ducking and restore.
TEST_F(DuckingPulseTest, ChannelsAreScaledNotFlattened) {
  auto other = player(1.0f, "duck_a", false, {"--channels=2"});
  const auto index = testing::stream_of(*audio_, other->pid())->index;
  ASSERT_EQ(testing::run_command("pactl --server=" + server_.address() + " set-sink-input-volume " +
                                 std::to_string(index) + " 80% 40% 2>&1"),
            "");
  Ducking ducking(context());
  ASSERT_TRUE(ducking.send(DuckOn{0.5f}));
  auto channels = [&] { return testing::stream_of(*audio_, other->pid())->channel_volumes_linear; };
  const auto before = std::vector<float>{0.8f * 0.8f * 0.8f, 0.4f * 0.4f * 0.4f};  // percent is cubic
  ASSERT_TRUE(eventually([&] { auto c = channels(); return c.size() == 2 && near(c[0], before[0] * 0.5f); }));
  EXPECT_TRUE(near(channels()[1], before[1] * 0.5f));
  ASSERT_TRUE(ducking.send(DuckOff{}));
  ASSERT_TRUE(eventually([&] { return near(channels()[0], before[0]); }));
  EXPECT_TRUE(near(channels()[1], before[1]));
}

// A ducked stream that moves to another sink stays lowered and comes back on
// Off; a foreign program that calls itself "Omvi" is not Omvi.
TEST_F(DuckingPulseTest, AMovedStreamAndAForeignOmviNamesakeAreDucked) {
  auto mover = player(0.8f);
  auto namesake = player(0.8f, "duck_b", false, {"--client-name=Omvi", "--stream-name=Omvi playback"});
  Ducking ducking(context());
  ASSERT_TRUE(ducking.send(DuckOn{0.5f}));
  ASSERT_TRUE(settles(mover->pid(), 0.4f));
  ASSERT_TRUE(settles(namesake->pid(), 0.4f));
  const auto index = testing::stream_of(*audio_, mover->pid())->index;
  testing::run_command("pactl --server=" + server_.address() + " move-sink-input " + std::to_string(index) + " duck_b");
  const auto duck_b = audio_->sink_by_name("duck_b");
  ASSERT_TRUE(duck_b);
  ASSERT_TRUE(eventually([&] {
    auto in = testing::stream_of(*audio_, mover->pid());
    return in && in->sink_index == duck_b->index;
  }));
  EXPECT_TRUE(near(volume_of(*audio_, mover->pid()), 0.4f)) << "the move kept the lowered volume";
  ASSERT_TRUE(ducking.send(DuckOn{0.25f}));
  ASSERT_TRUE(settles(mover->pid(), 0.2f));
  // The record names the stream where it plays now, so a crash is repaired there.
  // (The namesake's id names its binary, pacat, like the mover's.)
  EXPECT_TRUE(file_lists({{"duck_b|pacat|", 0.8f}, {"duck_b|pacat|", 0.8f}})) << file_text();
  ASSERT_TRUE(ducking.send(DuckOff{}));
  ASSERT_TRUE(settles(mover->pid(), 0.8f));
  ASSERT_TRUE(settles(namesake->pid(), 0.8f));
}

TEST_F(DuckingPulseTest, TurnedDownRestoreAtStartUp) {
  auto running = player(0.2f, "duck_a", false, {"--property=application.id=com.example.\"q\\uo\"te"});
  const std::string id = "duck_a|com.example.\"q\\uo\"te|";
  struct Case {
    const char* what;
    std::vector<TurnedDownEntry> entries;
    float volume;                            // the running player's afterwards
    std::optional<std::string> file;         // the file afterwards
  };
  const Case cases[] = {
      {"a running program gets its volume; one not running stays",
       {{"duck_b|gone|", 0.5f}, {id, 0.9f}}, 0.9f, R"([["duck_b|gone|",0.5]])"},
      {"two entries for one id: the first wins and both go", {{id, 0.7f}, {id, 0.3f}}, 0.7f, std::nullopt},
      {"an empty list deletes the file", {}, 0.7f, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(core::write_file_atomic(*file_->path(), format_turned_down(c.entries)));
    auto read = file_->read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, c.entries);
    file_->begin_restore(**read);
    restore_turned_down(**read, context());
    EXPECT_TRUE(near(volume_of(*audio_, running->pid()), c.volume));
    if (c.file)
      EXPECT_EQ(file_text(), *c.file);
    else
      EXPECT_FALSE(std::filesystem::exists(*file_->path()));
    file_->store_leftovers({});
  }
}

// The leftovers of the start-up restore stay in the file while a run ducks
// and after its Off.
TEST_F(DuckingPulseTest, ARunKeepsTheRestoresLeftovers) {
  ASSERT_TRUE(core::write_file_atomic(*file_->path(), R"([["duck_b|gone|",0.5]])"));
  auto read = file_->read();
  ASSERT_TRUE(read && *read);
  file_->begin_restore(**read);
  restore_turned_down(**read, context());
  auto other = player(0.8f);
  Ducking ducking(context());
  ASSERT_TRUE(ducking.send(DuckOn{0.5f}));
  ASSERT_TRUE(settles(other->pid(), 0.4f));
  EXPECT_TRUE(file_lists({{"duck_a|pacat|", 0.8f}, {"duck_b|gone|", 0.5f}})) << file_text();
  ASSERT_TRUE(ducking.send(DuckOff{}));
  ASSERT_TRUE(settles(other->pid(), 0.8f));
  ASSERT_TRUE(eventually([&] { return file_text() == R"([["duck_b|gone|",0.5]])"; })) << file_text();
}

TEST_F(DuckingPulseTest, AFailedListingIsAnErrorNotAnEmptyList) {
  auto other = player(0.8f);
  auto listed = list_other_audio_sessions(*audio_, processes_.get());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().session_id, "duck_a|pacat|");
  server_.kill();
  EXPECT_FALSE(list_other_audio_sessions(*audio_, processes_.get()));
}

}  // namespace
}  // namespace omvi::audio::ducking
