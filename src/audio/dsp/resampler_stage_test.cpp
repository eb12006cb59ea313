/*
 * Checks the chunking stage in both of its forms, the plain queue and the converter driver, by
 * queueing known sample counts and examining what comes out and what stays behind. The driver
 * tests work on the queues directly; the stage tests go through the functions that accept either
 * variant. A length of 1000 leaves 40 samples over after two chunks of 480, which exposes the
 * handling of remainders.
 */
#include "audio/dsp/resampler_stage.h"

#include <gtest/gtest.h>

#include <numeric>

namespace omvi::audio::dsp {
namespace {

std::unique_ptr<ResamplerDriver> driver(double ratio, std::size_t chunk) {
  auto c = new_polynomial_converter(ratio, chunk);
  EXPECT_TRUE(c);
  return new_resampler_driver(std::move(*c), chunk, chunk);
}

TEST(ResamplerStageTest, DriverBuffersAreSizedFromChunkAndRatio) {
  auto d = driver(0.5, 480);
  // 480 * 0.5 * 2 + 10 = 490, the sizing formula that the reconfiguration test spells out.
  EXPECT_EQ(d->output_buffer.size(), 490u);
  EXPECT_GE(d->output_queue.capacity(), 490u);
  EXPECT_GE(d->input_queue.capacity(), 480u);
}

TEST(ResamplerStageTest, PushConvertsOnlyWholeInputChunks) {
  auto d = driver(0.5, 480);
  for (int i = 0; i < 1000; ++i) d->input_queue.push_back(0.25f);
  auto r = resampler_push(*d);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Two whole chunks take 960 of the 1000 samples. The first call yields one output fewer than the
  // nominal 240.
  EXPECT_EQ(d->input_queue.size(), 40u);
  EXPECT_EQ(d->output_queue.size(), 239u + 240u);
  // The flush pads the 40 left with zeros to one chunk.
  auto f = resampler_flush(*d);
  ASSERT_TRUE(f);
  EXPECT_TRUE(d->input_queue.empty());
  EXPECT_EQ(d->output_queue.size(), 239u + 480u);
  auto again = resampler_flush(*d);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "an empty queue converts nothing";
}

TEST(ResamplerStageTest, TakeChunkWholeOrPartial) {
  ResamplerStage stage = make_passthrough_stage(480);
  std::vector<float> ramp(1000);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  for (float v : ramp) resampler_push_sample(stage, v);
  auto a = resampler_take_chunk(stage, 480, false);
  auto b = resampler_take_chunk(stage, 480, false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0], 0.0f);
  EXPECT_EQ((*b)[0], 480.0f);
  // The refused take must leave its 40 samples queued, because the partial take below expects
  // them, ending at 999.
  EXPECT_FALSE(resampler_take_chunk(stage, 480, false));
  auto c = resampler_take_chunk(stage, 480, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 40u);
  EXPECT_EQ(c->back(), 999.0f);
  EXPECT_FALSE(resampler_take_chunk(stage, 480, true)) << "nothing left, not even partial";
}

TEST(ResamplerStageTest, ConfigureKeepsQueuedOutputAndPassthroughDropsTheDriver) {
  ResamplerStage stage = make_passthrough_stage(480);
  auto c = new_polynomial_converter(0.5, 480);
  resampler_configure(stage, std::move(*c), 480, 480);
  ASSERT_NE(driver_of(stage), nullptr);
  driver_of(stage)->output_queue.append(std::vector<float>(100, 1.0f));
  auto c2 = new_polynomial_converter(24000.0 / 44100.0, 480);
  resampler_configure(stage, std::move(*c2), 480, 480);
  EXPECT_EQ(resampler_output_size(stage), 100u);
  // 480 * 24000 / 44100 * 2 + 10 truncates to 532, not 490, which shows that the new converter was
  // installed while the 100 queued samples stayed.
  EXPECT_EQ(driver_of(stage)->output_buffer.size(), static_cast<std::size_t>(480 * (24000.0 / 44100.0) * 2 + 10));
  resampler_set_passthrough(stage, 480);
  EXPECT_EQ(driver_of(stage), nullptr);
  EXPECT_EQ(resampler_output_size(stage), 0u);
}

}  // namespace
}  // namespace omvi::audio::dsp
