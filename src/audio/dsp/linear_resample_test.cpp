#include "audio/dsp/linear_resample.h"

#include <gtest/gtest.h>

namespace omvi::audio::dsp {
namespace {

struct LinearCase {
  const char* name;
  std::uint32_t in_rate, out_rate;
  std::vector<std::vector<float>> blocks;  // pushed in turn
  std::vector<float> expected;             // everything out, in order
};

class LinearResampleTest : public ::testing::TestWithParam<LinearCase> {};

TEST_P(LinearResampleTest, GivesTheInterpolatedStream) {
  const auto& c = GetParam();
  auto state = LinearResampleState::for_rates(c.in_rate, c.out_rate);
  std::vector<float> out;
  for (const auto& b : c.blocks) resample_linear_block(state, b, out);
  ASSERT_EQ(out.size(), c.expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinearResampleTest,
    ::testing::Values(
        // Equal rates: the input delayed by one sample.
        LinearCase{"same_rate", 24000, 24000, {{1, 2, 3, 4}}, {0, 1, 2, 3}},
        // Step 0.5: midpoints between neighbours, twice the samples.
        LinearCase{"step_half", 12000, 24000, {{2, 4, 6}}, {0, 1, 2, 3, 4, 5}},
        // An empty block changes nothing.
        LinearCase{"empty_block", 12000, 24000, {{2, 4}, {}, {6}}, {0, 1, 2, 3, 4, 5}},
        // Blocks join seamlessly: the same as one block.
        LinearCase{"joins", 12000, 24000, {{2}, {4}, {6}}, {0, 1, 2, 3, 4, 5}},
        // Step 2: every other input, delayed by one.
        LinearCase{"step_two", 48000, 24000, {{1, 2, 3}, {4, 5, 6}}, {0, 2, 4}},
        // Step 1.5 across a join: positions 0 and 1.5 in each block.
        LinearCase{"step_one_and_a_half", 36000, 24000, {{2, 4, 6}, {8, 10, 12}}, {0, 3, 6, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace omvi::audio::dsp
