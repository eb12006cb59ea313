// The file source on real files written at test time (by sox, and by FFmpeg's
// own encoders and muxers): chunk counts and padding, down-mixing, rates,
// lossless pass-through, lossy formats, the default of several tracks, files
// without audio, truncated and damaged files, untrusted containers, and a
// receiver that goes away.
#include "audio/file/file_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "audio/file/media_writer_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signals.h"

namespace omvi::audio::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared ground for the tests: make writes a file with sox, decode runs the real loop on its own
// thread and collects the chunks, and joined strings them together for measuring.
class FileSourceTest : public ::testing::Test {
 protected:
  // Writes a file with sox; `spec` is what comes after the output name.
  fs::path make(const std::string& name, const std::string& args) {
    // `args` is split at '|': "-r 8000 -c 1|synth 1.0 sine 440" puts the rate and channels before
    // the output name and the effects after it. The -n gives sox an empty input, so the effects
    // create the sound.
    const auto path = dir_ / name;
    const std::string cmd = "sox -q -n " + args.substr(0, args.find('|')) + " " + path.string() + " " +
                            args.substr(args.find('|') + 1) + " 2>&1";
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns a path.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }

  // A caller that wants to look at errors or skipped packets passes its own `status`; otherwise a
  // throwaway one is used. A file that does not open fails the test and gives no chunks.
  std::vector<FileChunk> decode(const fs::path& path, std::shared_ptr<FileSourceStatus> status = nullptr) {
    if (!status) status = std::make_shared<FileSourceStatus>();
    auto file = open_media_file(path);
    EXPECT_TRUE(file) << (file ? "" : file.error());
    if (!file) return {};
    auto [tx, rx] = core::make_bounded_channel<FileChunk>(kFileChannelChunks);
    // File and sender are moved into the thread, so this function keeps no sender of its own. The
    // lambda is mutable because both are moved on from its captures.
    std::thread t([f = std::move(*file), tx = std::move(tx), status, this]() mutable {
      file_source_loop(std::move(f), std::move(tx), status, clock_);
    });
    std::vector<FileChunk> out;
    while (auto c = rx.recv_for(10s)) out.push_back(*c);
    t.join();
    return out;
  }

  static std::vector<float> joined(const std::vector<FileChunk>& chunks) {
    std::vector<float> x;
    for (const auto& c : chunks) x.insert(x.end(), c.begin(), c.end());
    return x;
  }

  omvi::testing::TempDir temp_{"omvi-file-source"};
  // Must stay below `temp_`: members are initialised in order of declaration, and this one reads
  // its path.
  const fs::path dir_ = temp_.path();
  core::ScaledClock clock_{1000.0};
};

struct CountCase {
  const char* name;
  const char* file;
  const char* sox;  // input options | effects
  // One second is 24000 samples or 50 chunks of 480. The 1.01 s case has 24240 samples, which is
  // 50.5 chunks, so a padded 51st is expected.
  std::size_t chunks;
  double tone_hz;
  // A step such as 1/3 accumulated in floating point may end a hair short of
  // the last input and give one sample (one chunk) more.
  std::size_t slack = 0;
};

class FileSourceCountTest : public FileSourceTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(FileSourceCountTest, GivesTheToneInWholeChunks) {
  const auto& c = GetParam();
  const auto path = make(c.file, c.sox);
  auto status = std::make_shared<FileSourceStatus>();
  const auto chunks = decode(path, status);
  EXPECT_GE(chunks.size(), c.chunks);
  EXPECT_LE(chunks.size(), c.chunks + c.slack);
  EXPECT_FALSE(status->error());
  const auto x = joined(chunks);
  ASSERT_GT(x.size(), 9600u);
  // Leaves out the first 2400 samples (0.1 s) to measure the steady tone, and ends at 9600, the
  // length asserted above. The amplitude of 0.5 also shows that mixing channels down keeps the
  // level.
  const auto fit = omvi::testing::fit_tone(std::span<const float>(x).subspan(2400, 7200), c.tone_hz, 24000);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.05);
  EXPECT_GT(fit.snr_db, 25.0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileSourceCountTest,
    ::testing::Values(
        CountCase{"wav_48k_stereo", "a.wav", "-r 48000 -c 2 -b 16|synth 1.0 sine 440 vol 0.5", 50, 440},
        CountCase{"flac_44k", "a.flac", "-r 44100 -c 2 -b 16|synth 1.0 sine 440 vol 0.5", 50, 440},
        CountCase{"ogg_48k", "a.ogg", "-r 48000 -c 2|synth 1.0 sine 440 vol 0.5", 50, 440},
        CountCase{"six_channels", "six.wav", "-r 48000 -c 6 -b 16|synth 1.0 sine 440 vol 0.5", 50, 440},
        CountCase{"mono_8k", "low.wav", "-r 8000 -c 1 -b 16|synth 1.0 sine 440 vol 0.5", 50, 440, 1},
        CountCase{"padded_end", "b.wav", "-r 48000 -c 1 -b 16|synth 1.01 sine 440 vol 0.5", 51, 440}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSourceTest, TheLastChunkIsExactlyFullOrPaddedWithZeros) {
  // Exactly 50 chunks: the size check would catch an extra chunk of zeros sent after a full last
  // one.
  const auto full = joined(decode(make("full.wav", "-r 24000 -c 1 -b 16|synth 1.0 sine 440 vol 0.5")));
  ASSERT_EQ(full.size(), 24000u);
  EXPECT_NE(full.back(), 0.f);
  const auto padded = joined(decode(make("pad.wav", "-r 24000 -c 1 -b 16|synth 0.99 sine 440 vol 0.5")));
  ASSERT_EQ(padded.size(), 24000u);
  // 0.99 s is 23760 samples. They come out one place late, at indices 1 to 23760, so the zeros of
  // the padding begin at 23761.
  for (std::size_t i = 23761; i < padded.size(); ++i) ASSERT_EQ(padded[i], 0.f) << i;
}

// At equal rates the resampler should only delay by one sample. Noise is used because a shift or a
// smoothing of neighbouring samples shows at once, where a slow tone could hide it.
TEST_F(FileSourceTest, A24kMonoFilePassesThroughOneSampleLate) {
  const auto path = make("same.wav", "-r 24000 -c 1 -e floating-point -b 32|synth 0.1 whitenoise vol 0.5");
  const auto x = joined(decode(path));
  // The same samples read back by a second decode of a plain copy: compare with sox's own text dump.
  const std::string dump = (dir_ / "same.dat").string();
  ASSERT_EQ(std::system(("sox " + path.string() + " " + dump).c_str()), 0);
  std::FILE* f = std::fopen(dump.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<float> expected;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    // sox starts its text dump with comment lines that begin with ';'. The lines after them hold a
    // time and a value.
    if (line[0] == ';') continue;
    double t = 0, v = 0;
    if (std::sscanf(line, "%lf %lf", &t, &v) == 2) expected.push_back(static_cast<float>(v));
  }
  std::fclose(f);
  ASSERT_EQ(expected.size(), 2400u);
  // The delay puts a zero first, so output `i` is compared with input `i - 1`. The 2400 samples
  // fill five chunks and leave no padding.
  EXPECT_EQ(x[0], 0.f);
  for (std::size_t i = 1; i < expected.size(); ++i) ASSERT_NEAR(x[i], expected[i - 1], 1e-6f) << i;
}

TEST_F(FileSourceTest, ContainersOutsideTheAllowedSetAreRefused) {
  const auto au = make("a.au", "-r 48000 -c 1 -b 16|synth 0.2 sine 440");
  auto opened = open_media_file(au);
  ASSERT_FALSE(opened);
  // A name that looks like another protocol stays a local path.
  auto other = open_media_file("concat:" + au.string());
  EXPECT_FALSE(other);
}

// 30 s would give 1500 chunks while the channel holds 2 and the test takes only one. The loop
// therefore cannot finish by itself, and join returns only if the lost receiver stops it.
TEST_F(FileSourceTest, ADroppedReceiverEndsTheThread) {
  const auto path = make("long.wav", "-r 48000 -c 1 -b 16|synth 30 sine 440 vol 0.5");
  auto file = open_media_file(path);
  ASSERT_TRUE(file) << file.error();
  auto [tx, rx] = core::make_bounded_channel<FileChunk>(2);
  std::atomic<bool> done{false};
  std::thread t([f = std::move(*file), tx = std::move(tx), &done, this]() mutable {
    file_source_loop(std::move(f), std::move(tx), std::make_shared<FileSourceStatus>(), clock_);
    done = true;
  });
  ASSERT_TRUE(rx.recv_for(10s));
  // Assigning an empty receiver destroys the one joined to the channel, while the loop may be
  // waiting to send.
  rx = core::Receiver<FileChunk>();
  t.join();
  EXPECT_TRUE(done);
}

// ---------------------------------------------------------------- files written by FFmpeg's muxers

using testing::TrackSpec;
using testing::write_media;

struct EncodedCase {
  const char* name;
  const char* file;
  const char* format;
  TrackSpec track;
};

class FileSourceEncodedTest : public FileSourceTest, public ::testing::WithParamInterface<EncodedCase> {};

// Skipped packets must be zero too, so that a decoder failing on some frames cannot pass on the
// strength of the rest.
TEST_P(FileSourceEncodedTest, LossyFilesGiveTheToneWithoutTheEncodersPadding) {
  const auto& c = GetParam();
  const auto path = dir_ / c.file;
  ASSERT_EQ(write_media(path, c.format, {c.track}, 1.0), "");
  auto status = std::make_shared<FileSourceStatus>();
  const auto chunks = decode(path, status);
  // One second is 50 chunks; an encoder's priming and padding that the
  // container does not trim may add a few.
  EXPECT_GE(chunks.size(), 50u);
  EXPECT_LE(chunks.size(), 53u);
  EXPECT_FALSE(status->error());
  EXPECT_EQ(status->skipped_packets.load(), 0u);
  const auto x = joined(chunks);
  ASSERT_GT(x.size(), 9600u);
  // Starts 0.2 s in, beyond the silence or ramp that an encoder's priming may leave at the front.
  const auto fit = omvi::testing::fit_tone(std::span<const float>(x).subspan(4800, 9600), c.track.tone_hz, 24000);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.05);
  EXPECT_GT(fit.snr_db, 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    Lossy, FileSourceEncodedTest,
    ::testing::Values(EncodedCase{"mp3_44k", "a.mp3", "mp3", TrackSpec{"libmp3lame", 440.0, 44100, 2, true}},
                      EncodedCase{"aac_in_mp4", "a.mp4", "mp4", TrackSpec{"aac", 440.0, 48000, 2, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// The default mark is on the second track, and the first has more channels, so choosing by
// position or by channel count would give 440 Hz instead of 1000 Hz.
TEST_F(FileSourceTest, OfTwoAudioTracksTheDefaultOnePlays) {
  const auto path = dir_ / "two.mp4";
  ASSERT_EQ(write_media(path, "mp4", {TrackSpec{"aac", 440.0, 48000, 2, false}, TrackSpec{"aac", 1000.0, 48000, 1, true}},
                        1.0),
            "");
  const auto x = joined(decode(path));
  ASSERT_GT(x.size(), 14400u);
  const auto window = std::span<const float>(x).subspan(4800, 9600);
  EXPECT_NEAR(omvi::testing::fit_tone(window, 1000.0, 24000).amplitude, 0.5, 0.05);
  EXPECT_LT(omvi::testing::fit_tone(window, 440.0, 24000).amplitude, 0.01);
}

TEST_F(FileSourceTest, AFileWithoutAudioIsRefusedWithItsReason) {
  const auto path = dir_ / "video.mp4";
  ASSERT_EQ(write_media(path, "mp4", {TrackSpec{"mpeg4"}}, 1.0), "");
  auto opened = open_media_file(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "this file has no audio track");
}

// faststart places the index at the front. Without it the index would be in the half that is cut
// off, and the file would not open at all.
TEST_F(FileSourceTest, ATruncatedFilePlaysWhatItHasAndReportsTheError) {
  const auto path = dir_ / "cut.mp4";
  ASSERT_EQ(write_media(path, "mp4", {TrackSpec{"aac", 440.0, 48000, 2, true}}, 4.0, "movflags=faststart"), "");
  fs::resize_file(path, fs::file_size(path) / 2);
  auto status = std::make_shared<FileSourceStatus>();
  const auto chunks = decode(path, status);
  // The whole file would give 4 * 50 = 200 chunks; half of its bytes must give clearly more than
  // one second and less than everything.
  EXPECT_GT(chunks.size(), 50u);
  EXPECT_LT(chunks.size(), 200u);
  ASSERT_TRUE(status->error());
  EXPECT_NE(status->error()->find("can't read this file"), std::string::npos) << *status->error();
}

TEST_F(FileSourceTest, ADamagedStretchInAnMp3IsSkippedAndTheRestPlays) {
  const auto path = dir_ / "damaged.mp3";
  ASSERT_EQ(write_media(path, "mp3", {TrackSpec{"libmp3lame", 440.0, 44100, 2, true}}, 4.0), "");
  {
    // Garbage over a stretch in the middle: frame headers and data alike.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<std::streamoff>(fs::file_size(path));
    f.seekp(size / 2);
    // At 128 kbit/s one second takes 16000 bytes, so 3000 bytes damage about 0.19 s. The fixed
    // pattern (11, 48, 85, ...) makes each run the same.
    for (int i = 0; i < 3000; ++i) f.put(static_cast<char>((i * 37 + 11) & 0xff));
  }
  auto status = std::make_shared<FileSourceStatus>();
  const auto x = joined(decode(path, status));
  EXPECT_FALSE(status->error());
  // About 4 s come out, less what the damage took.
  EXPECT_GT(x.size(), 3 * 24000u);
  // The end, after the damage, is the tone again.
  ASSERT_GT(x.size(), 24000u);
  // Covers 0.6 s to 0.2 s before the end, far behind the damage near the middle, and keeps clear
  // of the encoder's padding at the very end.
  const auto end = std::span<const float>(x).subspan(x.size() - 14400, 9600);
  EXPECT_NEAR(omvi::testing::fit_tone(end, 440.0, 24000).amplitude, 0.5, 0.05);
}

}  // namespace
}  // namespace omvi::audio::file
