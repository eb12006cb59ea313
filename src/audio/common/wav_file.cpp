/*
 * Converts between WAVE bytes and interleaved float samples. parse_wav walks the chunks in order,
 * keeps the fmt fields and returns at the first data chunk, so fmt has to come before data;
 * read_wav loads a file, passes it on and puts the path in front of errors. In the other direction
 * encode_wav builds a 44-byte header and the samples in memory without checking its arguments,
 * which write_wav does before it calls it. Integers are put together byte by byte, so the host's
 * byte order does not matter.
 */
#include "audio/common/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace omvi::audio::common {

namespace {

// The top byte is cast before its shift because a byte promotes to int, where 128 or more shifted
// by 24 reaches the sign bit.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint32_t kMaxSampleRateHz = 768'000;

}  // namespace

Result<WavData, std::string> parse_wav(std::span<const std::uint8_t> b) {
  // The RIFF size in bytes 4 to 7 is not consulted; the buffer's own length bounds the walk.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return unexpected(std::string("not a RIFF/WAVE file"));
  std::size_t pos = 12;
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool have_fmt = false;
  while (pos + 8 <= b.size()) {
    const std::uint8_t* h = b.data() + pos;
    const std::uint32_t size = le32(h + 4);
    const std::size_t body = pos + 8;
    const std::size_t avail = b.size() - body;
    if (std::memcmp(h, "fmt ", 4) == 0) {
      if (size < 16 || avail < 16) return unexpected(std::string("truncated fmt chunk"));
      format = le16(b.data() + body);
      channels = le16(b.data() + body + 2);
      rate = le32(b.data() + body + 4);
      bits = le16(b.data() + body + 14);
      // The extensible format keeps its real code in the sub-format field, so a 1 or 3 found there
      // goes through the same checks as a plain file.
      if (format == kFormatExtensible) {
        if (size < 40 || avail < 40) return unexpected(std::string("truncated extensible fmt chunk"));
        format = le16(b.data() + body + 24);  // first two bytes of the sub-format GUID
      }
      have_fmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!have_fmt) return unexpected(std::string("data chunk before fmt chunk"));
      if (channels == 0 || rate == 0) return unexpected(std::string("no channels or no sample rate"));
      if (rate > kMaxSampleRateHz) return unexpected("sample rate " + std::to_string(rate) + " Hz is out of range");
      const bool pcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      const bool flt = format == kFormatFloat && (bits == 32 || bits == 64);
      if (!pcm && !flt)
        return unexpected("unsupported sample format " + std::to_string(format) + "/" + std::to_string(bits) + " bits");
      const std::size_t bytes_per = bits / 8;
      std::size_t n = std::min<std::size_t>(size, avail) / bytes_per;  // a short file keeps what it has
      // Drops an incomplete last frame: 7 stereo samples become 6. An empty data chunk gives a
      // valid result with no samples.
      n -= n % channels;
      WavData out;
      out.sample_rate_hz = int(rate);
      out.num_channels = channels;
      out.samples.resize(n);
      const std::uint8_t* p = b.data() + body;
      for (std::size_t i = 0; i < n; ++i, p += bytes_per) {
        float v = 0.f;
        if (flt && bits == 32) {
          std::uint32_t u = le32(p);
          std::memcpy(&v, &u, 4);
        } else if (flt) {
          std::uint64_t u = le32(p) | (std::uint64_t(le32(p + 4)) << 32);
          double d;
          std::memcpy(&d, &u, 8);
          v = float(d);
        } else if (bits == 8) {
          // 8-bit samples are unsigned around 128: 0 becomes -1, 128 becomes 0 and 255 about
          // 0.992.
          v = (int(p[0]) - 128) / 128.f;
        } else if (bits == 16) {
          v = std::int16_t(le16(p)) / 32768.f;
        } else if (bits == 24) {
          // The three bytes fill the top of the word so that the shift back down extends the sign:
          // FF FF FF is first -256, then -1.
          std::int32_t s = (p[0] << 8) | (p[1] << 16) | (std::int32_t(p[2]) << 24);
          v = float(s >> 8) / 8388608.f;
        } else {
          v = float(double(std::int32_t(le32(p))) / 2147483648.0);
        }
        out.samples[i] = v;
      }
      return out;
    }
    // Chunk bodies are padded to an even length, so a 5-byte body takes up 6 bytes.
    pos = body + size + (size & 1);
  }
  return unexpected(std::string(have_fmt ? "no data chunk" : "no fmt chunk"));
}

Result<WavData, std::string> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected("cannot open " + path.string());
  std::vector<std::uint8_t> bytes;
  try {
    // The stream's buffer throws when a read fails (a directory, an I/O error).
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return unexpected("cannot read " + path.string());
  }
  auto r = parse_wav(bytes);
  if (!r) return unexpected(path.string() + ": " + r.error());
  return r;
}

std::vector<std::uint8_t> encode_wav(std::span<const float> x, int num_channels, int sample_rate_hz,
                                     WavSampleFormat format) {
  const bool flt = format == WavSampleFormat::float32;
  const std::uint16_t bits = flt ? 32 : 16;
  // Header fields in 64 bits, then cut to the format's 32: callers check the
  // rate and channel count, and a RIFF file cannot hold more than 4 GiB anyway.
  const std::uint64_t data_bytes64 = std::uint64_t(x.size()) * (bits / 8);
  // The RIFF size field also counts 36 header bytes, so the cap keeps 36 + data_bytes from
  // wrapping around 32 bits.
  const std::uint32_t data_bytes = std::uint32_t(std::min<std::uint64_t>(data_bytes64, 0xFFFFFFFFu - 36));
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put32(out, 36 + data_bytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, 16);
  put16(out, flt ? kFormatFloat : kFormatPcm);
  put16(out, std::uint16_t(num_channels));
  put32(out, std::uint32_t(sample_rate_hz));
  // Bytes per second, multiplied in 64 bits to avoid int overflow: 48000 Hz stereo at 16 bits
  // gives 192000.
  put32(out, std::uint32_t(std::uint64_t(std::uint32_t(sample_rate_hz)) * std::uint16_t(num_channels) * (bits / 8)));
  put16(out, std::uint16_t(num_channels * (bits / 8)));
  put16(out, bits);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, data_bytes);
  for (float v : x) {
    if (flt) {
      std::uint32_t u;
      std::memcpy(&u, &v, 4);
      put32(out, u);
    } else {
      // std::clamp would let a NaN through to lrint, which has no usable result for it; infinities
      // also become silence, not full scale.
      const float c = std::isfinite(v) ? std::clamp(v, -1.f, 1.f) : 0.f;
      // Scales by the same 32768 the parser divides by, so 0.5 becomes 16384 and reads back
      // exactly. Only +1 would land outside int16, hence the cap at 32767.
      put16(out, std::uint16_t(std::int16_t(std::lrint(std::min(c * 32768.f, 32767.f)))));
    }
  }
  return out;
}

Result<void, std::string> write_wav(const std::filesystem::path& path, std::span<const float> x, int num_channels,
                                    int sample_rate_hz, WavSampleFormat format) {
  // Runs before the file is opened with trunc, so a refused call leaves an existing file
  // untouched. The rate limit is the parser's own.
  if (num_channels <= 0 || num_channels > 0xFFFF || sample_rate_hz <= 0 || std::uint32_t(sample_rate_hz) > kMaxSampleRateHz)
    return unexpected(std::string("invalid channel count or rate"));
  const auto bytes = encode_wav(x, num_channels, sample_rate_hz, format);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return unexpected("cannot create " + path.string());
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Flushing here brings out a late write error, such as a full disk, that the stream's destructor
  // would swallow.
  if (!out.flush()) return unexpected("cannot write " + path.string());
  return {};
}

// With no channels num_frames() is 0, so the result is empty and the division is never reached. A
// stereo frame of 0.5 and -0.25 gives 0.125.
std::vector<float> downmix_to_mono(const WavData& wav) {
  const std::size_t frames = wav.num_frames();
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.f;
    for (int c = 0; c < wav.num_channels; ++c) sum += wav.samples[f * wav.num_channels + c];
    mono[f] = sum / float(wav.num_channels);
  }
  return mono;
}

}  // namespace omvi::audio::common
