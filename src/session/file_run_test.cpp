// Opening the input of a file run on real files written at test time: sox for
// WAV, the file source's fixture writer (FFmpeg's own encoders and muxers)
// for AAC in MP4, a video-only file and PCM in QuickTime. Covers what the opener decides (tracks, rates, refusals and their
// texts), the decoding thread's life, and how a read error ends the run.
#include "session/file_run.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "audio/file/media_writer_test_support.h"
#include "tests/support/eventually.h"

namespace omvi::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::file::FileChunk;
using audio::file::testing::TrackSpec;
using audio::file::testing::write_media;

// av_strerror fills the buffer with a generic text even for a code it does not know, so its return
// value can be ignored.
std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// A file's bytes from memory; fails with EIO once `fail_after` bytes have
// been read.
class FailingSource final : public audio::file::ByteSource {
 public:
  FailingSource(std::string bytes, std::size_t fail_after) : bytes_(std::move(bytes)), fail_after_(fail_after) {}
  int read(std::uint8_t* buf, int size) override {
    // The limit is a position, not a running total: after a seek back below fail_after_ reads
    // succeed again, and after a seek beyond it they fail. With fail_after_ equal to the size this
    // branch is never taken and the source ends plainly with 0.
    if (at_ >= fail_after_ && fail_after_ < bytes_.size()) return -EIO;
    if (at_ >= bytes_.size()) return 0;
    // Stopping a read at fail_after_ delivers the bytes before it in full and leaves the error to
    // the following call. The two checks above put at_ below both the size and fail_after_, so
    // neither subtraction can wrap.
    const std::size_t n = std::min({static_cast<std::size_t>(size), bytes_.size() - at_, fail_after_ - at_});
    std::memcpy(buf, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }
  std::int64_t seek(std::int64_t offset, int whence) override {
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(at_) : size();
    if (base + offset < 0) return -EINVAL;
    // A position past the end is accepted, as lseek does; the next read then gives 0 or the error.
    at_ = static_cast<std::size_t>(base + offset);
    return static_cast<std::int64_t>(at_);
  }
  std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }

 private:
  std::string bytes_;
  std::size_t fail_after_;
  std::size_t at_ = 0;
};

class FileSourceOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep apart the files of test processes that run side by side.
    dir_ = fs::temp_directory_path() / ("omvi-file-run-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Tests compare the count with this baseline instead of with zero.
    decoders_before_ = live_file_decoders();
  }
  void TearDown() override {
    // Every thread a test started has ended before the clock it paces on goes.
    EXPECT_TRUE(omvi::testing::eventually([&] { return live_file_decoders() == decoders_before_; }, 20s));
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // sox -n [input options] FILE [effects]
  fs::path sox(const std::string& name, const std::string& options, const std::string& effects) {
    const auto path = dir_ / name;
    // -D turns off dithering, whose noise would spoil samples that must be exactly zero. The
    // options stand between -n and the path, so they describe the file that is written.
    const std::string cmd = "sox -q -D -n " + options + " " + path.string() + " " + effects + " 2>&1";
    // EXPECT and not ASSERT, because ASSERT can only return from a void function; the path is
    // returned even when sox failed.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }

  // Collects chunks until recv_for comes back empty. The 20 s limit applies to each wait and not
  // to the whole file, so a stalled thread ends the loop instead of hanging the test.
  static std::vector<FileChunk> drain(FileSource& source) {
    std::vector<FileChunk> out;
    while (auto c = source.chunks.recv_for(20s)) out.push_back(*c);
    return out;
  }

  static std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::size_t decoders_before_ = 0;
  core::ScaledClock fast_{1000.0};
};

TEST_F(FileSourceOpenTest, OppositeStereoChannelsAt44kGiveSilenceInWholeChunks) {
  // remix builds both channels from the same tone, the second multiplied by -1. Mixed down to mono
  // they cancel, while a reader that took just one channel would let the 440 Hz tone through.
  const auto path = sox("opposite.wav", "-r 44100 -c 2 -b 16", "synth 0.5 sine 440 vol 0.5 remix 1 1v-1");
  // Guards the premise: silence would prove nothing if the file were not stereo. The pipeline's
  // status is that of grep, and -x wants the whole line to be "2".
  ASSERT_EQ(std::system(("soxi -c " + path.string() + " | grep -qx 2").c_str()), 0) << "two channels";
  auto source = open_file_source(path.string());
  ASSERT_TRUE(source) << source.error();
  const auto chunks = drain(*source);
  // Half a second is 25 chunks of 20 ms; a 26th is allowed for a padded remainder after the rate
  // conversion.
  EXPECT_GE(chunks.size(), 25u);
  EXPECT_LE(chunks.size(), 26u);
  for (const auto& chunk : chunks)
    for (float x : chunk) ASSERT_EQ(x, 0.f);
  EXPECT_FALSE(file_source_failure(*source->status));
}

TEST_F(FileSourceOpenTest, AacInMp4AndAPathWithoutExtensionOpen) {
  const auto mp4 = dir_ / "tone.mp4";
  ASSERT_EQ(write_media(mp4, "mp4", {TrackSpec{"aac", 440.0, 44100, 1}}, 0.5), "");
  // The same bytes under a name without an extension, so the container has to be recognised from
  // its content.
  const auto bare = dir_ / "tone";
  fs::copy_file(mp4, bare);
  for (const auto& path : {mp4, bare}) {
    // Opened and started in two steps so that the rate can be read before the file is moved into
    // start_file_source.
    auto file = audio::file::open_media_file(path);
    ASSERT_TRUE(file) << path << ": " << file.error();
    EXPECT_EQ(file->sample_rate_hz(), 44100u);
    auto source = start_file_source(std::move(*file), fast_, start_detached_thread);
    ASSERT_TRUE(source) << source.error();
    const auto chunks = drain(*source);
    // 0.5 s is 25 chunks; the encoder's priming and last frame may add a few.
    EXPECT_GE(chunks.size(), 25u) << path;
    EXPECT_LE(chunks.size(), 28u) << path;
    float peak = 0;
    for (const auto& chunk : chunks)
      for (float x : chunk) peak = std::max(peak, std::abs(x));
    // The codec is lossy, so the test asks for clearly audible sound and not for exact samples.
    EXPECT_GT(peak, 0.3f) << path;
    EXPECT_FALSE(file_source_failure(*source->status));
  }
}

TEST_F(FileSourceOpenTest, AFileShorterThanOneChunkGivesOnePaddedChunk) {
  // 0.01 s at 24 kHz is 240 samples, half of a 20 ms chunk.
  const auto path = sox("short.wav", "-r 24000 -c 1 -b 16", "synth 0.01 sine 440 vol 0.5");
  auto source = open_file_source(path.string());
  ASSERT_TRUE(source) << source.error();
  const auto chunks = drain(*source);
  ASSERT_EQ(chunks.size(), 1u);
  float peak = 0;
  for (std::size_t i = 0; i < 240; ++i) peak = std::max(peak, std::abs(chunks[0][i]));
  EXPECT_GT(peak, 0.3f);
  // The tone fills indexes 0 to 239. The padding is checked from 241 on, so index 240 is not
  // pinned.
  for (std::size_t i = 241; i < chunks[0].size(); ++i) ASSERT_EQ(chunks[0][i], 0.f) << i;
}

TEST_F(FileSourceOpenTest, RefusalsCarryTheirTexts) {
  const auto video = dir_ / "video.mp4";
  ASSERT_EQ(write_media(video, "mp4", {TrackSpec{"mpeg4"}}, 0.4), "");
  const auto text = dir_ / "notes.wav";
  // The name says WAV and the content is text. The temporary stream closes at the end of the
  // statement, so the file is complete before it is opened.
  std::ofstream(text) << "These are meeting notes, not sound.\n";
  const auto wav = sox("local.wav", "-r 24000 -c 1 -b 16", "synth 0.2 sine 440");
  const auto playlist = dir_ / "list.m3u8";
  // Names the WAV once by absolute and once by relative path. That WAV is valid by itself, so the
  // refusal cannot come from a broken entry.
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.2,\n" << wav.string()
                          << "\n#EXTINF:0.2,\nlocal.wav\n#EXT-X-ENDLIST\n";
  const auto au = sox("other.au", "-r 24000 -c 1 -b 16", "synth 0.2 sine 440");
  struct Case {
    const char* name;
    fs::path path;
    // Empty when the exact text is not pinned; the test then asks only that there is some text.
    std::string error;
  };
  const Case cases[] = {
      {"video only", video, "this file has no audio track"},
      {"text", text, av_text(AVERROR_INVALIDDATA)},
      {"missing", dir_ / "missing.wav", std::strerror(ENOENT)},
      {"directory", dir_, std::strerror(EISDIR)},
      {"a container outside the allowed set", au, ""},
      {"a playlist naming a local file", playlist, ""},
  };
  for (const auto& c : cases) {
    auto source = open_file_source(c.path.string());
    ASSERT_FALSE(source) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(source.error(), c.error) << c.name;
    } else {
      EXPECT_FALSE(source.error().empty()) << c.name;
    }
    // Checked at once and without waiting, so a refusal may not leave even a short-lived decoder
    // behind.
    EXPECT_EQ(live_file_decoders(), decoders_before_) << c.name << ": nothing left running";
  }
}

TEST_F(FileSourceOpenTest, ATrackThatStatesNoRateIsTakenAs48k) {
  // PCM in a QuickTime file: write one at 44.1 kHz, then clear the rate of
  // its sample description and the time scale of its media header.
  const auto path = dir_ / "norate.mov";
  ASSERT_EQ(write_media(path, "mov", {TrackSpec{"pcm_s16le", 440.0, 44100, 1}}, 0.5), "");
  std::string bytes = bytes_of(path);
  // "sowt" is QuickTime's code for little-endian 16-bit PCM and marks the sample description.
  const auto entry = bytes.find("sowt");
  ASSERT_NE(entry, std::string::npos);
  // format, reserved 6, reference 2, version 2, revision 2, vendor 4,
  // channels 2, bits 2, compression 2, packet size 2, then the rate (16.16).
  const std::size_t rate_at = entry + 4 + 6 + 2 + 2 + 2 + 4 + 2 + 2 + 2 + 2;
  // Proves the offset before anything is overwritten: the upper half of the big-endian 16.16 rate
  // must read 44100. The casts stop a byte such as 0xAC from being sign-extended.
  ASSERT_EQ(static_cast<unsigned char>(bytes[rate_at]) << 8 | static_cast<unsigned char>(bytes[rate_at + 1]), 44100);
  std::memset(bytes.data() + rate_at, 0, 4);
  const auto mdhd = bytes.find("mdhd");
  ASSERT_NE(mdhd, std::string::npos);
  // Skips the box type, version and flags, creation time and modification time, 16 bytes in all,
  // which is the layout with 32-bit times.
  std::memset(bytes.data() + mdhd + 4 + 4 + 4 + 4, 0, 4);  // the media time scale
  // The patched bytes exist only in memory, hence the memory source; a limit equal to the size
  // means it never fails.
  auto file = audio::file::open_media_source(std::make_unique<FailingSource>(bytes, bytes.size()), "mov");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->sample_rate_hz(), 48000u);
  auto source = start_file_source(std::move(*file), fast_, start_detached_thread);
  ASSERT_TRUE(source) << source.error();
  // The broken time scale leaves the reader only the first packets; what it
  // gives is decoded as 48 kHz sound.
  const auto chunks = drain(*source);
  ASSERT_FALSE(chunks.empty());
  float peak = 0;
  for (float x : chunks[0]) peak = std::max(peak, std::abs(x));
  EXPECT_GT(peak, 0.3f);
  EXPECT_FALSE(source->status->error());
}

TEST_F(FileSourceOpenTest, AReadErrorEndsTheRunUnreadableAndAPlainEndDoesNot) {
  const auto path = sox("long.wav", "-r 24000 -c 1 -b 16", "synth 2 sine 440 vol 0.5");
  const std::string bytes = bytes_of(path);
  struct Case {
    const char* name;
    // Half of the file is about one second, or 50 of the 100 chunks. The header lies well before
    // that point, so opening still succeeds and the error strikes while decoding.
    std::size_t fail_after;
    bool unreadable;
  };
  const Case cases[] = {
      {"fails half way", bytes.size() / 2, true},
      {"reads to the end", bytes.size(), false},
  };
  for (const auto& c : cases) {
    auto file = audio::file::open_media_source(std::make_unique<FailingSource>(bytes, c.fail_after), "wav");
    ASSERT_TRUE(file) << c.name << ": " << file.error();
    auto source = start_file_source(std::move(*file), fast_, start_detached_thread);
    ASSERT_TRUE(source) << c.name << ": " << source.error();
    const auto chunks = drain(*source);
    if (c.unreadable) {
      EXPECT_LT(chunks.size(), 100u) << c.name;
      EXPECT_EQ(file_source_failure(*source->status), std::optional<std::string>(kFileUnreadable)) << c.name;
      EXPECT_TRUE(source->status->error()) << c.name;
    } else {
      EXPECT_EQ(chunks.size(), 100u) << c.name;
      EXPECT_FALSE(file_source_failure(*source->status)) << c.name;
    }
  }
}

TEST_F(FileSourceOpenTest, DroppingTheReceiverEndsTheThreadAtItsNextSend) {
  // A minute is 3000 chunks, so the thread still has plenty to send when the receiver goes.
  const auto path = sox("minute.wav", "-r 48000 -c 1 -b 16", "synth 60 sine 440 vol 0.5");
  auto file = audio::file::open_media_file(path);
  ASSERT_TRUE(file) << file.error();
  auto source = start_file_source(std::move(*file), fast_, start_detached_thread);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(live_file_decoders(), decoders_before_ + 1);
  // One chunk received shows that the thread is already sending.
  ASSERT_TRUE(source->chunks.recv_for(20s));
  // Assigning an empty receiver destroys the old one while the rest of the source stays alive, so
  // the closed channel alone must end the thread.
  source->chunks = core::Receiver<FileChunk>();
  EXPECT_TRUE(omvi::testing::eventually([&] { return live_file_decoders() == decoders_before_; }, 20s));
}

TEST_F(FileSourceOpenTest, AThreadThatCannotBeCreatedIsReportedWithTheSystemText) {
  const auto path = sox("tone.wav", "-r 24000 -c 1 -b 16", "synth 0.2 sine 440");
  auto file = audio::file::open_media_file(path);
  ASSERT_TRUE(file) << file.error();
  const std::system_error refused(std::make_error_code(std::errc::resource_unavailable_try_again));
  // Stands in for a thread start that the system refuses. The exception must come back as an error
  // result and not escape, and the decoder count must be back at its baseline.
  auto source = start_file_source(std::move(*file), fast_, [&](std::function<void()>) { throw refused; });
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), refused.code().message());
  EXPECT_EQ(live_file_decoders(), decoders_before_);
}

}  // namespace
}  // namespace omvi::session
