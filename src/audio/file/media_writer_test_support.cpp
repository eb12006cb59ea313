/*
 * Writes small media files for tests with FFmpeg's encoders and muxers. write_media sets up one
 * encoder per track, writes the header, encodes the tracks one after another through encode, and
 * finishes with the trailer. Video tracks are plain grey pictures, audio tracks a sine at half of
 * full scale, steady or in pulses. An empty string means success; otherwise the text names the
 * step that failed. Output owns the library objects, so each return path releases them.
 */
#include "audio/file/media_writer_test_support.h"

#include <cmath>
#include <memory>
#include <numbers>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace omvi::audio::file::testing {

namespace {

struct Output {
  AVFormatContext* format = nullptr;
  std::vector<AVCodecContext*> encoders;
  // Runs on each return from write_media. Closing `pb` writes out what is still buffered, so the
  // file is complete only once write_media has returned.
  ~Output() {
    for (auto* e : encoders) avcodec_free_context(&e);
    if (format) {
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }
};

std::string av_text(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

// Sends one frame (or the end, with null) and writes every packet that comes out.
std::string encode(Output& out, std::size_t index, AVFrame* frame) {
  AVCodecContext* enc = out.encoders[index];
  int rc = avcodec_send_frame(enc, frame);
  if (rc < 0) return "send_frame: " + av_text(rc);
  AVPacket* pkt = av_packet_alloc();
  // Writing takes over the packet's data and leaves `pkt` blank, so it can be filled again without
  // an unref.
  while ((rc = avcodec_receive_packet(enc, pkt)) >= 0) {
    // The muxer may pick its own time base when the header is written. A pts of 5 in 1/25 becomes
    // 2560 if the stream uses 1/12800.
    av_packet_rescale_ts(pkt, enc->time_base, out.format->streams[index]->time_base);
    pkt->stream_index = static_cast<int>(index);
    rc = av_interleaved_write_frame(out.format, pkt);
    if (rc < 0) break;
  }
  av_packet_free(&pkt);
  // EAGAIN (the encoder wants more input) and EOF (it is drained) are how the loop normally ends.
  if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return "write: " + av_text(rc);
  return {};
}

}  // namespace

std::string write_media(const std::filesystem::path& path, const char* format, const std::vector<TrackSpec>& tracks,
                        double seconds, const char* muxer_options) {
  Output out;
  if (avformat_alloc_output_context2(&out.format, nullptr, format, path.c_str()) < 0) return "no muxer " + std::string(format);
  for (const auto& t : tracks) {
    const AVCodec* codec = avcodec_find_encoder_by_name(t.codec);
    if (!codec) return std::string("no encoder ") + t.codec;
    AVStream* stream = avformat_new_stream(out.format, nullptr);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    out.encoders.push_back(enc);
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
      enc->width = 64;
      enc->height = 64;
      enc->pix_fmt = AV_PIX_FMT_YUV420P;
      enc->time_base = AVRational{1, 25};
      stream->time_base = enc->time_base;
    } else {
      enc->sample_rate = t.sample_rate_hz;
      av_channel_layout_default(&enc->ch_layout, t.channels);
      // Takes the first format the encoder lists, which is why the sample writer below handles
      // float, 16-bit and 32-bit in packed and planar form.
      enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
      enc->bit_rate = 128000;
      enc->time_base = AVRational{1, t.sample_rate_hz};
      stream->time_base = enc->time_base;
    }
    // Must be set before avcodec_open2, where the encoder creates the setup data that such
    // containers store in their header.
    if (out.format->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int rc = avcodec_open2(enc, codec, nullptr); rc < 0) return std::string("open ") + t.codec + ": " + av_text(rc);
    // Only after opening does the encoder hold its final parameters and setup data to copy.
    avcodec_parameters_from_context(stream->codecpar, enc);
    stream->disposition = t.default_track ? AV_DISPOSITION_DEFAULT : 0;
  }
  if (int rc = avio_open(&out.format->pb, path.c_str(), AVIO_FLAG_WRITE); rc < 0) return "avio_open: " + av_text(rc);
  AVDictionary* options = nullptr;
  // Takes "key=value" pairs separated by commas, such as "movflags=faststart".
  if (muxer_options) av_dict_parse_string(&options, muxer_options, "=", ",", 0);
  const int header = avformat_write_header(out.format, &options);
  av_dict_free(&options);
  if (header < 0) return "write_header: " + av_text(header);

  for (std::size_t i = 0; i < tracks.size(); ++i) {
    AVCodecContext* enc = out.encoders[i];
    AVFrame* frame = av_frame_alloc();
    std::string failed;
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
      frame->format = enc->pix_fmt;
      frame->width = enc->width;
      frame->height = enc->height;
      av_frame_get_buffer(frame, 0);
      const int frames = static_cast<int>(seconds * 25);
      for (int n = 0; n < frames && failed.empty(); ++n) {
        // The encoder may still hold a reference to the last picture; this gives the frame its own
        // buffer before it is written to. The audio branch needs it for the same reason.
        av_frame_make_writable(frame);
        // In YUV420P the first plane is 64 x 64 and the two colour planes 32 x 32. Rows are
        // stepped by linesize, which may be wider than the picture.
        for (int p = 0; p < 3; ++p)
          for (int y = 0; y < (p ? 32 : 64); ++y)
            std::fill_n(frame->data[p] + y * frame->linesize[p], p ? 32 : 64, static_cast<std::uint8_t>(128));
        frame->pts = n;
        failed = encode(out, i, frame);
      }
    } else {
      // Encoders that accept any number of samples report 0; 1024 is used for those.
      const int frame_size = enc->frame_size > 0 ? enc->frame_size : 1024;
      frame->format = enc->sample_fmt;
      frame->nb_samples = frame_size;
      av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
      frame->sample_rate = enc->sample_rate;
      av_frame_get_buffer(frame, 0);
      const auto total = static_cast<std::int64_t>(seconds * enc->sample_rate);
      const bool planar = av_sample_fmt_is_planar(enc->sample_fmt);
      // Frames are always full, so the last may run past `total` and is filled up with zeros. For
      // 48000 samples in frames of 1024 there are 47 frames, and the last 128 samples are silent.
      for (std::int64_t at = 0; at < total && failed.empty(); at += frame_size) {
        av_frame_make_writable(frame);
        for (int k = 0; k < frame_size; ++k) {
          const double secs = static_cast<double>(at + k) / enc->sample_rate;
          // A period of zero or less means a steady tone. With a period of 0.5 and a pulse of 0.1,
          // it sounds from 0 to 0.1 s, from 0.5 to 0.6 s and so on.
          const bool sounding = tracks[i].pulse_period_s <= 0 ||
                                std::fmod(secs, tracks[i].pulse_period_s) < tracks[i].pulse_s;
          const double v =
              at + k < total && sounding ? 0.5 * std::sin(2.0 * std::numbers::pi * tracks[i].tone_hz * secs) : 0.0;
          for (int c = 0; c < enc->ch_layout.nb_channels; ++c) {
            const int plane = planar ? c : 0;
            // Planar audio has a plane per channel, packed audio one plane with channels in turn:
            // sample 3 of channel 1 in stereo is slot 3 of plane 1, or slot 7 of plane 0.
            const int slot = planar ? k : k * enc->ch_layout.nb_channels + c;
            switch (enc->sample_fmt) {
              case AV_SAMPLE_FMT_FLTP:
              case AV_SAMPLE_FMT_FLT:
                reinterpret_cast<float*>(frame->data[plane])[slot] = static_cast<float>(v);
                break;
              case AV_SAMPLE_FMT_S16P:
              case AV_SAMPLE_FMT_S16:
                reinterpret_cast<std::int16_t*>(frame->data[plane])[slot] = static_cast<std::int16_t>(v * 32767);
                break;
              case AV_SAMPLE_FMT_S32P:
              case AV_SAMPLE_FMT_S32:
                reinterpret_cast<std::int32_t*>(frame->data[plane])[slot] = static_cast<std::int32_t>(v * 2147483647.0);
                break;
              default:
                failed = "unexpected sample format";
            }
          }
        }
        frame->pts = at;
        if (failed.empty()) failed = encode(out, i, frame);
      }
    }
    av_frame_free(&frame);
    // The null frame makes the encoder give out what it still holds; without it the end of the
    // track would be lost.
    if (failed.empty()) failed = encode(out, i, nullptr);
    if (!failed.empty()) return failed;
  }
  if (int rc = av_write_trailer(out.format); rc < 0) return "write_trailer: " + av_text(rc);
  return {};
}

}  // namespace omvi::audio::file::testing
