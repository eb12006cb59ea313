// SincResampler against libsoxr and libsamplerate on the conversions Omvi makes.
// Each row streams one second of a 1 kHz tone in 20 ms input blocks.
//   x_realtime  seconds of audio converted per second of CPU time (wall clock)
//   snr_db      a 1 kHz tone against everything else in the steady part of the output
//   reject_db   what is left of sound that must not pass, relative to its input
//               level: upsampling, the image of the 1 kHz tone at in - 1 kHz;
//               downsampling, a tone at 3/4 of the way from the output Nyquist
//               frequency to the input one (it would alias)
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/dsp/sinc_resampler.h"
#include "tests/support/test_signals.h"

namespace {

using omvi::audio::dsp::SincResampler;
namespace testing = omvi::testing;

// Measures how fast and how cleanly several resamplers convert one second of a tone, one benchmark
// per pair of rates and implementation. main has register_all build the rows, and BM_Resample gets
// its converter from make, so the measuring code sees only push and finish. Quality comes first,
// from fresh converters that convert_all runs through to finish. The timed loop then feeds pre-cut
// blocks to one further converter that lives across iterations and is never finished, so it shows
// steady streaming cost without set-up or flushing.
constexpr double kToneHz = 1000;

// One streaming converter behind a common face.
class Converter {
 public:
  virtual ~Converter() = default;
  // Both calls must append to out and leave what it already holds: convert_all gathers a whole
  // conversion in one vector. After finish no more input is pushed.
  virtual void push(const std::vector<float>& in, std::vector<float>& out) = 0;
  virtual void finish(std::vector<float>& out) = 0;
};

class OmviConverter final : public Converter {
 public:
  OmviConverter(unsigned in, unsigned out) : r_(in, out) {}
  void push(const std::vector<float>& in, std::vector<float>& out) override { r_.push(in, out); }
  void finish(std::vector<float>& out) override { r_.drain(out); }

 private:
  SincResampler r_;
};

class SoxrConverter final : public Converter {
 public:
  SoxrConverter(unsigned in, unsigned out, unsigned long recipe) : ratio_(double(out) / in) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    s_ = soxr_create(in, out, 1, &err, &io, &q, nullptr);
    // soxr reports errors as C strings, null meaning success, so the error can be the exception
    // text directly.
    if (err) throw std::runtime_error(err);
  }
  ~SoxrConverter() override { soxr_delete(s_); }
  void push(const std::vector<float>& in, std::vector<float>& out) override { run(in.data(), in.size(), out); }
  // A null input tells soxr that the signal has ended, which makes it release the samples its
  // filter still holds back.
  void finish(std::vector<float>& out) override { run(nullptr, 0, out); }

 private:
  void run(const float* in, std::size_t n, std::vector<float>& out) {
    // The nominal output plus slack for samples delayed from earlier blocks: 480 samples from
    // 24000 to 48000 get 960 + 4096 = 5056. At finish n is 0, so the slack alone must hold the
    // tail.
    const std::size_t room = static_cast<std::size_t>(n * ratio_) + 4096;
    const std::size_t base = out.size();
    out.resize(base + room);
    std::size_t done = 0;
    soxr_process(s_, in, n, nullptr, out.data() + base, room, &done);
    // Cuts the vector back to what was really written, since the output count varies from block to
    // block.
    out.resize(base + done);
  }
  soxr_t s_;
  double ratio_;
};

class SrcConverter final : public Converter {
 public:
  SrcConverter(unsigned in, unsigned out, int type) : ratio_(double(out) / in) {
    int err = 0;
    s_ = src_new(type, 1, &err);
    if (!s_) throw std::runtime_error(src_strerror(err));
  }
  ~SrcConverter() override { src_delete(s_); }
  void push(const std::vector<float>& in, std::vector<float>& out) override { run(in.data(), in.size(), false, out); }
  void finish(std::vector<float>& out) override { run(nullptr, 0, true, out); }

 private:
  void run(const float* in, std::size_t n, bool end, std::vector<float>& out) {
    const std::size_t room = static_cast<std::size_t>(n * ratio_) + 4096;
    const std::size_t base = out.size();
    out.resize(base + room);
    // Zeroed first, so that the fields not set below, among them the generated count read after
    // the call, start from a known value.
    SRC_DATA d{};
    d.data_in = in;
    d.input_frames = static_cast<long>(n);
    d.data_out = out.data() + base;
    d.output_frames = static_cast<long>(room);
    // libsamplerate takes the ratio, output over input, with each call instead of two rates at
    // creation.
    d.src_ratio = ratio_;
    d.end_of_input = end ? 1 : 0;
    src_process(s_, &d);
    out.resize(base + static_cast<std::size_t>(d.output_frames_gen));
  }
  SRC_STATE* s_;
  double ratio_;
};

// A new entry also needs a case in make and in name, and a place in the list in register_all, or
// it is never run.
enum class Impl { omvi, soxr_qq, soxr_lq, soxr_mq, soxr_hq, src_fastest, src_medium, src_best, src_linear };

std::unique_ptr<Converter> make(Impl impl, unsigned in, unsigned out) {
  switch (impl) {
    case Impl::omvi: return std::make_unique<OmviConverter>(in, out);
    case Impl::soxr_qq: return std::make_unique<SoxrConverter>(in, out, SOXR_QQ);
    case Impl::soxr_lq: return std::make_unique<SoxrConverter>(in, out, SOXR_LQ);
    case Impl::soxr_mq: return std::make_unique<SoxrConverter>(in, out, SOXR_MQ);
    case Impl::soxr_hq: return std::make_unique<SoxrConverter>(in, out, SOXR_HQ);
    case Impl::src_fastest: return std::make_unique<SrcConverter>(in, out, SRC_SINC_FASTEST);
    case Impl::src_medium: return std::make_unique<SrcConverter>(in, out, SRC_SINC_MEDIUM_QUALITY);
    case Impl::src_best: return std::make_unique<SrcConverter>(in, out, SRC_SINC_BEST_QUALITY);
    case Impl::src_linear: return std::make_unique<SrcConverter>(in, out, SRC_LINEAR);
  }
  return nullptr;
}

const char* name(Impl impl) {
  switch (impl) {
    case Impl::omvi: return "omvi_sinc";
    case Impl::soxr_qq: return "soxr_quick";
    case Impl::soxr_lq: return "soxr_low";
    case Impl::soxr_mq: return "soxr_medium";
    case Impl::soxr_hq: return "soxr_high";
    case Impl::src_fastest: return "src_sinc_fastest";
    case Impl::src_medium: return "src_sinc_medium";
    case Impl::src_best: return "src_sinc_best";
    case Impl::src_linear: return "src_linear";
  }
  return "?";
}

// Block must not be zero, or the position would never advance. The last piece may be shorter than
// the others, and finish adds the delayed tail, without which the end of the output would be
// missing.
std::vector<float> convert_all(Converter& c, const std::vector<float>& x, std::size_t block) {
  std::vector<float> out;
  std::vector<float> piece;
  for (std::size_t pos = 0; pos < x.size(); pos += block) {
    piece.assign(x.begin() + static_cast<std::ptrdiff_t>(pos),
                 x.begin() + static_cast<std::ptrdiff_t>(std::min(x.size(), pos + block)));
    c.push(piece, out);
  }
  c.finish(out);
  return out;
}

void BM_Resample(benchmark::State& state, Impl impl, unsigned in, unsigned out) {
  const auto tone = testing::sine(kToneHz, in, in, 0.5);  // one second
  const std::size_t block = in / 50;                      // 20 ms

  // Quality, once, outside the timing.
  {
    auto c = make(impl, in, out);
    const auto y = convert_all(*c, tone, block);
    // Half a second after the first 100 ms: whole periods of every tone used,
    // so that the fits do not leak into each other.
    const std::size_t skip = out / 10;
    // The output must reach at least 0.6 s for this window to lie inside it: at 48000 Hz it covers
    // samples 4800 to 28799.
    const std::size_t len = out / 2;
    const auto steady = std::span(y).subspan(skip, len);
    state.counters["snr_db"] = std::round(testing::fit_tone(steady, kToneHz, out).snr_db * 10) / 10;
    double left;
    if (out > in) {
      // For 24000 Hz input the image is at 23000 Hz. With 44100 Hz output that is above Nyquist
      // and folds to 21100 Hz, where the sampled values are the same up to the sign of the sine
      // part.
      left = testing::fit_tone(steady, in - kToneHz, out).amplitude / 0.5;
    } else {
      // 48000 to 24000 gives 12000 + 0.75 * 12000 = 21000 Hz, which would fold to 3000 Hz; 48000
      // to 16000 gives 20000 Hz, folding to 4000 Hz.
      const double f = out / 2.0 + 0.75 * (in / 2.0 - out / 2.0);
      auto c2 = make(impl, in, out);
      const auto z = convert_all(*c2, testing::sine(f, in, in, 0.5), block);
      // The input held nothing but the unwanted tone, so all output counts as leakage, whatever
      // its frequency. Dividing by the RMS of a sine of amplitude 0.5 makes an unattenuated tone 0
      // dB.
      left = testing::rms(std::span(z).subspan(skip, len)) / (0.5 / std::sqrt(2.0));
    }
    // The tiny offset keeps the logarithm finite when nothing is left, at about -240 dB. A
    // remainder of 0.001 gives -60.0.
    state.counters["reject_db"] = std::round(20 * std::log10(left + 1e-12) * 10) / 10;
  }

  auto c = make(impl, in, out);
  std::vector<std::vector<float>> blocks;
  // There is no clamp at the end here, so the tone must be a whole number of blocks long: 24000 /
  // 480 and 48000 / 960 are both 50.
  for (std::size_t pos = 0; pos < tone.size(); pos += block)
    blocks.emplace_back(tone.begin() + static_cast<std::ptrdiff_t>(pos),
                        tone.begin() + static_cast<std::ptrdiff_t>(pos + block));
  std::vector<float> y;
  // Larger than the room the library wrappers ask for per block, so their resizing does not
  // allocate inside the timed loop; clear keeps the capacity.
  y.reserve(static_cast<std::size_t>(block * double(out) / in) + 8192);
  for (auto _ : state) {
    for (const auto& b : blocks) {
      y.clear();
      c->push(b, y);
      benchmark::DoNotOptimize(y.data());
    }
  }
  // One iteration converts one second, so the value is 1; the flag multiplies it by the iteration
  // count and divides by the time.
  state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  // Four characters keep one decimal: 44.100000 becomes 44.1.
  state.SetLabel(std::string(name(impl)) + " " + std::to_string(in / 1000.0).substr(0, 4) + "k->" +
                 std::to_string(out / 1000.0).substr(0, 4) + "k");
}

void register_all() {
  const std::pair<unsigned, unsigned> rates[] = {{24000, 48000}, {24000, 44100}, {48000, 24000}, {48000, 16000}};
  const Impl impls[] = {Impl::omvi,    Impl::soxr_qq,     Impl::soxr_lq,    Impl::soxr_mq,   Impl::soxr_hq,
                        Impl::src_linear, Impl::src_fastest, Impl::src_medium, Impl::src_best};
  for (auto [in, out] : rates) {
    for (Impl impl : impls) {
      const std::string n = "Resample/" + std::to_string(in) + "to" + std::to_string(out) + "/" + name(impl);
      benchmark::RegisterBenchmark(n.c_str(), BM_Resample, impl, in, out)->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
