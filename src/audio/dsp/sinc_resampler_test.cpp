/*
 * Tests the converter from two sides: exact properties, such as output length, independence of
 * block sizes and state after draining, and signal quality, such as delay, gain, noise and
 * rejection. Most tests feed noise, sines or constants through the convert() helpers, which push
 * blocks and then drain, and repeat this for the pairs in kRates. A separate, plainly written
 * implementation serves as the numeric reference. Quality tests skip the start of the output,
 * where the kernel still overlaps the zeros before the stream.
 */
#include "audio/dsp/sinc_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/support/test_signals.h"

namespace omvi::audio::dsp {
namespace {

// Integer ceiling of n * out / in, widened to 64 bits before multiplying. For n = 5 at 24000 ->
// 44100 this is ceil(9.1875) = 10.
std::uint64_t expected_length(std::size_t n, std::uint32_t in, std::uint32_t out) {
  return (static_cast<std::uint64_t>(n) * out + in - 1) / in;
}

// Cycles through the block sizes until the input is used up. Zero-length blocks are allowed, but
// at least one size must be non-zero or the loop would not end. The final drain also resets `r`,
// so a caller can convert another stream with it.
std::vector<float> convert(SincResampler& r, std::span<const float> x, std::span<const std::size_t> blocks) {
  std::vector<float> out;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < x.size(); ++i) {
    const std::size_t len = std::min(blocks[i % blocks.size()], x.size() - pos);
    r.push(x.subspan(pos, len), out);
    pos += len;
  }
  r.drain(out);
  return out;
}

std::vector<float> convert(std::uint32_t in, std::uint32_t out, std::span<const float> x, std::size_t block = 480) {
  SincResampler r(in, out);
  const std::size_t blocks[] = {block};
  return convert(r, x, blocks);
}

// The converter written out directly: floating read position, weights read from
// the table per tap, normalised by their sum.
std::vector<float> reference_convert(std::uint32_t in_rate, std::uint32_t out_rate, std::span<const float> input) {
  // Input samples advanced per output. Adding this double repeatedly collects rounding error,
  // unlike the integer phase in the class, which is one reason the comparison uses a tolerance.
  const double step = static_cast<double>(in_rate) / out_rate;
  const double cutoff = 0.92 * std::min(1.0, static_cast<double>(out_rate) / in_rate);
  const auto hw = static_cast<std::size_t>(std::ceil(8 / cutoff));
  std::vector<float> table(hw * 256 + 1);
  const double pi = std::numbers::pi;
  for (std::size_t k = 0; k < table.size(); ++k) {
    const double t = k / 256.0;
    const double sinc = k == 0 ? cutoff : cutoff * std::sin(pi * cutoff * t) / (pi * cutoff * t);
    table[k] = static_cast<float>(sinc * (0.42 + 0.5 * std::cos(pi * t / hw) + 0.08 * std::cos(2 * pi * t / hw)));
  }
  // The same layout as the class: half-width zeros first, so that position hw is the first input
  // sample. The lowest index read is then base + 1 - hw >= 1, and the index never goes negative.
  std::vector<float> history(hw, 0.f);
  history.insert(history.end(), input.begin(), input.end());
  const auto total = (static_cast<std::uint64_t>(input.size()) * out_rate + in_rate - 1) / in_rate;
  // Holds the last value past the end, as drain() does, so that the closing outputs have all their
  // taps. The total is computed from the input length alone, before this padding counts.
  history.insert(history.end(), hw + 1, input.empty() ? 0.f : input.back());
  double position = static_cast<double>(hw);
  std::vector<float> out;
  for (std::uint64_t j = 0; j < total; ++j) {
    const auto base = static_cast<std::ptrdiff_t>(std::floor(position));
    float acc = 0.f;
    float wsum = 0.f;
    for (std::ptrdiff_t i = 1 - static_cast<std::ptrdiff_t>(hw); i <= static_cast<std::ptrdiff_t>(hw); ++i) {
      const double d = std::abs(static_cast<double>(base + i) - position) * 256;
      const auto k = static_cast<std::size_t>(d);
      const auto frac = static_cast<float>(d - static_cast<double>(k));
      const float w = k + 1 < table.size() ? table[k] * (1 - frac) + table[k + 1] * frac : 0.f;
      const std::size_t idx = static_cast<std::size_t>(base + i);
      acc += w * (idx < history.size() ? history[idx] : history.back());
      wsum += w;
    }
    position += step;
    out.push_back(wsum > 0 ? acc / wsum : 0.f);
  }
  return out;
}

struct Rates {
  std::uint32_t in, out;
};
// The first seven pairs reduce to at most 160 phases and use the precomputed weights. 44100 ->
// 47999 has a common divisor of only 7, giving 6857 phases, above kMaxPhases, so it covers the
// path that reads the table for each output.
const Rates kRates[] = {{24000, 48000}, {24000, 44100}, {48000, 24000}, {48000, 16000},
                        {44100, 48000}, {16000, 24000}, {48000, 44100}, {44100, 47999}};

TEST(SincResampler, KernelDimensionsFollowTheRates) {
  struct Case {
    std::uint32_t in, out;
    std::size_t half_width;
  } cases[] = {{24000, 48000, 9}, {24000, 44100, 9}, {48000, 24000, 18}, {48000, 16000, 27}};
  // Upsampling keeps the cutoff at 0.92, so ceil(8 / 0.92) = 9. For 48000 -> 16000 the cutoff
  // falls to 0.3067 and the half width grows to 27, with 27 * 256 + 1 = 6913 table entries.
  for (const auto& c : cases) {
    SincResampler r(c.in, c.out);
    EXPECT_EQ(r.half_width(), c.half_width) << c.in << "->" << c.out;
    EXPECT_EQ(r.table_size(), c.half_width * 256 + 1);
  }
  EXPECT_THROW(SincResampler(0, 48000), std::invalid_argument);
  EXPECT_THROW(SincResampler(48000, 0), std::invalid_argument);
}

TEST(SincResampler, TotalLengthIsExactAndIndependentOfTheBlockSplit) {
  const auto x = testing::uniform_noise(12345, 7);
  const std::size_t split_a[] = {480};
  // Mixes single samples, an empty block and blocks longer than the kernel, so that outputs become
  // ready at uneven moments.
  const std::size_t split_b[] = {1, 7, 0, 333, 2, 1000, 5};
  const std::size_t split_c[] = {12345};
  for (const auto& rates : kRates) {
    // Lengths 1 and 5 are shorter than every half width, so their outputs depend on both the
    // leading zeros and the held last value. Length 0 must give no output at all.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{479}, x.size()}) {
      SincResampler r(rates.in, rates.out);
      const auto out = convert(r, std::span(x).first(n), split_b);
      EXPECT_EQ(out.size(), expected_length(n, rates.in, rates.out)) << rates.in << "->" << rates.out << " n=" << n;
    }
    SincResampler ra(rates.in, rates.out), rb(rates.in, rates.out), rc(rates.in, rates.out);
    const auto a = convert(ra, x, split_a);
    const auto b = convert(rb, x, split_b);
    const auto c = convert(rc, x, split_c);
    ASSERT_EQ(a.size(), b.size());
    // Compares floats exactly, without a tolerance: the split changes when an output is computed,
    // not the samples or the weights that go into it.
    EXPECT_EQ(a, b) << rates.in << "->" << rates.out;
    EXPECT_EQ(a, c) << rates.in << "->" << rates.out;
    // drain() left it ready for a new stream that gives the same result.
    EXPECT_EQ(convert(ra, x, split_c), a);
  }
}

TEST(SincResampler, PushHoldsBackLookAheadAndDrainCompletesTheBlock) {
  SincResampler r(24000, 48000);
  std::vector<float> out;
  const auto x = testing::sine(440, 24000, 480);
  r.push(x, out);
  // Nine zeros plus 480 samples make a history of 489, and the loop runs while base_ + 11 <= 489.
  // At two outputs per input sample that gives 940 outputs, with 20 still owed.
  EXPECT_LT(out.size(), 960u);
  EXPECT_GT(out.size(), 900u);
  EXPECT_EQ(r.owed_outputs(), 960u - out.size());
  // An empty push must neither emit nor change what is owed.
  r.push({}, out);
  EXPECT_EQ(r.owed_outputs(), 960u - out.size());
  r.drain(out);
  EXPECT_EQ(out.size(), 960u);
}

TEST(SincResampler, EqualRatesPassThroughUnchanged) {
  SincResampler r(48000, 48000);
  const auto x = testing::uniform_noise(1000, 3);
  std::vector<float> out;
  r.push(x, out);
  EXPECT_EQ(out, x);
  // push() returns before counting anything as owed when the rates are equal, so draining adds
  // nothing.
  r.drain(out);
  EXPECT_EQ(out.size(), x.size());
}

TEST(SincResampler, AgreesWithTheDirectFormula) {
  const auto x = testing::uniform_noise(6000, 11, 0.9);
  for (const auto& rates : kRates) {
    // Blocks of 250 make the class compact its history many times, while the reference sees the
    // whole input at once.
    const auto ours = convert(rates.in, rates.out, x, 250);
    const auto ref = reference_convert(rates.in, rates.out, x);
    ASSERT_EQ(ours.size(), ref.size()) << rates.in << "->" << rates.out;
    float worst = 0.f;
    for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - ref[i]));
    EXPECT_LT(worst, 2e-5f) << rates.in << "->" << rates.out;
  }
}

TEST(SincResampler, MeasuredDelayOnASineMatchesTheStatedDelay) {
  for (const auto& rates : kRates) {
    const double freq = 440, phase = 0.7;
    const auto out = convert(rates.in, rates.out, testing::sine(freq, rates.in, rates.in, 0.5, phase));
    // Skips a tenth of a second and keeps half a second, well inside the one second converted, so
    // neither end affects the fit.
    const auto steady = std::span(out).subspan(rates.out / 10, rates.out / 2);
    // Output i of the steady part lies at output time i + out/10.
    const double expected = phase + 2 * std::numbers::pi * freq * (rates.out / 10) / rates.out -
                            2 * std::numbers::pi * freq * SincResampler::delay_input_samples() / rates.in;
    // The fitted phase refers to the start of the span. `expected` uses the same truncated
    // rates.out / 10, 4799 for 47999 Hz, so the truncation does not appear as a delay.
    const double got = testing::fit_tone(steady, freq, rates.out).phase_rad;
    // Phases may differ by whole turns, so the difference is wrapped to within half a turn. At
    // 24000 Hz one input sample of 440 Hz is 0.115 rad, which makes the tolerance about 0.000115
    // rad.
    const double diff = std::remainder(got - expected, 2 * std::numbers::pi);
    // In input samples at this frequency.
    EXPECT_NEAR(diff / (2 * std::numbers::pi * freq) * rates.in, 0.0, 1e-3) << rates.in << "->" << rates.out;
  }
}

TEST(SincResampler, ConstantInputHasUnitGainIncludingTheDrainedTail) {
  for (const auto& rates : kRates) {
    const std::vector<float> x(3000, 0.37f);
    const auto out = convert(rates.in, rates.out, x);
    SincResampler r(rates.in, rates.out);
    // Outputs whose kernel lies inside the input (past the zero history).
    const auto first_inside = static_cast<std::size_t>(std::ceil(r.half_width() * double(rates.out) / rates.in));
    // Runs to the very end, so it includes the drained outputs, whose kernel covers held values of
    // 0.37. For 24000 -> 48000 it starts at output 18, input time 9, where the earliest tap reads
    // input sample 1.
    for (std::size_t i = first_inside; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.37f, 1e-5f) << i;
  }
}

TEST(SincResampler, TonesPassCleanlyAndTheStopBandIsAttenuated) {
  struct Case {
    std::uint32_t in, out;
    double tone_hz;       // in the pass band
    double min_snr_db;
    double reject_hz;     // in the stop band of the input or an image of the output
    double max_leak_db;   // its level after conversion, relative to the input
  } cases[] = {
      {24000, 48000, 1000, 80, 21000, -75},
      {24000, 44100, 1000, 80, 21000, -75},
      {48000, 24000, 1000, 80, 20000, -75},
      {48000, 16000, 1000, 80, 12000, -75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + "->" + std::to_string(c.out));
    const std::size_t n = c.in;  // one second
    const auto tone = convert(c.in, c.out, testing::sine(c.tone_hz, c.in, n));
    // Drops a tenth of a second at each end: for 48000 outputs it keeps 38400, starting at 4800.
    const auto steady = std::span(tone).subspan(c.out / 10, tone.size() - c.out / 5);
    const auto fit = testing::fit_tone(steady, c.tone_hz, c.out);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.005);
    EXPECT_GT(fit.snr_db, c.min_snr_db);

    double leak;
    if (c.out > c.in) {
      // Upsampling: the 1 kHz tone's image at in - 1 kHz must be gone.
      leak = testing::fit_tone(steady, c.in - c.tone_hz, c.out).amplitude / 0.5;
    } else {
      // Downsampling: a tone above the output Nyquist frequency must not alias.
      const auto high = convert(c.in, c.out, testing::sine(c.reject_hz, c.in, n));
      // An aliased tone lands on another frequency, 20000 Hz at an output rate of 24000 Hz on 4000
      // Hz, so the RMS of everything left is measured. Dividing by 0.5 / sqrt(2), the RMS of a
      // sine of amplitude 0.5, makes it relative to the input.
      leak = testing::rms(std::span(high).subspan(c.out / 10, high.size() - c.out / 5)) / (0.5 / std::sqrt(2.0));
    }
    // The tiny addend keeps the logarithm finite when the leak is exactly zero. The -75 dB limit
    // is an amplitude ratio of about 0.00018.
    EXPECT_LT(20 * std::log10(leak + 1e-30), c.max_leak_db);
  }
}

}  // namespace
}  // namespace omvi::audio::dsp
